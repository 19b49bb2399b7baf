// The four editor modes, the 3D handles that move, scale and turn the selected Parts, and
// the quarter turn of the selection. The tools touch only the meshes' position, scale and
// rotation; every finished change reaches the core's history as one undo/redo pair.
import * as THREE from "./vendor/three.module.min.js";
import { snapAngle, snapToStep } from "./build-snap.js";
import { contentBox } from "./build-picking.js";

export const AXES = [
  { vector: new THREE.Vector3(1, 0, 0), color: 0xe8454e },
  { vector: new THREE.Vector3(0, 1, 0), color: 0x248746 },
  { vector: new THREE.Vector3(0, 0, 1), color: 0x2d63ee },
];
export const MODES = ["select", "move", "scale", "rotate"];
export const MIN_SCALE = 0.05;
export const MAX_SCALE = 1024;
export const MAX_POSITION = 32768;
export const QUARTER_TURN_Y = new THREE.Quaternion().setFromAxisAngle(new THREE.Vector3(0, 1, 0), Math.PI / 2);

const GIZMO_SIZE = 0.18;
const GIZMO_MIN = 0.18;
const GIZMO_MAX = 24;
const KNOB_OFFSET = 0.17;
const FALLBACK_TURN = 0.014;
const RING_VISIBLE = 0.09;
const RING_DEAD_ZONE = 0.0001;
const SHORT_AXIS = 2;
const TURN_TOLERANCE = 1e-8;
const RENDER_ORDER = 30;

const MODE_NAMES = { select: "Select", move: "Move", scale: "Scale", rotate: "Rotate" };
const PLUS_Y = new THREE.Vector3(0, 1, 0);
const PLUS_Z = new THREE.Vector3(0, 0, 1);

const scratchMatrix = new THREE.Matrix4();
const scratchCenter = new THREE.Vector3();
const scratchSize = new THREE.Vector3();
const scratchVector = new THREE.Vector3();
const scratchCross = new THREE.Vector3();

// ---------------------------------------------------------------------------
// Pure maths, exported for tests

// Grows `box` by the world-aligned box around the mesh's geometry box after its transform.
// Same result as enclosing the eight turned corners, with one matrix instead of eight points.
function expandByMesh(box, mesh) {
  const geometry = mesh.geometry;
  if (!geometry.boundingBox) geometry.computeBoundingBox();
  const local = geometry.boundingBox;
  if (local.isEmpty()) {
    box.expandByPoint(mesh.position);
    return;
  }
  local.getCenter(scratchCenter);
  local.getSize(scratchSize).multiplyScalar(0.5);
  const e = scratchMatrix.compose(mesh.position, mesh.quaternion, mesh.scale).elements;
  scratchCenter.applyMatrix4(scratchMatrix);
  const { x, y, z } = scratchSize;
  const ex = Math.abs(e[0]) * x + Math.abs(e[4]) * y + Math.abs(e[8]) * z;
  const ey = Math.abs(e[1]) * x + Math.abs(e[5]) * y + Math.abs(e[9]) * z;
  const ez = Math.abs(e[2]) * x + Math.abs(e[6]) * y + Math.abs(e[10]) * z;
  const { min, max } = box;
  min.x = Math.min(min.x, scratchCenter.x - ex);
  min.y = Math.min(min.y, scratchCenter.y - ey);
  min.z = Math.min(min.z, scratchCenter.z - ez);
  max.x = Math.max(max.x, scratchCenter.x + ex);
  max.y = Math.max(max.y, scratchCenter.y + ey);
  max.z = Math.max(max.z, scratchCenter.z + ez);
}

export function selectionBounds(meshes, target = new THREE.Box3()) {
  target.makeEmpty();
  for (const mesh of meshes) expandByMesh(target, mesh);
  return target;
}

// One Part turns and scales about its own centre; several about the centre of their bounds.
// `bounds` is filled only in the second case.
export function updatePivot(meshes, bounds, target = new THREE.Vector3()) {
  if (meshes.size === 1) {
    const [only] = meshes;
    return target.copy(only.position);
  }
  return selectionBounds(meshes, bounds).getCenter(target);
}

