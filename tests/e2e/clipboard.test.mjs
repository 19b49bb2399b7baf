// Copy, Cut and Paste through the system clipboard, with real keys in Chromium: what the
// clipboard holds, where a paste lands, its undo, the limits, text that is no fragment and
// fragments that are damaged or hostile, and pastes between pages of two hosts and between
// Games that are saved and opened again.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, startStudio } from "./harness.mjs";
import { openEditor, until, load, part, model } from "./editor-support.mjs";
import { startStudioWithSite, ACCOUNTS } from "./site-support.mjs";
import { writeProject } from "../../app/studio-project.js";
import { FORMAT } from "../../app/build-format.js";

const CLIPBOARD = { permissions: ["clipboard-read", "clipboard-write"] };

let env;
let browser;
let page;
let problems;

before(async () => {
  env = await startStudioWithSite();
  browser = await launchBrowser();
  ({ page, problems } = await openEditor(browser, env.url, CLIPBOARD));
});

after(async () => {
  await browser?.close();
  await env?.stop();
});

const baseplate = () => part(0, -0.5, 0, { id: "base", name: "Baseplate", size: [64, 1, 64], color: [215, 229, 222] });

// Model "m" holds p1, p2 and Model "n" with p3; p4 stands alone with a record below it
// (inactive: Parts hold no children); "t" is an empty Model.
function fixture() {
  return [
    baseplate(),
    model("m"),
    part(1.5, 0.5, -2.5, { id: "p1", parent: "m", name: "One", color: [200, 10, 10] }),
    part(2.5, 0.5, -2.5, { id: "p2", parent: "m", name: "Two" }),
    model("n", "m"),
    part(3.5, 1.5, -2.5, { id: "p3", parent: "n", name: "Three", size: [1, 2, 1] }),
    part(-3.5, 0.5, -2.5, { id: "p4", name: "Four" }),
    part(9.5, 0.5, -9.5, { id: "q", parent: "p4", name: "Below" }),
    { ...model("t"), name: "Target" },
  ];
}

async function reset(records = fixture(), target = page) {
  await load(target, records);
  await target.evaluate(() => {
    window.__editor.setSelection([]);
    document.getElementById("build-status").textContent = "";
  });
}

// Selects these ids and gives the keyboard to the viewport.
function select(ids, target = page) {
  return target.evaluate((list) => {
    window.__editor.setSelection(list);
    document.getElementById("build-viewport").focus({ preventScroll: true });
  }, ids);
}

function records(target = page) {
  return target.evaluate(() =>
    [...window.__editor.nodes.values()].map((r) => {
      const { mesh, ...fields } = r;
      return mesh ? { ...fields, block: window.__editor.readBlock(mesh) } : fields;
    }),
  );
}

const selectedIds = (target = page) => target.evaluate(() => [...window.__editor.selected]);
const editCount = (target = page) => target.evaluate(() => window.__editor.editCount);
const readClipboard = (target = page) => target.evaluate(() => navigator.clipboard.readText());
const writeClipboard = (text, target = page) => target.evaluate((t) => navigator.clipboard.writeText(t), text);
const waitStatus = (text, target = page) =>
  until(target, (t) => document.getElementById("build-status").textContent === t, text);

// Presses a key and waits for the status line to say `text` (the clipboard answers later).
async function press(key, text, target = page) {
  await target.evaluate(() => {
    document.getElementById("build-status").textContent = "";
  });
  await target.keyboard.press(key);
  // Every one of these commands says something; the clipboard answers a moment later.
  await until(target, () => document.getElementById("build-status").textContent !== "");
  assert.equal(
    await target.textContent("#build-status"),
    text,
    `${key}: ${JSON.stringify(await target.evaluate(() => navigator.clipboard.readText())).slice(0, 200)}`,
  );
}

// The records added since `before`, without ids: a copy of the original in shape.
function addedSince(before, after) {
  const old = new Set(before.map((r) => r.id));
  return after.filter((r) => !old.has(r.id));
}

