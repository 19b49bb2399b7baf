// The Properties panel in the real page: generated fields, "Mixed", typed edits with their
// commit keys, validation, rotation angles, the colour picker, undo, focus and refused edits.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { startStudio, launchBrowser } from "./harness.mjs";
import { openEditor, tick, load, part, model, status, until } from "./editor-support.mjs";

let studio;
let browser;
let page;
let problems;

before(async () => {
  studio = await startStudio();
  browser = await launchBrowser();
  ({ page, problems } = await openEditor(browser, studio.url, { viewport: { width: 900, height: 700 } }));
});

after(async () => {
  await browser?.close();
  await studio?.stop();
});

const INPUTS = [
  ["property-position-x", "Position X", "decimal", "-32768", "32768"],
  ["property-position-y", "Position Y", "decimal", "-32768", "32768"],
  ["property-position-z", "Position Z", "decimal", "-32768", "32768"],
  ["property-size-x", "Size X", "decimal", "0.05", "1024"],
  ["property-size-y", "Size Y", "decimal", "0.05", "1024"],
  ["property-size-z", "Size Z", "decimal", "0.05", "1024"],
  ["property-rotation-x", "Rotation X", "numeric", "", ""],
  ["property-rotation-y", "Rotation Y", "numeric", "", ""],
  ["property-rotation-z", "Rotation Z", "numeric", "", ""],
  ["property-color-r", "Color (RGB) R", "numeric", "0", "255"],
  ["property-color-g", "Color (RGB) G", "numeric", "0", "255"],
  ["property-color-b", "Color (RGB) B", "numeric", "0", "255"],
  ["property-transparency", "Transparency", "decimal", "0", "1"],
];

// Loads `instances`, selects `ids` and draws the frame that refreshes the panel.
async function show(instances, ids) {
  await page.evaluate(() => document.activeElement?.blur());
  await load(page, instances);
  await select(ids);
}

async function select(ids) {
  await page.evaluate((list) => window.__editor.setSelection(list), ids);
  await tick(page);
}

// What every number input and the picker show: { id: [value, placeholder] }.
function shown() {
  return page.evaluate(() => {
    const out = {};
    for (const input of document.querySelectorAll(".properties-fields input")) {
      out[input.id] = input.type === "color" ? input.value : [input.value, input.getAttribute("placeholder")];
    }
    return out;
  });
}

function blocks(ids) {
  return page.evaluate((list) => list.map((id) => window.__editor.readBlock(window.__editor.nodes.get(id).mesh)), ids);
}

const history = () => page.evaluate(() => [window.__editor.undoHistory.length, window.__editor.editCount]);

// Clicks into the field, replaces its text by typing (or pasting from the clipboard), and
// commits with `key` ("Enter" or "Tab").
async function typeInto(id, text, key = "Enter", { paste = false } = {}) {
  if (paste) {
    await page.evaluate((value) => {
      const source = document.createElement("textarea");
      source.id = "clipboard-source";
      source.value = value;
      document.body.append(source);
    }, text);
    await page.focus("#clipboard-source");
    await page.keyboard.press("Control+A");
    await page.keyboard.press("Control+C");
    await page.evaluate(() => document.getElementById("clipboard-source").remove());
  }
  await page.click(`#${id}`);
  await page.keyboard.press("Control+A");
  if (paste) await page.keyboard.press("Control+V");
  else if (text === "") await page.keyboard.press("Delete");
  else await page.keyboard.type(text);
  await page.keyboard.press(key);
  await tick(page);
}

