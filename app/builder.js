// The studio's entry module: the 3D editor core, viewport input and the command table.
import * as THREE from "./vendor/three.module.min.js";
import { DEFAULT_APPEARANCE, MAX_BLOCKS } from "./build-format.js";
import {
  MAX_INSTANCES,
  ROOT,
  activeInstances,
  cleanName,
  containsNode,
  defaultProject,
  indexChildren,
  instance,
  topmost,
} from "./studio-project.js";
import { beyondBuildArea, cellContains, cellOf, freeCellX } from "./build-placement.js";
import { connectStudioSettings } from "./studio-settings.js";
import { createBuildTools } from "./build-tools.js";
import { connectStudioPersistence } from "./studio-persistence.js";
import { connectStudioRecovery } from "./studio-recovery.js";
import { connectExplorer } from "./studio-explorer.js";
import { connectBuildProperties } from "./build-properties.js";
import { connectMeshes } from "./studio-meshes.js";
import { connectMenus } from "./studio-menus.js";

const UNDO_LIMIT = 50;
const UP = new THREE.Vector3(0, 1, 0);
const UNIT_SCALE = new THREE.Vector3(1, 1, 1);
const START_POSITION = new THREE.Vector3(0.3, 4.6, 8);
const START_PITCH = -Math.PI / 8;
const FAR_CONTENT = 28;
const SUN_GRID = 6;
const PIXEL_RATIO_CAP = 1.75;
const MOUSE_SENSITIVITY = 0.0022;
const MARQUEE_THRESHOLD = 5;
const PICK_DISTANCE = 70;
const PITCH_LIMIT = 1.52;
const STEP_CAP = 0.05;
const WHEEL_UNITS = [100, 3, 1];
const WHEEL_STEP_LIMIT = 8;
const OUTLINE_THICKNESS = 0.023;
const OUTLINE_OFFSET = 0.016;
const OUTLINE_OVERHANG = 0.025;
const AHEAD = 5;
const NEAR_HIT = 12;
const FACE_OFFSET = 0.501;

const NO_WEBGL = "Quarro Studio needs WebGL 2. Check your graphics driver and hardware acceleration.";

// What the connected modules return (connectModules).
let settings;
let tools;
let persistence;
let recovery;
let explorer;
let properties;
let meshes;

// Page elements.
const canvas = document.getElementById("build-viewport");
const stage = document.getElementById("build-stage");
const dragCursor = document.getElementById("build-drag-cursor");
const selectionBox = document.getElementById("build-selection-box");
const fullscreenButton = document.getElementById("build-fullscreen");
const statusLine = document.getElementById("build-status");

// Scene and drawing state.
const scene = new THREE.Scene();
let renderer;
let camera;
let sun;
let geometry;
const materials = new Map();
const nodes = new Map();
let children = new Map();
let active = new Set();
const blocks = new Set();
const selected = new Set();
const selection = new Set();
const undoHistory = [];
const redoHistory = [];
let editCount = 0;
let frame = 0;
let drawn = false;
let selectionDirty = true;
let lightX;
let lightZ;
let hoverOutline;
let selectedEdgeParts;
let selectedEdges = null;
let commands = {};

// Input state.
const keys = new Set();
const touchDirections = new Map();
let precision = false;
let previous = null;
let cursor = null;
let drag = null;
let marquee = null;
let raycaster;
let pickMaterial;
let touchExtend = null;
let touchLook = null;

// Scratch objects, reused to keep frames free of allocations.
const scratchMatrix = new THREE.Matrix4();
const partMatrix = new THREE.Matrix4();
const scratchVector = new THREE.Vector3();
const scratchVector2 = new THREE.Vector3();
const scratchScale = new THREE.Vector3();
const scratchNdc = new THREE.Vector2();
const scratchSize = new THREE.Vector2();

function showStatus(text) {
  statusLine.textContent = text;
}