// The subtree of `copies` written with the names of their parents in place of the ids.
function shape(list, outside) {
  const names = new Map(list.map((r) => [r.id, r.name]));
  return list.map(({ id, parent, ...rest }) => ({ ...rest, parent: names.get(parent) ?? outside(parent) }));
}

test("copy puts the subtree on the clipboard as a marked project document; paste adds fresh copies in the target", async () => {
  await reset();
  const before = await records();
  const edits = await editCount();
  await select(["m"]);
  await press("Control+KeyC", "Selection copied.");
  const text = await readClipboard();
  const document = JSON.parse(text);
  assert.deepEqual(Object.keys(document), ["quarroStudio", "format", "version", "instances"]);
  assert.equal(document.quarroStudio, "fragment");
  assert.equal(document.version, 5);
  assert.deepEqual(
    document.instances.map((r) => [r.id, r.parent]),
    [
      ["m", null],
      ["p1", "m"],
      ["p2", "m"],
      ["n", "m"],
      ["p3", "n"],
    ],
    "the copied top stands at the fragment's top level",
  );
  assert.deepEqual(document.instances[1].block, before.find((r) => r.id === "p1").block);
  // A project document the reader takes as it is.
  assert.deepEqual(writeProject(document.instances).instances.length, 5);
  assert.equal(await editCount(), edits, "copying is no edit");

  // Into the one selected Model; a Part, two Models or nothing selected give the top level.
  const cases = [
    { selection: ["t"], parent: "t" },
    { selection: ["p4"], parent: null },
    { selection: ["t", "n"], parent: null },
    { selection: [], parent: null },
  ];
  for (const { selection, parent } of cases) {
    await reset();
    await select(selection);
    await press("Control+KeyV", "Instances pasted.");
    const after = await records();
    const copies = addedSince(before, after);
    const original = before.filter((r) => ["m", "p1", "p2", "n", "p3"].includes(r.id));
    assert.deepEqual(
      shape(copies, (p) => p),
      shape(original, () => parent),
      `${selection}: same records, same positions, under ${parent}`,
    );
    assert.ok(
      copies.every((r) => !before.some((b) => b.id === r.id) && /^[0-9a-f-]{36}$/.test(r.id)),
      "fresh ids",
    );
    assert.deepEqual(after.slice(0, before.length), before, "the rest stays");
    assert.deepEqual(await selectedIds(), [copies[0].id], "the pasted top is selected");
    // One undo step takes the whole paste back.
    await press("Control+KeyZ", "Edit undone.");
    assert.deepEqual(await records(), before);
    assert.deepEqual(await selectedIds(), selection);
  }

  // Pasting twice gives two sets of fresh ids.
  await reset();
  await press("Control+KeyV", "Instances pasted.");
  await press("Control+KeyV", "Instances pasted.");
  const twice = addedSince(before, await records());
  assert.equal(new Set(twice.map((r) => r.id)).size, 10);
  assert.deepEqual(problems.console, []);
});

test("cut is copy then delete as one undo step; the record below a Part goes along", async () => {
  await reset();
  const before = await records();
  await select(["p4", "p1"]);
  await press("Control+KeyX", "Selection cut.");
  const fragment = JSON.parse(await readClipboard());
  assert.deepEqual(
    fragment.instances.map((r) => [r.id, r.parent]),
    [
      ["p1", null],
      ["p4", null],
      ["q", "p4"],
    ],
  );
  const cut = await records();
  assert.deepEqual(
    cut.map((r) => r.id),
    before.map((r) => r.id).filter((id) => !["p1", "p4", "q"].includes(id)),
  );
  await press("Control+KeyZ", "Edit undone.");
  const byId = (list) => [...list].sort((a, b) => a.id.localeCompare(b.id));
  assert.deepEqual(byId(await records()), byId(before));
  assert.deepEqual((await selectedIds()).sort(), ["p1", "p4"]);
  await press("Control+KeyZ", "Nothing to undo.");

  // Paste brings them back with fresh ids, q still below the copy of p4.
  await reset(before.filter((r) => !["p1", "p4", "q"].includes(r.id)));
  await press("Control+KeyV", "Instances pasted.");
  const pasted = await records();
  const [p1, p4, q] = pasted.slice(-3);
  assert.deepEqual(
    [p1.name, p1.parent, p4.name, p4.parent, q.name, q.parent],
    ["One", null, "Four", null, "Below", p4.id],
  );
  assert.deepEqual((await selectedIds()).sort(), [p1.id, p4.id].sort());

  // Nothing selected: nothing to copy or cut, the clipboard keeps its text.
  await writeClipboard("kept");
  await select([]);
  await press("Control+KeyC", "Select instances first.");
  await press("Control+KeyX", "Select instances first.");
  assert.equal(await readClipboard(), "kept");
});

