// Snapping of transform drags: whole steps counted from where the drag started. Pure maths,
// shared by the transform tools and their tests.

// Default steps and the bounds the Settings dialog allows for them.
export const SNAP_STEPS = Object.freeze([
  Object.freeze({ key: "move", label: "Move step (units)", value: 1, min: 0.01, max: 1024, step: 0.01 }),
  Object.freeze({ key: "rotate", label: "Rotate step (degrees)", value: 15, min: 0.1, max: 180, step: 0.1 }),
  Object.freeze({ key: "size", label: "Size step (units)", value: 1, min: 0.01, max: 1024, step: 0.01 }),
]);

// `value` rounded to a whole number of steps, halves away from zero so that a drag either
// way behaves alike. A step that is not a positive number leaves the value alone.
export function snapToStep(value, step) {
  if (!(step > 0) || !Number.isFinite(value)) return value;
  const steps = Math.round(Math.abs(value) / step);
  return Math.sign(value) * steps * step + 0;
}

// A drag's turn (radians) in whole steps of `degrees`.
export function snapAngle(radians, degrees) {
  if (!(degrees > 0)) return radians;
  return snapToStep(radians, (degrees * Math.PI) / 180);
}
