// The viewport's input mechanics: when a press becomes a marquee, what a wheel turn moves,
// and, through connectViewport over a small fake canvas, the marquee's and the camera
// drag's lives (capture, pointer lock and its refusal), Orbit's pivot, held keys and reset.
import { test } from "node:test";
import assert from "node:assert/strict";
import "./three-from-node-modules.mjs";

const THREE = await import("../../app/vendor/three.module.min.js");
const { MARQUEE_THRESHOLD, connectViewport, marqueeDragged, newCameraDrag, newMarquee, wheelTravel } =
  await import("../../app/build-viewport.js");
const { ORBIT_AHEAD } = await import("../../app/build-orbit.js");

test("a primary press becomes a marquee once it travels the threshold, and stays one", () => {
  const start = newMarquee({ pointerId: 3, clientX: 100, clientY: 50 });
  assert.deepEqual(start, { id: 3, x: 100, y: 50, moved: false });
  const cases = [
    { cursor: { x: 100, y: 50 }, dragged: false },
    { cursor: { x: 100 + MARQUEE_THRESHOLD - 0.1, y: 50 }, dragged: false },
    { cursor: { x: 100 + MARQUEE_THRESHOLD, y: 50 }, dragged: true },
    // Diagonal travel counts by its length (3, 4 → 5).
    { cursor: { x: 103, y: 54 }, dragged: true },
    { cursor: { x: 97, y: 47 }, dragged: false },
    { moved: true, cursor: { x: 100, y: 50 }, dragged: true },
  ];
  for (const { moved = false, cursor, dragged } of cases) {
    assert.equal(marqueeDragged({ ...start, moved }, cursor), dragged, JSON.stringify({ moved, cursor }));
  }
});

test("a camera drag from a touch turns without the lock; a mouse drag waits for it", () => {
  const press = { pointerId: 2, clientX: 7, clientY: 8 };
  const pivot = new THREE.Vector3(1, 2, 3);
  assert.deepEqual(newCameraDrag(press, true, null), {
    id: 2,
    x: 7,
    y: 8,
    locked: false,
    fallback: true,
    touchLook: true,
    orbit: null,
  });
  const mouse = newCameraDrag(press, false, pivot);
  assert.deepEqual([mouse.fallback, mouse.touchLook, mouse.orbit], [false, false, pivot]);
});

test("a wheel turn moves the camera by the wheel speed; Ctrl and empty turns stay the browser's", () => {
  const controls = { wheel: 2, precision: 0.25 };
  const cases = [
    { event: { deltaY: -100, deltaMode: 0 }, travel: 2 },
    { event: { deltaY: 100, deltaMode: 0 }, travel: -2 },
    { event: { deltaY: -3, deltaMode: 1 }, travel: 2, name: "lines" },
    { event: { deltaY: -100000, deltaMode: 0 }, travel: 16, name: "bounded steps" },
    { event: { deltaY: -100, deltaMode: 0 }, slow: true, travel: 0.5 },
    { event: { deltaY: -100, deltaMode: 0, ctrlKey: true }, travel: null, name: "the browser's zoom" },
    { event: { deltaY: -100, deltaMode: 0, ctrlKey: true }, slow: true, travel: 0.5, name: "Ctrl as precision" },
    { event: { deltaY: 0, deltaX: 40, deltaMode: 0 }, travel: null, name: "sideways" },
    { event: { deltaY: Number.NaN, deltaMode: 0 }, travel: Number.NaN, name: "unusable" },
  ];
  for (const { event, slow = false, travel, name } of cases) {
    assert.equal(wheelTravel(event, controls, slow), travel, name ?? JSON.stringify({ event, slow }));
  }
});