// The extent that a scale handle drags, relative to the pivot: one Part's own size, or the
// selection bounds along a world axis.
export function scaleBounds(axis, meshes, bounds, pivot) {
  if (meshes.size === 1) {
    const [only] = meshes;
    const half = only.scale.getComponent(axis) / 2;
    return { min: -half, max: half };
  }
  const at = pivot.getComponent(axis);
  return { min: bounds.min.getComponent(axis) - at, max: bounds.max.getComponent(axis) - at };
}

// Factor for a face travel over a span, held where the smallest start size reaches
// MIN_SCALE and the largest reaches MAX_SCALE. A span without extent (flat meshes in a
// row) cannot be scaled along that axis.
export function scaleFactor(travel, span, smallest, largest) {
  if (!(span > 0) || !Number.isFinite(travel)) return 1;
  const factor = 1 + travel / span;
  return Math.min(Math.max(factor, MIN_SCALE / smallest), MAX_SCALE / largest);
}

// Signed angle from `start` to `end` about `axis` (all unit vectors, start and end in the
// plane perpendicular to the axis).
export function ringAngle(start, end, axis) {
  return Math.atan2(axis.dot(scratchCross.crossVectors(start, end)), start.dot(end));
}

// Unit vector from the pivot to where the ray meets the plane, or null.
export function pointOnRing(ray, plane, pivot, target = new THREE.Vector3()) {
  if (!ray.intersectPlane(plane, target)) return null;
  target.sub(pivot);
  // Written so that a hit that is not a number gives no ring point either.
  if (!(target.lengthSq() > RING_DEAD_ZONE)) return null;
  return target.normalize();
}

export function gizmoScale(eyeZ) {
  return THREE.MathUtils.clamp(-eyeZ * GIZMO_SIZE, GIZMO_MIN, GIZMO_MAX);
}

export function clampPosition(position) {
  position.x = THREE.MathUtils.clamp(position.x, -MAX_POSITION, MAX_POSITION);
  position.y = THREE.MathUtils.clamp(position.y, -MAX_POSITION, MAX_POSITION);
  position.z = THREE.MathUtils.clamp(position.z, -MAX_POSITION, MAX_POSITION);
  return position;
}

// New positions of a quarter turn about the pivot, or null when any would leave the
// build area (beyond rounding).
export function quarterTurnPositions(positions, pivot) {
  const limit = MAX_POSITION + TURN_TOLERANCE;
  const turned = [];
  for (const position of positions) {
    const next = position.clone().sub(pivot).applyQuaternion(QUARTER_TURN_Y).add(pivot);
    if (Math.abs(next.x) > limit || Math.abs(next.y) > limit || Math.abs(next.z) > limit) return null;
    turned.push(clampPosition(next));
  }
  return turned;
}

export function snapshotBlock(mesh) {
  return { mesh, position: mesh.position.clone(), scale: mesh.scale.clone(), quaternion: mesh.quaternion.clone() };
}

export function restoreBlocks(snapshots) {
  for (const { mesh, position, scale, quaternion } of snapshots) {
    mesh.position.copy(position);
    mesh.scale.copy(scale);
    mesh.quaternion.copy(quaternion);
    mesh.updateMatrixWorld();
  }
}

function sameBlock({ mesh, position, scale, quaternion }) {
  return mesh.position.equals(position) && mesh.scale.equals(scale) && mesh.quaternion.equals(quaternion);
}

// ---------------------------------------------------------------------------
// Gizmo

function handleMaterial(color) {
  return new THREE.MeshBasicMaterial({ color, depthTest: false, depthWrite: false, toneMapped: false });
}

function handleGroup(axis, sign, meshes) {
  const handle = new THREE.Group();
  handle.userData.axis = axis;
  handle.userData.sign = sign;
  for (const mesh of meshes) {
    mesh.renderOrder = RENDER_ORDER;
    handle.add(mesh);
  }
  return handle;
}

// The handles themselves are made when a tool mode is first chosen (fill): the first frame
// never shows them, and start-up is shorter without them.
function buildGizmo() {
  const gizmo = new THREE.Group();
  gizmo.name = "Build transform handles";
  gizmo.visible = false;
  const groups = {};
  for (const name of ["move", "scale", "rotate"]) {
    const group = new THREE.Group();
    group.name = name;
    groups[name] = group;
    gizmo.add(group);
  }
  let filled = false;
  const fill = () => {
    if (filled) return;
    filled = true;
    addHandles(groups);
  };
  return { gizmo, groups, fill };
}

