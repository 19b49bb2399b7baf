// Snapping of the transform drags, Frame selection, orbit, the Baseplate grid and typed
// rotations, with the real mouse and keyboard on the real page; results are read from the
// Properties fields and the drawn view.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { startStudio, launchBrowser, regionSpread, saveArtifact, ARTIFACTS } from "./harness.mjs";
import {
  openEditor,
  setSnapping,
  tick,
  load,
  part,
  model,
  pose,
  screenOf,
  cameraState,
  selectedIds,
  until,
  drawAndRead,
  pixel,
} from "./editor-support.mjs";

let studio;
let browser;
let page;
let problems;

before(async () => {
  studio = await startStudio();
  browser = await launchBrowser();
  ({ page, problems } = await openEditor(browser, studio.url, { viewport: { width: 900, height: 640 } }));
});

after(async () => {
  await browser?.close();
  await studio?.stop();
});

const BASEPLATE = {
  id: "plate",
  type: "Part",
  name: "Baseplate",
  parent: null,
  meshId: "1",
  block: [0, -0.5, 0, 64, 1, 64, 0, 0, 0, 1, 215, 229, 222, 0],
};

const near = (actual, expected, epsilon, what = "") =>
  assert.ok(Math.abs(actual - expected) <= epsilon, `${what} ${actual} is not ${expected} (±${epsilon})`);

// The shown text of Properties fields, by the end of their ids.
const fields = (ids) => page.evaluate((list) => list.map((id) => document.getElementById(`property-${id}`).value), ids);
const numbers = async (ids) => (await fields(ids)).map(Number);
const whole = (value, what) => near(value, Math.round(value), 1e-6, `${what} in whole steps:`);
const history = () => page.evaluate(() => [window.__editor.undoHistory.length, window.__editor.editCount]);

async function setUp(instances, ids, mode, camera = [[0, 1, 10], 0, 0]) {
  await page.mouse.up({ button: "left" });
  await page.mouse.up({ button: "right" });
  for (const key of ["Alt", "Control", "Shift"]) await page.keyboard.up(key);
  await page.evaluate(() => window.__editor.resetInput());
  await load(page, instances);
  await pose(page, ...camera);
  await page.evaluate((list) => window.__editor.setSelection(list), ids);
  await page.locator("#build-viewport").focus();
  await page.keyboard.press({ select: "Digit1", move: "Digit2", scale: "Digit3", rotate: "Digit4" }[mode]);
  await page.mouse.move(1, 1);
  await tick(page);
}

// Client position of a point given in gizmo units, after drawing a frame.
function gizmoLocal(point) {
  return page.evaluate((p) => {
    const { scene, camera, THREE } = window.__editor;
    window.__editor.scheduleDraw();
    window.__tick(0);
    const gizmo = scene.getObjectByName("Build transform handles");
    const canvas = document.getElementById("build-viewport");
    const box = canvas.getBoundingClientRect();
    const v = new THREE.Vector3(...p).applyMatrix4(gizmo.matrixWorld).project(camera);
    return {
      x: Math.round(box.left + canvas.clientLeft + ((v.x + 1) / 2) * canvas.clientWidth),
      y: Math.round(box.top + canvas.clientTop + ((1 - v.y) / 2) * canvas.clientHeight),
      scale: gizmo.scale.x,
    };
  }, point);
}

// One drag with the real mouse along `path`, optionally holding a key throughout; then a frame
// so that the Properties panel shows the result.
async function drag(from, path, hold) {
  if (hold) await page.keyboard.down(hold);
  await page.mouse.move(from.x, from.y);
  await page.mouse.down();
  for (const point of path) await page.mouse.move(point.x, point.y);
  await page.mouse.up();
  if (hold) await page.keyboard.up(hold);
  await tick(page);
}

