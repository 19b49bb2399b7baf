// Structural editing in the real page: Add Part, placing clicks, the Explorer's create,
// reparent and rename, group, ungroup, duplicate, delete, the quarter turn, the limits,
// and how every command behaves while editing is refused or a drag is under way.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startStudio, launchBrowser } from "./harness.mjs";
import { openEditor, tick, load, part, model, pose, screenOf, selectedIds, status } from "./editor-support.mjs";

let studio;
let browser;
let page;
let problems;

before(async () => {
  studio = await startStudio();
  browser = await launchBrowser();
  ({ page, problems } = await openEditor(browser, studio.url));
});

after(async () => {
  await browser?.close();
  await studio?.stop();
});

const START = [[0.3, 4.6, 8], 0, -Math.PI / 8];
const baseplate = () => part(0, -0.5, 0, { id: "base", name: "Baseplate", size: [64, 1, 64], color: [215, 229, 222] });
const WHITE_CUBE = [1, 1, 1, 0, 0, 0, 1, 255, 255, 255, 0];

async function reset(fixture, camera = START) {
  await page.mouse.up({ button: "left" });
  await page.mouse.up({ button: "right" });
  await page.evaluate(() => window.__editor.resetInput());
  await load(page, fixture);
  await pose(page, ...camera);
  await page.evaluate(() => {
    window.__editor.setSelection([]);
    document.getElementById("build-status").textContent = "";
    document.getElementById("build-viewport").focus({ preventScroll: true });
  });
  await tick(page);
}

function select(ids) {
  return page.evaluate((list) => {
    window.__editor.setSelection(list);
    document.getElementById("build-viewport").focus({ preventScroll: true });
  }, ids);
}

// The store in order, the selection, the Parts in the scene, the edit count and the status line.
function state() {
  return page.evaluate(() => {
    const e = window.__editor;
    return {
      records: [...e.nodes.values()].map((r) => ({
        id: r.id,
        type: r.type,
        name: r.name,
        parent: r.parent,
        ...(r.mesh ? { meshId: r.meshId, block: e.readBlock(r.mesh) } : {}),
      })),
      selected: [...e.selected],
      blocks: [...e.blocks].map((mesh) => mesh.userData.instanceId),
      undo: e.undoHistory.length,
      editCount: e.editCount,
      status: document.getElementById("build-status").textContent,
    };
  });
}

const ids = (s) => s.records.map((r) => r.id);
const parents = (s) => Object.fromEntries(s.records.map((r) => [r.id, r.parent]));
const added = (before, after) => after.records.filter((r) => !ids(before).includes(r.id));

// Asserts that nothing of the project, the history or the selection changed.
function unchanged(before, after, message) {
  assert.deepEqual(
    { records: after.records, selected: after.selected, blocks: after.blocks, editCount: after.editCount },
    { records: before.records, selected: before.selected, blocks: before.blocks, editCount: before.editCount },
    message,
  );
}

async function click(point, modifiers = []) {
  for (const key of modifiers) await page.keyboard.down(key);
  await page.mouse.move(point.x, point.y);
  await page.mouse.down();
  await page.mouse.up();
  for (const key of modifiers) await page.keyboard.up(key);
}

test("Add Part right after start-up lands 5 ahead at (0.5, 2.5, 3.5); the next one goes beyond its near face; undo and redo", async () => {
  const start = await state();
  assert.equal(start.records.length, 1);
  await page.click("#build-add-block");
  const first = await state();
  const [placed] = added(start, first);
  assert.deepEqual(placed, {
    id: placed.id,
    type: "Part",
    name: "Part",
    parent: null,
    meshId: "1",
    block: [0.5, 2.5, 3.5, ...WHITE_CUBE],
  });
  assert.match(placed.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$/);
  assert.deepEqual(
    [first.selected, first.status, first.editCount, first.blocks.includes(placed.id)],
    [[placed.id], "Part added.", 1, true],
  );
  assert.equal(
    await page.evaluate(() => document.activeElement?.id),
    "build-viewport",
    "the canvas takes the keyboard back",
  );

  // The view's centre now meets the new Part's front face about 4.3 away: the next Part goes in front of it.
  await page.click("#build-add-block");
  const second = await state();
  const [next] = added(first, second);
  assert.deepEqual(next.block, [0.5, 2.5, 4.5, ...WHITE_CUBE]);
  assert.deepEqual(second.selected, [next.id]);

  await page.keyboard.press("Control+KeyZ");
  const undone = await state();
  assert.deepEqual(
    [ids(undone), undone.selected, undone.blocks.includes(next.id), undone.status],
    [ids(first), [placed.id], false, "Edit undone."],
  );
  await page.keyboard.press("Control+KeyY");
  const redone = await state();
  assert.deepEqual([ids(redone), redone.selected, redone.records.at(-1).block], [ids(second), [next.id], next.block]);
  assert.equal(redone.editCount, 4);
});

