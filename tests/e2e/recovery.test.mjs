// Unsaved work survives the end of the host: the journal in the page, the offer at the next
// start (Restore, Discard, Escape, a waiting deep link), two studios on one data folder,
// unreadable copies, a full disk, the unsaved marker, and a bounded loop of SIGKILLs at
// random moments (the long loop: bench/recovery-kills.bench.mjs).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { launchBrowser, removeDir, startStudio, tempDir } from "./harness.mjs";
import { openEditor, until } from "./editor-support.mjs";
import { startStudioWithSite, ACCOUNTS } from "./site-support.mjs";
import { VIEWPORT, dragUntil, killRounds, loadAndAsk, moveGrip, offerOpen, onScreen } from "./recovery-support.mjs";

const KILL_ROUNDS = Number(process.env.QS_RECOVERY_KILL_ROUNDS || 6);
const GAME_ID = "0123456789abcdef0123456789abcdef";
let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

const saveStatus = (page) => page.locator("#build-save-status").textContent();
const waitSaveStatus = (page, text) =>
  until(page, (t) => document.getElementById("build-save-status").textContent === t, text);
const markerShown = (page) => page.locator("#studio-unsaved").isVisible();
// The slots that hold a copy: two files written in turn (ID.a, ID.b), or an earlier
// build's one file (ID.json).
const copyFiles = (dataDir) =>
  [
    ...new Set(
      readdirSync(path.join(dataDir, "recovery"))
        .filter((n) => /^[0-9a-f]{16}\.(a|b|json)$/.test(n))
        .map((n) => n.slice(0, 16)),
    ),
  ].sort();
// The newest copy kept in a slot: each file holds a header line of 64 bytes (a sequence
// number and the copy's size, in hexadecimal), then the copy.
function keptCopy(dataDir, slot) {
  let best = null;
  for (const suffix of [".a", ".b"]) {
    let bytes;
    try {
      bytes = readFileSync(path.join(dataDir, "recovery", slot + suffix));
    } catch {
      continue;
    }
    const [, sequence, size] = bytes.toString("latin1", 0, 64).split(" ").slice(1);
    const record = { sequence: parseInt(sequence, 16), text: bytes.toString("utf8", 64, 64 + parseInt(size, 16)) };
    if (!best || record.sequence > best.sequence) best = record;
  }
  return best && JSON.parse(best.text);
}
const settle = (ms) => new Promise((r) => setTimeout(r, ms));

async function signIn(page, who = "ada") {
  await until(page, () => document.getElementById("studio-login-dialog").open);
  await page.click('#studio-login-form input[name="username"]');
  await page.keyboard.type(ACCOUNTS[who].username);
  await page.click('#studio-login-form input[name="password"]');
  await page.keyboard.type(ACCOUNTS[who].password);
  await page.keyboard.press("Enter");
  await waitSaveStatus(page, `Signed in as ${who}.`);
}

async function typePosition(page, value) {
  await page.locator('[role="treeitem"]').last().click();
  await page.evaluate(() => window.__tick(performance.now()));
  await page.click("#property-position-y");
  await page.keyboard.press("Control+A");
  await page.keyboard.type(String(value));
  await page.keyboard.press("Enter");
}

function copyText({ time, name = "Castle", parts = 1 }) {
  return JSON.stringify({
    version: 1,
    time,
    parts,
    account: "ada",
    game: name === null ? null : { id: GAME_ID, name, revision: 4 },
    project: {
      format: "quarro-build",
      version: 5,
      instances: [
        {
          id: `p${time}`,
          type: "Part",
          name: "Part",
          parent: null,
          meshId: "1",
          block: [time % 7, 0.5, 0, 1, 1, 1, 0, 0, 0, 1, 200, 10, 10, 0],
        },
      ],
    },
  });
}

