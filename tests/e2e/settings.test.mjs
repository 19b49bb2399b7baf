// Studio settings end to end: the real page, studio server and preferences store.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";
import { createInterface } from "node:readline";
import { ROOT, startStudio, launchBrowser, removeDir, saveArtifact, tempDir } from "./harness.mjs";

const VIEWPORT = { width: 800, height: 600 };
const LOAD_FAILED = "Couldn't load settings. Using defaults.";

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

// A studio with its own data folder, an open page and the cleanup of both.
async function studioPage(t, { stored, route, dataDir } = {}) {
  const studio = await startStudio(dataDir ? { dataDir } : {});
  if (stored !== undefined) await putPreferences(studio.url, stored);
  const context = await browser.newContext({ viewport: VIEWPORT });
  const page = await context.newPage();
  if (route) await page.route("**/service/preferences", route);
  const problems = [];
  page.on("pageerror", (error) => problems.push(String(error)));
  page.on("console", (m) => {
    // 412: a save that met another studio's and was sent again.
    if (m.type() === "error" && !/status of (503|412)/.test(m.text())) problems.push(m.text());
  });
  t.after(async () => {
    if (t.passed === false) saveArtifact(`settings-${t.name.replace(/\W+/g, "-")}.png`, await page.screenshot());
    await context.close();
    await studio.stop();
    removeDir(studio.dataDir);
  });
  await page.goto(studio.url);
  return { studio, page, problems };
}

async function putPreferences(url, body) {
  const response = await fetch(new URL("service/preferences", url), {
    method: "PUT",
    headers: { "X-Quarro-Studio": "1", "Content-Type": "application/json" },
    body: typeof body === "string" ? body : JSON.stringify(body),
  });
  assert.equal(response.status, 204);
}

async function storedText(url) {
  const response = await fetch(new URL("service/preferences", url), { headers: { "X-Quarro-Studio": "1" } });
  assert.equal(response.status, 200);
  return response.text();
}

const ready = (page) => page.waitForSelector("#studio-settings:not([disabled])");
const dialog = (page) => page.locator("#studio-settings-dialog");
const message = (page) => page.locator("#studio-settings-message");
const keyButton = (page, label) => page.getByRole("button", { name: `${label} shortcut`, exact: true });
const clearButton = (page, label) => page.getByRole("button", { name: `Clear ${label} shortcut`, exact: true });

async function badges(page) {
  return page.$$eval("[data-shortcut]", (all) =>
    Object.fromEntries(all.map((b) => [b.dataset.shortcut, b.hidden ? null : b.textContent])),
  );
}

async function openSettings(page) {
  await ready(page);
  await page.click("#studio-settings");
  await assert.doesNotReject(dialog(page).waitFor({ state: "visible" }));
}