test("placing click (Shift) next to the clicked face: occupied, off-grid, inactive and Model cases", async () => {
  const onBase = [2.3, 0, -1.7];
  const cases = [
    { name: "on the Baseplate", fixture: [], at: onBase, expect: { centre: [2.5, 0.5, -1.5], parent: null } },
    {
      name: "exact centre taken (by a Part too small to be hit)",
      fixture: [part(2.5, 0.5, -1.5, { id: "dot", size: [0.01, 0.01, 0.01] })],
      at: onBase,
      message: "This position already has a Part.",
    },
    {
      name: "a Part off the grid does not occupy the cell",
      fixture: [part(2.5, 0.5, -1.45, { id: "dot", size: [0.01, 0.01, 0.01] })],
      at: onBase,
      expect: { centre: [2.5, 0.5, -1.5], parent: null },
    },
    {
      name: "an inactive Part does not occupy the cell",
      fixture: [part(20, 0.5, 20, { id: "host" }), part(2.5, 0.5, -1.5, { id: "dot", parent: "host" })],
      at: onBase,
      expect: { centre: [2.5, 0.5, -1.5], parent: null },
    },
    {
      name: "on a Part inside a Model: the hit Part's parent",
      fixture: [model("m"), part(2.5, 0.5, -1.5, { id: "in-m", parent: "m" })],
      at: [2.5, 1, -1.5],
      expect: { centre: [2.5, 1.5, -1.5], parent: "m" },
    },
    {
      name: "Ctrl+Shift toggles instead",
      fixture: [],
      at: onBase,
      modifiers: ["Control", "Shift"],
      selects: ["base"],
    },
  ];
  for (const c of cases) {
    await reset([baseplate(), ...c.fixture]);
    const before = await state();
    await click(await screenOf(page, c.at), c.modifiers ?? ["Shift"]);
    const after = await state();
    if (c.expect) {
      const [placed] = added(before, after);
      assert.ok(placed, c.name);
      assert.deepEqual(
        [placed.block.slice(0, 3), placed.parent, after.selected, after.status],
        [c.expect.centre, c.expect.parent, [placed.id], "Part added."],
        c.name,
      );
    } else {
      assert.deepEqual(after.records, before.records, c.name);
      assert.equal(after.editCount, before.editCount, c.name);
      assert.deepEqual(after.selected, c.selects ?? [], c.name);
      assert.equal(after.status, c.message ?? "", c.name);
    }
  }

  // A second placing click at the same place meets the new Part and builds on top of it.
  await reset([baseplate()]);
  const point = await screenOf(page, onBase);
  await click(point, ["Shift"]);
  await click(point, ["Shift"]);
  const stacked = (await state()).records.slice(1).map((r) => r.block.slice(0, 3));
  assert.equal(stacked.length, 2);
  assert.deepEqual(stacked[0], [2.5, 0.5, -1.5]);
  assert.notDeepEqual(stacked[1], stacked[0]);
});

test("Add Part: parent from the selection, near and far hits, the camera's cell and the build-area bound", async () => {
  const looking = [[0.5, 0.5, 4.5], 0, 0];
  const fixture = [
    part(0.5, 0.5, 0.5, { id: "t" }),
    model("m"),
    part(20, 0.5, 20, { id: "host" }),
    model("mi", "host"),
    model("deep", "m"),
  ];
  const cases = [
    { name: "nothing selected", select: [], centre: [0.5, 0.5, 1.5], parent: null },
    { name: "an active Model selected", select: ["m"], centre: [0.5, 0.5, 1.5], parent: "m" },
    { name: "a nested active Model selected", select: ["deep"], centre: [0.5, 0.5, 1.5], parent: "deep" },
    { name: "an inactive Model selected", select: ["mi"], centre: [0.5, 0.5, 1.5], parent: null },
    { name: "a Part selected", select: ["t"], centre: [0.5, 0.5, 1.5], parent: null },
    { name: "two instances selected", select: ["m", "deep"], centre: [0.5, 0.5, 1.5], parent: null },
    // The parent comes from the selection, never from the Part that was hit.
    {
      name: "the hit Part lies in a Model, nothing selected",
      fixture: [model("n"), part(0.5, 0.5, 0.5, { id: "t", parent: "n" }), model("m")],
      select: [],
      centre: [0.5, 0.5, 1.5],
      parent: null,
    },
    {
      name: "the hit Part lies in a Model, another active Model selected",
      fixture: [model("n"), part(0.5, 0.5, 0.5, { id: "t", parent: "n" }), model("m")],
      select: ["m"],
      centre: [0.5, 0.5, 1.5],
      parent: "m",
    },
    {
      name: "the hit is 12.5 away: the cell 5 ahead instead",
      fixture: [part(0.5, 0.5, -8.5, { id: "far" })],
      select: [],
      centre: [0.5, 0.5, -0.5],
      parent: null,
    },
    {
      name: "the camera stands in the cell beyond the face",
      camera: [[0.5, 0.5, 1.7], 0, 0],
      select: [],
      silent: true,
    },
    {
      name: "the cell beyond the face is outside the build area",
      fixture: [part(32767.5, 0.5, 0.5, { id: "edge" })],
      camera: [[32772, 0.5, 0.5], Math.PI / 2, 0],
      select: [],
      silent: true,
    },
    {
      name: "the last cell inside the build area",
      fixture: [part(32766.5, 0.5, 0.5, { id: "edge" })],
      camera: [[32771, 0.5, 0.5], Math.PI / 2, 0],
      select: [],
      centre: [32767.5, 0.5, 0.5],
      parent: null,
    },
  ];
  for (const c of cases) {
    await reset(c.fixture ?? fixture, c.camera ?? looking);
    await select(c.select);
    const before = await state();
    await page.click("#build-add-block");
    const after = await state();
    if (c.silent) {
      unchanged(before, after, c.name);
      assert.equal(after.status, "", c.name);
      continue;
    }
    const [placed] = added(before, after);
    assert.ok(placed, c.name);
    assert.deepEqual(
      [placed.block.slice(0, 3), placed.parent, after.selected, after.status],
      [c.centre, c.parent, [placed.id], "Part added."],
      c.name,
    );
  }
});

