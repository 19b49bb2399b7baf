// The stage's helpers: the touch panel, pointer tracking and capture, pointer lock requests,
// the marquee's box and file drags. Elements are small fakes with the members these use.
import { test } from "node:test";
import assert from "node:assert/strict";
import * as stage from "../../app/build-stage.js";

function element(attributes = {}) {
  const listeners = new Map();
  return {
    hidden: true,
    style: {},
    dataset: {},
    attributes: { ...attributes },
    getAttribute(name) {
      return this.attributes[name] ?? null;
    },
    setAttribute(name, value) {
      this.attributes[name] = String(value);
    },
    addEventListener(type, listener) {
      listeners.set(type, [...(listeners.get(type) ?? []), listener]);
    },
    dispatch(type, event = {}) {
      for (const listener of listeners.get(type) ?? []) listener({ preventDefault() {}, ...event });
    },
    setPointerCapture() {},
  };
}

function touchPanel() {
  const look = element({ "aria-pressed": "false" });
  const extend = element({ "aria-pressed": "false" });
  const forward = element();
  forward.dataset.touchCamera = "forward";
  const panel = element();
  panel.ownerDocument = { getElementById: (id) => ({ "touch-look": look, "touch-extend": extend })[id] ?? null };
  panel.querySelectorAll = () => [forward];
  return { panel, look, extend, forward };
}

test("the touch panel shows only on touch screens; its toggles flip and held buttons steer", () => {
  const touchDirections = new Map();
  let redraws = 0;
  const redraw = () => redraws++;
  const hidden = touchPanel();
  assert.equal(stage.setUpTouchControls(hidden.panel, { touchDirections, redraw, touchScreen: false }), null);
  assert.equal(hidden.panel.hidden, true);
  assert.equal(stage.setUpTouchControls(null, { touchDirections, redraw, touchScreen: true }), null);

  const { panel, look, extend, forward } = touchPanel();
  const toggles = stage.setUpTouchControls(panel, { touchDirections, redraw, touchScreen: true });
  assert.equal(panel.hidden, false);
  assert.deepEqual(toggles, { look, extend });
  look.dispatch("click");
  assert.deepEqual([stage.pressed(look), stage.pressed(extend)], [true, false]);
  look.dispatch("click");
  assert.equal(stage.pressed(look), false);
  assert.equal(stage.pressed(null), false);

  forward.setPointerCapture = () => {
    throw new Error("gone");
  };
  forward.dispatch("pointerdown", { pointerId: 4 });
  assert.deepEqual([[...touchDirections], redraws], [[[4, "forward"]], 1], "held although capture failed");
  for (const type of ["pointerup", "pointercancel", "lostpointercapture"]) {
    forward.dispatch("pointerdown", { pointerId: 5 });
    forward.dispatch(type, { pointerId: 5 });
    assert.deepEqual([...touchDirections.keys()], [4], type);
  }
});

test("pointer points: tracked in place, finite or not, touch or not", () => {
  const point = stage.trackPointer(null, { clientX: 3, clientY: 4 });
  assert.deepEqual(point, { x: 3, y: 4 });
  assert.equal(stage.trackPointer(point, { clientX: 5, clientY: 6 }), point, "no new object per move");
  assert.deepEqual(point, { x: 5, y: 6 });
  assert.equal(stage.finitePoint({ clientX: 1, clientY: 2 }), true);
  assert.equal(stage.finitePoint({ clientX: NaN, clientY: 2 }), false);
  assert.equal(stage.finitePoint({ clientX: 1 }), false);
  assert.equal(stage.isTouchPress({ pointerType: "touch" }), true);
  assert.equal(stage.isTouchPress({ pointerType: "mouse" }), false);
});

test("capture and pointer lock tolerate a browser that refuses", async () => {
  const thrower = () => {
    throw new Error("refused");
  };
  const target = { setPointerCapture: thrower, hasPointerCapture: thrower, releasePointerCapture: thrower };
  assert.doesNotThrow(() => stage.capturePointer(target, 1));
  assert.doesNotThrow(() => stage.releasePointer(target, 1));
  const released = [];
  stage.releasePointer({ hasPointerCapture: () => false, releasePointerCapture: () => released.push(1) }, 1);
  stage.releasePointer({ hasPointerCapture: () => true, releasePointerCapture: (id) => released.push(id) }, 2);
  assert.deepEqual(released, [2], "only a capture that is held is released");

  const refusals = [];
  stage.requestLock({ requestPointerLock: thrower }, () => refusals.push("threw"));
  stage.requestLock({ requestPointerLock: () => Promise.reject(new Error("no")) }, () => refusals.push("rejected"));
  stage.requestLock({ requestPointerLock: () => undefined }, () => refusals.push("older browser"));
  stage.requestLock({ requestPointerLock: () => Promise.resolve() }, () => refusals.push("granted"));
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.deepEqual(refusals, ["threw", "rejected"]);
  const canvas = {};
  canvas.ownerDocument = { pointerLockElement: canvas };
  assert.equal(stage.lockHeld(canvas), true);
  assert.equal(stage.lockHeld({ ownerDocument: { pointerLockElement: null } }), false);
});

