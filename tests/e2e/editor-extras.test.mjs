// Select all, the alternate Redo, Explorer ranges and hover, recolouring Models, tooltips,
// the help dialog, and small behaviours of the File menu and the status line, with real
// keys and mouse in Chromium against the real host.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, startStudio, removeDir } from "./harness.mjs";
import {
  openEditor,
  until,
  tick,
  load,
  part,
  model,
  pose,
  screenOf,
  selectedIds,
  status,
  drawAndRead,
  countPixels,
  canvasBox,
} from "./editor-support.mjs";

let studio;
let browser;
let page;
let problems;

before(async () => {
  studio = await startStudio();
  browser = await launchBrowser();
  ({ page, problems } = await openEditor(browser, studio.url, { viewport: { width: 900, height: 560 } }));
  await page.waitForSelector("#studio-settings:not([disabled])");
});

after(async () => {
  await browser?.close();
  await studio?.stop();
  if (studio) removeDir(studio.dataDir);
});

const baseplate = () => part(0, -0.5, 0, { id: "base", name: "Baseplate", size: [64, 1, 64], color: [215, 229, 222] });

// Rows in Explorer order: base, m (p1, p2, n (p3)), p4, t.
function fixture() {
  return [
    baseplate(),
    { ...model("m"), name: "Tower" },
    part(-1, 0.5, 0, { id: "p1", parent: "m", name: "One", color: [200, 20, 20] }),
    part(0.5, 0.5, 0, { id: "p2", parent: "m", name: "Two", color: [20, 200, 20], transparency: 0.25 }),
    { ...model("n", "m"), name: "Inner" },
    part(2, 0.5, 0, { id: "p3", parent: "n", name: "Three", color: [20, 20, 200] }),
    part(3.5, 0.5, 0, { id: "p4", name: "Four", color: [90, 90, 90] }),
    { ...model("t"), name: "Empty" },
  ];
}

async function reset(records = fixture()) {
  await page.keyboard.press("Escape");
  await load(page, records);
  await pose(page, [0.75, 2.2, 6], 0, -0.3);
  await page.evaluate(() => {
    window.__editor.setSelection([]);
    document.getElementById("build-status").textContent = "";
    document.getElementById("build-viewport").focus({ preventScroll: true });
  });
  await tick(page);
}

const row = (id) => page.locator(`#explorer-tree [data-id="${id}"]`);
const shownSelected = () =>
  page.$$eval('#explorer-tree [aria-selected="true"]', (rows) => rows.map((r) => r.dataset.id));
const colours = (ids) =>
  page.evaluate(
    (list) => list.map((id) => window.__editor.readBlock(window.__editor.nodes.get(id).mesh).slice(10, 14)),
    ids,
  );

test("Select all takes the active top-level instances, not inside a text field; Escape clears", async () => {
  await reset();
  await page.keyboard.press("Control+KeyA");
  assert.deepEqual(await selectedIds(page), ["base", "m", "p4", "t"]);
  assert.deepEqual(await shownSelected(), ["base", "m", "p4", "t"]);
  await page.keyboard.press("Escape");
  assert.deepEqual(await selectedIds(page), []);

  // In the Name field the keys select its text.
  await row("p4").click();
  await page.click("#instance-name");
  await page.keyboard.press("Control+KeyA");
  assert.deepEqual(await selectedIds(page), ["p4"]);
  assert.deepEqual(await page.$eval("#instance-name", (input) => [input.selectionStart, input.selectionEnd]), [0, 4]);
  await page.keyboard.press("Escape");
});

test("Redo (alternate) Ctrl+Shift+Z redoes as Ctrl+Y does", async () => {
  await reset();
  await page.click("#build-add-block");
  const added = await page.evaluate(() => window.__editor.nodes.size);
  for (const redo of ["Control+Shift+KeyZ", "Control+KeyY"]) {
    await page.keyboard.press("Control+KeyZ");
    assert.equal(await page.evaluate(() => window.__editor.nodes.size), added - 1);
    await page.keyboard.press(redo);
    assert.equal(await page.evaluate(() => window.__editor.nodes.size), added, redo);
    assert.equal(await status(page), "Edit redone.");
  }
  await page.keyboard.press("Control+Shift+KeyZ");
  assert.equal(await status(page), "Nothing to redo.");
});