test("the Explorer's create: free cell along +x, Models, unknown parents", async () => {
  const looking = [[0.5, 0.5, 4.5], 0, 0];
  // The cell 5 ahead is (0, 0, −1); it and the two beyond it hold grid Parts, the third an off-grid one.
  const row = [
    part(0.5, 0.5, -0.5, { id: "r0" }),
    part(1.5, 0.5, -0.5, { id: "r1" }),
    part(2.5, 0.5, -0.5, { id: "r2" }),
    part(3.5, 0.5, -0.45, { id: "off" }),
    part(4.5, 1.5, -0.5, { id: "other-row" }),
    model("m"),
  ];
  await reset(row, looking);
  const before = await state();
  await page.evaluate(() => window.__editor.createInstance("Part", "m"));
  const after = await state();
  const [placed] = added(before, after);
  assert.deepEqual([placed.block.slice(0, 3), placed.parent, after.status], [[3.5, 0.5, -0.5], "m", "Part added."]);

  await page.evaluate(() => window.__editor.createInstance("Model", "m"));
  const withModel = await state();
  const [made] = added(after, withModel);
  assert.deepEqual(
    [made.type, made.name, made.parent, withModel.selected, withModel.status, withModel.records.at(-1).id],
    ["Model", "Model", "m", [made.id], "Model added.", made.id],
  );
  await page.keyboard.press("Control+KeyZ");
  assert.deepEqual((await state()).selected, [placed.id], "undo brings back the selection of before");

  // A parent that is not stored would leave a project that cannot be saved.
  const settled = await state();
  for (const type of ["Part", "Model"]) await page.evaluate((t) => window.__editor.createInstance(t, "gone"), type);
  unchanged(settled, await state());
});

test("selection shortcuts with nothing selected say so and change nothing", async () => {
  await reset([baseplate(), model("m")]);
  for (const key of ["Control+KeyG", "Control+KeyU", "Control+KeyD", "Control+KeyR"]) {
    await page.evaluate(() => {
      document.getElementById("build-status").textContent = "";
    });
    const before = await state();
    await page.keyboard.press(key);
    const after = await state();
    unchanged(before, after, key);
    assert.equal(after.status, "Select instances first.", key);
  }
  // Delete with nothing selected is silent.
  await page.evaluate(() => {
    document.getElementById("build-status").textContent = "";
  });
  const before = await state();
  await page.keyboard.press("Delete");
  unchanged(before, await state());
  assert.equal(await status(page), "");
});

// Two active Models with Parts, two top-level Parts, and an inactive Model under a Part.
const TREE = () => [
  model("m"),
  part(1, 0.5, 0, { id: "a", parent: "m" }),
  part(2, 0.5, 0, { id: "b", parent: "m" }),
  model("n"),
  part(3, 0.5, 0, { id: "c", parent: "n" }),
  part(4, 0.5, 0, { id: "x" }),
  part(5, 0.5, 0, { id: "y" }),
  part(6, 0.5, 0, { id: "h" }),
  model("hm", "h"),
  part(7, 0.5, 0, { id: "d", parent: "hm" }),
  part(8, 0.5, 0, { id: "e", parent: "hm" }),
];

