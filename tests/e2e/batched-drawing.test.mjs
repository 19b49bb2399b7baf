// The batched drawing of Parts against every Part mesh drawn by itself, in the real page:
// the same frame both ways must give the same picture, for the default Game, 8193 Parts of
// mixed colours and transparencies, Parts with library meshes arriving late, and a
// selection with its outlines during a move drag. Each frame is drawn batched first, so
// that the batches are still in the state that the edits before it left.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser } from "./harness.mjs";
import { startStudioWithSite } from "./site-support.mjs";
import { openEditor, load, part, pose, tick, until, screenOf } from "./editor-support.mjs";

let env;
let browser;
let page;
let problems;

before(async () => {
  env = await startStudioWithSite();
  browser = await launchBrowser();
  ({ page, problems } = await openEditor(browser, env.url, { viewport: { width: 640, height: 420 } }));
});

after(async () => {
  await browser?.close();
  await env?.stop();
});

// The share of pixels that may differ: edges of instanced and single draws may round a
// vertex differently by a fraction of a pixel.
const MAX_DIFFERING = 0.005;

// Draws the frame batched and unbatched (each with its own shadow map) and answers how the
// two pictures differ, with what each drawing drew: the batches' instances and the Part
// meshes that drew themselves. Ends with a batched frame.
function compareDrawings() {
  return page.evaluate(() => {
    const e = window.__editor;
    const canvas = document.getElementById("build-viewport");
    const copy = document.createElement("canvas");
    copy.width = canvas.width;
    copy.height = canvas.height;
    const context = copy.getContext("2d", { willReadFrequently: true });
    const drawing = (batched) => {
      e.core.view.batched = batched;
      e.renderer.shadowMap.needsUpdate = true;
      e.scheduleDraw();
      window.__tick(0);
      context.drawImage(canvas, 0, 0);
      return {
        pixels: context.getImageData(0, 0, copy.width, copy.height).data,
        instances: [...e.core.view.batches.counts().values()].reduce((sum, n) => sum + n, 0),
        selfDrawn: [...e.blocks].filter((mesh) => mesh.visible).length,
      };
    };
    const batched = drawing(true);
    const single = drawing(false);
    // Batched again, so that the next edits reach batches that are up to date.
    drawing(true);
    let differing = 0;
    // Distinct colours in the picture: a blank or one-colour frame would compare equal.
    const colours = new Set();
    for (let i = 0; i < batched.pixels.length; i += 4) {
      const [a, b] = [batched.pixels, single.pixels];
      if (a[i] !== b[i] || a[i + 1] !== b[i + 1] || a[i + 2] !== b[i + 2]) differing += 1;
      if (colours.size < 64) colours.add((a[i] << 16) | (a[i + 1] << 8) | a[i + 2]);
    }
    return {
      share: differing / (batched.pixels.length / 4),
      colours: colours.size,
      batched: { instances: batched.instances, selfDrawn: batched.selfDrawn },
      single: { instances: 0, selfDrawn: single.selfDrawn },
      parts: e.blocks.size,
    };
  });
}

function assertSamePicture(result, what, { instances, selfDrawn }) {
  assert.ok(result.colours >= 8, `${what}: the frame shows a scene (${result.colours} colours)`);
  assert.deepEqual(
    [result.batched, result.single.selfDrawn],
    [{ instances, selfDrawn }, result.parts],
    `${what}: what each drawing drew`,
  );
  assert.ok(
    result.share <= MAX_DIFFERING,
    `${what}: ${(100 * result.share).toFixed(2)} % of the pixels differ (at most ${100 * MAX_DIFFERING} %)`,
  );
}

