// Camera moves beyond flying: orbiting around a point and framing a box, with the smooth
// move that framing uses. Pure maths on a three.js perspective camera (Euler order "YXZ").
import * as THREE from "./vendor/three.module.min.js";

// How much of the view (in each direction) the framed box may take, and how long the move lasts.
export const FRAME_FILL = 2 / 3;
export const FRAME_DURATION = 250;
// With nothing selected and nothing under the pointer, an orbit turns around this far ahead.
export const ORBIT_AHEAD = 10;

const inverse = new THREE.Quaternion();
const eye = new THREE.Vector3();
const right = new THREE.Vector3();
const up = new THREE.Vector3();
const forward = new THREE.Vector3();
const corner = new THREE.Vector3();
const centre = new THREE.Vector3();

// Turns the camera by a pointer movement (pixels) as a camera drag does, and moves it so
// that `pivot` keeps its place in the view: the camera circles the pivot.
export function orbitCamera(camera, pivot, dx, dy, radiansPerPixel, pitchLimit) {
  camera.updateMatrixWorld();
  // The pivot in the camera's own frame before the turn.
  eye.copy(pivot).sub(camera.position).applyQuaternion(inverse.copy(camera.quaternion).invert());
  const { x: pitch, y: yaw, z: roll } = camera.rotation;
  camera.rotation.set(
    THREE.MathUtils.clamp(pitch - dy * radiansPerPixel, -pitchLimit, pitchLimit),
    yaw - dx * radiansPerPixel,
    roll,
  );
  camera.position.copy(pivot).sub(eye.applyQuaternion(camera.quaternion));
  camera.updateMatrixWorld();
}

// Where the camera goes, keeping its direction, so that the box's largest extent on screen
// takes FRAME_FILL of the view's width or height and the box's centre is in the middle.
export function frameTarget(camera, box, target = new THREE.Vector3()) {
  camera.updateMatrixWorld();
  const e = camera.matrixWorld.elements;
  right.set(e[0], e[1], e[2]).normalize();
  up.set(e[4], e[5], e[6]).normalize();
  forward.set(-e[8], -e[9], -e[10]).normalize();
  box.getCenter(centre);
  const tanY = Math.tan(THREE.MathUtils.degToRad(camera.fov / 2)) * FRAME_FILL;
  const tanX = tanY * camera.aspect;
  let distance = 0;
  let nearest = 0;
  for (let i = 0; i < 8; i++) {
    corner.set(i & 1 ? box.max.x : box.min.x, i & 2 ? box.max.y : box.min.y, i & 4 ? box.max.z : box.min.z);
    corner.sub(centre);
    // A corner at depth d + ahead needs |x| <= tanX * (d + ahead) and |y| <= tanY * (d + ahead).
    const ahead = corner.dot(forward);
    distance = Math.max(distance, Math.abs(corner.dot(right)) / tanX - ahead, Math.abs(corner.dot(up)) / tanY - ahead);
    nearest = Math.min(nearest, ahead);
  }
  // Never so close that a part of the box is behind the near plane.
  distance = Math.max(distance, camera.near * 2 - nearest);
  return target.copy(centre).addScaledVector(forward, -distance);
}

function ease(t) {
  return t * t * (3 - 2 * t);
}

// A smooth move of the camera by a fixed offset over FRAME_DURATION milliseconds, counted
// from the first frame after it starts. It adds its share to the position in each frame, so
// walking or the wheel during the move add to it rather than being undone.
export function createFlight() {
  const offset = new THREE.Vector3();
  let start = null;
  let done = 1;
  let flying = false;
  return {
    begin(from, to) {
      offset.copy(to).sub(from);
      start = null;
      done = 0;
      flying = true;
    },
    // Moves the camera for a frame at `time` (ms); answers whether more frames are needed.
    step(camera, time) {
      if (!flying) return false;
      if (start === null) start = time;
      const t = Number.isFinite(time) ? THREE.MathUtils.clamp((time - start) / FRAME_DURATION, 0, 1) : 1;
      const share = ease(t);
      camera.position.addScaledVector(offset, share - done);
      done = share;
      if (t >= 1) flying = false;
      return flying;
    },
    active: () => flying,
  };
}

// What Frame selection fits into the view: the 3D selection, or with nothing selected every
// Part mesh that is not fully transparent.
export function framedMeshes(selection, blocks) {
  return selection.size > 0 ? selection : new Set([...blocks].filter((mesh) => mesh.material.opacity > 0));
}