test("group (Ctrl+G): the new Model's parent, its place, the selection, and undo", async () => {
  const cases = [
    ["two top-level Parts", ["x", "y"], null],
    ["two Parts of an active Model", ["b", "a"], "m"],
    ["Parts of two different Models", ["a", "c"], null],
    ["Parts of an inactive Model", ["d", "e"], null],
    ["a Model with one of its own Parts", ["m", "a"], null],
  ];
  for (const [name, chosen, parent] of cases) {
    await reset(TREE());
    await select(chosen);
    const before = await state();
    await page.keyboard.press("Control+KeyG");
    const after = await state();
    const [group] = added(before, after);
    assert.deepEqual(
      [group.type, group.name, group.parent, after.records.at(-1).id, after.selected, after.status],
      ["Model", "Model", parent, group.id, [group.id], "Selection grouped."],
      name,
    );
    const grouped = chosen.includes("m") ? ["m"] : chosen;
    const expected = { ...parents(before), [group.id]: parent };
    for (const id of grouped) expected[id] = group.id;
    assert.deepEqual(parents(after), expected, name);
    assert.deepEqual(ids(after).slice(0, -1), ids(before), `${name}: the grouped records keep their places`);
    assert.equal(after.editCount, before.editCount + 1, name);

    await page.keyboard.press("Control+KeyZ");
    const undone = await state();
    assert.deepEqual([undone.records, undone.selected, undone.blocks], [before.records, chosen, before.blocks], name);
  }
});

test("ungroup (Ctrl+U): children move up, nested Models hand theirs to the nearest that stays", async () => {
  const fixture = [
    model("m"),
    part(1, 0.5, 0, { id: "a", parent: "m" }),
    part(2, 0.5, 0, { id: "b", parent: "m" }),
    model("c", "m"),
    model("o"),
    part(3, 0.5, 0, { id: "s", parent: "o" }),
    model("i", "o"),
    part(4, 0.5, 0, { id: "g1", parent: "i" }),
    part(5, 0.5, 0, { id: "g2", parent: "i" }),
    part(6, 0.5, 0, { id: "h" }),
    model("hm", "h"),
    part(7, 0.5, 0, { id: "d", parent: "hm" }),
    part(8, 0.5, 0, { id: "x" }),
  ];
  const cases = [
    {
      name: "a Model with three children",
      chosen: ["m"],
      moved: { a: null, b: null, c: null },
      gone: ["m"],
      selects: ["a", "b", "c"],
      message: "Model ungrouped.",
    },
    {
      name: "a Model with its child Model",
      chosen: ["o", "i", "x"],
      moved: { s: null, g1: null, g2: null },
      gone: ["o", "i"],
      selects: ["x", "s", "g1", "g2"],
      message: "Models ungrouped.",
    },
    {
      name: "the inner Model alone",
      chosen: ["i"],
      moved: { g1: "o", g2: "o" },
      gone: ["i"],
      selects: ["g1", "g2"],
      message: "Model ungrouped.",
    },
    {
      name: "an inactive Model",
      chosen: ["hm"],
      moved: { d: "h" },
      gone: ["hm"],
      selects: ["d"],
      message: "Model ungrouped.",
    },
  ];
  for (const c of cases) {
    await reset(fixture);
    await select(c.chosen);
    const before = await state();
    await page.keyboard.press("Control+KeyU");
    const after = await state();
    const expected = { ...parents(before), ...c.moved };
    for (const id of c.gone) delete expected[id];
    assert.deepEqual(parents(after), expected, c.name);
    assert.deepEqual(
      ids(after),
      ids(before).filter((id) => !c.gone.includes(id)),
      `${c.name}: the others keep their places`,
    );
    assert.deepEqual([after.selected, after.status], [c.selects, c.message], c.name);

    await page.keyboard.press("Control+KeyZ");
    const undone = await state();
    assert.deepEqual(parents(undone), parents(before), c.name);
    assert.deepEqual(undone.selected, c.chosen, c.name);
    assert.deepEqual(ids(undone).slice(-c.gone.length), c.gone, `${c.name}: deleted Models come back at the end`);
  }

  await reset(fixture);
  await select(["a", "x"]);
  const before = await state();
  await page.keyboard.press("Control+KeyU");
  unchanged(before, await state());
  assert.equal(await status(page), "Select a Model to ungroup.");
});