// The same drag with snapping off, on, and on with the Ignore snapping modifier (Alt) held,
// each undone afterwards; answers the shown values of `ids` after each.
async function threeWays(from, path, ids) {
  const results = {};
  for (const [name, snap, hold] of [
    ["off", false, null],
    ["on", true, null],
    ["alt", true, "Alt"],
  ]) {
    await setSnapping(page, snap);
    await page.locator("#build-viewport").focus();
    await drag(from, path, hold);
    results[name] = await numbers(ids);
    await page.keyboard.press("Control+KeyZ");
    await tick(page);
  }
  await setSnapping(page, false);
  return results;
}

test("move: whole steps from the drag's start with snapping on, continuous with Alt held or snapping off", async () => {
  await setUp([part(0.25, 1, 0, { id: "a" }), part(0.25, 3, 0, { id: "b" })], ["a"], "move");
  const tip = await gizmoLocal([1.07, 0, 0]);
  const path = [
    { x: tip.x + 20, y: tip.y },
    { x: tip.x + 71, y: tip.y + 3 },
  ];
  const [start] = await numbers(["position-x"]);
  const { off, on, alt } = await threeWays(tip, path, ["position-x", "position-y", "position-z"]);
  const travel = off[0] - start;
  assert.ok(Math.abs(travel - Math.round(travel)) > 0.1, `the drag travels a fractional ${travel}`);
  assert.deepEqual(on, [start + Math.round(travel), 1, 0], "snapped: whole units from 0.25, not onto the grid");
  assert.deepEqual(alt, off, "Alt held: exactly as with snapping off");
  assert.deepEqual(await numbers(["position-x"]), [start], "each drag was undone");

  // Several Parts move together by the same whole steps; a drag back to the start changes nothing.
  await page.evaluate(() => window.__editor.setSelection(["a", "b"]));
  await setSnapping(page, true);
  const both = await gizmoLocal([1.07, 0, 0]);
  const [edits] = await history();
  await drag(both, [{ x: both.x + 14, y: both.y }, both]);
  assert.equal((await history())[0], edits, "no change, no history entry");
  await drag(both, [{ x: both.x - 60, y: both.y }]);
  const moved = await page.evaluate(() => ["a", "b"].map((id) => window.__editor.nodes.get(id).mesh.position.x - 0.25));
  whole(moved[0], "a");
  assert.equal(moved[0], moved[1]);
  assert.ok(moved[0] < 0, "moved towards −X");
  await setSnapping(page, false);
  assert.deepEqual(problems.console, []);
});

test("rotate: whole steps of 15° with snapping on; Alt held or snapping off turn freely", async () => {
  await setUp([part(0, 1, 0, { id: "a" })], ["a"], "rotate");
  // The Y ring, seen edge-on from the side: the turn follows the pointer's rightward travel.
  const ring = await gizmoLocal([1.12, 0, 0]);
  const { off, on, alt } = await threeWays(
    ring,
    [{ x: ring.x + 30, y: ring.y }],
    ["rotation-x", "rotation-y", "rotation-z"],
  );
  near(off[1], 30 * 0.014 * (180 / Math.PI), 1e-5, "free turn");
  assert.deepEqual(on, [0, 30, 0], "24.06° snaps to 30°");
  assert.deepEqual(alt, off);
});

test("scale: the size changes by whole steps and the opposite face stays; Alt held or snapping off scale freely", async () => {
  await setUp([part(0.25, 1, 0, { id: "a", size: [2, 1, 1] })], ["a"], "scale");
  const g = await gizmoLocal([1, 0, 0]);
  const knob = await gizmoLocal([1 / g.scale + 0.17, 0, 0]);
  const { off, on, alt } = await threeWays(
    knob,
    [
      { x: knob.x + 25, y: knob.y },
      { x: knob.x + 42, y: knob.y },
    ],
    ["size-x", "position-x"],
  );
  const grown = off[0] - 2;
  assert.ok(Math.abs(grown - Math.round(grown)) > 0.1, `the drag grows by a fractional ${grown}`);
  assert.equal(on[0], 2 + Math.round(grown));
  near(on[1] - on[0] / 2, 0.25 - 1, 1e-6, "the −X face stays put:");
  near(off[1] - off[0] / 2, 0.25 - 1, 1e-6, "without snapping too:");
  assert.deepEqual(alt, off);

  // Shrinking past the lower limit holds the Part at 0.05, as without snapping.
  await setSnapping(page, true);
  const small = await gizmoLocal([1 / g.scale + 0.17, 0, 0]);
  await drag(small, [{ x: small.x - 300, y: small.y }]);
  assert.deepEqual(await numbers(["size-x"]), [0.05]);
  await page.keyboard.press("Control+KeyZ");
  await setSnapping(page, false);
});

