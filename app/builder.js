// The studio's entry module: the 3D editor core, the editing commands, which command or tool
// the viewport's input reaches, and the start-up wiring. Its state is the one `core` record
// below; the maths of outlines, picking, the camera and the store's rules live in leaf
// modules that never import this one, the input's mechanics in build-viewport.js.
import * as THREE from "./vendor/three.module.min.js";
import { MAX_BLOCKS } from "./build-format.js";
import {
  MAX_INSTANCES,
  ROOT,
  activeInstances,
  cleanName,
  defaultProject,
  indexChildren,
  instance,
  topmost,
} from "./studio-project.js";
import * as placement from "./build-placement.js";
import * as outlines from "./build-outlines.js";
import * as scenery from "./build-scene.js";
import * as picking from "./build-picking.js";
import * as cameraMoves from "./build-camera.js";
import * as storeRules from "./build-records.js";
import * as edits from "./build-history.js";
import * as stageControls from "./build-stage.js";
import { connectStudioSettings } from "./studio-settings.js";
import { createBuildTools, selectionBounds } from "./build-tools.js";
import { findBaseplate, placeGrid } from "./build-grid.js";
import { createFlight, frameTarget, framedMeshes } from "./build-orbit.js";
import { connectStudioPersistence } from "./studio-persistence.js";
import { connectStudioRecovery } from "./studio-recovery.js";
import { connectExplorer } from "./studio-explorer.js";
import { connectMeshes } from "./studio-meshes.js";
import { connectMenus } from "./studio-menus.js";
import { connectClipboard } from "./studio-clipboard.js";
import { connectHelp, updateTooltips } from "./studio-help.js";
import { connectFrames } from "./build-frames.js";
import { connectViewport } from "./build-viewport.js";

const AHEAD = 5;
const NEAR_HIT = 12;

const NO_WEBGL = "Quarro Studio needs WebGL 2. Check your graphics driver and hardware acceleration.";

// What the connected modules return (connectModules).
let settings, tools, persistence, explorer, properties, meshes;
let clipboard, help, viewport;
// The recovery journal (studio-recovery.js): told of every change of the edit count.
let recovery;

// Page elements.
const canvas = document.getElementById("build-viewport");
const stage = document.getElementById("build-stage");
const fullscreenButton = document.getElementById("build-fullscreen");
const statusLine = document.getElementById("build-status");

// ===========================================================================
// The core: all of the editor's state, by concern

const core = {
  // The Game: records by id in store order, the tree index and active ids derived from them,
  // the Part meshes in the scene, the material cache, and a number that grows with every
  // change of the records (the Explorer compares it to know whether its rows still hold).
  store: {
    nodes: new Map(),
    children: new Map(),
    active: new Set(),
    blocks: new Set(),
    materials: new Map(),
    revision: 0,
  },
  // The ids the user selected, and the 3D selection derived from them: the meshes of the
  // active Parts selected themselves or under a selected active Model.
  selection: { selected: new Set(), meshes: new Set() },
  history: { undo: [], redo: [], editCount: 0 },
  view: {
    scene: new THREE.Scene(),
    renderer: null,
    camera: null,
    sun: null,
    geometry: null,
    hoverOutline: null,
    selectedEdgeParts: null,
    selectedEdges: null,
    raycaster: null,
    pickMaterial: null,
    // The pending animation frame (0: none), whether one was drawn, whether the selection
    // outline and the properties panel must be refreshed, and the sun's grid point.
    frame: 0,
    drawn: false,
    selectionDirty: true,
    lightX: undefined,
    lightZ: undefined,
    // The Baseplate's grid, and the Part it lies on (the first active Part named "Baseplate").
    grid: null,
    baseplate: null,
    // The hover outlines of the Parts under the Explorer row the pointer is on.
    explorerHoverEdges: null,
    // The batches that draw the opaque Parts (build-batches.js); `batched` false draws
    // every Part mesh by itself instead (tests compare the two).
    batches: null,
    batched: true,
  },
  input: {
    keys: new Set(),
    touchDirections: new Map(),
    precision: false,
    previous: null,
    cursor: null,
    drag: null,
    marquee: null,
    touchExtend: null,
    touchLook: null,
    // The id of the Explorer row under the pointer (null: none).
    explorerHover: null,
  },
};

// The live containers, which are never replaced; everything that is goes through `core`.
const { store, history, view, input } = core;
const { nodes, blocks, materials } = store;
const { selected, meshes: selection } = core.selection;
const { scene } = view;
const commands = {};
// Frame selection's smooth camera move.
const flight = createFlight();