// A canvas 200 × 100 at (10, 20) with capture and pointer lock the test controls.
function fakeViewport({ hit = null } = {}) {
  const document = {
    pointerLockElement: null,
    exits: 0,
    exitPointerLock() {
      this.exits += 1;
      this.pointerLockElement = null;
    },
  };
  const captured = new Set();
  // How to answer each lock request, in order.
  const lockAnswers = [];
  const canvas = {
    ownerDocument: document,
    clientLeft: 0,
    clientTop: 0,
    clientWidth: 200,
    clientHeight: 100,
    lockRequests: 0,
    getBoundingClientRect: () => ({ left: 10, top: 20 }),
    setPointerCapture: (id) => captured.add(id),
    hasPointerCapture: (id) => captured.has(id),
    releasePointerCapture: (id) => captured.delete(id),
    requestPointerLock() {
      this.lockRequests += 1;
      return new Promise((resolve, reject) => {
        lockAnswers.push((granted) => (granted ? resolve() : reject(new Error("refused"))));
      });
    },
  };
  const core = {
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
      explorerHover: null,
    },
    view: { camera: new THREE.PerspectiveCamera() },
    selection: { meshes: new Set() },
  };
  core.view.camera.rotation.order = "YXZ";
  const settings = {
    modifier: (event, role) => Boolean(event.roles?.includes(role)),
    controls: () => ({ mouse: 1, wheel: 2, precision: 0.25 }),
    canMove: () => true,
    direction: (code) => (code === "KeyW" ? "forward" : null),
  };
  const said = [];
  let redraws = 0;
  const dragCursor = { hidden: true, style: {} };
  const selectionBox = { hidden: true, style: {} };
  const viewport = connectViewport(core, {
    canvas,
    dragCursor,
    selectionBox,
    settings,
    hitAt: () => hit,
    redraw: () => redraws++,
    say: (text) => said.push(text),
  });
  return {
    viewport,
    core,
    input: core.input,
    canvas,
    document,
    captured,
    said,
    dragCursor,
    selectionBox,
    redraws: () => redraws,
    answerLock: (granted, which = lockAnswers.length - 1) => lockAnswers[which](granted),
  };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

function pointer(x, y, fields = {}) {
  return { pointerId: 1, button: 0, buttons: 1, clientX: x, clientY: y, ...fields };
}

// A pointer move as builder.js hands it on: tracked, then followed.
function move(viewport, event) {
  viewport.track(event);
  viewport.follow(event);
}

test("the marquee: captured from its press, its box once dragged, its rectangle on release", () => {
  const { viewport, input, captured, selectionBox } = fakeViewport();
  viewport.startMarquee(pointer(Number.NaN, 40));
  assert.equal(input.marquee, null, "no marquee from a press without a point");

  viewport.startMarquee(pointer(50, 40));
  assert.deepEqual([input.marquee, [...captured]], [{ id: 1, x: 50, y: 40, moved: false }, [1]]);
  move(viewport, pointer(53, 40));
  assert.deepEqual([input.marquee.moved, selectionBox.hidden], [false, true], "short of the threshold");
  move(viewport, pointer(90, 70));
  assert.equal(input.marquee.moved, true);
  assert.deepEqual(selectionBox, {
    hidden: false,
    style: { left: "50px", top: "40px", width: "40px", height: "30px" },
  });
  move(viewport, pointer(51, 41));
  assert.equal(selectionBox.hidden, false, "a dragged marquee stays one back over its start");

  assert.equal(viewport.releaseMarquee(pointer(90, 70, { pointerId: 2 })), null, "another pointer's release");
  assert.equal(viewport.releaseMarquee(pointer(90, 70, { button: 2 })), null, "a secondary release");
  assert.deepEqual(viewport.releaseMarquee(pointer(250, 10)), {
    moved: true,
    rect: { x: 10, y: 20, left: 40, top: 0, right: 200, bottom: 20 },
  });
  assert.deepEqual([input.marquee, selectionBox.hidden, [...captured]], [null, true, []]);

  viewport.startMarquee(pointer(50, 40));
  assert.deepEqual(viewport.releaseMarquee(pointer(51, 40)), { moved: false, rect: null }, "a click");
  viewport.startMarquee(pointer(50, 40));
  move(viewport, pointer(90, 70));
  assert.deepEqual(viewport.releaseMarquee(pointer(Number.NaN, 70)), { moved: true, rect: null }, "no usable point");

  viewport.startMarquee(pointer(50, 40));
  viewport.startMarquee(pointer(60, 40, { pointerId: 5 }));
  assert.deepEqual([input.marquee.id, [...captured]], [5, [5]], "a new press replaces the marquee");
  viewport.lostCapture({ pointerId: 1 });
  assert.equal(input.marquee?.id, 5, "another pointer's lost capture leaves it");
  viewport.lostCapture({ pointerId: 5 });
  assert.equal(input.marquee, null);
});