test("typed values are never snapped", async () => {
  await setUp([part(0, 1, 0, { id: "a" })], ["a"], "move");
  await setSnapping(page, true);
  for (const [id, value] of [
    ["position-x", "1.239599"],
    ["size-y", "3.0078"],
    ["rotation-z", "25.433813"],
  ]) {
    await page.fill(`#property-${id}`, value);
    await page.press(`#property-${id}`, "Enter");
    await tick(page);
    assert.deepEqual(await fields([id]), [value], id);
  }
  await setSnapping(page, false);
});

test("typed rotations read back as typed and keep the other two axes", async () => {
  await setUp([part(0, 1, 0, { id: "a" })], ["a"], "select");
  const type = async (axis, value) => {
    await page.fill(`#property-rotation-${axis}`, String(value));
    await page.press(`#property-rotation-${axis}`, "Enter");
    await tick(page);
    return numbers(["rotation-x", "rotation-y", "rotation-z"]);
  };
  // The turn itself: the angle of the Part's quaternion and its axis.
  const turn = () =>
    page.evaluate(() => {
      const q = window.__editor.nodes.get("a").mesh.quaternion;
      const angle = (2 * Math.acos(Math.min(1, Math.abs(q.w))) * 180) / Math.PI;
      const s = Math.hypot(q.x, q.y, q.z) || 1;
      return { angle, axis: [q.x / s, q.y / s, q.z / s].map((c) => Math.round(Math.sign(q.w || 1) * c * 1e6) / 1e6) };
    });
  assert.deepEqual(await type("y", 120), [0, 120, 0]);
  assert.deepEqual(await type("y", 150), [0, 150, 0]);
  const t = await turn();
  near(t.angle, 150, 1e-6, "a 150° turn");
  assert.deepEqual(t.axis, [0, 1, 0]);

  // Turned about two axes, then a third: each typed value stays, the others are kept.
  await setUp([part(0, 1, 0, { id: "a" })], ["a"], "select");
  assert.deepEqual(await type("x", 30), [30, 0, 0]);
  assert.deepEqual(await type("y", 120), [30, 120, 0]);
  assert.deepEqual(await type("z", -100), [30, 120, -100]);
  assert.deepEqual(await type("x", 170), [170, 120, -100]);
  // A Part turned by a drag shows the decomposition with the smaller |X| + |Z|.
  await setUp([part(0, 1, 0, { id: "a" })], ["a"], "rotate");
  const ring = await gizmoLocal([1.12, 0, 0]);
  await drag(ring, [{ x: ring.x + 150, y: ring.y }]);
  const [x, y, z] = await numbers(["rotation-x", "rotation-y", "rotation-z"]);
  assert.deepEqual([x, z], [0, 0]);
  near(y, 150 * 0.014 * (180 / Math.PI), 1e-5, "Y after the drag");
});

// Where a world box (min and max corners) shows: its centre in normalised device coordinates
// and the largest distance of a corner from the view's middle, in either direction.
function screenBox([min, max]) {
  return page.evaluate(
    ([lo, hi]) => {
      const { camera, THREE } = window.__editor;
      camera.updateMatrixWorld();
      let extent = 0;
      for (let i = 0; i < 8; i++) {
        const v = new THREE.Vector3(i & 1 ? hi[0] : lo[0], i & 2 ? hi[1] : lo[1], i & 4 ? hi[2] : lo[2]).project(
          camera,
        );
        extent = Math.max(extent, Math.abs(v.x), Math.abs(v.y));
      }
      const c = new THREE.Vector3((lo[0] + hi[0]) / 2, (lo[1] + hi[1]) / 2, (lo[2] + hi[2]) / 2).project(camera);
      return { centre: [c.x, c.y], extent };
    },
    [min, max],
  );
}

