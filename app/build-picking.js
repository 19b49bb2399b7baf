// Finding Parts on screen: the canvas's content box, the ray hit under a point (nearest
// first) and the off-screen colour pass that names the Parts showing inside a rectangle.
// Pure three.js; the core hands in its canvas, camera, renderer and meshes.
import * as THREE from "./vendor/three.module.min.js";

// How far beyond a hit face a new Part's cell is looked for: just past the face.
export const FACE_OFFSET = 0.501;

const scratchColor = new THREE.Color();
const normalMatrix = new THREE.Matrix3();

// The canvas's content box in client pixels (inside its border): where pointer positions
// are measured from.
export function contentBox(canvas) {
  const box = canvas.getBoundingClientRect();
  return {
    left: box.left + canvas.clientLeft,
    top: box.top + canvas.clientTop,
    width: canvas.clientWidth,
    height: canvas.clientHeight,
  };
}

// Normalised device coordinates of a client point into `target`, or null when the point
// lies outside the box (a NaN position included).
export function pointInBox(box, point, target) {
  const x = point.x - box.left;
  const y = point.y - box.top;
  if (!(x >= 0 && x < box.width && y >= 0 && y < box.height)) return null;
  return target.set((2 * x) / box.width - 1, 1 - (2 * y) / box.height);
}

// The nearest hit of the ray among `meshes`; at equal distance the mesh that comes later
// in `meshes` (the one that joined the scene last) wins.
export function nearestHit(raycaster, meshes) {
  const hits = [];
  let order = 0;
  for (const mesh of meshes) {
    const start = hits.length;
    mesh.raycast(raycaster, hits);
    for (let i = start; i < hits.length; i++) hits[i].order = order;
    order += 1;
  }
  hits.sort((a, b) => a.distance - b.distance || b.order - a.order);
  return hits[0] ?? null;
}

// The point just beyond the face that `hit` struck, in world space, into `target`; null when
// the hit names no face.
export function beyondFace(hit, target) {
  if (!hit.face) return null;
  normalMatrix.getNormalMatrix(hit.object.matrixWorld);
  const normal = target.copy(hit.face.normal).applyMatrix3(normalMatrix).normalize();
  return normal.multiplyScalar(FACE_OFFSET).add(hit.point);
}

// The rectangle between two client points, in CSS pixels relative to the box and clamped
// to it, with the box's client origin as x and y.
export function marqueeRect(box, start, end) {
  const clampX = (v) => THREE.MathUtils.clamp(v - box.left, 0, box.width);
  const clampY = (v) => THREE.MathUtils.clamp(v - box.top, 0, box.height);
  return {
    x: box.left,
    y: box.top,
    left: clampX(Math.min(start.x, end.x)),
    top: clampY(Math.min(start.y, end.y)),
    right: clampX(Math.max(start.x, end.x)),
    bottom: clampY(Math.max(start.y, end.y)),
  };
}

// The drawing-buffer pixels that a rectangle of CSS pixels covers, rounded outwards, or
// null when it covers none.
export function bufferRect(rect, bufferSize, box) {
  if (!(rect.right > rect.left) || !(rect.bottom > rect.top)) return null;
  const sx = bufferSize.x / box.width;
  const sy = bufferSize.y / box.height;
  const x = Math.floor(rect.left * sx);
  const y = Math.floor(rect.top * sy);
  const width = Math.ceil(rect.right * sx) - x;
  const height = Math.ceil(rect.bottom * sy) - y;
  return width > 0 && height > 0 ? { x, y, width, height } : null;
}

// Candidate `id` (1 and up) as a colour whose linear values are its three bytes, and back.
export function pickColor(id, target = scratchColor) {
  return target.setRGB((id & 255) / 255, ((id >> 8) & 255) / 255, ((id >> 16) & 255) / 255, THREE.LinearSRGBColorSpace);
}

export function pickedId(pixels, offset) {
  return pixels[offset] + 256 * pixels[offset + 1] + 65536 * pixels[offset + 2];
}

// Off-screen colour pass: every candidate paints its number, the depth buffer keeps the
// nearest surface, and the pixels read back name the Parts that show inside `rect` (from
// marqueeRect). Fully transparent Parts are never candidates. The renderer's target,
// clear colour and shadow request are left as they were.
export function visibleMeshes({ renderer, camera, meshes, rect, box, material }) {
  const found = new Set();
  if (meshes.size === 0) return found;
  const size = renderer.getDrawingBufferSize(new THREE.Vector2());
  const area = bufferRect(rect, size, box);
  if (!area) return found;
  const candidates = [...meshes].filter((mesh) => mesh.material.opacity > 0);
  if (candidates.length === 0) return found;

  const groups = new Map();
  candidates.forEach((mesh, index) => {
    let group = groups.get(mesh.geometry);
    if (!group) groups.set(mesh.geometry, (group = []));
    group.push(index + 1);
  });
  const pickScene = new THREE.Scene();
  const instanced = [];
  for (const [shape, ids] of groups) {
    const mesh = new THREE.InstancedMesh(shape, material, ids.length);
    mesh.frustumCulled = false;
    ids.forEach((id, i) => {
      mesh.setMatrixAt(i, candidates[id - 1].matrixWorld);
      mesh.setColorAt(i, pickColor(id));
    });
    instanced.push(mesh);
    pickScene.add(mesh);
  }
  const pickCamera = camera.clone();
  pickCamera.setViewOffset(size.x, size.y, area.x, area.y, area.width, area.height);
  pickCamera.updateProjectionMatrix();
  pickCamera.updateMatrixWorld();

  const target = new THREE.WebGLRenderTarget(area.width, area.height, {
    type: THREE.UnsignedByteType,
    format: THREE.RGBAFormat,
    samples: 0,
  });
  const pixels = new Uint8Array(area.width * area.height * 4);
  const previousTarget = renderer.getRenderTarget();
  const previousColor = renderer.getClearColor(new THREE.Color());
  const previousAlpha = renderer.getClearAlpha();
  const shadowsWanted = renderer.shadowMap.needsUpdate;
  try {
    renderer.setClearColor(0x000000, 1);
    renderer.setRenderTarget(target);
    renderer.render(pickScene, pickCamera);
    renderer.readRenderTargetPixels(target, 0, 0, area.width, area.height, pixels);
  } finally {
    renderer.setRenderTarget(previousTarget);
    renderer.setClearColor(previousColor, previousAlpha);
    renderer.shadowMap.needsUpdate = shadowsWanted;
    target.dispose();
    for (const mesh of instanced) mesh.dispose();
  }
  for (let i = 0; i < pixels.length; i += 4) {
    const id = pickedId(pixels, i);
    if (id >= 1 && id <= candidates.length) found.add(candidates[id - 1]);
  }
  return found;
}
