// Shared set-up of the editor's end-to-end tests: a page whose animation frames run only
// when the test says so, with the editor's core reachable as window.__editor.

import { watchPage, withoutRecovery } from "./harness.mjs";

// The page hands its core to window.quarroStudioTest when that exists before its scripts
// run; only this init script defines it. window.__editor maps the core's groups and
// operations to flat names, the editor's own names for them.
function testEntry() {
  window.quarroStudioTest = ({ core, THREE, modules, operations }) => {
    const { store, selection, history, view, input } = core;
    const editor = {
      ...operations,
      ...modules,
      THREE,
      core,
      nodes: store.nodes,
      blocks: store.blocks,
      materials: store.materials,
      selected: selection.selected,
      selection: selection.meshes,
      undoHistory: history.undo,
      redoHistory: history.redo,
      scene: view.scene,
      keys: input.keys,
      touchDirections: input.touchDirections,
    };
    // Members that the core replaces as it goes, read afresh on every use.
    const live = {
      store: ["children", "active"],
      history: ["editCount"],
      view: [
        "camera",
        "sun",
        "renderer",
        "geometry",
        "hoverOutline",
        "selectedEdges",
        "selectedEdgeParts",
        "lightX",
        "lightZ",
        "grid",
        "baseplate",
      ],
      input: ["drag", "marquee", "cursor", "previous", "precision"],
    };
    for (const [group, names] of Object.entries(live)) {
      for (const name of names) Object.defineProperty(editor, name, { get: () => core[group][name], enumerable: true });
    }
    window.__editor = editor;
  };
}

// Animation frames queue up until window.__tick(time) runs them.
function manualFrames() {
  const queue = new Map();
  let next = 1;
  window.requestAnimationFrame = (callback) => {
    queue.set(next, callback);
    return next++;
  };
  window.cancelAnimationFrame = (id) => queue.delete(id);
  window.__pendingFrames = () => queue.size;
  window.__tick = (time) => {
    const callbacks = [...queue.values()];
    queue.clear();
    for (const callback of callbacks) callback(time);
    return callbacks.length;
  };
}

export async function openEditor(
  browser,
  url,
  {
    viewport = { width: 640, height: 420 },
    init,
    hook = true,
    prepare,
    waitForSettings = true,
    recovery = false,
    // The recovery tests leave snapping as it is: their offer may be open at the start, and
    // they drag nothing.
    snap = recovery ? null : false,
    ...options
  } = {},
) {
  const context = await browser.newContext({ viewport, ...options });
  const page = await context.newPage();
  const problems = watchPage(page, url);
  // Only the recovery tests (recovery: true) talk to the host's recovery route.
  if (!recovery) await withoutRecovery(context);
  await context.addInitScript(manualFrames);
  if (init) await context.addInitScript(init);
  if (hook) await context.addInitScript(testEntry);
  // Routes and the like that must be in place before the page loads.
  if (prepare) await prepare(context);
  await page.goto(url);
  if (hook) {
    await until(page, () => window.__editor);
    // The settings' first load reaches the core as new settings do, which drops input under
    // way: tests start once it is in.
    if (waitForSettings) await until(page, () => !document.getElementById("studio-settings").disabled);
    // Compiles the scene's programs once, so later frames are quick.
    await page.evaluate(() => window.__tick(0));
    // Snapping is on by default; the editor's tests drag continuously unless they ask for it.
    if (waitForSettings && snap !== null) await setSnapping(page, snap);
  }
  return { context, page, problems };
}

// Turns snapping on or off with the toolbar's Snap toggle, once the settings have loaded.
export async function setSnapping(page, on) {
  const toggle = page.locator("#build-snap");
  await until(page, () => !document.getElementById("build-snap").disabled);
  if ((await toggle.getAttribute("aria-pressed")) !== String(on)) await toggle.click();
  await until(page, (want) => document.getElementById("build-snap").getAttribute("aria-pressed") === want, String(on));
}

// Waits until `predicate` holds in the page. Polls on a timer: the page's animation frames
// run only on __tick, so Playwright's default frame-driven polling could stall. A wait that
// runs out names the condition (its source) and the argument.
export const UNTIL_LIMIT_MS = 30000;
export async function until(page, predicate, arg, { limitMs = UNTIL_LIMIT_MS } = {}) {
  try {
    return await page.waitForFunction(predicate, arg, { polling: 20, timeout: limitMs });
  } catch (e) {
    if (e?.name !== "TimeoutError") throw e;
    const given = arg === undefined ? "" : ` with ${JSON.stringify(arg)?.slice(0, 200)}`;
    throw new Error(`timed out after ${limitMs} ms waiting until ${String(predicate).slice(0, 400)}${given}`);
  }
}

// Runs the pending frames at `time` milliseconds.
export function tick(page, time = 0) {
  return page.evaluate((t) => window.__tick(t), time);
}

// Replaces the project with `instances` (list of instance records), private to tests.
export function load(page, instances, options = { privateReset: true }) {
  return page.evaluate(([data, opts]) => window.__editor.replaceProject(data, opts), [instances, options]);
}