test("defaults with nothing stored, and the dialog shows them", async (t) => {
  const { page, problems } = await studioPage(t);
  await ready(page);
  assert.deepEqual(await badges(page), {
    save: "Ctrl+S",
    load: "Ctrl+L",
    import: null,
    export: null,
    select: "1",
    move: "2",
    scale: "3",
    rotate: "4",
    addPart: null,
    fullscreen: null,
    settings: null,
    snap: null,
    help: "F1",
  });
  assert.notEqual(await page.textContent("#build-status"), LOAD_FAILED);
  await openSettings(page);
  assert.deepEqual(await page.$$eval("#camera-settings input", (inputs) => inputs.map((i) => [i.name, i.value])), [
    ["mouse", "1"],
    ["precision", "0.2"],
    ["wheel", "2"],
    ["movement", "6"],
  ]);
  assert.deepEqual(await page.$$eval("#modifier-settings select", (selects) => selects.map((s) => s.value)), [
    "Shift",
    "Ctrl",
    "Shift",
    "Ctrl",
    "Alt",
    "Alt",
  ]);
  assert.equal(await keyButton(page, "Rotate 90° around Y").textContent(), "Ctrl+R");
  assert.equal(await keyButton(page, "Move forward (alternate)").textContent(), "Arrow Up");
  assert.equal(await keyButton(page, "Open settings").textContent(), "—");
  // The footer names the program's version, the one the build and the packages carry.
  const version = /project\(QuarroStudio VERSION ([0-9.]+)/.exec(
    readFileSync(path.join(ROOT, "CMakeLists.txt"), "utf8"),
  )[1];
  assert.equal(await page.textContent("#studio-version"), `Quarro Studio ${version}`);
  assert.deepEqual(problems, []);
});

test("recording, conflicts, Clear, Restore defaults and Cancel", async (t) => {
  const { page, problems } = await studioPage(t);
  await openSettings(page);
  const settingsKey = keyButton(page, "Open settings");

  await settingsKey.click();
  assert.equal(await settingsKey.getAttribute("aria-pressed"), "true");
  assert.equal(await settingsKey.textContent(), "Press keys…");
  assert.equal(await message(page).textContent(), "Press a shortcut, or use Clear.");

  // A lone modifier is ignored; Escape is recorded, not the dialog's cancel.
  await page.keyboard.press("Shift");
  assert.equal(await message(page).textContent(), "Press a shortcut, or use Clear.");
  await page.keyboard.press("Escape");
  assert.equal(await message(page).textContent(), "Escape is used by Clear selection / cancel. Clear it there first.");
  assert.equal(await dialog(page).isVisible(), true);
  await page.keyboard.press("Control+KeyS");
  assert.equal(await message(page).textContent(), "Ctrl+S is used by Save Game. Clear it there first.");
  await page.keyboard.press("CapsLock");
  assert.equal(await message(page).textContent(), "Choose a different key.");
  assert.equal(await settingsKey.getAttribute("aria-pressed"), "true");

  // Enter is recorded rather than submitting the form.
  await page.keyboard.press("Enter");
  assert.equal(await settingsKey.textContent(), "Enter");
  assert.equal(await settingsKey.getAttribute("aria-pressed"), null);
  assert.equal(await message(page).textContent(), "");
  assert.equal(await dialog(page).isVisible(), true);

  // Space is recorded rather than pressing the focused key button again.
  const addPartKey = keyButton(page, "Add Part");
  await addPartKey.click();
  await page.keyboard.press("Space");
  assert.equal(await addPartKey.textContent(), "Space");
  assert.equal(await addPartKey.getAttribute("aria-pressed"), null);

  // Clicking another key button ends the first recording.
  await keyButton(page, "Import .qrro").click();
  const forwardKey = keyButton(page, "Move forward");
  await forwardKey.click();
  assert.equal(await keyButton(page, "Import .qrro").textContent(), "—");
  assert.equal(await keyButton(page, "Import .qrro").getAttribute("aria-pressed"), null);
  await page.keyboard.press("Shift+KeyW");
  assert.equal(await message(page).textContent(), "Choose a key without modifiers for movement.");
  // Tab ends the recording and moves focus on.
  await page.keyboard.press("Tab");
  assert.equal(await forwardKey.textContent(), "W");
  assert.equal(await forwardKey.getAttribute("aria-pressed"), null);
  assert.equal(
    await page.evaluate(() => document.activeElement.getAttribute("aria-label")),
    "Clear Move forward shortcut",
  );

  // After Clear on its holder, Escape can be recorded.
  await clearButton(page, "Clear selection / cancel").click();
  assert.equal(await keyButton(page, "Clear selection / cancel").textContent(), "—");
  const exportKey = keyButton(page, "Export .qrro");
  await exportKey.click();
  await page.keyboard.press("Escape");
  assert.equal(await exportKey.textContent(), "Escape");
  assert.equal(await dialog(page).isVisible(), true);

  await page.click("#settings-reset");
  assert.equal(await message(page).textContent(), "Defaults restored. Click Apply to save them.");
  assert.equal(await exportKey.textContent(), "—");
  assert.equal(await keyButton(page, "Clear selection / cancel").textContent(), "Escape");

  // Cancel drops the working copy: the next opening starts from the settings in force.
  await exportKey.click();
  await page.keyboard.press("F7");
  await page.fill('#camera-settings input[name="wheel"]', "9");
  await page.click("#settings-cancel");
  await dialog(page).waitFor({ state: "hidden" });
  await openSettings(page);
  assert.equal(await exportKey.textContent(), "—");
  assert.equal(await page.inputValue('#camera-settings input[name="wheel"]'), "2");
  assert.equal(await message(page).textContent(), "");
  // Escape closes the dialog when nothing is recording.
  await page.keyboard.press("Escape");
  await dialog(page).waitFor({ state: "hidden" });
  assert.equal((await badges(page)).export, null);
  assert.deepEqual(problems, []);
});

test("Apply validates, saves what changed and the next page reads it", async (t) => {
  const { studio, page, problems } = await studioPage(t);
  const puts = [];
  page.on("request", (r) => {
    if (r.method() !== "GET" && r.url().includes("service/preferences")) puts.push(r.postData());
  });
  await openSettings(page);

  // The browser's own validation blocks the submission: empty, out of bounds, off the step
  // grid counted from the minimum.
  for (const [name, value, good] of [
    ["mouse", "0", "1"],
    ["mouse", "", "1"],
    ["mouse", "20.01", "1"],
    ["mouse", "1.005", "1"],
    ["precision", "10.5", "0.2"],
    ["wheel", "-0.1", "2"],
    ["wheel", "0.05", "2"],
    ["movement", "0.15", "6"],
    ["movement", "151", "6"],
  ]) {
    const field = `#camera-settings input[name="${name}"]`;
    await page.fill(field, value);
    await page.click("#settings-apply");
    assert.notEqual(await page.$eval(field, (i) => i.validationMessage), "", `${name} ${value}`);
    assert.equal(await dialog(page).isVisible(), true);
    await page.fill(field, good);
  }
  assert.deepEqual(puts, []);
  await page.fill('#camera-settings input[name="mouse"]', "2.5");
  await page.fill('#camera-settings input[name="wheel"]', "0");

  await page.selectOption('#modifier-settings select[name="extend"]', "Shift");
  await page.click("#settings-apply");
  assert.equal(
    await message(page).textContent(),
    "Use different modifiers for extending selection and placing a Part.",
  );
  assert.equal(await dialog(page).isVisible(), true);
  assert.deepEqual(puts, []);

  await page.selectOption('#modifier-settings select[name="extend"]', "Alt");
  await page.selectOption('#modifier-settings select[name="precision"]', "Meta");
  await keyButton(page, "Open settings").click();
  await page.keyboard.press("Control+Shift+KeyK");
  await clearButton(page, "Save Game").click();
  await page.click("#settings-apply");
  await dialog(page).waitFor({ state: "hidden" });
  assert.equal(await page.textContent("#build-status"), "Settings saved.");
  const expectedBadges = {
    save: null,
    load: "Ctrl+L",
    import: null,
    export: null,
    select: "1",
    move: "2",
    scale: "3",
    rotate: "4",
    addPart: null,
    fullscreen: null,
    settings: "Ctrl+Shift+K",
    snap: null,
    help: "F1",
  };
  assert.deepEqual(await badges(page), expectedBadges);

  assert.equal(puts.length, 1);
  assert.deepEqual(JSON.parse(puts[0]), {
    controls: { mouse: 2.5, wheel: 0 },
    modifiers: { precision: "Meta", extend: "Alt" },
    bindings: { save: "", settings: "Ctrl+Shift+KeyK" },
  });
  const document = await storedText(studio.url);
  const db = readFileSync(path.join(studio.dataDir, "preferences.db"));
  assert.ok(db.includes(Buffer.from(document)), "preferences.db holds the document");

  await page.reload();
  await ready(page);
  assert.deepEqual(await badges(page), expectedBadges);
  // The new binding opens the dialog through the editor's command.
  await page.click("#build-viewport");
  await page.keyboard.press("Control+Shift+KeyK");
  await dialog(page).waitFor({ state: "visible" });
  assert.equal(await page.inputValue('#camera-settings input[name="mouse"]'), "2.5");
  assert.equal(await page.inputValue('#modifier-settings select[name="precision"]'), "Meta");
  assert.deepEqual(problems, []);
});

test("a stored document with invalid members falls back member by member", async (t) => {
  const { page } = await studioPage(t, {
    stored: {
      controls: { mouse: 25, precision: 0.5, wheel: "3", movement: 12 },
      modifiers: { precision: "Hyper", extend: "Meta", adjacent: "Shift", center: "Alt" },
      bindings: {
        save: "",
        load: "CapsLock",
        forward: "Shift+KeyW",
        settings: "Tab",
        import: "Ctrl+KeyO",
        unknown: "KeyJ",
        // The default of an action added later (Copy); the stored binding keeps it.
        duplicate: "Ctrl+KeyC",
      },
    },
  });
  await ready(page);
  assert.deepEqual(await badges(page), {
    save: null,
    load: "Ctrl+L",
    import: "Ctrl+O",
    export: null,
    select: "1",
    move: "2",
    scale: "3",
    rotate: "4",
    addPart: null,
    fullscreen: null,
    settings: null,
    snap: null,
    help: "F1",
  });
  await openSettings(page);
  assert.deepEqual(await page.$$eval("#camera-settings input", (inputs) => inputs.map((i) => i.value)), [
    "1",
    "0.5",
    "2",
    "12",
  ]);
  assert.deepEqual(await page.$$eval("#modifier-settings select", (selects) => selects.map((s) => s.value)), [
    "Shift",
    "Meta",
    "Shift",
    "Alt",
    // Roles this document predates read their defaults.
    "Alt",
    "Alt",
  ]);
  assert.equal(await keyButton(page, "Move forward").textContent(), "W");
  assert.equal(await keyButton(page, "Duplicate").textContent(), "Ctrl+C");
  assert.equal(await keyButton(page, "Copy").textContent(), "—");
  assert.equal(await keyButton(page, "Paste").textContent(), "Ctrl+V");
});

test("a failing save keeps the dialog open and a second Apply succeeds", async (t) => {
  const { studio, page, problems } = await studioPage(t);
  await openSettings(page);
  await page.fill('#camera-settings input[name="movement"]', "20");

  const lock = await holdLock(path.join(studio.dataDir, "preferences.db"));
  t.after(lock.release);
  // The PUT is held in the page until the dialog has been tried, then meets the locked store.
  let triedDialog;
  const tried = new Promise((resolve) => {
    triedDialog = resolve;
  });
  await page.route("**/service/preferences", async (route) => {
    if (route.request().method() === "PATCH") await tried;
    await route.continue();
  });
  await page.click("#settings-apply");
  assert.equal(await page.isDisabled("#settings-apply"), true);
  // While the save waits for the store, the dialog refuses to close.
  await page.click("#settings-cancel");
  await page.keyboard.press("Escape");
  await page.keyboard.press("Escape");
  await clearButton(page, "Undo").click();
  assert.equal(await dialog(page).isVisible(), true);
  triedDialog();
  await page.waitForFunction(() => document.getElementById("studio-settings-message").textContent !== "");
  assert.equal(await message(page).textContent(), "Couldn't open Studio settings.");
  assert.equal(await dialog(page).isVisible(), true);
  assert.equal(await page.isDisabled("#settings-apply"), false);
  assert.equal(await keyButton(page, "Undo").textContent(), "Ctrl+Z");
  assert.notEqual(await page.textContent("#build-status"), "Settings saved.");

  await lock.release();
  await page.unroute("**/service/preferences");
  await page.click("#settings-apply");
  await dialog(page).waitFor({ state: "hidden" });
  assert.equal(await page.textContent("#build-status"), "Settings saved.");
  const stored = await fetch(new URL("service/preferences", studio.url), { headers: { "X-Quarro-Studio": "1" } });
  assert.equal((await stored.json()).controls.movement, 20);
  assert.deepEqual(problems, []);
});

test("the Settings button waits for the start-up read; a bad answer gives the defaults", async (t) => {
  let release;
  const held = new Promise((resolve) => {
    release = resolve;
  });
  const { page } = await studioPage(t, {
    route: async (route) => {
      await held;
      await route.fulfill({ status: 200, contentType: "application/json", body: '{"controls": [' });
    },
  });
  await page.waitForSelector("#studio-settings");
  assert.equal(await page.isDisabled("#studio-settings"), true);
  await page.click("#studio-settings", { force: true });
  assert.equal(await dialog(page).isVisible(), false);
  release();
  await ready(page);
  assert.equal(await page.textContent("#build-status"), LOAD_FAILED);
  assert.equal((await badges(page)).save, "Ctrl+S");
  await openSettings(page);
  assert.equal(await keyButton(page, "Save Game").textContent(), "Ctrl+S");
});

// Holds the store's exclusive lock from another process until release() is called.
async function holdLock(file) {
  const proc = spawn("flock", ["-x", "-o", file, "sh", "-c", "echo locked; exec sleep 60"], {
    detached: true,
    stdio: ["ignore", "pipe", "inherit"],
  });
  await new Promise((resolve, reject) => {
    createInterface({ input: proc.stdout }).once("line", resolve);
    proc.once("error", reject);
  });
  let released;
  return {
    release: () => {
      released ??= new Promise((resolve) => {
        if (proc.exitCode !== null || proc.signalCode !== null) return resolve();
        proc.once("exit", () => resolve());
        process.kill(-proc.pid, "SIGTERM");
      });
      return released;
    },
  };
}

async function setCamera(page, values) {
  for (const [name, value] of Object.entries(values)) await page.fill(`#camera-settings input[name="${name}"]`, value);
}

async function applySettings(page) {
  await page.click("#settings-apply");
  await dialog(page).waitFor({ state: "hidden" });
  assert.equal(await page.textContent("#build-status"), "Settings saved.");
}

test("two studios on one data folder never undo each other's settings", async (t) => {
  const a = await studioPage(t);
  const b = await studioPage(t, { dataDir: a.studio.dataDir });
  await ready(a.page);
  await ready(b.page);
  // The lost update: B read its settings before A saved, and saves afterwards.
  await openSettings(a.page);
  await setCamera(a.page, { movement: "40" });
  await applySettings(a.page);
  await openSettings(b.page);
  // B's dialog shows A's saved change.
  await b.page.waitForFunction(() => document.querySelector('#camera-settings input[name="movement"]').value === "40");
  await setCamera(b.page, { wheel: "7" });
  await applySettings(b.page);
  let stored = JSON.parse(await storedText(a.studio.url));
  assert.deepEqual([stored.controls.movement, stored.controls.wheel], [40, 7]);

  // A race: both dialogs are open with a change each, and both Apply at once.
  await openSettings(a.page);
  await openSettings(b.page);
  await setCamera(a.page, { precision: "0.5" });
  await b.page.selectOption('#modifier-settings select[name="center"]', "Alt");
  await Promise.all([applySettings(a.page), applySettings(b.page)]);
  stored = JSON.parse(await storedText(b.studio.url));
  assert.deepEqual(stored.controls, { movement: 40, wheel: 7, precision: 0.5 });
  assert.equal(stored.modifiers.center, "Alt");
  // Each page has the other's change in force after its own save or its next opening.
  await openSettings(a.page);
  await a.page.waitForFunction(
    () => document.querySelector('#modifier-settings select[name="center"]').value === "Alt",
  );
  assert.equal(await a.page.inputValue('#camera-settings input[name="wheel"]'), "7");
  assert.deepEqual(a.problems, []);
  assert.deepEqual(b.problems, []);
});

test("after a failed start-up read, Apply reads again and saves nothing while that fails", async (t) => {
  const dataDir = tempDir();
  const first = await startStudio({ dataDir });
  await putPreferences(first.url, {
    controls: { mouse: 1, precision: 0.5, wheel: 7, movement: 40 },
    modifiers: { precision: "Shift", extend: "Ctrl", adjacent: "Shift", center: "Alt" },
  });
  await first.stop();
  const before = readFileSync(path.join(dataDir, "preferences.db"));
  const lock = await holdLock(path.join(dataDir, "preferences.db"));
  t.after(lock.release);
  const { studio, page } = await studioPage(t, { dataDir });
  await ready(page);
  assert.equal(await page.textContent("#build-status"), LOAD_FAILED);
  await openSettings(page);
  await setCamera(page, { mouse: "3" });
  await page.click("#settings-apply");
  await page.waitForFunction(() => document.getElementById("studio-settings-message").textContent !== "");
  assert.equal(await message(page).textContent(), "Couldn't load settings, so nothing was saved.");
  assert.equal(await dialog(page).isVisible(), true);
  await lock.release();
  assert.deepEqual(readFileSync(path.join(dataDir, "preferences.db")), before, "nothing was written");

  // Once the file can be had, the same Apply keeps every stored setting and adds the change.
  await applySettings(page);
  const stored = JSON.parse(await storedText(studio.url));
  assert.deepEqual(stored.controls, { mouse: 3, precision: 0.5, wheel: 7, movement: 40 });
  assert.equal(stored.modifiers.center, "Alt");
});