test("fields as generated; the note and the fields by what is selected; the mesh row stays", async () => {
  const inputs = await page.evaluate(() =>
    [...document.querySelectorAll('.properties-fields input[type="number"]')].map((i) => [
      i.id,
      i.getAttribute("aria-label"),
      i.inputMode,
      i.getAttribute("min") ?? "",
      i.getAttribute("max") ?? "",
      i.step,
      i.closest("label").textContent,
    ]),
  );
  assert.deepEqual(
    inputs,
    INPUTS.map(([id, label, mode, min, max]) => [
      id,
      label,
      mode,
      min,
      max,
      "any",
      id === "property-transparency" ? "" : label.at(-1),
    ]),
  );
  const layout = await page.evaluate(() => {
    const fields = document.querySelector(".properties-fields");
    const color = fields.querySelector(".properties-color");
    const picker = color.children[1];
    return {
      legends: [...fields.children].map((f) => [f.tagName, f.querySelector("legend").textContent]),
      picker: [
        color.children[0].tagName,
        picker.className,
        picker.textContent,
        picker.querySelector("input").id,
        picker.querySelector("input").type,
      ],
      meshRow: document.querySelector(".properties-body #instance-mesh-row #instance-mesh") !== null,
      sectionHidden: document.getElementById("build-properties").hidden,
    };
  });
  assert.deepEqual(layout.legends, [
    ["FIELDSET", "Position"],
    ["FIELDSET", "Size"],
    ["FIELDSET", "Rotation (°)"],
    ["FIELDSET", "Color (RGB)"],
    ["FIELDSET", "Transparency"],
  ]);
  assert.deepEqual(layout.picker, ["LEGEND", "property-color-picker", "Pick color", "property-color-picker", "color"]);
  assert.ok(layout.meshRow, "the mesh row is still in the panel");
  assert.equal(layout.sectionHidden, false);

  await load(page, [model("m"), part(1, 2, 3, { id: "a", parent: "m" }), model("e")]);
  const visibility = () =>
    page.evaluate(() => [
      document.querySelector(".properties-empty").hidden,
      document.querySelector(".properties-fields").hidden,
    ]);
  // A selected Model counts as an instance and brings its Parts' colour and transparency
  // to this panel; an empty one brings nothing.
  const cases = [
    [[], [false, true]],
    [["m"], [true, false]],
    [["e"], [true, true]],
    [["a"], [true, false]],
    [
      ["m", "a"],
      [true, false],
    ],
    [[], [false, true]],
  ];
  for (const [ids, expected] of cases) {
    await select(ids);
    assert.deepEqual(await visibility(), expected, `selected ${ids}`);
  }
  assert.deepEqual(problems, { console: [], foreign: [] });
});

test('one Part shows its values; values that differ in a selection show "Mixed"', async () => {
  const s = Math.SQRT1_2;
  const a = part(1, 0.1 + 0.2, 0.0000001, {
    id: "a",
    size: [2, 1.0000004, 3],
    color: [10, 20, 30],
    transparency: 0.25,
  });
  const b = part(2, 0.3, 0, { id: "b", size: [2, 1, 4], color: [10, 99, 30], transparency: 0.25 });
  b.block.splice(6, 4, s, 0, 0, s);
  await show([a, b], ["a"]);
  const one = await shown();
  assert.deepEqual(one, {
    "property-color-picker": "#0a141e",
    "property-position-x": ["1", null],
    "property-position-y": ["0.3", null],
    "property-position-z": ["0", null],
    "property-size-x": ["2", null],
    "property-size-y": ["1", null],
    "property-size-z": ["3", null],
    "property-rotation-x": ["0", null],
    "property-rotation-y": ["0", null],
    "property-rotation-z": ["0", null],
    "property-color-r": ["10", null],
    "property-color-g": ["20", null],
    "property-color-b": ["30", null],
    "property-transparency": ["0.25", null],
  });

  await select(["a", "b"]);
  const both = await shown();
  const mixed = ["", "Mixed"];
  assert.deepEqual(both, {
    "property-color-picker": "#0a141e", // the first Part's colour
    "property-position-x": mixed,
    "property-position-y": ["0.3", null],
    "property-position-z": ["0", null],
    "property-size-x": ["2", null],
    "property-size-y": ["1", null],
    "property-size-z": mixed,
    "property-rotation-x": mixed,
    "property-rotation-y": ["0", null],
    "property-rotation-z": ["0", null],
    "property-color-r": ["10", null],
    "property-color-g": mixed,
    "property-color-b": ["30", null],
    "property-transparency": ["0.25", null],
  });

  // The placeholder goes again once the values agree.
  await select(["b"]);
  const single = await shown();
  assert.deepEqual(
    [single["property-position-x"], single["property-rotation-x"]],
    [
      ["2", null],
      ["90", null],
    ],
  );
});