test("killed host: the next studio offers the copy, Restore gives the project and its Game, Ctrl+S saves to it", async () => {
  const dataDir = tempDir();
  const env = await startStudioWithSite({ dataDir });
  let second;
  const { context, page, problems } = await openEditor(browser, env.url, { viewport: VIEWPORT, recovery: true });
  try {
    assert.equal(await markerShown(page), false, "no marker before any edit");
    await page.click("#studio-login");
    await signIn(page);
    await page.click("#build-add-block");
    await page.keyboard.press("Control+KeyS");
    await until(page, () => document.getElementById("studio-game-name").open);
    await page.keyboard.type("Castle");
    await page.keyboard.press("Enter");
    await waitSaveStatus(page, 'Saved "Castle".');
    assert.equal(await markerShown(page), false, "saved: no marker");
    const saves = env.events.filter((e) => e.event === "request" && e.method === "PUT");
    const id = /\/api\/games\/([0-9a-f]{32})$/.exec(saves.at(-1).url)[1];
    assert.equal(copyFiles(dataDir).length, 0, "nothing kept while everything is saved");

    await page.click("#build-add-block");
    await typePosition(page, 6.5);
    await page.click("#build-add-block");
    assert.equal(await markerShown(page), true, "unsaved edits show the marker");
    assert.equal(await page.locator("#studio-unsaved").getAttribute("aria-label"), "Unsaved changes");
    const shown = await onScreen(page);
    await settle(1500);
    env.studio.proc.kill("SIGKILL");
    await new Promise((r) => env.studio.proc.once("exit", r));

    second = await startStudio({ dataDir, args: ["--site", env.site.origin, "--ca", env.site.ca] });
    assert.equal(await loadAndAsk(page, second.url), true, "the copy is offered");
    const offer = await page.locator("#studio-recovery-dialog").innerText();
    assert.match(offer, /^Restore unsaved work\?/);
    assert.match(offer, /Castle/);
    assert.match(offer, new RegExp(`${shown.instances.filter((r) => r.type === "Part").length} Parts, changed `));
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Restore");
    await page.keyboard.press("Enter");
    await waitSaveStatus(page, "Restored unsaved changes.");
    // It closes once the copy is this studio's own.
    await until(page, () => !document.getElementById("studio-recovery-dialog").open);
    assert.deepEqual(await onScreen(page), shown, "exactly the project on screen");
    assert.equal(await markerShown(page), true, "a restored project counts as unsaved");
    assert.equal(
      await page.evaluate(() => window.__editor.undoHistory.length),
      0,
      "restored as an open: no undo history",
    );

    // Signed out after the new start: Ctrl+S asks for the sign-in, then saves to the same Game.
    await page.keyboard.press("Control+KeyS");
    await signIn(page);
    await page.focus("#build-viewport");
    await page.keyboard.press("Control+KeyS");
    await waitSaveStatus(page, 'Saved "Castle".');
    const stored = env.site.storedGame(id);
    assert.equal(stored.revision, 2, "saved over revision 1 of the same Game");
    assert.deepEqual(stored.game, shown);
    assert.equal(await markerShown(page), false);
    await until(page, () => true);
    await settle(300);
    assert.deepEqual(copyFiles(dataDir), [], "the copy goes once the work is saved");
    assert.deepEqual(problems.console, []);
  } finally {
    await context.close();
    await second?.stop();
    // The first host was killed: only the site is left to close.
    if (env.studio.proc.exitCode === null && env.studio.proc.signalCode === null) await env.studio.stop();
    await env.site.close();
    removeDir(dataDir);
  }
});