test("a mouse camera drag: locked, or free when the lock is refused; ends with its button", async () => {
  const { viewport, core, input, canvas, document, captured, said, dragCursor, answerLock } = fakeViewport();
  const camera = core.view.camera;
  viewport.startCameraDrag(pointer(50, 40, { button: 2, buttons: 2 }), false);
  assert.deepEqual([input.drag.fallback, canvas.lockRequests, [...captured]], [false, 1, [1]]);
  assert.deepEqual(dragCursor.style, { left: "50px", top: "40px" });
  move(viewport, pointer(60, 40, { buttons: 2 }));
  assert.equal(camera.rotation.y, 0, "no turn while the lock is awaited");

  answerLock(false);
  await settle();
  assert.deepEqual([input.drag.fallback, said], [true, ["The cursor could not be held in place."]]);
  move(viewport, pointer(70, 30, { buttons: 2 }));
  assert.ok(camera.rotation.y < 0 && camera.rotation.x > 0, "a free drag turns by the pointer's travel");
  assert.deepEqual([input.drag.x, input.drag.y], [70, 30]);
  viewport.releaseCamera(pointer(70, 30, { button: 0, buttons: 2 }));
  assert.notEqual(input.drag, null, "a primary release while the secondary button is held");
  viewport.releaseCamera(pointer(70, 30, { buttons: 0 }));
  assert.deepEqual([input.drag, [...captured]], [null, []]);

  // Granted: the drag holds the lock and shows its own cursor; losing the lock ends it.
  viewport.startCameraDrag(pointer(50, 40, { button: 2, buttons: 2 }), false);
  document.pointerLockElement = canvas;
  viewport.lockChanged();
  assert.deepEqual([input.drag.locked, dragCursor.hidden, said.at(-1)], [true, false, ""]);
  const yaw = camera.rotation.y;
  viewport.follow(pointer(50, 40, { buttons: 2, movementX: 10, movementY: 0 }));
  assert.ok(camera.rotation.y < yaw, "a locked drag turns by the movement");
  document.pointerLockElement = null;
  viewport.lockChanged();
  assert.deepEqual([input.drag, dragCursor.hidden], [null, true]);

  // A lock that arrives after its drag ended is given back.
  document.pointerLockElement = canvas;
  viewport.lockChanged();
  assert.deepEqual([document.pointerLockElement, document.exits], [null, 1]);

  // A refusal reaches only the drag that asked, and only once.
  viewport.startCameraDrag(pointer(50, 40, { button: 2, buttons: 2 }), false);
  const asked = canvas.lockRequests - 1;
  viewport.startCameraDrag(pointer(50, 40, { button: 2, buttons: 2 }), false);
  answerLock(false, asked);
  await settle();
  assert.deepEqual([input.drag.fallback, said.length], [false, 2], "the earlier drag's refusal");
  viewport.lockRefused();
  viewport.lockRefused();
  assert.deepEqual([input.drag.fallback, said.length], [true, 3]);
  viewport.endDrag();

  // Older browsers refuse with an error event instead.
  viewport.startCameraDrag(pointer(50, 40, { button: 2, buttons: 2 }), false);
  viewport.lockRefused();
  assert.deepEqual([input.drag.fallback, said.at(-1)], [true, "The cursor could not be held in place."]);
});

test("an Orbit drag turns around the selection, else the Part under the pointer, else a point ahead", () => {
  const orbitPress = pointer(50, 40, { button: 2, buttons: 2, roles: ["orbit"] });
  const part = new THREE.Mesh();
  part.position.set(4, 1, -2);
  const hit = { point: new THREE.Vector3(0, 0, -6) };
  const cases = [
    { selected: [part], hit, pivot: [4, 1, -2] },
    { selected: [], hit, pivot: [0, 0, -6] },
    { selected: [], hit: null, pivot: [0, 0, -ORBIT_AHEAD] },
  ];
  for (const { selected, hit: under, pivot } of cases) {
    const { viewport, core, input } = fakeViewport({ hit: under });
    for (const mesh of selected) core.selection.meshes.add(mesh);
    viewport.startCameraDrag(orbitPress, false);
    assert.deepEqual(input.drag.orbit.toArray(), pivot);
    assert.notEqual(input.drag.orbit, under?.point, "the pivot is a copy");
    viewport.endDrag();
    viewport.startCameraDrag({ ...orbitPress, roles: [] }, false);
    assert.equal(input.drag.orbit, null, "without the modifier");
    viewport.endDrag();
    viewport.startCameraDrag({ ...orbitPress, pointerType: "touch" }, true);
    assert.equal(input.drag.orbit, null, "a touch drag never orbits");
  }
});