test("delete: whole subtrees, inactive records included; one undo restores them at the end with the selection", async () => {
  const fixture = [
    part(9, 0.5, 0, { id: "first" }),
    model("m"),
    part(1, 0.5, 0, { id: "a", parent: "m" }),
    part(2, 0.5, 0, { id: "under-a", parent: "a" }),
    model("under-under", "under-a"),
    part(3, 0.5, 0, { id: "b", parent: "m" }),
    part(4, 0.5, 0, { id: "x" }),
  ];
  await reset(fixture);
  await select(["b", "m"]);
  const before = await state();
  await page.keyboard.press("Delete");
  const after = await state();
  assert.deepEqual(
    [ids(after), after.blocks, after.selected, after.status],
    [["first", "x"], ["first", "x"], [], "Selection deleted."],
  );
  assert.equal(after.editCount, before.editCount + 1);

  await page.keyboard.press("Control+KeyZ");
  const undone = await state();
  assert.deepEqual(ids(undone), ["first", "x", "m", "a", "under-a", "under-under", "b"]);
  assert.deepEqual(
    undone.records.slice(2),
    before.records.filter((r) => !["first", "x"].includes(r.id)),
  );
  assert.deepEqual(
    [undone.selected, undone.blocks.sort()],
    [
      ["b", "m"],
      ["a", "b", "first", "x"],
    ],
  );
  await page.keyboard.press("Control+KeyY");
  assert.deepEqual(ids(await state()), ["first", "x"]);
});

test("duplicate (Ctrl+D): copies at the end, in place, with their subtrees; refused past the Part limit", async () => {
  const fixture = [
    model("m", null),
    part(1, 0.5, 0, { id: "a", parent: "m", color: [9, 8, 7] }),
    part(2.25, 0.5, 0, { id: "b", parent: "m" }),
    part(3, 0.5, 0, { id: "under-b", parent: "b" }),
    part(4, 0.5, 0, { id: "x", name: "Wall" }),
  ];
  await reset(fixture);
  await select(["x", "a", "m"]);
  const before = await state();
  await page.keyboard.press("Control+KeyD");
  const after = await state();
  const copies = added(before, after);
  assert.deepEqual(ids(after).slice(0, before.records.length), ids(before));
  assert.equal(after.status, "Selection duplicated.");
  // Copies of m, a, b, under-b and x in store order, each like its original but for id and parent.
  const newId = Object.fromEntries(before.records.map((r, i) => [r.id, copies[i]?.id]));
  assert.deepEqual(
    copies.map((r) => ({ ...r, id: undefined, parent: undefined })),
    before.records.map((r) => ({ ...r, id: undefined, parent: undefined })),
  );
  assert.deepEqual(
    copies.map((r) => r.parent),
    [null, newId.m, newId.m, newId.b, null],
  );
  assert.deepEqual(after.selected, [newId.x, newId.a, newId.m], "the copies of the selected ids, in selection order");
  assert.ok(
    !after.blocks.includes(newId["under-b"]) && after.blocks.includes(newId.b),
    "the inactive copy stays out of the scene",
  );

  await page.keyboard.press("Control+KeyZ");
  const undone = await state();
  assert.deepEqual([undone.records, undone.selected], [before.records, ["x", "a", "m"]]);

  // 8192 Parts: the Model's two Parts would pass 8193.
  await page.evaluate(() => {
    const data = [{ id: "m", type: "Model", name: "Model", parent: null }];
    for (let i = 0; i < 8192; i++) {
      data.push({
        id: `p${i}`,
        type: "Part",
        name: "Part",
        parent: i < 2 ? "m" : null,
        meshId: "1",
        block: [i, 0.5, -20, 1, 1, 1, 0, 0, 0, 1, 255, 255, 255, 0],
      });
    }
    window.__editor.replaceProject(data, { privateReset: true });
    window.__editor.setSelection(["m"]);
  });
  const full = await page.evaluate(() => [window.__editor.nodes.size, window.__editor.editCount]);
  await page.keyboard.press("Control+KeyD");
  const refused = await page.evaluate(() => [window.__editor.nodes.size, window.__editor.editCount]);
  assert.deepEqual(refused, full);
  assert.equal(await status(page), "This project has reached the instance limit.");
  await page.keyboard.press("Control+KeyZ");
  assert.equal(await status(page), "Nothing to undo.", "the refusal recorded no edit");
});

