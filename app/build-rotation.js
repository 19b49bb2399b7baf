// Rotation angles as the Properties panel shows them. A turn has two decompositions into
// XYZ Euler angles (three.js order "XYZ", Rx*Ry*Rz): (x, y, z) with y within +/-90 degrees, and
// (x + 180, 180 - y, z + 180). The panel shows the one closer to what the user last typed
// for the Part, else the one with the smaller |X| + |Z|, so typed angles read back as typed.
import * as THREE from "./vendor/three.module.min.js";

const quaternion = new THREE.Quaternion();
const euler = new THREE.Euler();

// An angle in degrees brought into (-180, 180]; + 0 turns -0 into 0.
export function wrap180(degrees) {
  return degrees - 360 * Math.ceil((degrees - 180) / 360) + 0;
}

function distance(a, b) {
  return Math.abs(wrap180(a - b));
}

// The two decompositions of the block's quaternion, in degrees: three.js's own first.
export function decompositions(block) {
  quaternion.set(block[6], block[7], block[8], block[9]);
  euler.setFromQuaternion(quaternion.normalize(), "XYZ");
  const x = THREE.MathUtils.radToDeg(euler.x);
  const y = THREE.MathUtils.radToDeg(euler.y);
  const z = THREE.MathUtils.radToDeg(euler.z);
  return [
    [x + 0, y + 0, z + 0],
    [wrap180(x + 180), wrap180(180 - y), wrap180(z + 180)],
  ];
}

// The angles to show for a block, given the angles last typed for its Part (or nothing).
// Ties keep three.js's own decomposition.
export function shownAngles(block, typed, out = [0, 0, 0]) {
  const [first, second] = decompositions(block);
  let pick = first;
  if (typed) {
    const cost = (c) => distance(c[0], typed[0]) + distance(c[1], typed[1]) + distance(c[2], typed[2]);
    if (cost(second) < cost(first)) pick = second;
  } else if (Math.abs(second[0]) + Math.abs(second[2]) < Math.abs(first[0]) + Math.abs(first[2])) {
    pick = second;
  }
  out[0] = pick[0];
  out[1] = pick[1];
  out[2] = pick[2];
  return out;
}

// A copy of the block turned to the given angles (degrees).
export function blockWithAngles(block, angles) {
  euler.set(
    THREE.MathUtils.degToRad(angles[0]),
    THREE.MathUtils.degToRad(angles[1]),
    THREE.MathUtils.degToRad(angles[2]),
    "XYZ",
  );
  quaternion.setFromEuler(euler);
  const next = block.slice();
  next[6] = quaternion.x;
  next[7] = quaternion.y;
  next[8] = quaternion.z;
  next[9] = quaternion.w;
  return next;
}