test("the status line: a later edit that says nothing clears the message of an earlier one", async () => {
  await reset([baseplate()]);
  await pose(page, [0, 1, 10], 0, 0);
  await page.click("#build-add-block");
  assert.equal(await status(page), "Part added.");
  // A move drag on the selected Part's x arrow says nothing of its own.
  await page.keyboard.press("Digit2");
  const tip = await page.evaluate(() => {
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
  const edits = await page.evaluate(() => window.__editor.editCount);
  await page.mouse.move(tip.x, tip.y);
  await page.mouse.down();
  await page.mouse.move(tip.x + 40, tip.y, { steps: 4 });
  await page.mouse.up();
  await tick(page);
  assert.equal(await page.evaluate(() => window.__editor.editCount), edits + 1, "the drag moved the Part");
  assert.equal(await status(page), "");
  await page.keyboard.press("Digit1");
});

test("Explorer: Shift+click selects the rows shown between, with Extend adds them", async () => {
  await reset();
  const cases = [
    // [first click, its modifiers, range click, its modifiers, selection]
    ["p1", [], "p3", ["Shift"], ["p1", "p2", "n", "p3"]],
    ["p4", [], "p2", ["Shift"], ["p2", "n", "p3", "p4"]],
    ["t", [], "t", ["Shift"], ["t"]],
    ["base", [], "m", ["Shift", "Control"], ["base", "m"]],
  ];
  for (const [first, firstKeys, second, secondKeys, expected] of cases) {
    await page.keyboard.press("Escape");
    await row(first).click({ modifiers: firstKeys });
    await row(second).click({ modifiers: secondKeys });
    assert.deepEqual([...(await selectedIds(page))].sort(), [...expected].sort(), `${first} then ${second}`);
  }

  // With Extend the range from the last clicked row joins what was selected; a range click
  // leaves that row where it was.
  await page.keyboard.press("Escape");
  await row("p4").click();
  await row("base").click({ modifiers: ["Control"] });
  await row("p2").click({ modifiers: ["Shift", "Control"] });
  assert.deepEqual([...(await selectedIds(page))].sort(), ["base", "m", "p1", "p2", "p4"]);
  // Without Extend it replaces it.
  await row("m").click({ modifiers: ["Shift"] });
  assert.deepEqual([...(await selectedIds(page))].sort(), ["base", "m"]);
  // A collapsed Model's rows are not shown, so they are not in the range.
  await row("m").locator(".explorer-toggle").click();
  await row("base").click();
  await row("p4").click({ modifiers: ["Shift"] });
  assert.deepEqual([...(await selectedIds(page))].sort(), ["base", "m", "p4"]);
  await row("m").locator(".explorer-toggle").click();
  assert.deepEqual(problems.console, []);
});

test("Explorer hover draws the hover outline on its Part, or on every active Part under its Model", async () => {
  await reset();
  const box = await canvasBox(page);
  const white = ([r, g, b]) => r > 250 && g > 250 && b > 250;
  // White outline pixels around each Part's centre (canvas coordinates).
  const outlined = async () => {
    const image = await drawAndRead(page);
    const result = {};
    for (const [id, centre] of [
      ["p1", [-1, 0.5, 0]],
      ["p2", [0.5, 0.5, 0]],
      ["p3", [2, 0.5, 0]],
      ["p4", [3.5, 0.5, 0]],
    ]) {
      const at = await screenOf(page, centre);
      const x = at.x - box.left;
      const y = at.y - box.top;
      result[id] = countPixels(image, white, { left: x - 40, top: y - 40, right: x + 40, bottom: y + 40 }) > 0;
    }
    return result;
  };
  await page.mouse.move(box.left + 5, box.top + 5);
  assert.deepEqual(await outlined(), { p1: false, p2: false, p3: false, p4: false }, "nothing hovered");
  await row("p4").hover();
  assert.deepEqual(await outlined(), { p1: false, p2: false, p3: false, p4: true }, "a Part's row");
  await row("m").hover();
  assert.deepEqual(await outlined(), { p1: true, p2: true, p3: true, p4: false }, "a Model's row");
  await row("n").hover();
  assert.deepEqual(await outlined(), { p1: false, p2: false, p3: true, p4: false }, "the inner Model's row");
  await row("t").hover();
  assert.deepEqual(await outlined(), { p1: false, p2: false, p3: false, p4: false }, "an empty Model's row");
  await row("m").hover();
  await page.mouse.move(box.left + 5, box.top + 5);
  assert.deepEqual(await outlined(), { p1: false, p2: false, p3: false, p4: false }, "the pointer left the tree");
});

test("Properties for Models: Colour and Transparency reach every active Part under them, one undo step", async () => {
  await reset();
  const field = (id) => page.locator(`#${id}`);
  // The panel follows the selection at the next frame.
  const click = async (id, options) => {
    await row(id).click(options);
    await tick(page);
  };
  await click("m");
  assert.equal(await field("property-position-x").isVisible(), false, "no position for a Model");
  assert.equal(await field("property-color-r").isVisible(), true);
  // Red differs among One, Two and Three; Transparency too.
  assert.deepEqual(
    [
      await field("property-color-r").inputValue(),
      await field("property-color-r").getAttribute("placeholder"),
      await field("property-transparency").getAttribute("placeholder"),
    ],
    ["", "Mixed", "Mixed"],
  );
  const before = await colours(["p1", "p2", "p3", "p4"]);
  await field("property-color-r").fill("7");
  await field("property-color-r").press("Enter");
  await tick(page);
  await field("property-transparency").fill("0.5");
  await field("property-transparency").press("Enter");
  await tick(page);
  assert.deepEqual(await colours(["p1", "p2", "p3", "p4"]), [
    [7, 20, 20, 0.5],
    [7, 200, 20, 0.5],
    [7, 20, 200, 0.5],
    before[3],
  ]);
  assert.equal(await field("property-color-r").inputValue(), "7");
  await page.locator("#build-viewport").focus();
  await page.keyboard.press("Control+KeyZ");
  assert.deepEqual(
    (await colours(["p1", "p2", "p3"])).map((c) => c[3]),
    [0, 0.25, 0],
    "one step per field",
  );
  await page.keyboard.press("Control+KeyZ");
  assert.deepEqual(await colours(["p1", "p2", "p3", "p4"]), before);

  // A Model with a Part: the Part's own fields show, the colour reaches both.
  await click("n");
  await click("p4", { modifiers: ["Control"] });
  assert.equal(await field("property-position-x").inputValue(), "3.5");
  await field("property-color-g").fill("1");
  await field("property-color-g").press("Enter");
  await tick(page);
  assert.deepEqual(
    (await colours(["p1", "p3", "p4"])).map((c) => c[1]),
    [20, 1, 1],
  );
  await page.locator("#build-viewport").focus();
  await page.keyboard.press("Control+KeyZ");
  assert.deepEqual(await colours(["p1", "p2", "p3", "p4"]), before);
});

test("the File menu closes before the dialog its item opens", async () => {
  await reset();
  for (const item of ["build-open", "build-save-as", "build-save"]) {
    await page.click("#build-file-menu > summary");
    await page.click(`#${item}`);
    await until(page, () => document.getElementById("studio-login-dialog").open);
    assert.equal(await page.evaluate(() => document.getElementById("build-file-menu").open), false, item);
    await page.keyboard.press("Escape");
  }
});

// Last: it changes the stored settings.
test("tooltips and the help follow the shortcuts and modifiers in force", async () => {
  await reset();
  const title = (selector) => page.getAttribute(selector, "title");
  const expected = [
    ["#build-save", "Save Game (Ctrl+S)"],
    ["#build-new", "New Game"],
    ['[data-build-mode="move"]', "Move (2)"],
    ["#build-add-block", "Add Part"],
    ["#studio-settings", "Settings"],
    ["#studio-help", "Help (F1)"],
    ["#build-file-menu > summary", "File"],
    ["#studio-login", "Log in"],
    ['[data-add-instance="Model"]', "Model"],
  ];
  for (const [selector, text] of expected) assert.equal(await title(selector), text, selector);
  const all = await page.$$eval(".studio-toolbar button, .studio-toolbar summary, .menu-panel button", (list) =>
    list.filter((e) => !e.title).map((e) => e.id || e.textContent),
  );
  assert.deepEqual(all, [], "every toolbar button, mode button and menu item has one");

  // The help, by F1 and by its button: every action with its shortcut, and the mouse.
  const help = async () => {
    await until(page, () => document.getElementById("studio-help-dialog").open);
    return page.$$eval("#studio-help-dialog .help-body :is(h3, dt, dd)", (list) => list.map((e) => e.textContent));
  };
  const pair = (lines, term) => lines[lines.indexOf(term) + 1];
  await page.keyboard.press("F1");
  let lines = await help();
  assert.equal(lines[0], "Camera");
  for (const [term, value] of [
    ["Save Game", "Ctrl+S"],
    ["Copy", "Ctrl+C"],
    ["Redo (alternate)", "Ctrl+Shift+Z"],
    ["Import .qrro", "—"],
    ["Show help", "F1"],
    ["Move forward", "W"],
    ["Extend selection", "Ctrl"],
    ["Hold the right mouse button and move", "Look around"],
    ["Ctrl+click", "Add to or remove from the selection"],
  ])
    assert.equal(pair(lines, term), value, term);
  for (const heading of ["Camera", "Mouse", "Modifier keys", "Keyboard shortcuts"]) assert.ok(lines.includes(heading));
  await page.keyboard.press("Escape");
  await until(page, () => !document.getElementById("studio-help-dialog").open);

  // Rebind Save Game and the Extend modifier.
  await page.click("#studio-settings");
  await page.getByRole("button", { name: "Save Game shortcut", exact: true }).click();
  await page.keyboard.press("Control+Alt+KeyS");
  await page.selectOption('#modifier-settings select[name="extend"]', "Alt");
  await page.click("#settings-apply");
  await until(page, () => document.getElementById("build-status").textContent === "Settings saved.");
  assert.equal(await title("#build-save"), "Save Game (Ctrl+Alt+S)");
  await page.click("#studio-help");
  lines = await help();
  assert.equal(pair(lines, "Save Game"), "Ctrl+Alt+S");
  assert.equal(pair(lines, "Extend selection"), "Alt");
  assert.equal(pair(lines, "Alt+click"), "Add to or remove from the selection");
  await page.click("#help-close");
  await until(page, () => !document.getElementById("studio-help-dialog").open);
  assert.equal(await page.evaluate(() => document.activeElement?.id), "build-viewport");
  assert.deepEqual(problems.console, []);
});