test("a long drag right after an edit: the copy kept while it lasts holds the edit, the drag goes on, its end is kept", async () => {
  const dataDir = tempDir();
  const studio = await startStudio({ dataDir });
  const { context, page, problems } = await openEditor(browser, studio.url, { viewport: VIEWPORT, recovery: true });
  try {
    const grip = await moveGrip(page).then(async (none) => {
      assert.equal(none, null, "nothing selected: no handle");
      await page.click("#build-add-block");
      return moveGrip(page);
    });
    assert.ok(grip, "the new Part's handle is on screen");
    const added = Date.now();
    const before = await onScreen(page);
    await page.mouse.move(grip.x, grip.y);
    await page.mouse.down();
    // The edit's second runs out while the drag lasts; 1.5 s after it, it is on disk.
    await dragUntil(page, grip, added + 1700);
    const [slot] = copyFiles(dataDir);
    assert.ok(slot, "a copy is kept during the drag");
    assert.deepEqual(keptCopy(dataDir, slot).project, before, "the project as the press found it");
    assert.equal(await page.evaluate(() => window.__editor.tools.active()), true, "the drag goes on");
    await dragUntil(page, grip, Date.now() + 300);
    await page.mouse.move(grip.x + 120, grip.y);
    await page.mouse.up();
    await page.evaluate(() => window.__tick(performance.now()));
    const moved = await onScreen(page);
    assert.notDeepEqual(moved.instances.at(-1).block, before.instances.at(-1).block, "the drag moved the Part");
    await until(page, () => true);
    await settle(600);
    assert.deepEqual(keptCopy(dataDir, slot).project, moved, "the drag's end is kept");
    assert.deepEqual(problems.console, []);
  } finally {
    await context.close();
    await studio.stop();
    removeDir(dataDir);
  }
});

// The copy is made and sent by a worker; a page whose worker cannot start keeps it itself.
for (const { name, workerLoads } of [
  { name: "the copier worker", workerLoads: true },
  { name: "the page itself when the worker cannot load", workerLoads: false },
]) {
  test(`the journal's copy is the project on screen, written by ${name}`, async () => {
    const dataDir = tempDir();
    const studio = await startStudio({ dataDir });
    const workerAnswers = [];
    // The worker starts with the page, so that the first copy does not wait for it.
    const { context, page, problems } = await openEditor(browser, studio.url, {
      viewport: VIEWPORT,
      recovery: true,
      async prepare(context) {
        await context.route("**/studio-recovery-worker.js", (route) =>
          workerLoads ? route.continue() : route.abort("blockedbyclient"),
        );
        context.on(
          "requestfinished",
          (r) => r.url().endsWith("/studio-recovery-worker.js") && workerAnswers.push("ok"),
        );
        context.on(
          "requestfailed",
          (r) => r.url().endsWith("/studio-recovery-worker.js") && workerAnswers.push("failed"),
        );
      },
    });
    try {
      // (The page's module preload hints ask for the worker's script too.)
      const loaded = () =>
        workerAnswers.length > 0 && workerAnswers.every((a) => a === (workerLoads ? "ok" : "failed"));
      if (workerLoads) {
        const copier = () => page.workers().some((w) => w.url().endsWith("/studio-recovery-worker.js"));
        for (let waited = 0; !copier() && waited < 10000; waited += 50) await settle(50);
        assert.ok(copier(), "the worker runs before any edit");
      }
      await page.click("#build-add-block");
      await typePosition(page, 4.5);
      const shown = await onScreen(page);
      const kept = () => {
        const [slot] = copyFiles(dataDir);
        return slot ? keptCopy(dataDir, slot) : null;
      };
      for (let waited = 0; JSON.stringify(kept()?.project) !== JSON.stringify(shown) && waited < 10000; waited += 50)
        await settle(50);
      const copy = kept();
      assert.deepEqual(copy?.project, shown, "the copy holds the project as written");
      assert.equal(copy.parts, shown.instances.filter((r) => r.type === "Part").length);
      assert.ok(loaded(), `${workerAnswers}`);
      assert.notEqual(await saveStatus(page), "Couldn't keep a recovery copy.");
      if (workerLoads) assert.deepEqual(problems.console, []);
    } finally {
      await context.close();
      await studio.stop();
      removeDir(dataDir);
    }
  });
}