test("in a text field the browser's own copy and paste act, not the editor's", async () => {
  await reset();
  const edits = await editCount();
  await select(["p4"]);
  await writeClipboard("outside");
  await page.click("#instance-name");
  await page.keyboard.press("Control+KeyA");
  await page.keyboard.press("Control+KeyC");
  assert.equal(await readClipboard(), "Four");
  await page.keyboard.press("End");
  await page.keyboard.press("Control+KeyV");
  assert.equal(await page.inputValue("#instance-name"), "FourFour");
  assert.equal(await editCount(), edits);
  assert.equal((await records()).length, fixture().length);
  await page.keyboard.press("Escape");
});

test("paste refuses text, other JSON, damaged and hostile fragments, and what passes a limit", async () => {
  await reset();
  const before = await records();
  const edits = await editCount();
  const mark = (instances, extra = {}) =>
    JSON.stringify({ quarroStudio: "fragment", format: FORMAT, version: 5, instances, ...extra });
  const good = part(0.5, 0.5, 0.5, { id: "g" });
  const cases = [
    ["plain text", "hello", "Nothing to paste."],
    ["empty", "", "Nothing to paste."],
    ["a project without the mark", JSON.stringify(writeProject([good])), "Nothing to paste."],
    ["another mark", JSON.stringify({ quarroStudio: "other", ...writeProject([good]) }), "Nothing to paste."],
    ["cut short", mark([good]).slice(0, -3), "Nothing to paste."],
    ["a list", `[${mark([good])}]`, "Nothing to paste."],
    ["an empty fragment", mark([]), "Nothing to paste."],
    ["a dangling parent", mark([{ ...good, parent: "elsewhere" }]), "Invalid Quarro project."],
    [
      "a cycle",
      mark([
        { ...model("a"), parent: "b" },
        { ...model("b"), parent: "a" },
      ]),
      "Invalid Quarro project.",
    ],
    ["twice the same id", mark([good, { ...good }]), "Invalid Quarro project."],
    ["an unknown type", mark([{ ...good, type: "Script", source: "alert(1)" }]), "Invalid Quarro project."],
    ["a name with controls", mark([{ ...good, name: "a\u0007b" }]), "Invalid Quarro project."],
    ["a bad id", mark([{ ...good, id: "../../x" }]), "Invalid Quarro project."],
    [
      "a bad block",
      mark([{ ...good, block: [0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 255, 255, 999, 0] }]),
      "Invalid construction data.",
    ],
    ["a record that is no object", mark([good, 5]), "Invalid Quarro project."],
    ["a huge document", mark([good], { padding: "x".repeat(8 * 1024 * 1024) }), "Nothing to paste."],
    ["a newer version", mark([good], { version: 99 }), "This project needs a newer Quarro Studio."],
    ["another format", mark([good], { format: "other" }), "Invalid construction data."],
  ];
  for (const [name, text, message] of cases) {
    await writeClipboard(text);
    await select(["t"]);
    await press("Control+KeyV", message);
    assert.deepEqual(await records(), before, name);
    assert.equal(await editCount(), edits, name);
  }

  // 8192 Parts: a fragment of two more passes 8193.
  const full = [baseplate()];
  for (let i = 1; i < 8192; i++) full.push(part(i, 0.5, -20, { id: `f${i}` }));
  await reset(full);
  const count = () => page.evaluate(() => [window.__editor.nodes.size, window.__editor.editCount]);
  const at = await count();
  await writeClipboard(mark([good, part(1.5, 0.5, 0.5, { id: "h" })]));
  await press("Control+KeyV", "This project has reached the instance limit.");
  assert.deepEqual(await count(), at);
  // One more fits.
  await writeClipboard(mark([good]));
  await press("Control+KeyV", "Instance pasted.");
  assert.equal((await count())[0], 8193);

  // 16386 records: even a Model is refused.
  const models = [part(0.5, 0.5, -1.5, { id: "only" })];
  for (let i = 1; i < 16386; i++) models.push(model(`m${i}`));
  await reset(models);
  await writeClipboard(mark([model("x")]));
  await press("Control+KeyV", "This project has reached the instance limit.");
  assert.equal((await count())[0], 16386);
  await press("Control+KeyZ", "Nothing to undo.");
});