function addHandles(groups) {
  const shaft = new THREE.CylinderGeometry(0.034, 0.034, 0.37, 10);
  const tip = new THREE.ConeGeometry(0.105, 0.25, 16);
  const ball = new THREE.SphereGeometry(0.111, 16, 12);
  const ring = new THREE.TorusGeometry(1.12, 0.037, 10, 72);
  const direction = new THREE.Vector3();
  AXES.forEach(({ vector, color }, axis) => {
    const moveMaterial = handleMaterial(color);
    const scaleMaterial = handleMaterial(color);
    const rotateMaterial = handleMaterial(color);
    for (const sign of [-1, 1]) {
      direction.copy(vector).multiplyScalar(sign);
      const shaftMesh = new THREE.Mesh(shaft, moveMaterial);
      shaftMesh.position.y = 0.78;
      const tipMesh = new THREE.Mesh(tip, moveMaterial);
      tipMesh.position.y = 1.07;
      const arrow = handleGroup(axis, sign, [shaftMesh, tipMesh]);
      arrow.quaternion.setFromUnitVectors(PLUS_Y, direction);
      groups.move.add(arrow);
      groups.scale.add(handleGroup(axis, sign, [new THREE.Mesh(ball, scaleMaterial)]));
    }
    const ringHandle = handleGroup(axis, 1, [new THREE.Mesh(ring, rotateMaterial)]);
    ringHandle.quaternion.setFromUnitVectors(PLUS_Z, vector);
    groups.rotate.add(ringHandle);
  });
}

// ---------------------------------------------------------------------------
// The tools

