// The viewport's camera and snapping controls as short lines of help, with the default keys
// and modifiers (both can be changed in Settings). Shown in the Settings dialog; kept as
// data so that any help view can list the same lines.
export const CONTROLS_HELP = Object.freeze(
  [
    {
      what: "Walk",
      how: "W, A, S, D or the arrow keys; E up, Q down; hold Shift to go slowly (the viewport needs focus)",
    },
    { what: "Look", how: "Drag with the right mouse button" },
    { what: "Wheel", how: "Move forward or back along the view; Shift + wheel moves slowly" },
    {
      what: "Orbit",
      how: "Alt + drag with the right mouse button turns the camera around the selection (with nothing selected: around the point under the pointer)",
    },
    { what: "Frame selection", how: "F brings the selection, or everything when nothing is selected, into view" },
    {
      what: "Snapping",
      how: "Snap in the toolbar: move, rotate and scale drags go in whole steps (set in Settings); hold Alt while dragging to ignore snapping; typed values are never snapped",
    },
  ].map((line) => Object.freeze(line)),
);