async function frameWith(key = "KeyF") {
  await page.locator("#build-viewport").focus();
  await page.keyboard.press(key);
  const positions = [];
  for (const time of [5000, 5100, 5200, 5250]) {
    await tick(page, time);
    positions.push(await cameraState(page));
  }
  return positions;
}

test("Frame selection: a Part far away and a Model fill two thirds of the view, in at most 250 ms, no edit", async () => {
  const far = part(300, 5, -400, { id: "far", color: [200, 30, 30] });
  await setUp([far, part(0, 1, 0, { id: "near" })], ["far"], "select", [[0.3, 4.6, 8], 0.4, -0.3]);
  const before = await cameraState(page);
  const edits = await history();
  const steps = await frameWith();
  const end = steps.at(-1);
  assert.deepEqual([end.yaw, end.pitch, end.roll], [before.yaw, before.pitch, before.roll], "the direction is kept");
  assert.ok(steps[1].x !== steps[0].x && steps[1].x !== end.x, "a smooth move, not a jump");
  assert.equal(await page.evaluate(() => window.__pendingFrames()), 0, "over by 250 ms");
  assert.deepEqual(await history(), edits, "no edit");
  const b = await screenBox([
    [299.5, 4.5, -400.5],
    [300.5, 5.5, -399.5],
  ]);
  near(b.centre[0], 0, 1e-6, "centred across:");
  near(b.centre[1], 0, 1e-6, "centred up and down:");
  near(b.extent, 2 / 3, 1e-6, "two thirds of the view:");
  const image = await drawAndRead(page, 6000);
  const box = await page.evaluate(() => document.getElementById("build-viewport").getBoundingClientRect().toJSON());
  const [r, g, bl] = pixel(image, box.width / 2, box.height / 2);
  assert.ok(r > 100 && g < 60 && bl < 60, `the red Part fills the middle of the view: ${[r, g, bl]}`);

  // A Model: the bounds of all its Parts.
  await setUp(
    [model("m"), part(100, 1, 0, { id: "m1", parent: "m" }), part(110, 1, 0, { id: "m2", parent: "m" })],
    ["m"],
    "select",
  );
  await frameWith();
  const m = await screenBox([
    [99.5, 0.5, -0.5],
    [110.5, 1.5, 0.5],
  ]);
  near(m.centre[0], 0, 1e-6, "Model centred across:");
  near(m.extent, 2 / 3, 1e-6, "Model, two thirds:");

  // Nothing selected: every visible Part (here the Baseplate alone).
  await page.evaluate(() => window.__editor.replaceProject([], { privateReset: true }));
  await page.evaluate(() => window.__editor.setSelection([]));
  await frameWith();
  assert.equal(await page.textContent("#build-status"), "Nothing to frame.");
});