const scratchVector = new THREE.Vector3();

function showStatus(text) {
  statusLine.textContent = text;
}

// ===========================================================================
// The change signal and the command guard

// The one place that tells the panels, the tools and the mesh library that something changed:
//   "selection"  the selection or the records changed (with `reveal`, the Explorer also opens
//                the ancestors of the selected rows);
//   "blocks"     Part meshes moved or changed: outline, properties and shadows follow;
//   "geometry"   a mesh geometry arrived: shadows follow;
//   "settings"   new settings are in force: input under way is dropped;
//   "view"       only the picture changed.
function notify(what, reveal = false) {
  if (what === "settings") {
    resetInput();
    return;
  }
  if (what === "selection") {
    if (reveal) explorer.reveal(selected);
    explorer.render();
    meshes.update();
  }
  if (what === "selection" || what === "blocks") view.selectionDirty = true;
  if (what === "blocks" || what === "geometry") requestShadows();
  scheduleDraw();
}

// Ends what the pointer has under way before the project changes: a transform drag
// (committed, or put back when `commit` is false) and a marquee. Answers whether a
// transform drag was under way.
function settleInput(commit) {
  const transforming = tools.finish(commit);
  viewport.endMarquee();
  return transforming;
}

// The guard at the start of every editing command: false, and the command does nothing,
// while persistence works. Otherwise input under way is settled first: a transform drag is
// committed ("commit"), put back ("cancel"), or put back in place of the command ("undo":
// the status says so and the answer is false).
function beginEdit(transform = "commit") {
  if (!persistence.canEdit()) return false;
  if (settleInput(transform === "commit") && transform === "undo") {
    showStatus("Transformation canceled.");
    return false;
  }
  return true;
}

// Editing is refused to the panels while persistence works and while a transform drag runs.
function panelsCanEdit() {
  return persistence.canEdit() && !tools.active();
}

// ===========================================================================
// Scene and Part meshes

function requestShadows() {
  view.renderer.shadowMap.needsUpdate = true;
}

function applyBlock(mesh, block) {
  scenery.writeBlock(mesh, block, materials);
}

function makeNode(record) {
  if (record.type !== "Part") return record;
  const mesh = scenery.partMesh(record, view.geometry, materials);
  const { block, ...fields } = record;
  const stored = { ...fields, mesh };
  meshes.render(stored);
  return stored;
}

function readNode(record) {
  if (!record.mesh) return record;
  const { mesh, ...fields } = record;
  return { ...fields, block: scenery.readBlock(mesh) };
}

function refreshHierarchy(ids) {
  store.children = indexChildren(nodes);
  store.active = activeInstances(nodes, store.children);
  store.revision += 1;
  const { gone, joining } = storeRules.sceneChange(nodes, store.active, blocks);
  scenery.removeMeshes(scene, gone);
  for (const mesh of gone) blocks.delete(mesh);
  for (const mesh of joining) {
    scene.add(mesh);
    blocks.add(mesh);
  }
  view.baseplate = findBaseplate(nodes, store.active);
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

// ===========================================================================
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
  storeRules.selectionMeshes(nodes, store.children, store.active, selected, selection);
  notify("selection", reveal);
}

// ===========================================================================
// History

function recordEdit(undo, redo) {
  // A message of an earlier action no longer describes the project.
  showStatus("");
  edits.pushEdit(history, { undo, redo });
  recovery?.update();
  notify("blocks");
}

function replayEdit(redo) {
  if (!beginEdit("undo")) return;
  if (!edits.replay(history, redo)) {
    showStatus(redo ? "Nothing to redo." : "Nothing to undo.");
    return;
  }
  recovery.update();
  notify("blocks");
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
    store.children = indexChildren(nodes);
    store.revision += 1;
    refreshSelection();
    meshes.render(record);
  };
  apply(next, newGeometry);
  recordEdit(
    () => apply(part, oldGeometry),
    () => apply(next, newGeometry),
  );
}

// ===========================================================================
// The whole project

function checkCapacity(parts, total) {
  if (storeRules.fitsCapacity(nodes, parts, total, MAX_BLOCKS, MAX_INSTANCES)) return true;
  showStatus("This project has reached the instance limit.");
  return false;
}

function replaceProject(data, { privateReset = false } = {}) {
  meshes.clearCache();
  settleInput(true);
  const after = data.map(makeNode);
  recordChange([...nodes.values()], after, [], false);
  if (privateReset) edits.forget(history);
  outlines.showOutline(view.hoverOutline, null);
  resetCamera(data);
}

