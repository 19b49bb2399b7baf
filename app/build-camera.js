// The viewport camera's moves and the sun that follows it: the start pose and the pose
// near a loaded Game, the walk of one frame, mouse turns, wheel steps and the sun's grid.
// Pure three.js; the core keeps the held keys and settings and hands in what they say.
import * as THREE from "./vendor/three.module.min.js";

export const UP = new THREE.Vector3(0, 1, 0);
export const START_POSITION = new THREE.Vector3(0.3, 4.6, 8);
export const START_PITCH = -Math.PI / 8;
export const FAR_CONTENT = 28;
export const SUN_GRID = 6;
export const MOUSE_SENSITIVITY = 0.0022;
export const PITCH_LIMIT = 1.52;
export const STEP_CAP = 0.05;
export const WHEEL_UNITS = [100, 3, 1];
export const WHEEL_STEP_LIMIT = 8;
// Where a loaded Game's first Part is seen from, relative to its centre.
const CONTENT_VIEW = new THREE.Vector3(0, 3.6, 8);
const SUN_OFFSET = new THREE.Vector3(-17, 36, 15);

const scratchForward = new THREE.Vector3();
const scratchRight = new THREE.Vector3();

export function startPose(camera) {
  camera.position.copy(START_POSITION);
  camera.rotation.set(START_PITCH, 0, 0);
}

// The start pose, or, when every visible Part of `data` (instance records) lies at least
// FAR_CONTENT from the origin, a view of the first of them. `active` names the visible ids.
export function poseFor(camera, data, active) {
  startPose(camera);
  const content = data.filter((record) => record.block && active.has(record.id));
  const far = content.every(({ block }) => Math.hypot(block[0], block[1], block[2]) >= FAR_CONTENT);
  if (content.length > 0 && far) {
    const [x, y, z] = content[0].block;
    camera.position.set(x, y, z).add(CONTENT_VIEW);
    camera.lookAt(x, y, z);
  }
}

// Seconds the walk covers from the previous frame's time (null: none) to `time`, capped
// so that a stalled page does not jump.
export function walkSeconds(previous, time) {
  return previous === null ? 0 : Math.min(Math.max((time - previous) / 1000, 0), STEP_CAP);
}

// Fills `held` (forward, left, backward, right, up, down) with 1 for every direction that a
// touch button or a key holds, else 0. `direction(code)` names a key's direction.
export function heldDirections(keys, touchDirections, direction, held) {
  for (const name in held) held[name] = 0;
  for (const name of touchDirections.values()) if (Object.hasOwn(held, name)) held[name] = 1;
  for (const code of keys) {
    const name = direction(code);
    if (name) held[name] = 1;
  }
  return held;
}

// Moves the camera `distance` along the held directions: forward along its view,
// sideways level with the ground, up and down along the world's up. Opposite directions
// cancel; diagonals move no faster than straight lines.
export function walkCamera(camera, held, distance) {
  const ahead = held.forward - held.backward;
  const sideways = held.right - held.left;
  const vertical = held.up - held.down;
  const forward = camera.getWorldDirection(scratchForward);
  const right = scratchRight.crossVectors(forward, UP).normalize();
  const movement = forward.multiplyScalar(ahead).addScaledVector(right, sideways).addScaledVector(UP, vertical);
  if (movement.lengthSq() > 0 && distance > 0) camera.position.addScaledVector(movement.normalize(), distance);
}

// Directions held in the current walking frame, 1 or 0.
const held = { forward: 0, left: 0, backward: 0, right: 0, up: 0, down: 0 };

// Walks the camera for the frame at `time` by the keys and touch buttons that `walking`
// holds, at the settings' speed (slower with `walking.precision`); `walking.previous` keeps
// the last walking frame's time. Answers whether movement is held.
export function walkFrame(camera, walking, settings, time) {
  if (walking.keys.size === 0 && walking.touchDirections.size === 0) {
    walking.previous = null;
    return false;
  }
  const dt = walkSeconds(walking.previous, time);
  walking.previous = time;
  heldDirections(walking.keys, walking.touchDirections, settings.direction, held);
  const controls = settings.controls();
  walkCamera(camera, held, controls.movement * (walking.precision ? controls.precision : 1) * dt);
  return true;
}

// Turns the camera by a pointer movement of (dx, dy) pixels; the pitch stops short of
// straight up and down, the roll stays.
export function turnCamera(camera, dx, dy, sensitivity) {
  const s = MOUSE_SENSITIVITY * sensitivity;
  const { x: pitch, y: yaw, z: roll } = camera.rotation;
  camera.rotation.set(THREE.MathUtils.clamp(pitch - dy * s, -PITCH_LIMIT, PITCH_LIMIT), yaw - dx * s, roll);
}

// Steps forward (positive) of a wheel event, whatever unit its delta comes in, bounded.
export function wheelSteps(event) {
  const unit = WHEEL_UNITS[event.deltaMode] ?? 1;
  return THREE.MathUtils.clamp(-event.deltaY / unit, -WHEEL_STEP_LIMIT, WHEEL_STEP_LIMIT);
}

// The point `distance` ahead of the camera along its view, into `target`.
export function pointAhead(camera, distance, target) {
  camera.updateMatrixWorld();
  return camera.getWorldDirection(target).multiplyScalar(distance).add(camera.position);
}

export function moveAlongView(camera, distance) {
  camera.position.addScaledVector(camera.getWorldDirection(scratchForward), distance);
}

// Rounds half up, as the sun's grid wants (-2.5 becomes -2); + 0 turns -0 into 0.
export function sunGrid(value) {
  return SUN_GRID * Math.round(value / SUN_GRID) + 0;
}

// Puts the sun and its target over the grid point (x, z).
export function placeSun(sun, x, z) {
  sun.target.position.set(x, 0, z);
  sun.target.updateMatrixWorld();
  sun.position.set(x, 0, z).add(SUN_OFFSET);
}

// Moves the sun over the camera's grid point when that changed from the one `last` holds
// (lightX, lightZ; updated); answers whether it moved. The camera's height plays no part.
export function followSun(sun, position, last) {
  const x = sunGrid(position.x);
  const z = sunGrid(position.z);
  if (x === last.lightX && z === last.lightZ) return false;
  last.lightX = x;
  last.lightZ = z;
  placeSun(sun, x, z);
  return true;
}

// How a camera drag turns the camera for one pointer move: by the event's movement while the
// pointer is locked, else (a free drag) by the pointer's travel from the drag's last point.
// Null when there is nothing to turn by; { end: true } when a free mouse drag finds the
// secondary button released.
export function dragTurn(drag, event, locked, cursor) {
  if (!locked && drag.fallback && !drag.touchLook && (event.buttons & 2) === 0) return { end: true };
  if (!locked && !drag.fallback) return null;
  const dx = locked ? event.movementX : cursor ? cursor.x - drag.x : 0;
  const dy = locked ? event.movementY : cursor ? cursor.y - drag.y : 0;
  return Number.isFinite(dx) && Number.isFinite(dy) ? { end: false, dx, dy } : null;
}