test("paste between pages of two hosts", async () => {
  const other = await startStudio();
  const second = await openEditor(browser, other.url, CLIPBOARD);
  try {
    await reset();
    const before = await records();
    await select(["n"]);
    await press("Control+KeyC", "Selection copied.");
    await reset([baseplate()], second.page);
    await second.page.bringToFront();
    await select([], second.page);
    await press("Control+KeyV", "Instances pasted.", second.page);
    const pasted = (await records(second.page)).slice(1);
    assert.deepEqual(
      shape(pasted, (p) => p),
      shape(
        before.filter((r) => r.id === "n" || r.id === "p3"),
        () => null,
      ),
    );
    assert.deepEqual(second.problems.console, []);
  } finally {
    await second.context.close();
    await other.stop();
  }
});

// Through the File menu and the site: copy out of one saved Game, open another, paste,
// save, and open it again.
test("copy a Model out of one Game, paste into another, save and reopen", async () => {
  const gameId = (n) => n.toString(16).padStart(32, "0");
  const source = fixture().filter((r) => r.id !== "t");
  env.site.storeGame(gameId(0xc1), { owner: "ada", name: "Source", revision: 1, game: writeProject(source) });
  env.site.storeGame(gameId(0xc2), {
    owner: "ada",
    name: "Target",
    revision: 1,
    game: writeProject([baseplate(), { ...model("t"), name: "Target" }]),
  });
  // Earlier tests left unsaved edits: the question before opening is answered yes.
  const accept = (dialog) => dialog.accept();
  page.on("dialog", accept);
  const saveStatus = (text) => until(page, (t) => document.getElementById("build-save-status").textContent === t, text);
  await page.click("#studio-login");
  await until(page, () => document.getElementById("studio-login-dialog").open);
  await page.fill('#studio-login-form input[name="username"]', ACCOUNTS.ada.username);
  await page.fill('#studio-login-form input[name="password"]', ACCOUNTS.ada.password);
  await page.keyboard.press("Enter");
  await saveStatus("Signed in as ada.");
  const open = async (name) => {
    await page.click("#build-file-menu > summary");
    await page.click("#build-open");
    await page.getByRole("button", { name, exact: true }).click();
    await saveStatus(`Opened "${name}".`);
  };

  await open("Source");
  await page.getByRole("treeitem", { name: "Model, Model" }).first().click();
  await press("Control+KeyC", "Selection copied.");
  await open("Target");
  await page.getByRole("treeitem", { name: "Target, Model" }).click();
  await press("Control+KeyV", "Instances pasted.");
  await page.keyboard.press("Control+KeyS");
  await saveStatus('Saved "Target".');
  const saved = await records();
  await open("Source");
  await open("Target");
  const reopened = await records();
  assert.deepEqual(reopened, saved);
  const names = new Map(reopened.map((r) => [r.id, r.name]));
  assert.deepEqual(
    reopened.map((r) => [r.name, names.get(r.parent) ?? null]),
    [
      ["Baseplate", null],
      ["Target", null],
      ["Model", "Target"],
      ["One", "Model"],
      ["Two", "Model"],
      ["Model", "Model"],
      ["Three", "Model"],
    ],
  );
  page.off("dialog", accept);
  assert.deepEqual(problems.console, []);
});