// A host slow to answer must not hold back the copy of a later edit: it is sent while the
// earlier one waits, and the earlier one, answered last, does not replace it.
test("a copy unanswered by the host does not hold back the next edit's copy, nor overwrite it", async () => {
  const dataDir = tempDir();
  const studio = await startStudio({ dataDir });
  const { context, page, problems } = await openEditor(browser, studio.url, { viewport: VIEWPORT, recovery: true });
  const puts = [];
  let answered = 0;
  context.on("response", (r) => r.request().method() === "PUT" && r.url().endsWith("/service/recovery") && answered++);
  let release;
  const held = new Promise((r) => (release = r));
  await context.route(
    (u) => u.pathname.endsWith("/service/recovery"),
    async (route) => {
      if (route.request().method() !== "PUT") return route.continue();
      puts.push(JSON.parse(route.request().postData()));
      if (puts.length === 1) await held;
      await route.continue();
    },
  );
  try {
    const parts = (copy) => copy.project.instances.filter((r) => r.type === "Part").length;
    await page.click("#build-add-block");
    await until(page, () => true);
    for (let waited = 0; puts.length === 0 && waited < 20000; waited += 50) await settle(50);
    assert.equal(puts.length, 1, "the first edit's copy is sent");
    await page.click("#build-add-block");
    const shown = await onScreen(page);
    for (let waited = 0; puts.length < 2 && waited < 20000; waited += 50) await settle(50);
    assert.equal(puts.length, 2, "the next copy is sent while the first is unanswered");
    assert.deepEqual(puts[1].project, shown);
    assert.ok(puts[1].time > puts[0].time);
    const kept = () => {
      const [slot] = copyFiles(dataDir);
      return slot ? keptCopy(dataDir, slot) : null;
    };
    for (let waited = 0; parts(kept() ?? { project: { instances: [] } }) < 3 && waited < 20000; waited += 50)
      await settle(50);
    release();
    for (let waited = 0; answered < 2 && waited < 20000; waited += 50) await settle(50);
    assert.equal(answered, 2, "both copies answered");
    assert.deepEqual(kept().project, shown, "the later copy stays");
    assert.deepEqual(problems.console, []);
  } finally {
    release();
    await context.close();
    await studio.stop();
    removeDir(dataDir);
  }
});

test("offer: newest first, unreadable copies set aside, Escape decides later, Discard, a deep link waits", async () => {
  const dataDir = tempDir();
  const folder = path.join(dataDir, "recovery");
  mkdirSync(folder, { recursive: true, mode: 0o700 });
  writeFileSync(path.join(folder, "00000000000000b1.json"), copyText({ time: 1000, name: null }));
  writeFileSync(path.join(folder, "00000000000000b2.json"), copyText({ time: 3000, name: "Tower", parts: 1 }));
  writeFileSync(path.join(folder, "00000000000000b3.json"), copyText({ time: 2000 }).slice(0, 90));
  const studio = await startStudio({ dataDir });
  // Opened inside the try: a page that fails to open must still stop its studio.
  let context, page;
  try {
    ({ context, page } = await openEditor(browser, studio.url + `?game=${GAME_ID}`, { recovery: true }));
    await until(page, () => document.getElementById("studio-recovery-dialog").open);
    const rows = await page.locator("#studio-recovery-list li strong").allTextContents();
    assert.deepEqual(rows, ["Tower", "Untitled Game"]);
    assert.equal(await page.textContent("#studio-recovery-status"), "A copy of unsaved work could not be read.");
    assert.equal(await saveStatus(page), "A copy of unsaved work could not be read.");
    assert.deepEqual(
      readdirSync(folder).filter((n) => n.startsWith("00000000000000b3")),
      ["00000000000000b3.json.damaged"],
    );
    assert.equal(
      await page.evaluate(() => document.getElementById("studio-login-dialog").open),
      false,
      "the deep link waits",
    );

    await page.keyboard.press("Escape");
    assert.equal(await offerOpen(page), false);
    await until(page, () => document.getElementById("studio-login-dialog").open);
    assert.deepEqual(copyFiles(dataDir), ["00000000000000b1", "00000000000000b2"], "kept for later");

    assert.equal(await loadAndAsk(page, studio.url), true, "offered again at the next start");
    await page.click("#studio-recovery-list li:first-child button:text('Discard')");
    await until(page, () => document.querySelectorAll("#studio-recovery-list li").length === 1);
    assert.deepEqual(copyFiles(dataDir), ["00000000000000b1"]);
    assert.equal(await page.evaluate(() => document.activeElement.textContent), "Restore");
    await page.click("#studio-recovery-list button:text('Discard')");
    await until(page, () => !document.getElementById("studio-recovery-dialog").open);
    assert.deepEqual(copyFiles(dataDir), []);
    assert.equal(await loadAndAsk(page, studio.url), false, "nothing left to offer");
  } finally {
    await context?.close();
    await studio.stop();
    removeDir(dataDir);
  }
});

