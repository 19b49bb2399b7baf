// The hover and selection outlines: 12 thin bars along the edges of a Part's box that
// keep their thickness whatever the Part's size. Pure three.js; the core owns the groups
// and the instanced mesh and decides when they are drawn.
import * as THREE from "./vendor/three.module.min.js";

export const OUTLINE_THICKNESS = 0.023;
export const OUTLINE_OFFSET = 0.016;
export const OUTLINE_OVERHANG = 0.025;
export const BARS_PER_PART = 12;

const UNIT_SCALE = new THREE.Vector3(1, 1, 1);
const scratchMatrix = new THREE.Matrix4();
const partMatrix = new THREE.Matrix4();
const scratchPosition = new THREE.Vector3();
const scratchScale = new THREE.Vector3();

// The 12 edges of the unit box, in a fixed order: x, y and z bars per (a, b).
export function outlineBars() {
  const bars = [];
  for (const a of [-0.5, 0.5]) {
    for (const b of [-0.5, 0.5]) {
      bars.push({ position: new THREE.Vector3(0, a, b), turn: new THREE.Quaternion(), axis: 0 });
      bars.push({
        position: new THREE.Vector3(a, 0, b),
        turn: new THREE.Quaternion().setFromAxisAngle(new THREE.Vector3(0, 0, 1), Math.PI / 2),
        axis: 1,
      });
      bars.push({
        position: new THREE.Vector3(a, b, 0),
        turn: new THREE.Quaternion().setFromAxisAngle(new THREE.Vector3(0, 1, 0), Math.PI / 2),
        axis: 2,
      });
    }
  }
  return bars;
}

export function makeOutline(color) {
  const group = new THREE.Group();
  const barGeometry = new THREE.BoxGeometry(1, OUTLINE_THICKNESS, OUTLINE_THICKNESS);
  const material = new THREE.MeshBasicMaterial({ color, toneMapped: false });
  for (const bar of outlineBars()) {
    const mesh = new THREE.Mesh(barGeometry, material);
    mesh.position.copy(bar.position);
    mesh.quaternion.copy(bar.turn);
    mesh.userData.bar = bar;
    group.add(mesh);
  }
  return group;
}

// The bar sits just outside the two faces that meet at its edge and keeps its thickness
// whatever the Part's size: only its length follows the Part's scale.
export function edgeMatrix(bar, scale, target) {
  const size = scale.getComponent(bar.axis);
  scratchPosition.set(
    bar.position.x * (scale.x + OUTLINE_OFFSET),
    bar.position.y * (scale.y + OUTLINE_OFFSET),
    bar.position.z * (scale.z + OUTLINE_OFFSET),
  );
  scratchScale.set(size + OUTLINE_OVERHANG, 1, 1);
  return target.compose(scratchPosition, bar.turn, scratchScale);
}

export function showOutline(outline, mesh) {
  if (!mesh) {
    outline.visible = false;
    return;
  }
  outline.visible = true;
  outline.position.copy(mesh.position);
  outline.quaternion.copy(mesh.quaternion);
  for (const bar of outline.children) {
    bar.matrixAutoUpdate = false;
    edgeMatrix(bar.userData.bar, mesh.scale, bar.matrix);
    bar.matrixWorldNeedsUpdate = true;
  }
}

// Draws the bars of every mesh of `meshes` as instances of `edges` (an instanced mesh in
// `scene`, or null before the first selection), modelled on the bars of `templates`.
// Answers the instanced mesh to keep: `edges` itself, or a replacement that at least
// doubles the capacity when more bars are needed; the capacity never shrinks.
export function drawEdges(edges, templates, meshes, scene) {
  const needed = BARS_PER_PART * meshes.size;
  if (needed === 0) {
    if (edges) edges.count = 0;
    return edges;
  }
  if (!edges || edges.instanceMatrix.count < needed) {
    const old = edges;
    const capacity = Math.max(needed, old ? 2 * old.instanceMatrix.count : 0);
    if (old) {
      scene.remove(old);
      old.dispose();
    }
    const template = templates.children[0];
    edges = new THREE.InstancedMesh(template.geometry, template.material, capacity);
    edges.frustumCulled = false;
    scene.add(edges);
  }
  let index = 0;
  for (const mesh of meshes) {
    partMatrix.compose(mesh.position, mesh.quaternion, UNIT_SCALE);
    for (const bar of templates.children) {
      edgeMatrix(bar.userData.bar, mesh.scale, scratchMatrix);
      scratchMatrix.premultiply(partMatrix);
      edges.setMatrixAt(index++, scratchMatrix);
    }
  }
  edges.count = needed;
  edges.instanceMatrix.needsUpdate = true;
  return edges;
}