test("orbit: Alt + right drag keeps the selection's centre at the same screen point; the pitch stays in its limit", async () => {
  await setUp([part(3, 1, -2, { id: "a" })], ["a"], "select", [[0, 3, 10], 0.1, -0.2]);
  const centre = [3, 1, -2];
  const before = await screenOf(page, centre);
  const startCamera = await cameraState(page);
  const press = { x: before.x - 120, y: before.y + 40 };
  await page.keyboard.down("Alt");
  await page.mouse.move(press.x, press.y);
  await page.mouse.down({ button: "right" });
  await until(page, () => window.__editor.drag?.locked);
  await page.mouse.move(press.x + 90, press.y + 25);
  await tick(page);
  const mid = await cameraState(page);
  near(mid.yaw, startCamera.yaw - 90 * 0.0022, 1e-9, "turns as a camera drag");
  assert.ok(Math.hypot(mid.x - startCamera.x, mid.z - startCamera.z) > 1, "the camera moved around the Part");
  const during = await screenOf(page, centre);
  assert.ok(
    Math.abs(during.x - before.x) <= 1 && Math.abs(during.y - before.y) <= 1,
    `${JSON.stringify([before, during])}`,
  );
  await page.mouse.move(press.x + 90, press.y + 2000);
  const steep = await cameraState(page);
  near(steep.pitch, -1.52, 1e-12, "the pitch limit:");
  const after = await screenOf(page, centre);
  assert.ok(
    Math.abs(after.x - before.x) <= 1 && Math.abs(after.y - before.y) <= 1,
    `${JSON.stringify([before, after])}`,
  );
  await page.mouse.up({ button: "right" });
  await page.keyboard.up("Alt");
  assert.deepEqual(await page.evaluate(() => [window.__editor.drag, document.pointerLockElement]), [null, null]);

  // Nothing selected: around the point under the pointer at the press.
  await setUp([BASEPLATE, part(3, 1, -2, { id: "a" })], [], "select", [[0, 3, 10], 0, -0.3]);
  const ground = [-2, 0, 1];
  const spot = await screenOf(page, ground);
  await page.keyboard.down("Alt");
  await page.mouse.move(spot.x, spot.y);
  await page.mouse.down({ button: "right" });
  await until(page, () => window.__editor.drag?.locked);
  await page.mouse.move(spot.x - 70, spot.y - 30);
  await page.mouse.up({ button: "right" });
  await page.keyboard.up("Alt");
  const moved = await screenOf(page, ground);
  assert.ok(Math.abs(moved.x - spot.x) <= 1 && Math.abs(moved.y - spot.y) <= 1, `${JSON.stringify([spot, moved])}`);
  assert.notEqual((await cameraState(page)).yaw, 0);
  assert.deepEqual(problems.console, []);
});

// Grey spread of a region of a page screenshot; the screenshot is kept among the artifacts.
async function spread(name, clip) {
  const file = path.join(ARTIFACTS, `grid-${name}.png`);
  saveArtifact(`grid-${name}.png`, await page.screenshot({ clip }));
  return regionSpread(file, { width: clip.width, height: clip.height, left: 0, top: 0 });
}

test("the grid: lines on the Baseplate, calm far away, never picked, and Show grid turns it off", async () => {
  await setUp([BASEPLATE], [], "select", [[0.3, 4.6, 8], 0, -Math.PI / 8]);
  await tick(page);
  const box = await page.evaluate(() => document.getElementById("build-viewport").getBoundingClientRect().toJSON());
  const nearClip = { x: Math.round(box.left + 100), y: Math.round(box.bottom - 120), width: 300, height: 100 };
  const withGrid = await spread("on-near", nearClip);
  assert.ok(withGrid > 0.01, `lines near the camera: spread ${withGrid}`);
  // Far away the lines fade: the darkest line pixel of a band 36 units ahead stays much
  // closer to the plate's own grey than near the camera.
  const farPoint = await screenOf(page, [0, 0, -28]);
  const image = await drawAndRead(page);
  const depth = (rect) => {
    const greys = [];
    for (let y = rect.top; y < rect.bottom; y++) {
      for (let x = rect.left; x < rect.right; x++) {
        const [r, g, b] = pixel(image, x, y);
        greys.push((r + g + b) / 3);
      }
    }
    greys.sort((a, b) => a - b);
    return greys[Math.floor(greys.length / 2)] - greys[0];
  };
  const nearDepth = depth({ left: 100, right: 400, top: box.height - 120, bottom: box.height - 20 });
  const farDepth = depth({ left: 100, right: 400, top: farPoint.y - box.top - 2, bottom: farPoint.y - box.top + 2 });
  assert.ok(nearDepth > 20, `near lines stand out by ${nearDepth}`);
  assert.ok(farDepth < nearDepth / 2, `the far ground is calm: ${farDepth} against ${nearDepth}`);

  // A click on a line and a marquee over lines find the Baseplate, never the grid.
  await page.mouse.click(nearClip.x + 50, nearClip.y + 50);
  assert.deepEqual(await selectedIds(page), ["plate"]);
  await page.mouse.move(nearClip.x, nearClip.y);
  await page.mouse.down();
  await page.mouse.move(nearClip.x + 200, nearClip.y + 60);
  await page.mouse.up();
  assert.deepEqual(await selectedIds(page), ["plate"]);
  await page.evaluate(() => window.__editor.setSelection([]));

  await page.click("#studio-settings");
  await page.getByLabel("Show grid").uncheck();
  await page.click("#settings-apply");
  await until(page, () => !document.getElementById("studio-settings-dialog").open);
  await tick(page);
  const without = await spread("off-near", nearClip);
  assert.ok(without < 0.002, `no lines: spread ${without}`);

  await page.click("#studio-settings");
  await page.getByLabel("Show grid").check();
  await page.click("#settings-apply");
  await until(page, () => !document.getElementById("studio-settings-dialog").open);
  await tick(page);
  assert.ok((await spread("on-again", nearClip)) > 0.01);
});

