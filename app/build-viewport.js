// The viewport's input mechanics: the marquee of a primary press, the camera drag of a
// secondary press or of a touch with Look held (pointer lock, or a free drag where the lock
// is refused; Orbit turns around a pivot), the wheel, the touch toggles, the held keys of
// the walk and the Explorer row under the pointer. builder.js decides which press or key
// goes where; this keeps the core's `input` record, the marquee's box and the drag's
// cursor up to date.
import * as THREE from "./vendor/three.module.min.js";
import * as stageControls from "./build-stage.js";
import * as cameraMoves from "./build-camera.js";
import * as picking from "./build-picking.js";
import { ORBIT_AHEAD, orbitCamera } from "./build-orbit.js";
import { updatePivot } from "./build-tools.js";

// How far (CSS pixels) a primary press travels before it draws a marquee instead of clicking.
export const MARQUEE_THRESHOLD = 5;

export function newMarquee(event) {
  return { id: event.pointerId, x: event.clientX, y: event.clientY, moved: false };
}

// Whether the marquee counts as dragged with the pointer at `cursor`: once it has travelled
// the threshold from its press it stays dragged, even back over its start.
export function marqueeDragged(marquee, cursor) {
  return marquee.moved || Math.hypot(cursor.x - marquee.x, cursor.y - marquee.y) >= MARQUEE_THRESHOLD;
}

// A camera drag from the press `event`: a touch drag turns by the touch's travel from the
// start (no pointer lock); a mouse drag waits for the lock until the browser refuses it.
// `orbit` is the point an Orbit drag turns around, null for a plain camera drag.
export function newCameraDrag(event, touch, orbit) {
  return {
    id: event.pointerId,
    x: event.clientX,
    y: event.clientY,
    locked: false,
    fallback: touch,
    touchLook: touch,
    orbit,
  };
}

// How far the camera travels along its view for a wheel event: null when the page leaves the
// event to the browser (no vertical turn, or Ctrl with the wheel, the browser's zoom, unless
// Ctrl is the precision modifier); NaN when the delta is unusable. `slow`: the precision
// modifier is held.
export function wheelTravel(event, controls, slow) {
  if (event.deltaY === 0 || (event.ctrlKey && !slow)) return null;
  const steps = cameraMoves.wheelSteps(event);
  if (!Number.isFinite(steps)) return Number.NaN;
  return controls.wheel * steps * (slow ? controls.precision : 1);
}