// 8193 Parts in rows of 91, three heights, four transparencies and seven colours, so that
// transparent Parts stand before, behind and between opaque ones.
function crowd() {
  const records = [];
  for (let i = 0; i < 8193; i++) {
    const x = (i % 91) - 45;
    const z = -Math.floor(i / 91);
    const transparency = [0, 0, 0.35, 0.7][i % 4];
    const color = [
      [200, 60, 60],
      [60, 200, 90],
      [70, 90, 220],
      [230, 210, 80],
      [240, 240, 240],
      [40, 40, 40],
      [150, 90, 200],
    ][i % 7];
    records.push(part(x * 1.1, 0.5 + (i % 3) * 0.8, z * 1.1, { color, transparency, id: `c${i}` }));
  }
  return records;
}

test("the same picture batched and unbatched: default Game, 8193 mixed Parts", async () => {
  // The Game the editor starts with: the Baseplate and its grid.
  assertSamePicture(await compareDrawings(), "default Game", { instances: 1, selfDrawn: 0 });

  await load(page, crowd());
  await pose(page, [0, 6, 8], 0.3, -0.35);
  assertSamePicture(await compareDrawings(), "8193 Parts", { instances: 4097, selfDrawn: 4096 });

  assert.deepEqual(problems.console, []);
});

test("edits reach the batches in the next frame: appearance, Parts leaving and joining", async () => {
  const records = [];
  for (let i = 0; i < 6; i++) {
    const transparency = i === 4 ? 0.5 : 0;
    records.push(part(i * 1.5 - 3.75, 1, 0, { color: [70 + 30 * i, 200 - 25 * i, 110], transparency, id: `e${i}` }));
  }
  records.push(part(0, -0.5, 0, { size: [20, 1, 20], color: [215, 229, 222], id: "floor" }));
  await load(page, records);
  await pose(page, [0, 2.5, 7], 0, -0.25);
  await compareDrawings();
  // Writes the appearances (id → colour and transparency) in the given order, in one frame.
  const appearance = (looks) =>
    page.evaluate((changes) => {
      const e = window.__editor;
      for (const [id, values] of changes) {
        const mesh = e.nodes.get(id).mesh;
        e.applyBlock(mesh, [...e.readBlock(mesh).slice(0, 10), ...values]);
      }
      e.notify("blocks");
    }, looks);
  const steps = [
    ["a new colour", () => appearance([["e1", [20, 20, 250, 0]]]), { instances: 6, selfDrawn: 1 }],
    [
      // Neither the first nor the last written is at an end of the range written.
      "three new colours in one frame",
      () =>
        appearance([
          ["e3", [250, 250, 20, 0]],
          ["e0", [20, 250, 250, 0]],
          ["e5", [250, 20, 250, 0]],
        ]),
      { instances: 6, selfDrawn: 1 },
    ],
    ["opaque made transparent", () => appearance([["e2", [255, 0, 0, 0.5]]]), { instances: 5, selfDrawn: 2 }],
    ["transparent made opaque", () => appearance([["e4", [0, 255, 0, 0]]]), { instances: 6, selfDrawn: 1 }],
    [
      "a Part deleted",
      () =>
        page.evaluate(() => {
          const e = window.__editor;
          window.__deleted = e.nodes.get("e0").mesh;
          e.changeNodes([e.nodes.get("e0")], []);
        }),
      { instances: 5, selfDrawn: 1 },
    ],
    [
      // As an undo entry might: the mesh out of the scene is moved, and no Part in it follows.
      "the deleted Part's mesh written",
      () =>
        page.evaluate(() => {
          const e = window.__editor;
          e.applyBlock(window.__deleted, [0, 3, 0, 1, 1, 1, 0, 0, 0, 1, 255, 255, 0, 0]);
          e.notify("blocks");
        }),
      { instances: 5, selfDrawn: 1 },
    ],
    ["the deletion undone", () => page.keyboard.press("Control+KeyZ"), { instances: 6, selfDrawn: 1 }],
    [
      "a Part replaced by another in one change",
      () =>
        page.evaluate(
          (record) => {
            const e = window.__editor;
            e.changeNodes([e.nodes.get("e3")], [e.makeNode(record)]);
          },
          part(0.75, 2.5, 0, { color: [250, 120, 0], id: "joined" }),
        ),
      { instances: 6, selfDrawn: 1 },
    ],
  ];
  await page.locator("#build-viewport").focus();
  for (const [what, edit, drawn] of steps) {
    await edit();
    assertSamePicture(await compareDrawings(), what, drawn);
  }
});