test("record limit: group, Model and Part refused at 16386 records, nothing added", async () => {
  await page.evaluate(() => {
    const data = [
      {
        id: "p",
        type: "Part",
        name: "Part",
        parent: null,
        meshId: "1",
        block: [0.5, 0.5, -1.5, 1, 1, 1, 0, 0, 0, 1, 255, 255, 255, 0],
      },
    ];
    for (let i = 1; i < 16386; i++) data.push({ id: `m${i}`, type: "Model", name: "Model", parent: null });
    window.__editor.replaceProject(data, { privateReset: true });
    document.getElementById("build-status").textContent = "";
  });
  await pose(page, [0.5, 0.5, 4.5]);
  await select(["p"]);
  const count = () =>
    page.evaluate(() => [window.__editor.nodes.size, window.__editor.editCount, window.__editor.blocks.size]);
  const full = await count();
  assert.equal(full[0], 16386);
  const attempts = [
    ["group", () => page.keyboard.press("Control+KeyG")],
    ["duplicate", () => page.keyboard.press("Control+KeyD")],
    ["Add Part", () => page.click("#build-add-block")],
    ["create Model", () => page.evaluate(() => window.__editor.createInstance("Model", null))],
    ["create Part", () => page.evaluate(() => window.__editor.createInstance("Part", null))],
  ];
  for (const [name, attempt] of attempts) {
    await page.evaluate(() => {
      document.getElementById("build-status").textContent = "";
    });
    await attempt();
    assert.deepEqual(await count(), full, name);
    assert.equal(await status(page), "This project has reached the instance limit.", name);
  }
  // Ungroup and delete make room rather than take it.
  await select(["m1", "m2"]);
  await page.keyboard.press("Delete");
  assert.equal((await count())[0], 16384);
});

test("the Explorer's reparent and rename: cycles, inactive targets, no-op moves, unknown ids, undo", async () => {
  const fixture = [
    model("m"),
    part(1, 0.5, 0, { id: "a", parent: "m" }),
    model("mc", "m"),
    part(2, 0.5, 0, { id: "x" }),
    part(3, 0.5, 0, { id: "y" }),
  ];
  const cases = [
    {
      name: "a Model under its own child",
      move: [["m"], "mc"],
      message: "An instance cannot become its own ancestor.",
    },
    { name: "a Model under itself", move: [["m"], "m"], message: "An instance cannot become its own ancestor." },
    {
      name: "a Part under a Part",
      move: [["x"], "y"],
      moved: { x: "y" },
      selects: ["x"],
      message: "Inactive under this parent.",
    },
    {
      name: "a Part into a Model",
      move: [["x"], "mc"],
      moved: { x: "mc" },
      selects: ["x"],
      message: "Parent updated.",
    },
    {
      name: "one already there, one moving",
      move: [["a", "x"], "m"],
      moved: { x: "m" },
      selects: ["a", "x"],
      message: "Parent updated.",
    },
    {
      name: "a Model and its child: the topmost moves",
      move: [["a", "m"], "y"],
      moved: { m: "y" },
      selects: ["m"],
      message: "Inactive under this parent.",
    },
    { name: "to the top level", move: [["a"], null], moved: { a: null }, selects: ["a"], message: "Parent updated." },
    { name: "already under that parent", move: [["a"], "m"], message: "" },
    { name: "unknown target", move: [["x"], "gone"], message: "" },
    { name: "unknown ids only", move: [["gone"], "m"], message: "" },
  ];
  for (const c of cases) {
    await reset(fixture);
    const before = await state();
    await page.evaluate(([list, parent]) => window.__editor.reparentInstances(new Set(list), parent), c.move);
    const after = await state();
    assert.equal(after.status, c.message, c.name);
    if (!c.moved) {
      unchanged(before, after, c.name);
      continue;
    }
    assert.deepEqual(parents(after), { ...parents(before), ...c.moved }, c.name);
    assert.deepEqual(
      [ids(after), after.selected, after.editCount],
      [ids(before), c.selects, before.editCount + 1],
      c.name,
    );
    await page.keyboard.press("Control+KeyZ");
    assert.deepEqual(parents(await state()), parents(before), c.name);
  }

  // Under a Part the moved Part leaves the scene, yet stays in the store and in the Explorer.
  await reset(fixture);
  await page.evaluate(() => window.__editor.reparentInstances(new Set(["x"]), "y"));
  const inactive = await state();
  assert.ok(!inactive.blocks.includes("x") && ids(inactive).includes("x"));
  assert.deepEqual(
    await page.evaluate(() => {
      const row = document.querySelector('#explorer-tree [data-id="x"]');
      return row && [row.classList.contains("inactive"), row.getAttribute("aria-selected")];
    }),
    [true, "true"],
    "the Explorer still lists the moved Part, inactive and selected",
  );

  await reset(fixture);
  await select(["y"]);
  const named = await state();
  const renames = [
    ["x", "Wall", "Name updated."],
    ["x", "Wall", ""],
    ["gone", "Door", ""],
    ["y", "   ", ""],
    ["y", "Part", ""],
  ];
  for (const [id, name, message] of renames) {
    await page.evaluate(() => {
      document.getElementById("build-status").textContent = "";
    });
    await page.evaluate(([i, n]) => window.__editor.renameInstance(i, n), [id, name]);
    assert.equal(await status(page), message, `${id} → ${JSON.stringify(name)}`);
  }
  const renamed = await state();
  assert.deepEqual(
    renamed.records.map((r) => r.name),
    ["Model", "Part", "Model", "Wall", "Part"],
  );
  assert.deepEqual([renamed.selected, renamed.editCount], [["y"], named.editCount + 1], "one edit, selection kept");
  await page.keyboard.press("Control+KeyZ");
  assert.equal((await state()).records[3].name, "Part");
});