test("typing a position edits every selected Part in one undoable step", async () => {
  await show(
    [part(1, 5, 0, { id: "a" }), part(2, 5, 1, { id: "b", size: [2, 2, 2] }), part(1.0000001, 5, 2, { id: "c" })],
    ["a", "b", "c"],
  );
  const before = await blocks(["a", "b", "c"]);
  await page.evaluate(() => {
    document.getElementById("build-status").textContent = "old message";
  });
  const [undo0, count0] = await history();

  await typeInto("property-position-x", "7.25");
  assert.notEqual(
    await page.evaluate(() => document.activeElement?.id),
    "property-position-x",
    "Enter leaves the field",
  );
  const after = await blocks(["a", "b", "c"]);
  assert.deepEqual(
    after.map((b) => b[0]),
    [7.25, 7.25, 7.25],
  );
  assert.deepEqual(
    after.map((b) => b.slice(1)),
    before.map((b) => b.slice(1)),
    "only Position X changes",
  );
  assert.deepEqual(await history(), [undo0 + 1, count0 + 1]);
  assert.equal(await status(page), "");
  assert.deepEqual((await shown())["property-position-x"], ["7.25", null]);

  await page.keyboard.press("Control+KeyZ");
  await tick(page);
  assert.deepEqual(await blocks(["a", "b", "c"]), before, "one undo restores all three");
  assert.deepEqual((await shown())["property-position-x"], ["", "Mixed"]);
  await page.keyboard.press("Control+KeyY");
  await tick(page);
  assert.deepEqual(
    (await blocks(["a", "b", "c"])).map((b) => b[0]),
    [7.25, 7.25, 7.25],
  );
});

test("Parts that already show the typed value are left alone; an edit of none records nothing", async () => {
  await show([part(1.0000001, 0, 0, { id: "a" }), part(2, 0, 0, { id: "b" })], ["a", "b"]);
  const [undo0, count0] = await history();
  await typeInto("property-position-x", "1", "Tab");
  const [a, b] = await blocks(["a", "b"]);
  assert.deepEqual([a[0], b[0]], [1.0000001, 1], "the Part that shows 1 keeps its exact X");
  assert.deepEqual(await history(), [undo0 + 1, count0 + 1]);
  assert.equal(
    await page.evaluate(() => document.activeElement?.id),
    "property-position-y",
    "Tab commits and moves on",
  );

  const cases = [
    ["property-position-x", "1"],
    ["property-size-z", "1.0"],
    ["property-rotation-y", "360"],
    ["property-rotation-x", "-0"],
    ["property-color-g", "255"],
  ];
  for (const [id, text] of cases) {
    await typeInto(id, text);
    assert.deepEqual(await history(), [undo0 + 1, count0 + 1], `${id} ${text} records nothing`);
  }
  assert.deepEqual(await blocks(["a", "b"]), [a, b]);
});

test("bad values give the message, change nothing, and the field shows the value again", async () => {
  await show([part(3, 4, 5, { id: "a", color: [1, 2, 3] }), part(6, 4, 5, { id: "b" })], ["a", "b"]);
  const before = await blocks(["a", "b"]);
  const [undo0, count0] = await history();
  // [field, typed text, message name, what the field shows again]
  const cases = [
    ["property-position-y", "32769", "Position", "4"],
    ["property-position-y", "-32768.5", "Position", "4"],
    ["property-size-x", ".04", "Size", "1"],
    ["property-size-x", "0", "Size", "1"],
    ["property-color-r", "12.5", "Color (RGB)", ""],
    ["property-color-r", "1e309", "Color (RGB)", ""],
    ["property-color-b", "256", "Color (RGB)", ""],
    ["property-transparency", "1.5", "Transparency", "0"],
    ["property-transparency", "-0.1", "Transparency", "0"],
    ["property-position-z", "", "Position", "5"],
    ["property-position-z", "1e309", "Position", "5"],
    ["property-rotation-x", "1e309", "Rotation", "0"],
    ["property-size-y", "NaN", "Size", "1"],
    ["property-size-y", "2\n\n-", "Size", "1", { paste: true }],
    ["property-color-g", "1e400\n", "Color (RGB)", "", { paste: true }],
  ];
  for (const [id, text, name, again, how] of cases) {
    await page.evaluate(() => {
      document.getElementById("build-status").textContent = "";
    });
    await typeInto(id, text, "Enter", how);
    assert.equal(await status(page), `Enter a valid value for ${name}.`, `${id} ${JSON.stringify(text)}`);
    await until(
      page,
      ([field, value]) =>
        document.getElementById(field).value === value && !document.getElementById(field).validity.badInput,
      [id, again],
    );
  }
  assert.deepEqual(await blocks(["a", "b"]), before);
  assert.deepEqual(await history(), [undo0, count0]);

  // The browser keeps only number characters: what the field ends up showing is what is applied.
  for (const [text, paste, value] of [
    ["0x10", false, 10],
    ["12\n5", true, 125],
    ["6\r\n", true, 6],
  ]) {
    await typeInto("property-position-y", text, "Enter", { paste });
    assert.deepEqual(
      (await blocks(["a", "b"])).map((b) => b[1]),
      [value, value],
      JSON.stringify(text),
    );
  }
});