test("the same picture with library meshes that arrive after the first frame", async () => {
  const records = [];
  const ids = ["2", "3", "17", "1"];
  for (let i = 0; i < 16; i++) {
    const record = part((i % 8) * 1.6 - 5.6, 1 + Math.floor(i / 8) * 1.6, 0, {
      color: [90 + 10 * i, 200 - 8 * i, 120],
      transparency: i % 5 === 4 ? 0.4 : 0,
      id: `m${i}`,
    });
    records.push({ ...record, meshId: ids[i % 4] });
  }
  records.push(part(0, -0.5, 0, { size: [30, 1, 30], color: [215, 229, 222], id: "floor" }));
  // The first frame is drawn in the task that loads the Game: the meshes are still on
  // their way, and the batches start with cubes.
  await page.evaluate((data) => {
    window.__editor.replaceProject(data, { privateReset: true });
    window.__tick(0);
  }, records);
  await until(page, () =>
    [...window.__editor.nodes.values()].every((r) => r.meshId === "1" || r.mesh.geometry !== window.__editor.geometry),
  );
  await pose(page, [0, 4, 9], 0, -0.3);
  // Opaque: four cubes and the floor, and three Parts of each library mesh.
  assertSamePicture(await compareDrawings(), "library meshes", { instances: 14, selfDrawn: 3 });
});

test("the same picture with hover and selection outlines, and during a move drag", async () => {
  const records = [];
  for (let i = 0; i < 5; i++)
    records.push(part(i * 1.5 - 3, 1, 0, { color: [80 + 40 * i, 120, 200 - 30 * i], id: `s${i}` }));
  records.push(part(0, -0.5, 0, { size: [20, 1, 20], color: [215, 229, 222], id: "floor" }));
  await load(page, records);
  await pose(page, [0, 2.5, 7], 0, -0.25);
  await page.evaluate(() => window.__editor.setSelection(["s1", "s2"]));
  await page.locator("#build-viewport").focus();
  await page.keyboard.press("Digit2");
  const hovered = await screenOf(page, [3, 1, 0.5]);
  await page.mouse.move(hovered.x, hovered.y);
  await tick(page);
  assert.equal(await page.evaluate(() => window.__editor.hoverOutline.visible), true, "the hover outline shows");
  assertSamePicture(await compareDrawings(), "outlines", { instances: 6, selfDrawn: 0 });

  // The X arrow's tip, dragged to the right: the selection moves with the pointer.
  const tip = await page.evaluate(() => {
    const { scene, camera, THREE } = window.__editor;
    window.__editor.scheduleDraw();
    window.__tick(0);
    const gizmo = scene.getObjectByName("Build transform handles");
    const v = new THREE.Vector3(1.07, 0, 0).applyMatrix4(gizmo.matrixWorld).project(camera);
    const canvas = document.getElementById("build-viewport");
    const box = canvas.getBoundingClientRect();
    return {
      x: box.left + canvas.clientLeft + ((v.x + 1) / 2) * canvas.clientWidth,
      y: box.top + canvas.clientTop + ((1 - v.y) / 2) * canvas.clientHeight,
    };
  });
  await page.mouse.move(tip.x, tip.y);
  await page.mouse.down();
  for (let step = 1; step <= 4; step++) await page.mouse.move(tip.x + 15 * step, tip.y);
  assert.equal(await page.evaluate(() => window.__editor.tools.active()), true, "a move drag is under way");
  const moved = await page.evaluate(() => window.__editor.nodes.get("s1").mesh.position.x);
  assert.ok(moved > -1.5 + 0.3, `the selection moved (x ${moved})`);
  assertSamePicture(await compareDrawings(), "move drag", { instances: 6, selfDrawn: 0 });
  await page.mouse.up();
  await tick(page);
  assert.deepEqual(problems.console, []);
});