let counter = 0;
export function part(
  x,
  y,
  z,
  { size = [1, 1, 1], color = [255, 255, 255], transparency = 0, parent = null, name = "Part", id } = {},
) {
  counter += 1;
  return {
    id: id ?? `p${counter}`,
    type: "Part",
    name,
    parent,
    meshId: "1",
    block: [x, y, z, ...size, 0, 0, 0, 1, ...color, transparency],
  };
}

export function model(id, parent = null) {
  return { id, type: "Model", name: "Model", parent };
}

// Puts the camera at a position with a yaw and pitch (radians) and draws a frame.
export async function pose(page, [x, y, z], yaw = 0, pitch = 0) {
  await page.evaluate(
    ([p, yw, pt]) => {
      const { camera } = window.__editor;
      camera.position.set(...p);
      camera.rotation.set(pt, yw, 0);
      camera.updateMatrixWorld();
      window.__editor.scheduleDraw();
    },
    [[x, y, z], yaw, pitch],
  );
  await tick(page, 0);
}

// Client position of a world point under the current camera, in whole CSS pixels.
export function screenOf(page, [x, y, z]) {
  return page.evaluate(
    (p) => {
      const { camera, THREE } = window.__editor;
      const canvas = document.getElementById("build-viewport");
      camera.updateMatrixWorld();
      const v = new THREE.Vector3(...p).project(camera);
      const box = canvas.getBoundingClientRect();
      return {
        x: Math.round(box.left + canvas.clientLeft + ((v.x + 1) / 2) * canvas.clientWidth),
        y: Math.round(box.top + canvas.clientTop + ((1 - v.y) / 2) * canvas.clientHeight),
      };
    },
    [x, y, z],
  );
}

export function cameraState(page) {
  return page.evaluate(() => {
    const { camera } = window.__editor;
    const { x, y, z } = camera.position;
    return {
      x,
      y,
      z,
      yaw: camera.rotation.y,
      pitch: camera.rotation.x,
      roll: camera.rotation.z,
      order: camera.rotation.order,
    };
  });
}

export function selectedIds(page) {
  return page.evaluate(() => [...window.__editor.selected]);
}

export function status(page) {
  return page.locator("#build-status").textContent();
}

// Draws a frame and reads canvas pixels in the same task, while the drawing buffer is valid.
// Answers the RGBA values of the rectangle (canvas CSS pixels; scaled to buffer pixels).
export function drawAndRead(page, time = 0) {
  return page.evaluate((t) => {
    window.__editor.scheduleDraw();
    window.__tick(t);
    const canvas = document.getElementById("build-viewport");
    const copy = document.createElement("canvas");
    copy.width = canvas.width;
    copy.height = canvas.height;
    const context = copy.getContext("2d");
    context.drawImage(canvas, 0, 0);
    const data = context.getImageData(0, 0, copy.width, copy.height).data;
    return { width: copy.width, height: copy.height, scale: canvas.width / canvas.clientWidth, data: Array.from(data) };
  }, time);
}

// Number of pixels inside a canvas CSS rectangle for which `test([r, g, b])` holds.
export function countPixels(image, test, { left = 0, top = 0, right = Infinity, bottom = Infinity } = {}) {
  let count = 0;
  const s = image.scale;
  const x0 = Math.max(0, Math.floor(left * s));
  const y0 = Math.max(0, Math.floor(top * s));
  const x1 = Math.min(image.width, Math.ceil(right * s));
  const y1 = Math.min(image.height, Math.ceil(bottom * s));
  for (let y = y0; y < y1; y++) {
    for (let x = x0; x < x1; x++) {
      const i = 4 * (y * image.width + x);
      if (test([image.data[i], image.data[i + 1], image.data[i + 2]])) count += 1;
    }
  }
  return count;
}

export function pixel(image, x, y) {
  const i = 4 * (Math.floor(y * image.scale) * image.width + Math.floor(x * image.scale));
  return image.data.slice(i, i + 3);
}

// Canvas-relative client origin.
export function canvasBox(page) {
  return page.evaluate(() => {
    const canvas = document.getElementById("build-viewport");
    const box = canvas.getBoundingClientRect();
    return {
      left: box.left + canvas.clientLeft,
      top: box.top + canvas.clientTop,
      width: canvas.clientWidth,
      height: canvas.clientHeight,
    };
  });
}

// Notes the address of every answer whose body the page has read (`response.text()`). The
// page's own code after that read runs in the same turn of its event loop, so once a later
// evaluate sees the entry, the page has handled the answer.
export function trackAnswers(page) {
  return page.evaluate(() => {
    if (window.__answersRead) return;
    const read = (window.__answersRead = []);
    const text = Response.prototype.text;
    Response.prototype.text = function () {
      const url = this.url;
      return text.call(this).finally(() => read.push(url));
    };
  });
}

// How many answers the page has read whose URL `matches` (a predicate of a URL object).
export async function answersRead(page, matches) {
  const urls = await page.evaluate(() => window.__answersRead);
  return urls.filter((u) => matches(new URL(u))).length;
}