function resetCamera(data) {
  cameraMoves.poseFor(view.camera, data, store.active);
  scheduleDraw();
}

function getProject() {
  tools.finish(true);
  return [...nodes.values()].map(readNode);
}

// The project for the recovery copy. A drag is no edit until it ends, so during one this is
// the project as the press found it, and the drag goes on.
function projectAtPress() {
  return tools.atPress(() => [...nodes.values()].map(readNode));
}

// ===========================================================================
// Editing commands

// Answers true when a Part was added.
function place(x, y, z, parent = ROOT) {
  if (placement.beyondBuildArea(x, y, z)) return false;
  if (!checkCapacity(1, 1)) return false;
  if (placement.cellTaken(blocks, x, y, z)) {
    showStatus("This position already has a Part.");
    return false;
  }
  if (placement.cellContains(x, y, z, view.camera.position)) return false;
  const stored = makeNode(placement.partInCell(x, y, z, parent));
  changeNodes([], [stored], [stored.id]);
  showStatus("Part added.");
  return true;
}

function addNextTo(hit, parent = ROOT) {
  const point = picking.beyondFace(hit, scratchVector);
  if (!point) return false;
  const [x, y, z] = placement.cellOf(point);
  return place(x, y, z, parent);
}

function createInstance(type, parent = ROOT) {
  if (!storeRules.knownParent(nodes, parent) || !beginEdit()) return;
  if (type === "Part") {
    const [x, y, z] = placement.cellOf(cameraMoves.pointAhead(view.camera, AHEAD, scratchVector));
    place(placement.freeCellX(x, placement.rowOccupancy(blocks, y, z)), y, z, parent);
  } else if (type === "Model") {
    if (!checkCapacity(0, 1)) return;
    const record = instance("Model", { parent });
    changeNodes([], [record], [record.id]);
    showStatus("Model added.");
  }
}

// The "Add Part" button and its command.
function addPart() {
  if (!beginEdit()) return;
  const parent = storeRules.addParent(nodes, store.active, selected);
  const box = picking.contentBox(canvas);
  const hit = hitAt({ x: box.left + box.width / 2, y: box.top + box.height / 2 });
  if (hit && hit.distance < NEAR_HIT) addNextTo(hit, parent);
  else createInstance("Part", parent);
  focusViewport();
}

function reparentInstances(ids, parent = ROOT) {
  if (!storeRules.knownParent(nodes, parent) || !beginEdit()) return;
  const change = storeRules.reparentChange(nodes, ids, parent);
  if (!change) {
    showStatus("An instance cannot become its own ancestor.");
    return;
  }
  const { moving, before, after } = change;
  if (before.length === 0) return;
  changeNodes(before, after, moving);
  showStatus(moving.every((id) => store.active.has(id)) ? "Parent updated." : "Inactive under this parent.");
}

function renameInstance(id, name) {
  // The Explorer cleans names already; cleaning again keeps an unsaveable name out.
  const clean = cleanName(name);
  const record = nodes.get(id);
  if (!record || clean === null || record.name === clean || !beginEdit()) return;
  changeNodes([record], [{ ...record, name: clean }]);
  showStatus("Name updated.");
}

// The selected records with everything below them, inactive records included, in store order.
function selectedSubtrees() {
  return storeRules.collectSubtrees(nodes, store.children, selected);
}

function duplicateSelection() {
  const records = selectedSubtrees();
  if (!checkCapacity(storeRules.countParts(records), records.length)) return;
  const { copies, ids } = storeRules.cloneRecords(records.map(readNode));
  changeNodes(
    [],
    copies.map(makeNode),
    [...selected].map((id) => ids.get(id)),
  );
  showStatus("Selection duplicated.");
}

function groupSelection() {
  if (!checkCapacity(0, 1)) return;
  const grouped = topmost(nodes, selected).map((id) => nodes.get(id));
  const group = instance("Model", { parent: storeRules.groupParent(nodes, store.active, grouped) });
  const moved = grouped.map((record) => ({ ...record, parent: group.id }));
  changeNodes(grouped, [group, ...moved], [group.id]);
  showStatus("Selection grouped.");
}

function ungroupSelection() {
  const change = storeRules.ungroupChange(nodes, store.children, selected);
  if (!change) {
    showStatus("Select a Model to ungroup.");
    return;
  }
  changeNodes(change.taken, change.moved, change.next);
  showStatus(change.models === 1 ? "Model ungrouped." : "Models ungrouped.");
}