test("rotation takes any finite angle modulo 360, keeping its sign", async () => {
  await show([part(0, 0, 0, { id: "a" })], ["a"]);
  const angles = async () => {
    const s = await shown();
    return ["x", "y", "z"].map((axis) => s[`property-rotation-${axis}`][0]);
  };
  const cases = [
    ["property-rotation-x", "450", ["90", "0", "0"]],
    ["property-rotation-z", "-370", ["90", "0", "-10"]],
    ["property-rotation-x", "720", ["0", "0", "-10"]],
    ["property-rotation-y", "-45.5", ["0", "-45.5", "-10"]],
  ];
  for (const [id, text, expected] of cases) {
    await typeInto(id, text);
    assert.deepEqual(await angles(), expected, `${id} ${text}`);
  }
  const [block] = await blocks(["a"]);
  assert.ok(Math.abs(Math.hypot(...block.slice(6, 10)) - 1) < 1e-12);
  assert.deepEqual(block.slice(0, 6), [0, 0, 0, 1, 1, 1]);
});

test("the focused field and the focused picker are never overwritten", async () => {
  await show([part(1, 2, 3, { id: "a" })], ["a"]);
  await page.click("#property-position-x");
  await page.keyboard.press("Control+A");
  await page.keyboard.type("9");
  // The Part moves while the user types (as during a transform drag).
  await page.evaluate(() => {
    const e = window.__editor;
    const mesh = e.nodes.get("a").mesh;
    e.applyBlock(mesh, [5, 6, 7, 1, 1, 1, 0, 0, 0, 1, 40, 50, 60, 0]);
    e.setSelection(["a"]);
  });
  await tick(page);
  let s = await shown();
  assert.deepEqual(
    [s["property-position-x"][0], s["property-position-y"][0], s["property-color-picker"]],
    ["9", "6", "#28323c"],
  );

  await page.focus("#property-color-picker");
  const [block] = await blocks(["a"]);
  assert.equal(block[0], 9, "leaving the field committed what was typed");
  await page.evaluate(() => {
    const e = window.__editor;
    e.applyBlock(e.nodes.get("a").mesh, [5, 6, 7, 1, 1, 1, 0, 0, 0, 1, 70, 80, 90, 0]);
    e.setSelection(["a"]);
  });
  await tick(page);
  s = await shown();
  assert.equal(s["property-color-picker"], "#28323c", "the focused picker keeps its colour");
  assert.equal(s["property-position-x"][0], "5", "the field shows the real value once it lost focus");
  await page.evaluate(() => document.activeElement.blur());
  await until(page, () => document.getElementById("property-color-picker").value === "#46505a");
});