// Puts fakes on the tools' record: a transform drag that is "under way" until finished, and
// a quarter turn that answers `turned`. Answers the calls the core made, in order.
function fakeTools(dragging, turned = true) {
  return page.evaluate(
    ([d, t]) => {
      const tools = window.__editor.tools;
      window.__toolsBackup = { finish: tools.finish, active: tools.active, rotateSelectionY: tools.rotateSelectionY };
      window.__toolCalls = [];
      let underway = d;
      tools.finish = (commit) => {
        window.__toolCalls.push(`finish(${commit})`);
        const was = underway;
        underway = false;
        return was;
      };
      tools.active = () => underway;
      tools.rotateSelectionY = () => {
        window.__toolCalls.push("rotateSelectionY");
        return t;
      };
    },
    [dragging, turned],
  );
}

async function toolCalls() {
  return page.evaluate(() => {
    Object.assign(window.__editor.tools, window.__toolsBackup);
    return window.__toolCalls;
  });
}

test("commands during a transform drag: Escape and Delete cancel it, structural commands commit it first", async () => {
  const fixture = [model("m"), part(1, 0.5, 0, { id: "a", parent: "m" }), part(2, 0.5, 0, { id: "x" })];

  await reset(fixture);
  await select(["x"]);
  await fakeTools(true);
  await page.keyboard.press("Escape");
  assert.deepEqual(await selectedIds(page), ["x"], "the first Escape only cancels the drag");
  await page.keyboard.press("Escape");
  assert.deepEqual(await selectedIds(page), []);
  assert.deepEqual((await toolCalls()).slice(0, 2), ["finish(false)", "finish(false)"]);

  await reset(fixture);
  await select(["x"]);
  await fakeTools(true);
  await page.keyboard.press("Delete");
  assert.deepEqual([(await toolCalls())[0], ids(await state())], ["finish(false)", ["m", "a"]]);

  const structural = [
    ["Control+KeyG", "Selection grouped."],
    ["Control+KeyD", "Selection duplicated."],
    ["Control+KeyR", "Selection rotated 90°."],
  ];
  for (const [key, message] of structural) {
    await reset(fixture);
    await select(["x"]);
    await fakeTools(true);
    await page.keyboard.press(key);
    const calls = await toolCalls();
    assert.equal(calls[0], "finish(true)", key);
    assert.equal(await status(page), message, key);
  }
  // The Explorer's callbacks commit too (a click on a button blurs the canvas, which cancels
  // the drag before the button acts, so these are called directly).
  const callbacks = [
    ["create", () => window.__editor.createInstance("Model", null), "Model added."],
    ["reparent", () => window.__editor.reparentInstances(new Set(["x"]), "m"), "Parent updated."],
    ["rename", () => window.__editor.renameInstance("x", "Wall"), "Name updated."],
  ];
  for (const [name, call, message] of callbacks) {
    await reset(fixture);
    await fakeTools(true);
    await page.evaluate(call);
    assert.equal((await toolCalls())[0], "finish(true)", name);
    assert.equal(await status(page), message, name);
  }
});

test("quarter turn (Ctrl+R): done, refused by the tools, or silent with no Part in the 3D selection", async () => {
  const fixture = [
    model("empty"),
    model("m"),
    part(1, 0.5, 0, { id: "a", parent: "m" }),
    part(2, 0.5, 0, { id: "h" }),
    part(3, 0.5, 0, { id: "under-h", parent: "h" }),
  ];
  const cases = [
    [["a"], true, "Selection rotated 90°.", true],
    [["m"], false, "The rotation would move parts outside the build area.", true],
    [["empty"], true, "", false],
    [["under-h"], true, "", false],
  ];
  for (const [chosen, turned, message, asked] of cases) {
    await reset(fixture);
    await select(chosen);
    await fakeTools(false, turned);
    await page.keyboard.press("Control+KeyR");
    const calls = await toolCalls();
    assert.equal(await status(page), message, chosen.join());
    assert.equal(calls.includes("rotateSelectionY"), asked, chosen.join());
  }
});

