// The 3D scene's fixed parts and the Part meshes: the renderer, camera and lights, the
// drawing buffer's fit, and a Part's block written into and read from its mesh with the
// shared material cache. Pure three.js; the core owns what these make.
import * as THREE from "./vendor/three.module.min.js";
import { makeOutline } from "./build-outlines.js";
import { createGrid } from "./build-grid.js";
import { PartMesh, createBatches } from "./build-batches.js";

export const PIXEL_RATIO_CAP = 1.75;

const scratchSize = new THREE.Vector2();

export function viewportRatio(devicePixelRatio) {
  return Math.min(devicePixelRatio || 1, PIXEL_RATIO_CAP);
}

// The context is made here rather than by three.js: its own attempt logs an error when WebGL 2
// is missing, and it would ask for an alpha channel that the opaque viewport does not want.
// Answers null without WebGL 2.
export function createRenderer(canvas, ratio) {
  // The context's drawing buffer is made at the viewport's size: made at the canvas's
  // default 300 x 150 and fitted at once, its multisampled buffers would be allocated twice
  // (tens of milliseconds of start-up with a software renderer).
  const width = canvas.clientWidth;
  const height = canvas.clientHeight;
  if (width && height) {
    canvas.width = Math.floor(width * ratio);
    canvas.height = Math.floor(height * ratio);
  }
  try {
    const context = canvas.getContext("webgl2", {
      alpha: false,
      antialias: true,
      depth: true,
      stencil: false,
      premultipliedAlpha: true,
      preserveDrawingBuffer: false,
    });
    if (!context) return null;
    return new THREE.WebGLRenderer({ canvas, context, antialias: true, alpha: false });
  } catch {
    return null;
  }
}

// Applies the renderer's settings and adds the lights to `scene`; answers the camera (not yet
// placed) and the sun.
export function setUpScene(renderer, scene) {
  renderer.setClearColor(0xbce8ff, 1);
  renderer.shadowMap.enabled = true;
  renderer.shadowMap.type = THREE.PCFSoftShadowMap;
  renderer.shadowMap.autoUpdate = false;
  renderer.toneMapping = THREE.ACESFilmicToneMapping;
  renderer.toneMappingExposure = 1.12;

  const camera = new THREE.PerspectiveCamera(52, 1, 0.07, 170);
  camera.rotation.order = "YXZ";

  scene.add(new THREE.HemisphereLight(0xf2faff, 0xa7aba2, 1.15));
  const sun = new THREE.DirectionalLight(0xfff4e2, 2.2);
  sun.castShadow = true;
  sun.shadow.mapSize.set(2048, 2048);
  Object.assign(sun.shadow.camera, { left: -30, right: 30, bottom: -30, top: 30, near: 0.5, far: 105 });
  sun.shadow.camera.updateProjectionMatrix();
  sun.shadow.bias = -0.00025;
  sun.shadow.normalBias = 0.025;
  scene.add(sun, sun.target);
  return { camera, sun };
}

// How far picking reaches from the camera.
export const PICK_DISTANCE = 70;

// The editor's own objects beside the lights: the Part cube, the hover outline, the grid and
// the Parts' batches (added to the scene), the selection's outline bars, and the picking ray
// and material.
export function setUpEditing(scene) {
  const geometry = new THREE.BoxGeometry(1, 1, 1);
  const hoverOutline = makeOutline(0xffffff);
  hoverOutline.visible = false;
  scene.add(hoverOutline);
  const grid = createGrid();
  scene.add(grid);
  const selectedEdgeParts = makeOutline(0xffadad);
  const raycaster = new THREE.Raycaster();
  raycaster.near = 0;
  raycaster.far = PICK_DISTANCE;
  const pickMaterial = new THREE.MeshBasicMaterial({ color: 0xffffff, toneMapped: false });
  const batches = createBatches(scene);
  return { geometry, hoverOutline, grid, selectedEdgeParts, raycaster, pickMaterial, batches };
}

// Fits the drawing buffer and the camera's aspect to a canvas of width x height CSS pixels:
// one resize of the buffer, and none when nothing changed (setPixelRatio followed by
// setSize would resize twice).
export function fitBuffer(renderer, camera, width, height, ratio) {
  renderer.getSize(scratchSize);
  if (scratchSize.x !== width || scratchSize.y !== height || renderer.getPixelRatio() !== ratio) {
    renderer.setDrawingBufferSize(width, height, ratio);
  }
  camera.aspect = width / height;
  camera.updateProjectionMatrix();
}

// The material cache's key of an appearance: its four numbers in their shortest form.
export function appearanceKey(appearance) {
  return appearance.map((n) => String(n)).join(",");
}

// Writes a block of 14 numbers into a Part mesh, its appearance through `materials`
// (key -> material, grown as needed), and brings the world matrix up to date.
export function writeBlock(mesh, block, materials) {
  mesh.position.set(block[0], block[1], block[2]);
  mesh.scale.set(block[3], block[4], block[5]);
  mesh.quaternion.set(block[6], block[7], block[8], block[9]).normalize();
  const appearance = block.slice(10, 14);
  const key = appearanceKey(appearance);
  let material = materials.get(key);
  if (!material) {
    const [red, green, blue, transparency] = appearance;
    material = new THREE.MeshStandardMaterial({
      color: new THREE.Color().setRGB(red / 255, green / 255, blue / 255, THREE.SRGBColorSpace),
      roughness: 1,
      opacity: 1 - transparency,
      transparent: transparency > 0,
      depthWrite: transparency === 0,
    });
    materials.set(key, material);
  }
  mesh.material = material;
  mesh.userData.appearance = appearance;
  mesh.castShadow = appearance[3] === 0;
  mesh.receiveShadow = true;
  mesh.updateMatrixWorld(true);
}

export function readBlock(mesh) {
  const { position: p, scale: s, quaternion: q } = mesh;
  return [p.x, p.y, p.z, s.x, s.y, s.z, q.x, q.y, q.z, q.w, ...mesh.userData.appearance];
}

// A Part record's mesh: `geometry` until its own mesh id's geometry arrives.
export function partMesh(record, geometry, materials) {
  // null: three.js would otherwise make a throwaway default material for every Part.
  const mesh = new PartMesh(geometry, null);
  mesh.userData.instanceId = record.id;
  mesh.userData.meshId = record.meshId;
  writeBlock(mesh, record.block, materials);
  return mesh;
}

// Takes many meshes out of the scene in one pass; Object3D.remove would search the
// children list once per mesh.
export function removeMeshes(scene, gone) {
  if (gone.size === 0) return;
  const list = scene.children;
  let kept = 0;
  for (const child of list) if (!gone.has(child)) list[kept++] = child;
  list.length = kept;
  for (const mesh of gone) {
    mesh.parent = null;
    mesh.dispatchEvent({ type: "removed" });
  }
}