test("the colour picker sets every Part's colour and keeps each transparency", async () => {
  await show(
    [part(0, 0, 0, { id: "a", color: [200, 0, 0], transparency: 0.5 }), part(2, 0, 0, { id: "b", color: [0, 0, 200] })],
    ["a", "b"],
  );
  const before = await blocks(["a", "b"]);
  const [undo0, count0] = await history();
  assert.equal((await shown())["property-color-picker"], "#c80000");
  await page.locator("#property-color-picker").fill("#10a0ff");
  await tick(page);
  const after = await blocks(["a", "b"]);
  assert.deepEqual(
    after.map((b) => b.slice(10)),
    [
      [16, 160, 255, 0.5],
      [16, 160, 255, 0],
    ],
  );
  assert.deepEqual(
    after.map((b) => b.slice(0, 10)),
    before.map((b) => b.slice(0, 10)),
  );
  assert.deepEqual(await history(), [undo0 + 1, count0 + 1]);
  await page.evaluate(() => document.activeElement.blur());
  await tick(page);
  const s = await shown();
  assert.deepEqual(
    [s["property-color-r"], s["property-color-g"], s["property-transparency"]],
    [
      ["16", null],
      ["160", null],
      ["", "Mixed"],
    ],
  );

  await page.keyboard.press("Control+KeyZ");
  await tick(page);
  assert.deepEqual(await blocks(["a", "b"]), before);
});

test("edits are dropped without a message while editing is not allowed", async () => {
  await show([part(1, 2, 3, { id: "a", color: [1, 2, 3] })], ["a"]);
  const before = await blocks(["a"]);
  const [undo0, count0] = await history();
  await page.evaluate(() => {
    const p = window.__editor.persistence;
    p.__canEdit = p.canEdit;
    p.canEdit = () => false;
    document.getElementById("build-status").textContent = "";
  });
  try {
    await typeInto("property-position-x", "8");
    await typeInto("property-size-y", ".01");
    await page.locator("#property-color-picker").fill("#ffffff");
    await page.evaluate(() => document.activeElement.blur());
    await tick(page);
  } finally {
    await page.evaluate(() => {
      const p = window.__editor.persistence;
      p.canEdit = p.__canEdit;
    });
  }
  assert.deepEqual(await blocks(["a"]), before);
  assert.deepEqual(await history(), [undo0, count0]);
  assert.equal(await status(page), "");
  const s = await shown();
  assert.deepEqual(
    [s["property-position-x"], s["property-size-y"], s["property-color-picker"]],
    [["1", null], ["1", null], "#010203"],
  );
});

test("the fields follow a move drag frame by frame", async () => {
  await show([part(0, 1, 0, { id: "a" })], ["a"]);
  await page.evaluate(() => {
    const { camera } = window.__editor;
    camera.position.set(0, 2, 10);
    camera.rotation.set(0, 0, 0);
    camera.updateMatrixWorld();
  });
  await page.locator("#build-viewport").focus();
  await page.keyboard.press("Digit2");
  await tick(page);
  const handle = await page.evaluate(() => {
    const { scene, camera, THREE } = window.__editor;
    const gizmo = scene.getObjectByName("Build transform handles");
    const canvas = document.getElementById("build-viewport");
    const box = canvas.getBoundingClientRect();
    const v = new THREE.Vector3(0.9, 0, 0).applyMatrix4(gizmo.matrixWorld).project(camera);
    return {
      x: box.left + canvas.clientLeft + ((v.x + 1) / 2) * canvas.clientWidth,
      y: box.top + canvas.clientTop + ((1 - v.y) / 2) * canvas.clientHeight,
    };
  });
  const seen = [];
  const xs = [];
  await page.mouse.move(handle.x, handle.y);
  await page.mouse.down();
  try {
    for (const dx of [20, 40, 60]) {
      await page.mouse.move(handle.x + dx, handle.y);
      await tick(page);
      const [x] = (await blocks(["a"]))[0];
      const s = await shown();
      seen.push([s["property-position-x"][0] === String(Number(x.toFixed(6))), s["property-position-y"][0]]);
      xs.push(x);
    }
  } finally {
    await page.mouse.up();
    await tick(page);
    await page.keyboard.press("Digit1");
  }
  assert.deepEqual(seen, [
    [true, "1"],
    [true, "1"],
    [true, "1"],
  ]);
  assert.ok(xs[0] > 0 && xs[1] > xs[0] && xs[2] > xs[1], `the Part moved on every frame: ${xs}`);
});