// `editor`: the page elements (canvas, dragCursor, selectionBox), the connected settings,
// hitAt(point) (the nearest Part hit), redraw() and say(text) for the status line.
export function connectViewport(core, { canvas, dragCursor, selectionBox, settings, hitAt, redraw, say }) {
  const { input, view } = core;
  const selection = core.selection.meshes;

  // Whether a press extends the selection: the Extend modifier, or a touch with Extend held.
  function extending(event) {
    if (settings.modifier(event, "extend")) return true;
    return stageControls.isTouchPress(event) && stageControls.pressed(input.touchExtend);
  }

  // Whether a press is a touch with Look held, which drags the camera.
  function looking(event) {
    return stageControls.isTouchPress(event) && stageControls.pressed(input.touchLook);
  }

  function marqueeRect(point) {
    return picking.marqueeRect(picking.contentBox(canvas), input.marquee, point);
  }

  function startMarquee(event) {
    if (!stageControls.finitePoint(event)) return;
    if (input.marquee) endMarquee();
    input.marquee = newMarquee(event);
    stageControls.capturePointer(canvas, event.pointerId);
  }

  function endMarquee() {
    if (!input.marquee) return;
    const ended = input.marquee;
    input.marquee = null;
    selectionBox.hidden = true;
    stageControls.releasePointer(canvas, ended.id);
    redraw();
  }

  // Ends the marquee on its primary release: { moved, rect } (rect null when it was a click,
  // or when the release has no usable point), or null when this release is not the marquee's.
  function releaseMarquee(event) {
    const marquee = input.marquee;
    if (!marquee || marquee.id !== event.pointerId || event.button !== 0) return null;
    const rect =
      marquee.moved && stageControls.finitePoint(event) ? marqueeRect({ x: event.clientX, y: event.clientY }) : null;
    endMarquee();
    return { moved: marquee.moved, rect };
  }

  function lostCapture(event) {
    if (input.marquee && input.marquee.id === event.pointerId) endMarquee();
  }

  // The centre of the 3D selection; with nothing selected, the point under the pointer, or a
  // point ahead of the camera.
  function orbitPivot(event) {
    if (selection.size > 0) return updatePivot(selection, new THREE.Box3());
    const hit = hitAt({ x: event.clientX, y: event.clientY });
    if (hit) return hit.point.clone();
    return cameraMoves.pointAhead(view.camera, ORBIT_AHEAD, new THREE.Vector3());
  }

  function startCameraDrag(event, touch) {
    if (input.drag) endDrag();
    if (!stageControls.finitePoint(event)) return;
    input.cursor = { x: event.clientX, y: event.clientY };
    const orbit = !touch && settings.modifier(event, "orbit") ? orbitPivot(event) : null;
    const current = newCameraDrag(event, touch, orbit);
    input.drag = current;
    dragCursor.style.left = `${event.clientX}px`;
    dragCursor.style.top = `${event.clientY}px`;
    stageControls.capturePointer(canvas, event.pointerId);
    if (!touch) stageControls.requestLock(canvas, () => useFreeDrag(current));
    redraw();
  }

  function useFreeDrag(current) {
    if (!current || current !== input.drag || current.fallback) return;
    current.fallback = true;
    say("The cursor could not be held in place.");
  }

  function endDrag() {
    if (!input.drag) return;
    const ended = input.drag;
    input.drag = null;
    dragCursor.hidden = true;
    if (stageControls.lockHeld(canvas)) canvas.ownerDocument.exitPointerLock();
    stageControls.releasePointer(canvas, ended.id);
    redraw();
  }

  // A camera drag ends when its pointer lets go of the secondary button (a touch: lifts).
  function releaseCamera(event) {
    if (input.drag && input.drag.id === event.pointerId && (event.buttons & 2) === 0) endDrag();
  }

  // Follows the pointer; a locked pointer stays where the drag began.
  function track(event) {
    if (!stageControls.lockHeld(canvas) && stageControls.finitePoint(event)) {
      input.cursor = stageControls.trackPointer(input.cursor, event);
    }
  }

  // A pointer move that no tool took: the marquee's box follows, a camera drag turns.
  function follow(event) {
    const locked = stageControls.lockHeld(canvas);
    const { marquee, cursor } = input;
    if (marquee && marquee.id === event.pointerId && cursor) {
      marquee.moved = marqueeDragged(marquee, cursor);
      if (marquee.moved) stageControls.showBox(selectionBox, marqueeRect(cursor));
    }
    const drag = input.drag;
    if (drag && drag.id === event.pointerId) {
      const turn = cameraMoves.dragTurn(drag, event, locked, cursor);
      if (turn?.end) endDrag();
      else if (turn) turnCamera(drag, turn);
      if (input.drag && !locked && cursor) {
        drag.x = cursor.x;
        drag.y = cursor.y;
      }
    }
  }

  function turnCamera(drag, { dx, dy }) {
    const mouse = settings.controls().mouse;
    const rate = cameraMoves.MOUSE_SENSITIVITY * mouse;
    if (drag.orbit) orbitCamera(view.camera, drag.orbit, dx, dy, rate, cameraMoves.PITCH_LIMIT);
    else cameraMoves.turnCamera(view.camera, dx, dy, mouse);
  }

  function leave() {
    if (!(input.drag?.locked && stageControls.lockHeld(canvas))) input.cursor = null;
    redraw();
  }

  // The lock held by a camera drag hides the cursor and shows the drag's own; a lock that
  // arrives after its drag ended is given back, and a lost lock ends the drag.
  function lockChanged() {
    if (stageControls.lockHeld(canvas)) {
      if (!input.drag) {
        canvas.ownerDocument.exitPointerLock();
        return;
      }
      input.drag.locked = true;
      dragCursor.hidden = false;
      say("");
    } else if (input.drag?.locked) {
      endDrag();
    }
  }

  function lockRefused() {
    useFreeDrag(input.drag);
  }

  function wheel(event) {
    const slow = settings.modifier(event, "precision");
    const travel = wheelTravel(event, settings.controls(), slow);
    if (travel === null) return;
    event.preventDefault();
    if (Number.isNaN(travel)) return;
    cameraMoves.moveAlongView(view.camera, travel);
    redraw();
  }

  function readModifiers(event) {
    input.precision = settings.modifier(event, "precision");
  }

  // A direction key pressed in the viewport is held for the walk (when moving is allowed).
  function holdKey(event) {
    if (event.target !== canvas || !settings.canMove(event) || !settings.direction(event.code)) return;
    event.preventDefault();
    input.keys.add(event.code);
    redraw();
  }

  function keyUp(event) {
    readModifiers(event);
    input.keys.delete(event.code);
  }

  // The Explorer row under the pointer (null: none): the next frame outlines its Parts.
  function hoverRow(id) {
    if (input.explorerHover === id) return;
    input.explorerHover = id;
    redraw();
  }

  // Drops what is held or under way: keys, touch buttons, the camera drag and the marquee.
  function reset() {
    input.keys.clear();
    input.touchDirections.clear();
    input.precision = false;
    input.previous = null;
    endDrag();
    endMarquee();
    input.cursor = null;
  }

  // The touch panel, on touch screens (or inside the Android app) only.
  function setUpTouch(panel) {
    const touchScreen = Boolean(window.QuarroAndroid) || window.matchMedia("(pointer: coarse)").matches;
    const toggles = stageControls.setUpTouchControls(panel, {
      touchDirections: input.touchDirections,
      redraw,
      touchScreen,
    });
    input.touchLook = toggles?.look ?? null;
    input.touchExtend = toggles?.extend ?? null;
  }

  return {
    extending,
    looking,
    startMarquee,
    endMarquee,
    releaseMarquee,
    lostCapture,
    startCameraDrag,
    endDrag,
    releaseCamera,
    track,
    follow,
    leave,
    lockChanged,
    lockRefused,
    wheel,
    readModifiers,
    holdKey,
    keyUp,
    hoverRow,
    reset,
    setUpTouch,
  };
}