test("the steps survive a restart of the host; the dialog lists the camera and snapping controls", async () => {
  const first = await startStudio();
  let second;
  const contexts = [];
  try {
    const opened = await openEditor(browser, first.url, { snap: true });
    contexts.push(opened.context);
    const p = opened.page;
    await p.click("#studio-settings");
    const help = await p.locator("#controls-help").textContent();
    for (const line of ["Walk", "Look", "Wheel", "Orbit", "Frame selection", "Snapping"]) {
      assert.ok(help.includes(line), `the help names ${line}`);
    }
    await p.getByLabel("Move step (units)").fill("0.5");
    await p.getByLabel("Rotate step (degrees)").fill("45");
    await p.getByLabel("Size step (units)").fill("0.25");
    await p.click("#settings-apply");
    await until(p, () => !document.getElementById("studio-settings-dialog").open);
    await first.stop();

    second = await startStudio({ dataDir: first.dataDir });
    const again = await openEditor(browser, second.url, { snap: true });
    contexts.push(again.context);
    const q = again.page;
    assert.equal(await q.getAttribute("#build-snap", "aria-pressed"), "true");
    await q.click("#studio-settings");
    assert.deepEqual(
      await Promise.all(
        ["Move step (units)", "Rotate step (degrees)", "Size step (units)"].map((l) => q.getByLabel(l).inputValue()),
      ),
      ["0.5", "45", "0.25"],
    );
    await q.click("#settings-cancel");

    // A move drag now goes in steps of 0.5.
    await load(q, [part(0, 1, 0, { id: "a" })]);
    await pose(q, [0, 1, 10]);
    await q.evaluate(() => window.__editor.setSelection(["a"]));
    await q.locator("#build-viewport").focus();
    await q.keyboard.press("Digit2");
    const tip = await q.evaluate(() => {
      const { scene, camera, THREE } = window.__editor;
      window.__editor.scheduleDraw();
      window.__tick(0);
      const gizmo = scene.getObjectByName("Build transform handles");
      const canvas = document.getElementById("build-viewport");
      const box = canvas.getBoundingClientRect();
      const v = new THREE.Vector3(1.07, 0, 0).applyMatrix4(gizmo.matrixWorld).project(camera);
      return { x: box.left + ((v.x + 1) / 2) * canvas.clientWidth, y: box.top + ((1 - v.y) / 2) * canvas.clientHeight };
    });
    await q.mouse.move(tip.x, tip.y);
    await q.mouse.down();
    await q.mouse.move(tip.x + 47, tip.y);
    await q.mouse.up();
    await tick(q);
    const x = Number(await q.inputValue("#property-position-x"));
    assert.ok(x > 0, `moved: ${x}`);
    near(x * 2, Math.round(x * 2), 1e-9, "in steps of 0.5:");
  } finally {
    for (const c of contexts) await c.close();
    await second?.stop();
    await first.stop();
  }
});