function removeSelection() {
  if (selected.size === 0) return;
  changeNodes(selectedSubtrees(), [], []);
  showStatus("Selection deleted.");
}

function applySelectionShortcut(action) {
  if (input.drag || !beginEdit()) return;
  if (selected.size === 0) {
    showStatus("Select instances first.");
    return;
  }
  if (action === "duplicate") duplicateSelection();
  else if (action === "group") groupSelection();
  else if (action === "ungroup") ungroupSelection();
  else if (action === "turn" && selection.size > 0) {
    showStatus(
      tools.rotateSelectionY()
        ? "Selection rotated 90\u00b0."
        : "The rotation would move parts outside the build area.",
    );
  }
}

// ===========================================================================
// Clipboard, select all and the Explorer's hover

// Adds records (plain, fresh ids) as one undo step and selects `selectIds`; false when a
// limit or a parent that vanished refuses them.
function insertRecords(records, selectIds) {
  if (!beginEdit() || !storeRules.parentsKnown(nodes, records)) return false;
  if (!checkCapacity(storeRules.countParts(records), records.length)) return false;
  changeNodes([], records.map(makeNode), selectIds);
  return true;
}

// Deletes the stored records of these (plain) records as one undo step.
function removeRecords(records) {
  if (!beginEdit()) return;
  const stored = storeRules.storedRecords(nodes, records);
  if (stored.length) changeNodes(stored, [], []);
}

function selectAll() {
  if (input.drag || !beginEdit("cancel")) return;
  setSelection((store.children.get(ROOT) ?? []).map((record) => record.id));
}

// ===========================================================================
// Frames and picking (build-frames.js)

const { scheduleDraw, drawExplorerHover, fitViewport, hitAt, visibleBlocks } = connectFrames(core, {
  canvas,
  flight,
  requestShadows,
  connected: () => ({ settings, tools, properties, recovery }),
});

// ===========================================================================
// Camera

// Moves the camera, keeping its direction, so that the 3D selection (or every visible Part)
// fills about two thirds of the view.
function frameSelection() {
  const meshes = framedMeshes(selection, blocks);
  if (meshes.size === 0) {
    showStatus("Nothing to frame.");
    return;
  }
  flight.begin(view.camera.position, frameTarget(view.camera, selectionBounds(meshes)));
  scheduleDraw();
}

// ===========================================================================
// Pointer input: which tool or command each press, move and release goes to. The marquee,
// the camera drag, the wheel and the touch toggles work in build-viewport.js.

function focusViewport() {
  canvas.focus({ preventScroll: true });
}

function onPointerDown(event) {
  if (viewport.looking(event)) cameraPress(event, true);
  else if (event.button === 0) primaryPress(event);
  else if (event.button === 2) cameraPress(event, false);
}

// A primary press goes to the tool's handles first, else starts a marquee.
function primaryPress(event) {
  focusViewport();
  if (input.drag || !persistence.canEdit()) return;
  if (tools.begin(event)) return;
  viewport.startMarquee(event);
}

// A camera drag cancels the rest: the marquee and a transform drag (put back).
function cameraPress(event, touch) {
  focusViewport();
  viewport.endMarquee();
  tools.finish(false);
  viewport.startCameraDrag(event, touch);
}

function onPointerMove(event) {
  // A secondary press while the primary button is held arrives as a move (chorded
  // buttons), not as a pointer down: it still starts a camera drag and cancels the rest.
  if (event.button === 2 && event.buttons & 2 && !input.drag) {
    cameraPress(event, false);
    return;
  }
  viewport.track(event);
  if (tools.move(event)) return;
  viewport.follow(event);
  scheduleDraw();
}

// A primary release ends a tool's drag, or selects what the marquee covers, or clicks.
function onPointerUp(event) {
  if (event.button === 0 && tools.release(event)) return;
  const marquee = viewport.releaseMarquee(event);
  if (marquee) {
    if (!persistence.canEdit()) return;
    if (marquee.moved) {
      const next = new Set(viewport.extending(event) ? selected : []);
      if (marquee.rect) for (const mesh of visibleBlocks(marquee.rect)) next.add(mesh.userData.instanceId);
      setSelection(next, true);
    } else {
      clickBlock(event);
    }
  }
  viewport.releaseCamera(event);
}