test("two studios on one data folder: a running studio's work is never offered to the other", async () => {
  const dataDir = tempDir();
  const first = await startStudio({ dataDir });
  const other = await startStudio({ dataDir });
  const a = await openEditor(browser, first.url, { recovery: true });
  const b = await openEditor(browser, other.url, { recovery: true });
  try {
    await a.page.click("#build-add-block");
    await a.page.click("#build-add-block");
    const shown = await onScreen(a.page);
    await settle(1500);
    assert.equal(copyFiles(dataDir).length, 1);
    assert.equal(await loadAndAsk(b.page, other.url), false, "not offered while its studio runs");
    await b.page.click("#build-add-block");
    await settle(1500);
    assert.equal(copyFiles(dataDir).length, 2, "each studio keeps its own copy");

    await a.context.close();
    await first.stop(); // a clean close keeps the copy for the next start
    assert.equal(await loadAndAsk(b.page, other.url), true, "offered once its studio ended");
    const rows = await b.page.locator("#studio-recovery-list li").count();
    assert.equal(rows, 2, "the ended studio's copy, and the copy of the page that was reloaded");
    // Newest first: the reloaded page's own copy, then the ended studio's.
    await b.page.click("#studio-recovery-list li:last-child button:text('Restore')");
    await waitSaveStatus(b.page, "Restored unsaved changes.");
    assert.deepEqual(await onScreen(b.page), shown);
  } finally {
    await a.context.close().catch(() => {});
    await b.context.close();
    await other.stop();
    await first.stop();
    removeDir(dataDir);
  }
});

test(
  "a full disk: the page says so once and editing goes on",
  { skip: process.getuid?.() !== 0 && "needs root to mount a small file system" },
  async () => {
    const dataDir = tempDir();
    execFileSync("mount", ["-t", "tmpfs", "-o", "size=96k,mode=0700", "tmpfs", dataDir]);
    const studio = await startStudio({ dataDir });
    const { context, page } = await openEditor(browser, studio.url, { recovery: true });
    try {
      await page.evaluate(() => {
        window.__notKept = 0;
        const status = document.getElementById("build-save-status");
        new MutationObserver(() => {
          if (status.textContent === "Couldn't keep a recovery copy.") window.__notKept += 1;
        }).observe(status, { childList: true, characterData: true, subtree: true });
      });
      // A project larger than the disk's room, then edits after it.
      for (let i = 0; i < 5; i++) await page.click("#build-add-block");
      await page.evaluate(() => {
        const many = [];
        for (let i = 0; i < 1500; i++) {
          many.push({
            id: `f${i}`,
            type: "Part",
            name: "Part" + "x".repeat(40),
            parent: null,
            meshId: "1",
            block: [i, 0.5, 0, 1, 1, 1, 0, 0, 0, 1, 100, 100, 100, 0],
          });
        }
        window.__editor.replaceProject(many);
      });
      await until(page, () => window.__notKept === 1);
      const before = await page.evaluate(() => window.__editor.editCount);
      await page.click("#build-add-block");
      await settle(1500);
      assert.equal(await page.evaluate(() => window.__editor.editCount), before + 1, "editing goes on");
      assert.equal(await page.evaluate(() => window.__notKept), 1, "said once");
      assert.equal(await markerShown(page), true);
    } finally {
      await context.close();
      await studio.stop();
      execFileSync("umount", ["-l", dataDir]);
      removeDir(dataDir);
    }
  },
);

test(`${KILL_ROUNDS} SIGKILLs of the host at random moments during editing: nothing older than 1.5 s is restored`, async () => {
  const { lost, dataDir } = await killRounds(browser, KILL_ROUNDS);
  removeDir(dataDir);
  assert.deepEqual(lost, []);
});