test("nothing changes while editing is refused or the camera is being turned", async () => {
  const fixture = [baseplate(), model("m"), part(1, 0.5, 0, { id: "a", parent: "m" }), part(2, 0.5, 0, { id: "x" })];
  await reset(fixture);
  await select(["m", "x"]);
  await page.evaluate(() => {
    const p = window.__editor.persistence;
    window.__canEdit = p.canEdit;
    p.canEdit = () => false;
  });
  const before = await state();
  const attempts = [
    () => page.keyboard.press("Control+KeyG"),
    () => page.keyboard.press("Control+KeyU"),
    () => page.keyboard.press("Control+KeyD"),
    () => page.keyboard.press("Control+KeyR"),
    () => page.keyboard.press("Delete"),
    () => page.click("#build-add-block"),
    async () => click(await screenOf(page, [2.3, 0, -1.7]), ["Shift"]),
    () => page.evaluate(() => window.__editor.createInstance("Part", null)),
    () => page.evaluate(() => window.__editor.createInstance("Model", null)),
    () => page.evaluate(() => window.__editor.reparentInstances(new Set(["x"]), "m")),
    () => page.evaluate(() => window.__editor.renameInstance("x", "Wall")),
  ];
  for (const attempt of attempts) {
    await attempt();
    await select(["m", "x"]);
  }
  const after = await state();
  await page.evaluate(() => {
    window.__editor.persistence.canEdit = window.__canEdit;
  });
  unchanged(before, after);
  assert.equal(after.status, "");

  // A camera drag (secondary button held) keeps the selection shortcuts from running.
  await select(["x"]);
  const point = await screenOf(page, [0, 0, -4]);
  await page.mouse.move(point.x, point.y);
  await page.mouse.down({ button: "right" });
  assert.ok(await page.evaluate(() => window.__editor.drag !== null));
  const dragging = await state();
  for (const key of ["Control+KeyG", "Control+KeyD", "Control+KeyU"]) await page.keyboard.press(key);
  const still = await state();
  await page.mouse.up({ button: "right" });
  unchanged(dragging, still);
  assert.deepEqual(problems, { console: [], foreign: [] });
});

// Client position of the move gizmo's +x arrow tip, after a frame.
function arrowTip() {
  return page.evaluate(() => {
    const { scene, camera, THREE } = window.__editor;
    window.__editor.scheduleDraw();
    window.__tick(0);
    const gizmo = scene.getObjectByName("Build transform handles");
    const canvas = document.getElementById("build-viewport");
    const box = canvas.getBoundingClientRect();
    const v = new THREE.Vector3(1.07, 0, 0).applyMatrix4(gizmo.matrixWorld).project(camera);
    return {
      x: Math.round(box.left + canvas.clientLeft + ((v.x + 1) / 2) * canvas.clientWidth),
      y: Math.round(box.top + canvas.clientTop + ((1 - v.y) / 2) * canvas.clientHeight),
    };
  });
}

test("a real move drag: Delete cancels it and deletes, Ctrl+G and Ctrl+D commit it as its own edit first", async () => {
  const fixture = [part(0, 1, 0, { id: "a" }), part(3, 1, 0, { id: "b" })];
  const position = (id) => page.evaluate((i) => window.__editor.nodes.get(i)?.mesh.position.toArray(), id);
  const cases = [
    { key: "Delete", committed: false, message: "Selection deleted." },
    { key: "Control+KeyG", committed: true, message: "Selection grouped." },
    { key: "Control+KeyD", committed: true, message: "Selection duplicated." },
  ];
  for (const c of cases) {
    await reset(fixture, [[0, 1, 10], 0, 0]);
    await select(["a"]);
    await page.keyboard.press("Digit2");
    const before = await state();
    const tip = await arrowTip();
    await page.mouse.move(tip.x, tip.y);
    await page.mouse.down();
    await page.mouse.move(tip.x + 40, tip.y);
    const moved = await position("a");
    assert.ok(await page.evaluate(() => window.__editor.tools.active()), `${c.key}: the drag is under way`);
    assert.ok(moved[0] > 0, `${c.key}: the Part follows the pointer`);
    await page.keyboard.press(c.key);
    await page.mouse.up();
    const after = await state();
    assert.equal(after.status, c.message, c.key);
    assert.equal(after.editCount, before.editCount + (c.committed ? 2 : 1), `${c.key}: edits recorded`);
    await page.keyboard.press("Control+KeyZ");
    await page.keyboard.press("Escape");
    // One undo takes back the command; the Part stands where the drag left it, or where it began.
    assert.deepEqual(await position("a"), c.committed ? moved : [0, 1, 0], c.key);
  }

  // The real quarter turn, through the shortcut.
  await reset([part(0, 1, 0, { id: "a", size: [3, 1, 1] })]);
  await select(["a"]);
  await page.keyboard.press("Control+KeyR");
  assert.equal(await status(page), "Selection rotated 90°.");
  const size = await page.evaluate(() => {
    const mesh = window.__editor.nodes.get("a").mesh;
    return new window.__editor.THREE.Vector3(1, 0, 0)
      .applyQuaternion(mesh.quaternion)
      .toArray()
      .map((v) => Math.round(v * 1e6) / 1e6 + 0);
  });
  assert.deepEqual(size, [0, 0, -1]);
});