function clickBlock(event) {
  if (event.button !== 0 || input.drag || !persistence.canEdit()) return;
  const hit = stageControls.finitePoint(event) ? hitAt({ x: event.clientX, y: event.clientY }) : null;
  if (!hit) {
    if (!viewport.extending(event)) setSelection([]);
    return;
  }
  const id = hit.object.userData.instanceId;
  if (viewport.extending(event)) selectInstance(id, true);
  else if (settings.modifier(event, "adjacent")) addNextTo(hit, nodes.get(id).parent);
  else selectInstance(id, false);
}

function onLostCapture(event) {
  tools.release(event, false);
  viewport.lostCapture(event);
}

// ===========================================================================
// Keys

// A key bound to a command runs it (fields keep their keys, but for the Save shortcut);
// any other key may be a direction the walk holds.
function onKeyDown(event) {
  viewport.readModifiers(event);
  if (event.defaultPrevented || event.isComposing) return;
  const name = settings.action(event);
  if (stageControls.insideField(event.target)) {
    if (!stageControls.fieldShortcut(name, event)) return;
    event.target.blur();
  }
  if (name) {
    event.preventDefault();
    if (!event.repeat) commands[name]?.();
  } else {
    viewport.holdKey(event);
  }
}

// Drops input under way: held keys and buttons, the marquee, the camera drag and a
// transform drag (put back).
function resetInput() {
  viewport.reset();
  tools.finish(false);
  scheduleDraw();
}

// ===========================================================================
// Start-up: the connected modules, the command table and the handlers

// The Properties panel's fields are not needed for the first frame, so its module loads
// once that is drawn. Until then the panel keeps the page's own first state (nothing
// selected); once connected, it shows the selection in force.
let later = null;
properties = { update() {} };

function loadLater() {
  later ??= import("./build-properties.js").then(({ connectBuildProperties }) => {
    properties = connectBuildProperties(document.getElementById("build-properties"), {
      selection: () => storeRules.selectedParts(nodes, store.active, selected),
      hasInstances: () => selected.size > 0,
      // Colour and transparency reach every active Part under selected Models too.
      tinted: () => storeRules.tintedParts(nodes, store.children, store.active, selected),
      readBlock: scenery.readBlock,
      applyBlock,
      recordEdit,
      status: statusLine,
      canEdit: panelsCanEdit,
    });
  });
  return later;
}

function connectModules() {
  settings = connectStudioSettings({
    onChange: () => notify("settings"),
    onHints: (shortcut) => updateTooltips(shortcut),
  });
  viewport = connectViewport(core, {
    canvas,
    dragCursor: document.getElementById("build-drag-cursor"),
    selectionBox: document.getElementById("build-selection-box"),
    settings,
    hitAt,
    redraw: scheduleDraw,
    say: showStatus,
  });
  tools = createBuildTools({
    scene,
    camera: view.camera,
    canvas,
    stage,
    selection,
    redraw: (transformed) => notify(transformed ? "blocks" : "view"),
    changed(undo, redo) {
      recordEdit(undo, redo);
      recovery.dragEnded();
    },
    centerScaling: (event) => settings.modifier(event, "center"),
    snap: (event) => settings.snapSteps(event),
  });
  persistence = connectStudioPersistence({
    getProject,
    replaceProject,
    editCount: () => history.editCount,
    canvas,
    onStateChange: () => recovery?.update(),
  });
  recovery = connectStudioRecovery({ persistence, getProject: projectAtPress, canvas });
  explorer = connectExplorer({
    nodes,
    selected,
    state: () => ({ children: store.children, active: store.active, revision: store.revision }),
    select(id, extend) {
      if (persistence.canEdit()) selectInstance(id, extend);
    },
    selectRange(ids, extend) {
      if (persistence.canEdit()) setSelection(extend ? [...selected, ...ids] : ids, true);
    },
    hover: viewport.hoverRow,
    reparent: (ids, parent) => reparentInstances(ids, parent),
    create: (type, parent) => createInstance(type, parent),
    rename: (id, name) => renameInstance(id, name),
    focusViewport,
    extendSelection: viewport.extending,
    status: statusLine,
  });
  meshes = connectMeshes({
    cube: view.geometry,
    selectedPart: () => storeRules.soleSelectedPart(nodes, selected),
    change: changeMesh,
    canEdit: panelsCanEdit,
    invalidate: () => notify("geometry"),
    status: statusLine,
  });
  connectMenus();
  clipboard = connectClipboard({
    canEdit: () => persistence.canEdit() && !input.drag,
    subtrees: () => selectedSubtrees().map(readNode),
    target: () => storeRules.addParent(nodes, store.active, selected),
    insert: insertRecords,
    remove: removeRecords,
    editCount: () => history.editCount,
    say: showStatus,
  });
  help = connectHelp({ describe: () => settings.describe(), onClose: focusViewport });
}