// `snap(event)` answers the steps ({ move, rotate, size }) a drag event snaps to, or null;
// asked on every event, like `centerScaling`.
export function createBuildTools({ scene, camera, canvas, stage, selection, redraw, changed, centerScaling, snap }) {
  const { gizmo, groups, fill } = buildGizmo();
  scene.add(gizmo);
  const tools = stage.querySelector(".build-tools");
  const buttons = tools ? [...tools.querySelectorAll("[data-build-mode]")] : [];
  const modeLabel = stage.querySelector("#build-active-mode");

  let mode = "select";
  let drag = null;
  const pivot = new THREE.Vector3();
  const orientation = new THREE.Quaternion();
  const bounds = new THREE.Box3();
  const eye = new THREE.Vector3();
  let shown = false;
  let size = 1;

  const raycaster = new THREE.Raycaster();
  const ndc = new THREE.Vector2();
  const turn = new THREE.Quaternion();
  const ringEnd = new THREE.Vector3();
  const offset = new THREE.Vector3();

  function finite(event) {
    return Number.isFinite(event.clientX) && Number.isFinite(event.clientY);
  }

  function toScreen(point, frame) {
    const v = scratchVector.copy(point).project(camera);
    return { x: frame.left + ((v.x + 1) * frame.width) / 2, y: frame.top + ((1 - v.y) * frame.height) / 2 };
  }

  // Points the raycaster through the pointer; false when the canvas has no area.
  function aim(event, frame = contentBox(canvas)) {
    if (!(frame.width > 0 && frame.height > 0)) return false;
    ndc.set(((event.clientX - frame.left) / frame.width) * 2 - 1, 1 - ((event.clientY - frame.top) / frame.height) * 2);
    raycaster.setFromCamera(ndc, camera);
    return true;
  }

  function update() {
    shown = mode !== "select" && selection.size > 0;
    if (!shown) {
      gizmo.visible = false;
      return;
    }
    camera.updateMatrixWorld();
    updatePivot(selection, bounds, pivot);
    if (mode === "scale" && selection.size === 1) {
      const [only] = selection;
      orientation.copy(only.quaternion);
    } else {
      orientation.identity();
    }
    gizmo.position.copy(pivot);
    gizmo.quaternion.copy(orientation);
    eye.copy(pivot).applyMatrix4(camera.matrixWorldInverse);
    shown = eye.z < -camera.near;
    gizmo.visible = shown;
    if (!shown) return;
    size = gizmoScale(eye.z);
    gizmo.scale.setScalar(size);
    for (const name in groups) groups[name].visible = name === mode;
    if (mode === "scale") {
      for (const knob of groups.scale.children) {
        const { axis, sign } = knob.userData;
        const box = scaleBounds(axis, selection, bounds, pivot);
        const face = sign > 0 ? box.max : box.min;
        knob.position.copy(AXES[axis].vector).multiplyScalar(face / size + sign * KNOB_OFFSET);
      }
    }
    gizmo.updateMatrixWorld(true);
  }

  function begin(event) {
    // A second pointer's press while a drag runs is taken and ignored.
    if (drag) return true;
    if (!finite(event)) return false;
    update();
    if (!shown) return false;
    const frame = contentBox(canvas);
    if (!aim(event, frame)) return false;
    const [hit] = raycaster.intersectObjects(groups[mode].children, true);
    if (!hit) return false;
    const { axis: axisIndex, sign } = hit.object.parent.userData;

    const axis = AXES[axisIndex].vector.clone().applyQuaternion(orientation);
    const outward = mode === "rotate" ? axis.clone() : axis.clone().multiplyScalar(sign);
    const start = toScreen(pivot, frame);
    const end = toScreen(offset.copy(pivot).add(outward), frame);
    const screen = new THREE.Vector2(end.x - start.x, end.y - start.y);
    const length = screen.length();
    const screenAxis = length < SHORT_AXIS ? new THREE.Vector2(0, -1) : screen.divideScalar(length);
    const pixelsPerUnit = Math.max(length, (frame.height / Math.max(1, -eye.z)) * GIZMO_SIZE);

    const record = {
      id: event.pointerId,
      pivot: pivot.clone(),
      axis,
      outward,
      axisIndex,
      from: new THREE.Vector2(event.clientX, event.clientY),
      screenAxis,
      pixelsPerUnit,
      plane: new THREE.Plane().setFromNormalAndCoplanarPoint(axis, pivot),
      blocks: [...selection].map(snapshotBlock),
    };
    if (mode === "rotate" && Math.abs(raycaster.ray.direction.dot(axis)) > RING_VISIBLE) {
      record.ringStart = pointOnRing(raycaster.ray, record.plane, record.pivot) ?? undefined;
    }
    if (mode === "scale") {
      const { min, max } = scaleBounds(axisIndex, selection, bounds, pivot);
      record.anchor = sign > 0 ? min : -max;
      record.span = max - min;
      let smallest = Infinity;
      let largest = 0;
      for (const { scale } of record.blocks) {
        const value = scale.getComponent(axisIndex);
        smallest = Math.min(smallest, value);
        largest = Math.max(largest, value);
      }
      record.smallest = smallest;
      record.largest = largest;
    }
    drag = record;
    try {
      canvas.setPointerCapture(event.pointerId);
    } catch {
      // The pointer is already gone; its release or a reset ends the drag.
    }
    return true;
  }

  function move(event) {
    if (!drag || event.pointerId !== drag.id) return false;
    // Taken but not applied: a position that is not a number changes nothing.
    if (!finite(event)) return true;
    const mouseX = event.clientX - drag.from.x;
    const mouseY = event.clientY - drag.from.y;
    const delta = (mouseX * drag.screenAxis.x + mouseY * drag.screenAxis.y) / drag.pixelsPerUnit;
    // Positions far outside any screen overflow: 0 * Infinity would put NaN into a Part.
    if (!Number.isFinite(delta) || !Number.isFinite(mouseX - mouseY)) return true;
    const { blocks, outward } = drag;
    const center = drag.pivot;
    const steps = snap ? snap(event) : null;
    if (mode === "move") {
      const travel = steps ? snapToStep(delta, steps.move) : delta;
      for (const { mesh, position, scale, quaternion } of blocks) {
        mesh.position.copy(position).addScaledVector(outward, travel);
        mesh.scale.copy(scale);
        mesh.quaternion.copy(quaternion);
        clampPosition(mesh.position);
        mesh.updateMatrixWorld();
      }
    } else if (mode === "scale") {
      const fromCenter = Boolean(centerScaling(event));
      const travel = fromCenter ? 2 * delta : delta;
      const snapped = steps ? snapToStep(travel, steps.size) : travel;
      const factor = scaleFactor(snapped, drag.span, drag.smallest, drag.largest);
      const axisIndex = drag.axisIndex;
      // When the factor is held at a limit, the Part that set it sits exactly on the bound:
      // size * (bound / size) can miss it by one unit in the last place.
      const atLeast = factor === MIN_SCALE / drag.smallest;
      const atMost = factor === MAX_SCALE / drag.largest;
      for (const { mesh, position, scale, quaternion } of blocks) {
        mesh.position.copy(position);
        mesh.scale.copy(scale);
        mesh.quaternion.copy(quaternion);
        if (!fromCenter) {
          const o = offset.copy(position).sub(center).dot(outward);
          mesh.position.addScaledVector(outward, (o - drag.anchor) * (factor - 1));
        }
        const size = scale.getComponent(axisIndex);
        let sized = THREE.MathUtils.clamp(size * factor, MIN_SCALE, MAX_SCALE);
        if (atLeast && size === drag.smallest) sized = MIN_SCALE;
        else if (atMost && size === drag.largest) sized = MAX_SCALE;
        mesh.scale.setComponent(axisIndex, sized);
        clampPosition(mesh.position);
        mesh.updateMatrixWorld();
      }
    } else {
      let angle = (mouseX - mouseY) * FALLBACK_TURN;
      if (drag.ringStart && aim(event)) {
        const end = pointOnRing(raycaster.ray, drag.plane, center, ringEnd);
        if (end) angle = ringAngle(drag.ringStart, end, drag.axis);
      }
      if (steps) angle = snapAngle(angle, steps.rotate);
      turn.setFromAxisAngle(drag.axis, angle);
      for (const { mesh, position, scale, quaternion } of blocks) {
        mesh.position.copy(position).sub(center).applyQuaternion(turn).add(center);
        mesh.scale.copy(scale);
        mesh.quaternion.multiplyQuaternions(turn, quaternion).normalize();
        clampPosition(mesh.position);
        mesh.updateMatrixWorld();
      }
    }
    redraw(true);
    return true;
  }

  function finish(commit) {
    if (!drag) return false;
    const ended = drag;
    drag = null;
    try {
      if (canvas.hasPointerCapture(ended.id)) canvas.releasePointerCapture(ended.id);
    } catch {
      // Nothing held.
    }
    const edited = !ended.blocks.every(sameBlock);
    if (!commit) {
      restoreBlocks(ended.blocks);
    } else if (edited) {
      const before = ended.blocks;
      const after = before.map(({ mesh }) => snapshotBlock(mesh));
      changed(
        () => restoreBlocks(before),
        () => restoreBlocks(after),
      );
    }
    redraw(true);
    return true;
  }

  // What `read` answers with the dragged Parts back where the drag found them, for a reader
  // that must not end the drag; the drag then goes on as it was.
  function atPress(read) {
    if (!drag) return read();
    const now = drag.blocks.map(({ mesh }) => snapshotBlock(mesh));
    restoreBlocks(drag.blocks);
    try {
      return read();
    } finally {
      restoreBlocks(now);
    }
  }

  function release(event, commit = true) {
    if (!drag || event.pointerId !== drag.id) return false;
    return finish(commit);
  }

  function setMode(next) {
    if (!MODES.includes(next)) return;
    finish(false);
    if (next !== "select") fill();
    mode = next;
    for (const button of buttons) button.setAttribute("aria-pressed", String(button.dataset.buildMode === next));
    if (modeLabel) modeLabel.textContent = MODE_NAMES[next];
    redraw();
  }

  function rotateSelectionY() {
    // A drag in progress is kept as its own edit before the turn.
    finish(true);
    if (selection.size === 0) return false;
    const center = updatePivot(selection, bounds, new THREE.Vector3());
    const before = [...selection].map(snapshotBlock);
    const positions = quarterTurnPositions(
      before.map((block) => block.position),
      center,
    );
    if (!positions) return false;
    before.forEach(({ mesh, quaternion }, i) => {
      mesh.position.copy(positions[i]);
      mesh.quaternion.multiplyQuaternions(QUARTER_TURN_Y, quaternion).normalize();
      mesh.updateMatrixWorld();
    });
    const after = before.map(({ mesh }) => snapshotBlock(mesh));
    changed(
      () => restoreBlocks(before),
      () => restoreBlocks(after),
    );
    redraw(true);
    return true;
  }

  for (const button of buttons) {
    button.addEventListener("click", () => {
      setMode(button.dataset.buildMode);
      canvas.focus({ preventScroll: true });
    });
  }
  setMode("select");

  return {
    begin,
    move,
    release,
    finish,
    atPress,
    update,
    setMode,
    rotateSelectionY,
    active: () => drag !== null,
  };
}