test("Extend and Look: the modifier, or a touch while the touch toggle is pressed", () => {
  const { viewport, input } = fakeViewport();
  const toggle = (pressed) => ({ getAttribute: () => String(pressed) });
  const cases = [
    { event: { pointerType: "mouse", roles: ["extend"] }, extending: true, looking: false },
    { event: { pointerType: "mouse" }, touchExtend: true, touchLook: true, extending: false, looking: false },
    { event: { pointerType: "touch" }, touchExtend: true, extending: true, looking: false },
    { event: { pointerType: "touch" }, touchLook: true, extending: false, looking: true },
    { event: { pointerType: "touch" }, extending: false, looking: false },
  ];
  for (const { event, touchExtend = false, touchLook = false, extending, looking } of cases) {
    input.touchExtend = toggle(touchExtend);
    input.touchLook = toggle(touchLook);
    const name = JSON.stringify({ event, touchExtend, touchLook });
    assert.deepEqual([viewport.extending(event), viewport.looking(event)], [extending, looking], name);
  }
});

test("held keys, the wheel, the Explorer's row and a reset that drops everything under way", () => {
  const { viewport, core, input, canvas, document, captured, redraws } = fakeViewport();
  let prevented = 0;
  const key = (code, target = canvas, roles = []) => ({ code, target, roles, preventDefault: () => prevented++ });
  viewport.holdKey(key("KeyW", {}));
  viewport.holdKey(key("KeyQ"));
  assert.deepEqual([[...input.keys], prevented], [[], 0], "only direction keys, only in the viewport");
  viewport.holdKey(key("KeyW"));
  assert.deepEqual([[...input.keys], prevented], [["KeyW"], 1]);
  viewport.readModifiers(key("ShiftLeft", canvas, ["precision"]));
  assert.equal(input.precision, true);
  viewport.keyUp(key("KeyW"));
  assert.deepEqual([[...input.keys], input.precision], [[], false]);

  const camera = core.view.camera;
  const wheel = (fields) => ({ deltaMode: 0, preventDefault: () => prevented++, ...fields });
  viewport.wheel(wheel({ deltaY: -100 }));
  assert.deepEqual([camera.position.toArray(), prevented], [[0, 0, -2], 2]);
  viewport.wheel(wheel({ deltaY: -100, ctrlKey: true }));
  assert.deepEqual([camera.position.z, prevented], [-2, 2], "Ctrl with the wheel stays the browser's zoom");
  viewport.wheel(wheel({ deltaY: Number.NaN }));
  assert.deepEqual([camera.position.z, prevented], [-2, 3], "taken, but nothing moves");

  const before = redraws();
  viewport.hoverRow("a");
  viewport.hoverRow("a");
  assert.deepEqual([input.explorerHover, redraws() - before], ["a", 1], "the same row draws nothing new");

  viewport.holdKey(key("KeyW"));
  input.touchDirections.set(9, "up");
  input.precision = true;
  input.previous = 12;
  viewport.startMarquee(pointer(50, 40));
  viewport.startCameraDrag(pointer(50, 40, { pointerId: 2, button: 2, buttons: 2 }), false);
  document.pointerLockElement = canvas;
  viewport.lockChanged();
  viewport.reset();
  const { keys, touchDirections, precision, previous, cursor, drag, marquee } = input;
  assert.deepEqual(
    { keys: [...keys], touchDirections: [...touchDirections], precision, previous, cursor, drag, marquee },
    { keys: [], touchDirections: [], precision: false, previous: null, cursor: null, drag: null, marquee: null },
  );
  assert.deepEqual([[...captured], document.pointerLockElement], [[], null], "capture and lock given back");
});