test("the marquee's box, and file drags told from others", () => {
  const box = element();
  stage.showBox(box, { x: 10, y: 20, left: 5, top: 6, right: 55, bottom: 26 });
  assert.deepEqual(box.style, { left: "15px", top: "26px", width: "50px", height: "20px" });
  assert.equal(box.hidden, false);
  assert.equal(stage.carriesFiles({ dataTransfer: { types: ["text/plain", "Files"] } }), true);
  assert.equal(stage.carriesFiles({ dataTransfer: { types: ["text/plain"] } }), false);
  assert.equal(stage.carriesFiles({}), false);
});

test("keys in a field reach the commands only as the Save shortcut with a modifier, outside dialogs", () => {
  const field = (inDialog) => ({ closest: (selector) => (selector === "dialog" && inDialog ? {} : null) });
  const cases = [
    { name: "save", ctrlKey: true, reaches: true },
    { name: "save", altKey: true, reaches: true },
    { name: "save", metaKey: true, reaches: true },
    { name: "save", reaches: false, why: "a plain key types" },
    { name: "save", ctrlKey: true, inDialog: true, reaches: false },
    { name: "undo", ctrlKey: true, reaches: false },
    { name: null, ctrlKey: true, reaches: false },
  ];
  for (const { name, inDialog = false, reaches, why, ...modifiers } of cases) {
    const event = { target: field(inDialog), ...modifiers };
    assert.equal(stage.fieldShortcut(name, event), reaches, why ?? JSON.stringify({ name, inDialog, modifiers }));
  }
});

test("the fullscreen button: hidden where unavailable, a click toggles the stage, a change relabels", async () => {
  function fullscreenStage(enabled) {
    const document = element();
    document.fullscreenEnabled = enabled;
    document.fullscreenElement = null;
    document.exitFullscreen = async () => {
      document.fullscreenElement = null;
    };
    const stageElement = {
      ownerDocument: document,
      requestFullscreen: async () => {
        document.fullscreenElement = stageElement;
      },
    };
    const label = { textContent: "" };
    const button = element();
    button.hidden = false;
    button.querySelector = () => label;
    return { document, stageElement, button, label };
  }
  const calls = [];
  const handlers = {
    entered: () => calls.push("entered"),
    failed: () => calls.push("failed"),
    changed: () => calls.push("changed"),
  };
  const unavailable = fullscreenStage(false);
  stage.setUpFullscreen(unavailable.button, unavailable.stageElement, handlers);
  assert.equal(unavailable.button.hidden, true);

  const { document, stageElement, button, label } = fullscreenStage(true);
  stage.setUpFullscreen(button, stageElement, handlers);
  assert.equal(button.hidden, false);
  button.dispatch("click");
  await new Promise((resolve) => setTimeout(resolve, 0));
  assert.equal(document.fullscreenElement, stageElement);
  document.dispatch("fullscreenchange");
  assert.deepEqual([label.textContent, calls], ["Exit fullscreen", ["entered", "changed"]]);
  button.dispatch("click");
  await new Promise((resolve) => setTimeout(resolve, 0));
  document.dispatch("fullscreenchange");
  assert.deepEqual([document.fullscreenElement, label.textContent], [null, "Fullscreen"]);
  assert.deepEqual(calls, ["entered", "changed", "changed"]);
});

test("the browser's defaults refused: other buttons' focus, the context menu, opening dropped files", () => {
  const canvas = element();
  canvas.ownerDocument = element();
  stage.refuseBrowserDefaults(canvas);
  const cases = [
    { target: canvas, type: "mousedown", event: { button: 1 }, refused: true },
    { target: canvas, type: "mousedown", event: { button: 3 }, refused: true },
    { target: canvas, type: "mousedown", event: { button: 0 }, refused: false },
    { target: canvas, type: "mousedown", event: { button: 2 }, refused: false },
    { target: canvas, type: "contextmenu", event: {}, refused: true },
    { target: canvas.ownerDocument, type: "dragover", event: { dataTransfer: { types: ["Files"] } }, refused: true },
    { target: canvas.ownerDocument, type: "drop", event: { dataTransfer: { types: ["Files"] } }, refused: true },
    { target: canvas.ownerDocument, type: "drop", event: { dataTransfer: { types: ["text/plain"] } }, refused: false },
  ];
  for (const { target, type, event, refused } of cases) {
    let prevented = false;
    target.dispatch(type, { ...event, preventDefault: () => (prevented = true) });
    assert.equal(prevented, refused, `${type} ${JSON.stringify(event)}`);
  }
});