// The context is made here rather than by three.js: its own attempt logs an error when WebGL 2
// is missing, and it would ask for an alpha channel that the opaque viewport does not want.
function createRenderer() {
  // The context's drawing buffer is made at the viewport's size: made at the canvas's
  // default 300 × 150 and fitted at once, its multisampled buffers would be allocated twice
  // (tens of milliseconds of start-up with a software renderer).
  const width = canvas.clientWidth;
  const height = canvas.clientHeight;
  if (width && height) {
    const ratio = viewportRatio();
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

function initialize(renderer) {
  renderer.setClearColor(0xbce8ff, 1);
  renderer.shadowMap.enabled = true;
  renderer.shadowMap.type = THREE.PCFSoftShadowMap;
  renderer.shadowMap.autoUpdate = false;
  renderer.toneMapping = THREE.ACESFilmicToneMapping;
  renderer.toneMappingExposure = 1.12;

  camera = new THREE.PerspectiveCamera(52, 1, 0.07, 170);
  camera.rotation.order = "YXZ";
  camera.position.copy(START_POSITION);
  camera.rotation.set(START_PITCH, 0, 0);

  scene.add(new THREE.HemisphereLight(0xf2faff, 0xa7aba2, 1.15));
  sun = new THREE.DirectionalLight(0xfff4e2, 2.2);
  sun.castShadow = true;
  sun.shadow.mapSize.set(2048, 2048);
  Object.assign(sun.shadow.camera, { left: -30, right: 30, bottom: -30, top: 30, near: 0.5, far: 105 });
  sun.shadow.camera.updateProjectionMatrix();
  sun.shadow.bias = -0.00025;
  sun.shadow.normalBias = 0.025;
  scene.add(sun, sun.target);
  requestShadows();
}

function requestShadows() {
  renderer.shadowMap.needsUpdate = true;
}

// ---------------------------------------------------------------------------
// Outlines

// The 12 edges of the unit box, in a fixed order: x, y and z bars per (a, b).
function outlineBars() {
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

function makeOutline(color) {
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
function edgeMatrix(bar, scale, target) {
  const size = scale.getComponent(bar.axis);
  scratchVector2.set(
    bar.position.x * (scale.x + OUTLINE_OFFSET),
    bar.position.y * (scale.y + OUTLINE_OFFSET),
    bar.position.z * (scale.z + OUTLINE_OFFSET),
  );
  scratchScale.set(size + OUTLINE_OVERHANG, 1, 1);
  return target.compose(scratchVector2, bar.turn, scratchScale);
}

function showOutline(outline, mesh) {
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

function drawSelection() {
  if (!selectionDirty) return;
  selectionDirty = false;
  const needed = 12 * selection.size;
  if (needed === 0) {
    if (selectedEdges) selectedEdges.count = 0;
    return;
  }
  if (!selectedEdges || selectedEdges.instanceMatrix.count < needed) {
    const old = selectedEdges;
    const capacity = Math.max(needed, old ? 2 * old.instanceMatrix.count : 0);
    if (old) {
      scene.remove(old);
      old.dispose();
    }
    const template = selectedEdgeParts.children[0];
    selectedEdges = new THREE.InstancedMesh(template.geometry, template.material, capacity);
    selectedEdges.frustumCulled = false;
    scene.add(selectedEdges);
  }
  let index = 0;
  for (const mesh of selection) {
    partMatrix.compose(mesh.position, mesh.quaternion, UNIT_SCALE);
    for (const bar of selectedEdgeParts.children) {
      edgeMatrix(bar.userData.bar, mesh.scale, scratchMatrix);
      scratchMatrix.premultiply(partMatrix);
      selectedEdges.setMatrixAt(index++, scratchMatrix);
    }
  }
  selectedEdges.count = needed;
  selectedEdges.instanceMatrix.needsUpdate = true;
}

// ---------------------------------------------------------------------------
// Parts and records

function appearanceKey(appearance) {
  return appearance.map((n) => String(n)).join(",");
}

function applyBlock(mesh, block) {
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

function readBlock(mesh) {
  const { position: p, scale: s, quaternion: q } = mesh;
  return [p.x, p.y, p.z, s.x, s.y, s.z, q.x, q.y, q.z, q.w, ...mesh.userData.appearance];
}

function makeNode(record) {
  if (record.type !== "Part") return record;
  // null: three.js would otherwise make a throwaway default material for every Part.
  const mesh = new THREE.Mesh(geometry, null);
  mesh.userData.instanceId = record.id;
  mesh.userData.meshId = record.meshId;
  applyBlock(mesh, record.block);
  const { block, ...fields } = record;
  const stored = { ...fields, mesh };
  meshes.render(stored);
  return stored;
}

function readNode(record) {
  if (!record.mesh) return record;
  const { mesh, ...fields } = record;
  return { ...fields, block: readBlock(mesh) };
}

// Removes many meshes from the scene in one pass; Object3D.remove would search the
// children list once per mesh.
function dropMeshes(gone) {
  if (gone.size === 0) return;
  const list = scene.children;
  let kept = 0;
  for (const child of list) if (!gone.has(child)) list[kept++] = child;
  list.length = kept;
  for (const mesh of gone) {
    blocks.delete(mesh);
    mesh.parent = null;
    mesh.dispatchEvent({ type: "removed" });
  }
}

function refreshHierarchy(ids) {
  children = indexChildren(nodes);
  active = activeInstances(nodes, children);
  const gone = new Set();
  for (const mesh of blocks) {
    const record = nodes.get(mesh.userData.instanceId);
    if (!record || record.mesh !== mesh || !active.has(record.id)) gone.add(mesh);
  }
  dropMeshes(gone);
  for (const id of active) {
    const mesh = nodes.get(id).mesh;
    if (mesh && !blocks.has(mesh)) {
      scene.add(mesh);
      blocks.add(mesh);
    }
  }
  setSelection(ids, true);
  requestShadows();
}

// Applies one change of records. With keepPlaces false every record taken out leaves the
// store first, so the records put in end up exactly in their given order.
function applyChange(takeOut, putIn, ids, keepPlaces) {
  const incoming = new Set(putIn.map((record) => record.id));
  for (const record of takeOut) {
    if (!keepPlaces || !incoming.has(record.id)) nodes.delete(record.id);
  }
  for (const record of putIn) nodes.set(record.id, record);
  refreshHierarchy(ids);
}

function recordChange(before, after, ids, keepPlaces) {
  const previousSelection = [...selected];
  const target = [...(ids ?? selected)];
  const redo = () => applyChange(before, after, target, keepPlaces);
  const undo = () => applyChange(after, before, previousSelection, keepPlaces);
  redo();
  recordEdit(undo, redo);
}

function changeNodes(before, after, ids) {
  recordChange(before, after, ids, true);
}

// ---------------------------------------------------------------------------
// Selection

function setSelection(ids, reveal = false) {
  // A copy first: ids may be the live set itself.
  const list = [...ids];
  selected.clear();
  for (const id of list) if (nodes.has(id)) selected.add(id);
  refreshSelection(reveal);
}

function selectInstance(id, extend) {
  const next = new Set(extend ? selected : []);
  if (next.has(id)) next.delete(id);
  else next.add(id);
  setSelection(next, true);
}

function refreshSelection(reveal = false) {
  selection.clear();
  const visited = new Set();
  const stack = [...selected];
  while (stack.length) {
    const id = stack.pop();
    if (!active.has(id) || visited.has(id)) continue;
    visited.add(id);
    const record = nodes.get(id);
    if (record.mesh) selection.add(record.mesh);
    else for (const child of children.get(id) ?? []) stack.push(child.id);
  }
  if (reveal) explorer.reveal(selected);
  explorer.render();
  meshes.update();
  selectionDirty = true;
  scheduleDraw();
}

// ---------------------------------------------------------------------------
// History

function markEdited() {
  editCount += 1;
  recovery?.update();
  selectionDirty = true;
  requestShadows();
  scheduleDraw();
}

function recordEdit(undo, redo) {
  undoHistory.push({ undo, redo });
  if (undoHistory.length > UNDO_LIMIT) undoHistory.shift();
  redoHistory.length = 0;
  markEdited();
}

function replayEdit(redo) {
  if (!persistence.canEdit()) return;
  if (tools.finish(false)) {
    showStatus("Transformation canceled.");
    return;
  }
  endMarquee();
  const from = redo ? redoHistory : undoHistory;
  const to = redo ? undoHistory : redoHistory;
  const edit = from.pop();
  if (!edit) {
    showStatus(redo ? "Nothing to redo." : "Nothing to undo.");
    return;
  }
  if (redo) edit.redo();
  else edit.undo();
  to.push(edit);
  selectionDirty = true;
  markEdited();
  showStatus(redo ? "Edit redone." : "Edit undone.");
}

// The mesh library's edit: the Part shows another mesh id's geometry.
function changeMesh(part, meshId, newGeometry) {
  const mesh = part.mesh;
  const oldGeometry = mesh.geometry;
  const next = { ...part, meshId };
  const apply = (record, shape) => {
    mesh.userData.meshId = record.meshId;
    mesh.geometry = shape;
    nodes.set(record.id, record);
    children = indexChildren(nodes);
    refreshSelection();
    meshes.render(record);
  };
  apply(next, newGeometry);
  recordEdit(
    () => apply(part, oldGeometry),
    () => apply(next, newGeometry),
  );
}

function checkCapacity(parts, total) {
  let stored = 0;
  for (const record of nodes.values()) if (record.mesh) stored += 1;
  if (stored + parts <= MAX_BLOCKS && nodes.size + total <= MAX_INSTANCES) return true;
  showStatus("This project has reached the instance limit.");
  return false;
}

function replaceProject(data, { privateReset = false } = {}) {
  meshes.clearCache();
  tools.finish(true);
  endMarquee();
  const after = data.map(makeNode);
  recordChange([...nodes.values()], after, [], false);
  if (privateReset) {
    undoHistory.length = 0;
    redoHistory.length = 0;
  }
  showOutline(hoverOutline, null);
  resetCamera(data);
}

function resetCamera(data) {
  camera.position.copy(START_POSITION);
  camera.rotation.set(START_PITCH, 0, 0);
  const content = data.filter((record) => record.block && active.has(record.id));
  const far = content.every(({ block }) => Math.hypot(block[0], block[1], block[2]) >= FAR_CONTENT);
  if (content.length > 0 && far) {
    const [x, y, z] = content[0].block;
    camera.position.set(x, y + 3.6, z + 8);
    camera.lookAt(x, y, z);
  }
  scheduleDraw();
}

function getProject() {
  tools.finish(true);
  return [...nodes.values()].map(readNode);
}

// ---------------------------------------------------------------------------
// Editing commands

function canEdit() {
  return persistence.canEdit();
}

// A parent given by a caller must be the top level or a stored record: a dangling parent
// would leave a project that can no longer be saved.
function knownParent(parent) {
  return parent === ROOT || nodes.has(parent);
}

function placedPart(x, y, z, parent) {
  return instance("Part", { parent, block: [x + 0.5, y + 0.5, z + 0.5, 1, 1, 1, 0, 0, 0, 1, ...DEFAULT_APPEARANCE] });
}

// Answers true when a Part was added.
function place(x, y, z, parent = ROOT) {
  if (beyondBuildArea(x, y, z)) return false;
  if (!checkCapacity(1, 1)) return false;
  const cx = x + 0.5;
  const cy = y + 0.5;
  const cz = z + 0.5;
  for (const mesh of blocks) {
    const p = mesh.position;
    if (p.x === cx && p.y === cy && p.z === cz) {
      showStatus("This position already has a Part.");
      return false;
    }
  }
  if (cellContains(x, y, z, camera.position)) return false;
  const stored = makeNode(placedPart(x, y, z, parent));
  changeNodes([], [stored], [stored.id]);
  showStatus("Part added.");
  return true;
}

const normalMatrix = new THREE.Matrix3();

function addNextTo(hit, parent = ROOT) {
  if (!hit.face) return false;
  normalMatrix.getNormalMatrix(hit.object.matrixWorld);
  const normal = scratchVector.copy(hit.face.normal).applyMatrix3(normalMatrix).normalize();
  const point = normal.multiplyScalar(FACE_OFFSET).add(hit.point);
  const [x, y, z] = cellOf(point);
  return place(x, y, z, parent);
}

function createInstance(type, parent = ROOT) {
  if (!canEdit() || !knownParent(parent)) return;
  tools.finish(true);
  if (type === "Part") {
    camera.updateMatrixWorld();
    const ahead = camera.getWorldDirection(scratchVector).multiplyScalar(AHEAD).add(camera.position);
    const [x, y, z] = cellOf(ahead);
    const occupied = new Set();
    for (const mesh of blocks) {
      const p = mesh.position;
      if (p.y === y + 0.5 && p.z === z + 0.5) occupied.add(p.x - 0.5);
    }
    place(freeCellX(x, occupied), y, z, parent);
  } else if (type === "Model") {
    if (!checkCapacity(0, 1)) return;
    const record = instance("Model", { parent });
    changeNodes([], [record], [record.id]);
    showStatus("Model added.");
  }
}

// The "Add Part" button and its command.
function addPart() {
  if (!canEdit()) return;
  tools.finish(true);
  let parent = ROOT;
  if (selected.size === 1) {
    const [id] = selected;
    if (nodes.get(id).type === "Model" && active.has(id)) parent = id;
  }
  const origin = contentOrigin();
  const hit = hitAt({ x: origin.x + canvas.clientWidth / 2, y: origin.y + canvas.clientHeight / 2 });
  if (hit && hit.distance < NEAR_HIT) addNextTo(hit, parent);
  else createInstance("Part", parent);
  focusViewport();
}

function reparentInstances(ids, parent = ROOT) {
  if (!canEdit() || !knownParent(parent)) return;
  tools.finish(true);
  const stored = new Set();
  for (const id of ids ?? []) if (nodes.has(id)) stored.add(id);
  const moving = topmost(nodes, stored);
  if (parent !== ROOT && moving.some((id) => containsNode(nodes, id, parent))) {
    showStatus("An instance cannot become its own ancestor.");
    return;
  }
  const before = [];
  for (const id of moving) {
    const record = nodes.get(id);
    if (record.parent !== parent) before.push(record);
  }
  if (before.length === 0) return;
  changeNodes(
    before,
    before.map((record) => ({ ...record, parent })),
    moving,
  );
  showStatus(moving.every((id) => active.has(id)) ? "Parent updated." : "Inactive under this parent.");
}

function renameInstance(id, name) {
  // The Explorer cleans names already; cleaning again keeps an unsaveable name out.
  const clean = cleanName(name);
  const record = nodes.get(id);
  if (!canEdit() || !record || clean === null || record.name === clean) return;
  tools.finish(true);
  changeNodes([record], [{ ...record, name: clean }]);
  showStatus("Name updated.");
}

// The selected records with everything below them, inactive records included, in store order.
function selectedSubtrees() {
  const collected = new Set();
  const stack = topmost(nodes, selected);
  while (stack.length) {
    const id = stack.pop();
    if (collected.has(id)) continue;
    collected.add(id);
    for (const child of children.get(id) ?? []) stack.push(child.id);
  }
  const records = [];
  for (const record of nodes.values()) if (collected.has(record.id)) records.push(record);
  return records;
}

// The stored records with these ids, in store order.
function inStoreOrder(ids) {
  const records = [];
  for (const record of nodes.values()) if (ids.has(record.id)) records.push(record);
  return records;
}

function duplicateSelection() {
  const records = selectedSubtrees();
  let parts = 0;
  for (const record of records) if (record.mesh) parts += 1;
  if (!checkCapacity(parts, records.length)) return;
  const fresh = new Map();
  for (const record of records) fresh.set(record.id, crypto.randomUUID());
  const copies = records.map((record) =>
    makeNode({ ...readNode(record), id: fresh.get(record.id), parent: fresh.get(record.parent) ?? record.parent }),
  );
  changeNodes(
    [],
    copies,
    [...selected].map((id) => fresh.get(id)),
  );
  showStatus("Selection duplicated.");
}

function groupSelection() {
  if (!checkCapacity(0, 1)) return;
  const grouped = topmost(nodes, selected).map((id) => nodes.get(id));
  const first = grouped[0].parent;
  const firstRecord = first === ROOT ? undefined : nodes.get(first);
  const shared =
    firstRecord?.type === "Model" && active.has(first) && grouped.every((record) => record.parent === first);
  const group = instance("Model", { parent: shared ? first : ROOT });
  const moved = grouped.map((record) => ({ ...record, parent: group.id }));
  changeNodes(grouped, [group, ...moved], [group.id]);
  showStatus("Selection grouped.");
}

function ungroupSelection() {
  const models = [...selected].filter((id) => nodes.get(id).type === "Model");
  if (models.length === 0) {
    showStatus("Select a Model to ungroup.");
    return;
  }
  const ungrouped = new Set(models);
  const next = new Set([...selected].filter((id) => !ungrouped.has(id)));
  const moved = new Map();
  for (const id of models) {
    // Nested Models ungrouped together hand their children to the nearest ancestor that stays.
    let target = nodes.get(id).parent;
    while (target !== ROOT && ungrouped.has(target)) target = nodes.get(target).parent;
    for (const child of children.get(id) ?? []) {
      if (ungrouped.has(child.id)) continue;
      moved.set(child.id, { ...child, parent: target });
      next.add(child.id);
    }
  }
  const taken = new Set([...ungrouped, ...moved.keys()]);
  changeNodes(inStoreOrder(taken), [...moved.values()], next);
  showStatus(models.length === 1 ? "Model ungrouped." : "Models ungrouped.");
}

function removeSelection() {
  if (selected.size === 0 || !canEdit()) return;
  changeNodes(selectedSubtrees(), [], []);
  showStatus("Selection deleted.");
}

function applySelectionShortcut(action) {
  if (!canEdit() || drag) return;
  tools.finish(true);
  endMarquee();
  if (selected.size === 0) {
    showStatus("Select instances first.");
    return;
  }
  if (action === "duplicate") duplicateSelection();
  else if (action === "group") groupSelection();
  else if (action === "ungroup") ungroupSelection();
  else if (action === "turn" && selection.size > 0) {
    showStatus(
      tools.rotateSelectionY() ? "Selection rotated 90°." : "The rotation would move parts outside the build area.",
    );
  }
}

// ---------------------------------------------------------------------------
// Frames

function scheduleDraw() {
  if (frame === 0) frame = requestAnimationFrame(draw);
}

// Rounds half up, as the sun's grid wants (−2.5 becomes −2); + 0 turns −0 into 0.
function sunGrid(value) {
  return SUN_GRID * Math.round(value / SUN_GRID) + 0;
}

function followSun() {
  const gx = sunGrid(camera.position.x);
  const gz = sunGrid(camera.position.z);
  if (gx === lightX && gz === lightZ) return;
  lightX = gx;
  lightZ = gz;
  sun.target.position.set(gx, 0, gz);
  sun.target.updateMatrixWorld();
  sun.position.set(gx - 17, 36, gz + 15);
  requestShadows();
}

function hover() {
  let mesh = null;
  if (cursor && !drag && !tools.active() && !marquee?.moved) {
    const hit = hitAt(cursor);
    if (hit && !selection.has(hit.object)) mesh = hit.object;
  }
  showOutline(hoverOutline, mesh);
}

function draw(time) {
  frame = 0;
  const walking = walk(time);
  followSun();
  hover();
  if (selectionDirty) properties.update();
  drawSelection();
  tools.update();
  renderer.render(scene, camera);
  if (walking) scheduleDraw();
  if (!drawn) {
    drawn = true;
    window.quarroStudioTrace?.("first-frame");
  }
}

function viewportRatio() {
  return Math.min(window.devicePixelRatio || 1, PIXEL_RATIO_CAP);
}

function fitViewport() {
  const width = canvas.clientWidth;
  const height = canvas.clientHeight;
  if (!width || !height) return;
  const ratio = viewportRatio();
  // One resize of the drawing buffer, and none when nothing changed (the size observer's
  // first report repeats the start-up fit); setPixelRatio followed by setSize would resize twice.
  renderer.getSize(scratchSize);
  if (scratchSize.x !== width || scratchSize.y !== height || renderer.getPixelRatio() !== ratio) {
    renderer.setDrawingBufferSize(width, height, ratio);
  }
  camera.aspect = width / height;
  camera.updateProjectionMatrix();
  scheduleDraw();
}

// ---------------------------------------------------------------------------
// Camera

// Directions held in the current walking frame, 1 or 0.
const held = { forward: 0, left: 0, backward: 0, right: 0, up: 0, down: 0 };

// Walks the camera for one frame; answers whether movement is held.
function walk(time) {
  if (keys.size === 0 && touchDirections.size === 0) {
    previous = null;
    return false;
  }
  const dt = previous === null ? 0 : Math.min(Math.max((time - previous) / 1000, 0), STEP_CAP);
  previous = time;
  for (const name in held) held[name] = 0;
  for (const name of touchDirections.values()) if (Object.hasOwn(held, name)) held[name] = 1;
  for (const code of keys) {
    const name = settings.direction(code);
    if (name) held[name] = 1;
  }
  const ahead = held.forward - held.backward;
  const sideways = held.right - held.left;
  const vertical = held.up - held.down;
  const forward = camera.getWorldDirection(scratchVector);
  const right = scratchVector2.crossVectors(forward, UP).normalize();
  const movement = forward.multiplyScalar(ahead).addScaledVector(right, sideways).addScaledVector(UP, vertical);
  if (movement.lengthSq() > 0 && dt > 0) {
    const controls = settings.controls();
    const speed = controls.movement * (precision ? controls.precision : 1) * dt;
    camera.position.addScaledVector(movement.normalize(), speed);
  }
  return true;
}

function turnCamera(dx, dy) {
  const s = MOUSE_SENSITIVITY * settings.controls().mouse;
  const { x: pitch, y: yaw, z: roll } = camera.rotation;
  camera.rotation.set(THREE.MathUtils.clamp(pitch - dy * s, -PITCH_LIMIT, PITCH_LIMIT), yaw - dx * s, roll);
}

function wheelSteps(event) {
  const unit = WHEEL_UNITS[event.deltaMode] ?? 1;
  return THREE.MathUtils.clamp(-event.deltaY / unit, -WHEEL_STEP_LIMIT, WHEEL_STEP_LIMIT);
}

function onWheel(event) {
  const slow = settings.modifier(event, "precision");
  if (event.deltaY === 0 || (event.ctrlKey && !slow)) return;
  event.preventDefault();
  const steps = wheelSteps(event);
  if (!Number.isFinite(steps)) return;
  const controls = settings.controls();
  const distance = controls.wheel * steps * (slow ? controls.precision : 1);
  camera.position.addScaledVector(camera.getWorldDirection(scratchVector), distance);
  scheduleDraw();
}

// ---------------------------------------------------------------------------
// Picking

function contentOrigin() {
  const box = canvas.getBoundingClientRect();
  return { x: box.left + canvas.clientLeft, y: box.top + canvas.clientTop };
}

function hitAt(point) {
  const origin = contentOrigin();
  const x = point.x - origin.x;
  const y = point.y - origin.y;
  const width = canvas.clientWidth;
  const height = canvas.clientHeight;
  // Written so that a NaN position is outside too.
  if (!(x >= 0 && x < width && y >= 0 && y < height)) return null;
  scratchNdc.set((2 * x) / width - 1, 1 - (2 * y) / height);
  camera.updateMatrixWorld();
  raycaster.setFromCamera(scratchNdc, camera);
  // Nearest first; at equal distance the mesh that joined the scene last wins.
  const hits = [];
  let order = 0;
  for (const mesh of blocks) {
    const start = hits.length;
    mesh.raycast(raycaster, hits);
    for (let i = start; i < hits.length; i++) hits[i].order = order;
    order += 1;
  }
  hits.sort((a, b) => a.distance - b.distance || b.order - a.order);
  return hits[0] ?? null;
}

function marqueeRect(event) {
  const origin = contentOrigin();
  const clampX = (v) => THREE.MathUtils.clamp(v - origin.x, 0, canvas.clientWidth);
  const clampY = (v) => THREE.MathUtils.clamp(v - origin.y, 0, canvas.clientHeight);
  return {
    x: origin.x,
    y: origin.y,
    left: clampX(Math.min(marquee.x, event.clientX)),
    top: clampY(Math.min(marquee.y, event.clientY)),
    right: clampX(Math.max(marquee.x, event.clientX)),
    bottom: clampY(Math.max(marquee.y, event.clientY)),
  };
}

// Off-screen colour pass: every candidate paints its number, the depth buffer keeps the
// nearest surface, and the pixels read back name the Parts that show.
function visibleBlocks(rect) {
  const found = new Set();
  if (blocks.size === 0 || !(rect.right > rect.left) || !(rect.bottom > rect.top)) return found;
  const size = renderer.getDrawingBufferSize(new THREE.Vector2());
  const sx = size.x / canvas.clientWidth;
  const sy = size.y / canvas.clientHeight;
  const x = Math.floor(rect.left * sx);
  const y = Math.floor(rect.top * sy);
  const width = Math.ceil(rect.right * sx) - x;
  const height = Math.ceil(rect.bottom * sy) - y;
  if (!(width > 0 && height > 0)) return found;
  const candidates = [...blocks].filter((mesh) => mesh.material.opacity > 0);
  if (candidates.length === 0) return found;

  const groups = new Map();
  candidates.forEach((mesh, index) => {
    let group = groups.get(mesh.geometry);
    if (!group) groups.set(mesh.geometry, (group = []));
    group.push(index + 1);
  });
  const pickScene = new THREE.Scene();
  const instanced = [];
  const color = new THREE.Color();
  for (const [shape, ids] of groups) {
    const mesh = new THREE.InstancedMesh(shape, pickMaterial, ids.length);
    mesh.frustumCulled = false;
    ids.forEach((id, i) => {
      mesh.setMatrixAt(i, candidates[id - 1].matrixWorld);
      // Linear values straight into the bytes: no colour-space conversion.
      color.setRGB((id & 255) / 255, ((id >> 8) & 255) / 255, ((id >> 16) & 255) / 255, THREE.LinearSRGBColorSpace);
      mesh.setColorAt(i, color);
    });
    instanced.push(mesh);
    pickScene.add(mesh);
  }
  const pickCamera = camera.clone();
  pickCamera.setViewOffset(size.x, size.y, x, y, width, height);
  pickCamera.updateProjectionMatrix();
  pickCamera.updateMatrixWorld();

  const target = new THREE.WebGLRenderTarget(width, height, {
    type: THREE.UnsignedByteType,
    format: THREE.RGBAFormat,
    samples: 0,
  });
  const pixels = new Uint8Array(width * height * 4);
  const previousTarget = renderer.getRenderTarget();
  const previousColor = renderer.getClearColor(new THREE.Color());
  const previousAlpha = renderer.getClearAlpha();
  const shadowsWanted = renderer.shadowMap.needsUpdate;
  try {
    renderer.setClearColor(0x000000, 1);
    renderer.setRenderTarget(target);
    renderer.render(pickScene, pickCamera);
    renderer.readRenderTargetPixels(target, 0, 0, width, height, pixels);
  } finally {
    renderer.setRenderTarget(previousTarget);
    renderer.setClearColor(previousColor, previousAlpha);
    renderer.shadowMap.needsUpdate = shadowsWanted;
    target.dispose();
    for (const mesh of instanced) mesh.dispose();
  }
  for (let i = 0; i < pixels.length; i += 4) {
    const id = pixels[i] + 256 * pixels[i + 1] + 65536 * pixels[i + 2];
    if (id >= 1 && id <= candidates.length) found.add(candidates[id - 1]);
  }
  return found;
}

// ---------------------------------------------------------------------------
// Pointer input

function focusViewport() {
  canvas.focus({ preventScroll: true });
}

function isTouchPress(event) {
  return event.pointerType === "touch";
}

function extendSelection(event) {
  if (settings.modifier(event, "extend")) return true;
  return isTouchPress(event) && touchExtend?.getAttribute("aria-pressed") === "true";
}

function touchLookOn() {
  return touchLook?.getAttribute("aria-pressed") === "true";
}

function finitePoint(event) {
  return Number.isFinite(event.clientX) && Number.isFinite(event.clientY);
}

function capture(pointerId) {
  try {
    canvas.setPointerCapture(pointerId);
  } catch {
    // The pointer is gone already; the press goes on without capture.
  }
}

function releaseCapture(pointerId) {
  try {
    if (canvas.hasPointerCapture(pointerId)) canvas.releasePointerCapture(pointerId);
  } catch {
    // Nothing held.
  }
}

function lockHeld() {
  return document.pointerLockElement === canvas;
}

function onPointerDown(event) {
  if (isTouchPress(event) && touchLookOn()) startCameraDrag(event, true);
  else if (event.button === 0) primaryPress(event);
  else if (event.button === 2) startCameraDrag(event, false);
}

function primaryPress(event) {
  focusViewport();
  if (drag || !persistence.canEdit()) return;
  if (tools.begin(event)) return;
  if (!finitePoint(event)) return;
  if (marquee) endMarquee();
  marquee = { id: event.pointerId, x: event.clientX, y: event.clientY, moved: false };
  capture(event.pointerId);
}

function startCameraDrag(event, touch) {
  focusViewport();
  endMarquee();
  tools.finish(false);
  if (drag) endDrag();
  if (!finitePoint(event)) return;
  cursor = { x: event.clientX, y: event.clientY };
  const current = {
    id: event.pointerId,
    x: event.clientX,
    y: event.clientY,
    locked: false,
    fallback: touch,
    touchLook: touch,
  };
  drag = current;
  dragCursor.style.left = `${event.clientX}px`;
  dragCursor.style.top = `${event.clientY}px`;
  capture(event.pointerId);
  if (!touch) {
    try {
      // Older browsers answer nothing and report a refusal as a pointer lock error event.
      Promise.resolve(canvas.requestPointerLock()).catch(() => useFreeDrag(current));
    } catch {
      useFreeDrag(current);
    }
  }
  scheduleDraw();
}

function useFreeDrag(current) {
  if (!current || current !== drag || current.fallback) return;
  current.fallback = true;
  showStatus("The cursor could not be held in place.");
}

function endDrag() {
  if (!drag) return;
  const ended = drag;
  drag = null;
  dragCursor.hidden = true;
  if (lockHeld()) document.exitPointerLock();
  releaseCapture(ended.id);
  scheduleDraw();
}

function endMarquee() {
  if (!marquee) return;
  const ended = marquee;
  marquee = null;
  selectionBox.hidden = true;
  releaseCapture(ended.id);
  scheduleDraw();
}

function onPointerMove(event) {
  // A secondary press while the primary button is held arrives as a move (chorded
  // buttons), not as a pointer down: it still starts a camera drag and cancels the rest.
  if (event.button === 2 && event.buttons & 2 && !drag) {
    startCameraDrag(event, false);
    return;
  }
  const locked = lockHeld();
  if (!locked && finitePoint(event)) {
    if (cursor) {
      cursor.x = event.clientX;
      cursor.y = event.clientY;
    } else {
      cursor = { x: event.clientX, y: event.clientY };
    }
  }
  if (tools.move(event)) return;
  if (marquee && marquee.id === event.pointerId && cursor) {
    if (Math.hypot(cursor.x - marquee.x, cursor.y - marquee.y) >= MARQUEE_THRESHOLD) marquee.moved = true;
    if (marquee.moved) {
      const rect = marqueeRect({ clientX: cursor.x, clientY: cursor.y });
      selectionBox.style.left = `${rect.x + rect.left}px`;
      selectionBox.style.top = `${rect.y + rect.top}px`;
      selectionBox.style.width = `${rect.right - rect.left}px`;
      selectionBox.style.height = `${rect.bottom - rect.top}px`;
      selectionBox.hidden = false;
    }
  }
  if (drag && drag.id === event.pointerId) {
    if (!locked && drag.fallback && !drag.touchLook && (event.buttons & 2) === 0) {
      endDrag();
    } else if (locked || drag.fallback) {
      const dx = locked ? event.movementX : cursor ? cursor.x - drag.x : 0;
      const dy = locked ? event.movementY : cursor ? cursor.y - drag.y : 0;
      if (Number.isFinite(dx) && Number.isFinite(dy)) turnCamera(dx, dy);
    }
    if (drag && !locked && cursor) {
      drag.x = cursor.x;
      drag.y = cursor.y;
    }
  }
  scheduleDraw();
}

function onPointerUp(event) {
  if (event.button === 0 && tools.release(event)) return;
  if (marquee && marquee.id === event.pointerId && event.button === 0) {
    const rect = marquee.moved && finitePoint(event) ? marqueeRect(event) : null;
    const moved = marquee.moved;
    endMarquee();
    if (!persistence.canEdit()) return;
    if (moved) {
      const next = new Set(extendSelection(event) ? selected : []);
      if (rect) for (const mesh of visibleBlocks(rect)) next.add(mesh.userData.instanceId);
      setSelection(next, true);
    } else {
      clickBlock(event);
    }
  }
  if (drag && drag.id === event.pointerId && (event.buttons & 2) === 0) endDrag();
}

function clickBlock(event) {
  if (event.button !== 0 || drag || !persistence.canEdit()) return;
  const hit = finitePoint(event) ? hitAt({ x: event.clientX, y: event.clientY }) : null;
  if (!hit) {
    if (!extendSelection(event)) setSelection([]);
    return;
  }
  const id = hit.object.userData.instanceId;
  if (extendSelection(event)) selectInstance(id, true);
  else if (settings.modifier(event, "adjacent")) addNextTo(hit, nodes.get(id).parent);
  else selectInstance(id, false);
}

function onLostCapture(event) {
  tools.release(event, false);
  if (marquee && marquee.id === event.pointerId) endMarquee();
}

function onPointerLeave() {
  if (!(drag?.locked && lockHeld())) cursor = null;
  scheduleDraw();
}

function onPointerLockChange() {
  if (lockHeld()) {
    if (!drag) {
      document.exitPointerLock();
      return;
    }
    drag.locked = true;
    dragCursor.hidden = false;
    showStatus("");
  } else if (drag?.locked) {
    endDrag();
  }
}

function onPointerLockError() {
  useFreeDrag(drag);
}

// ---------------------------------------------------------------------------
// Keys

function insideField(target) {
  if (!(target instanceof Element)) return false;
  return Boolean(target.closest("input, textarea, select, dialog, [contenteditable]")) || target.isContentEditable;
}

function onKeyDown(event) {
  precision = settings.modifier(event, "precision");
  if (event.defaultPrevented || event.isComposing) return;
  const name = settings.action(event);
  const target = event.target;
  if (insideField(target)) {
    const saving = name === "save" && !target.closest("dialog") && (event.ctrlKey || event.altKey || event.metaKey);
    if (!saving) return;
    target.blur();
  }
  if (name) {
    event.preventDefault();
    if (!event.repeat) commands[name]?.();
    return;
  }
  if (target === canvas && settings.canMove(event) && settings.direction(event.code)) {
    event.preventDefault();
    keys.add(event.code);
    scheduleDraw();
  }
}

function onKeyUp(event) {
  precision = settings.modifier(event, "precision");
  keys.delete(event.code);
}

function resetInput() {
  keys.clear();
  touchDirections.clear();
  precision = false;
  previous = null;
  endDrag();
  endMarquee();
  tools.finish(false);
  cursor = null;
  scheduleDraw();
}

// ---------------------------------------------------------------------------
// Touch controls and fullscreen

function setupTouchControls() {
  const panel = document.querySelector(".touch-controls");
  if (!panel) return;
  if (!window.QuarroAndroid && !window.matchMedia("(pointer: coarse)").matches) return;
  panel.hidden = false;
  touchLook = document.getElementById("touch-look");
  touchExtend = document.getElementById("touch-extend");
  for (const toggle of [touchLook, touchExtend]) {
    toggle?.addEventListener("click", () => {
      toggle.setAttribute("aria-pressed", toggle.getAttribute("aria-pressed") === "true" ? "false" : "true");
    });
  }
  for (const button of panel.querySelectorAll("[data-touch-camera]")) {
    button.addEventListener("pointerdown", (event) => {
      event.preventDefault();
      try {
        button.setPointerCapture(event.pointerId);
      } catch {
        // Works without capture too.
      }
      touchDirections.set(event.pointerId, button.dataset.touchCamera);
      scheduleDraw();
    });
    const release = (event) => touchDirections.delete(event.pointerId);
    for (const type of ["pointerup", "pointercancel", "lostpointercapture"]) button.addEventListener(type, release);
  }
}

function fullscreenAvailable() {
  return Boolean(document.fullscreenEnabled && typeof stage.requestFullscreen === "function");
}

function toggleFullscreen() {
  const failed = () => showStatus("Fullscreen is unavailable.");
  try {
    if (document.fullscreenElement === stage) {
      document.exitFullscreen().catch(failed);
    } else {
      stage.requestFullscreen().then(focusViewport, failed);
    }
  } catch {
    failed();
  }
}

function onFullscreenChange() {
  const label = fullscreenButton.querySelector("span");
  if (label) label.textContent = document.fullscreenElement === stage ? "Exit fullscreen" : "Fullscreen";
  resetInput();
}

function carriesFiles(event) {
  return Array.from(event.dataTransfer?.types ?? []).includes("Files");
}

// ---------------------------------------------------------------------------
// Start-up

// Editing is refused while persistence works and while a transform drag runs.
function panelsCanEdit() {
  return persistence.canEdit() && !tools.active();
}

function connectModules() {
  settings = connectStudioSettings({ onChange: resetInput });
  tools = createBuildTools({
    scene,
    camera,
    canvas,
    stage,
    selection,
    redraw(transformed) {
      if (transformed) {
        selectionDirty = true;
        requestShadows();
      }
      scheduleDraw();
    },
    changed(undo, redo) {
      recordEdit(undo, redo);
      recovery.dragEnded();
    },
    centerScaling: (event) => settings.modifier(event, "center"),
  });
  persistence = connectStudioPersistence({
    getProject,
    replaceProject,
    editCount: () => editCount,
    canvas,
    onStateChange: () => recovery?.update(),
  });
  recovery = connectStudioRecovery({ persistence, getProject, dragging: () => tools.active(), canvas });
  explorer = connectExplorer({
    nodes,
    selected,
    state: () => ({ children, active }),
    select(id, extend) {
      if (persistence.canEdit()) selectInstance(id, extend);
    },
    reparent: (ids, parent) => reparentInstances(ids, parent),
    create: (type, parent) => createInstance(type, parent),
    rename: (id, name) => renameInstance(id, name),
    focusViewport,
    extendSelection,
    status: statusLine,
  });
  properties = connectBuildProperties(document.getElementById("build-properties"), {
    selection: () => {
      const list = [];
      for (const id of selected) {
        const mesh = nodes.get(id)?.mesh;
        if (mesh && active.has(id)) list.push(mesh);
      }
      return list;
    },
    hasInstances: () => selected.size > 0,
    readBlock,
    applyBlock,
    recordEdit,
    status: statusLine,
    canEdit: panelsCanEdit,
  });
  meshes = connectMeshes({
    cube: geometry,
    selectedPart: () => {
      if (selected.size !== 1) return undefined;
      const [id] = selected;
      const record = nodes.get(id);
      return record?.mesh ? record : undefined;
    },
    change: changeMesh,
    canEdit: panelsCanEdit,
    invalidate() {
      requestShadows();
      scheduleDraw();
    },
    status: statusLine,
  });
  connectMenus();
}

function buildCommands() {
  commands = {
    ...persistence.commands,
    undo: () => replayEdit(false),
    redo: () => replayEdit(true),
    group: () => applySelectionShortcut("group"),
    ungroup: () => applySelectionShortcut("ungroup"),
    duplicate: () => applySelectionShortcut("duplicate"),
    turn: () => applySelectionShortcut("turn"),
    delete: () => {
      if (!canEdit()) return;
      tools.finish(false);
      removeSelection();
    },
    clear: () => {
      if (tools.finish(false)) return;
      setSelection([]);
      resetInput();
    },
    fullscreen: () => {
      if (!fullscreenButton.hidden) fullscreenButton.click();
    },
    addPart,
    rename: () => explorer.startRename(),
    settings: () => settings.open(),
  };
  for (const mode of ["select", "move", "scale", "rotate"]) {
    commands[mode] = () => {
      tools.setMode(mode);
      focusViewport();
    };
  }
}

function attachHandlers() {
  canvas.addEventListener("pointerdown", onPointerDown);
  // The browser focuses a focusable element on any press; only the primary and secondary
  // buttons may take the keyboard for the viewport.
  canvas.addEventListener("mousedown", (event) => {
    if (event.button !== 0 && event.button !== 2) event.preventDefault();
  });
  canvas.addEventListener("pointermove", onPointerMove);
  canvas.addEventListener("pointerup", onPointerUp);
  canvas.addEventListener("lostpointercapture", onLostCapture);
  canvas.addEventListener("pointercancel", resetInput);
  canvas.addEventListener("pointerleave", onPointerLeave);
  canvas.addEventListener("contextmenu", (event) => event.preventDefault());
  canvas.addEventListener("wheel", onWheel, { passive: false });
  canvas.addEventListener("blur", resetInput);
  window.addEventListener("blur", resetInput);
  document.addEventListener("mouseup", (event) => {
    if (event.button === 2) endDrag();
  });
  document.addEventListener("pointerlockchange", onPointerLockChange);
  document.addEventListener("pointerlockerror", onPointerLockError);
  document.addEventListener("keydown", onKeyDown);
  document.addEventListener("keyup", onKeyUp);
  document.addEventListener("fullscreenchange", onFullscreenChange);
  for (const type of ["dragover", "drop"]) {
    document.addEventListener(type, (event) => {
      if (carriesFiles(event)) event.preventDefault();
    });
  }
  fullscreenButton.addEventListener("click", toggleFullscreen);
  document.getElementById("build-add-block").addEventListener("click", addPart);
}

function start() {
  renderer = createRenderer();
  if (!renderer) {
    showStatus(NO_WEBGL);
    return;
  }
  initialize(renderer);

  geometry = new THREE.BoxGeometry(1, 1, 1);
  hoverOutline = makeOutline(0xffffff);
  hoverOutline.visible = false;
  scene.add(hoverOutline);
  selectedEdgeParts = makeOutline(0xffadad);
  raycaster = new THREE.Raycaster();
  raycaster.near = 0;
  raycaster.far = PICK_DISTANCE;
  pickMaterial = new THREE.MeshBasicMaterial({ color: 0xffffff, toneMapped: false });

  connectModules();

  for (const record of defaultProject()) {
    const stored = makeNode(record);
    nodes.set(stored.id, stored);
  }
  refreshHierarchy([]);

  setupTouchControls();
  fullscreenButton.hidden = !fullscreenAvailable();
  buildCommands();
  attachHandlers();
  new ResizeObserver(fitViewport).observe(canvas);
  fitViewport();
  recovery.start();
}

// The host's start-up trace, present only when the host traces (otherwise undefined).
window.quarroStudioTrace?.("modules-loaded");
start();
/* editor internals */