function buildCommands() {
  Object.assign(commands, {
    ...persistence.commands,
    undo: () => replayEdit(false),
    redo: () => replayEdit(true),
    group: () => applySelectionShortcut("group"),
    ungroup: () => applySelectionShortcut("ungroup"),
    duplicate: () => applySelectionShortcut("duplicate"),
    turn: () => applySelectionShortcut("turn"),
    delete: () => {
      if (beginEdit("cancel")) removeSelection();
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
    frame: frameSelection,
    snap: () => settings.toggleSnapping(),
    ...clipboard,
    selectAll,
    redoAlt: () => replayEdit(true),
    help: () => help.open(),
  });
  for (const mode of ["select", "move", "scale", "rotate"]) {
    commands[mode] = () => {
      tools.setMode(mode);
      focusViewport();
    };
  }
}

function attachHandlers() {
  stageControls.refuseBrowserDefaults(canvas);
  canvas.addEventListener("pointerdown", onPointerDown);
  canvas.addEventListener("pointermove", onPointerMove);
  canvas.addEventListener("pointerup", onPointerUp);
  canvas.addEventListener("lostpointercapture", onLostCapture);
  canvas.addEventListener("pointercancel", resetInput);
  canvas.addEventListener("pointerleave", viewport.leave);
  canvas.addEventListener("wheel", viewport.wheel, { passive: false });
  canvas.addEventListener("blur", resetInput);
  window.addEventListener("blur", resetInput);
  document.addEventListener("mouseup", (event) => {
    if (event.button === 2) viewport.endDrag();
  });
  document.addEventListener("pointerlockchange", viewport.lockChanged);
  document.addEventListener("pointerlockerror", viewport.lockRefused);
  document.addEventListener("keydown", onKeyDown);
  document.addEventListener("keyup", viewport.keyUp);
  stageControls.setUpFullscreen(fullscreenButton, stage, {
    entered: focusViewport,
    failed: () => showStatus("Fullscreen is unavailable."),
    changed() {
      updateTooltips();
      resetInput();
    },
  });
  document.getElementById("build-add-block").addEventListener("click", addPart);
}

function start() {
  const renderer = scenery.createRenderer(canvas, scenery.viewportRatio(window.devicePixelRatio));
  if (!renderer) {
    showStatus(NO_WEBGL);
    return;
  }
  view.renderer = renderer;
  Object.assign(view, scenery.setUpScene(renderer, scene));
  cameraMoves.startPose(view.camera);
  requestShadows();

  Object.assign(view, scenery.setUpEditing(scene));

  connectModules();

  for (const record of defaultProject()) {
    const stored = makeNode(record);
    nodes.set(stored.id, stored);
  }
  refreshHierarchy([]);

  viewport.setUpTouch(document.querySelector(".touch-controls"));
  buildCommands();
  attachHandlers();
  new ResizeObserver(fitViewport).observe(canvas);
  fitViewport();
  recovery.start();
  // After the first frame's draw, which was asked for above.
  requestAnimationFrame(() => setTimeout(loadLater));
}

// The host's start-up trace, present only when the host traces (otherwise undefined).
window.quarroStudioTrace?.("modules-loaded");
start();

// The test entry, present only when a test host defines it before the page's scripts run
// (otherwise undefined): it receives the core, the connected modules and the core's
// operations, so that tests and benchmarks read and drive the editor without touching its
// source. The product never defines it. It waits for the modules that load after the first
// frame, so that a test finds every module connected.
const handOver = () =>
  window.quarroStudioTest?.({
    core,
    THREE,
    modules: { settings, tools, persistence, explorer, properties, meshes },
    // prettier-ignore
    operations: {
      notify, beginEdit, replaceProject, getProject, recordEdit, changeNodes, makeNode, readNode, applyBlock,
      setSelection, selectInstance, refreshSelection, refreshHierarchy, checkCapacity, hitAt, visibleBlocks,
      fitViewport, scheduleDraw, resetInput, changeMesh, createInstance, reparentInstances, renameInstance,
      selectedSubtrees, readBlock: scenery.readBlock, showOutline: outlines.showOutline, edgeMatrix: outlines.edgeMatrix,
      placeGrid,
    },
  });
if (window.quarroStudioTest && view.renderer) loadLater().then(handOver);
else handOver();
