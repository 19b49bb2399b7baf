// Games on the reference site through the real host, the account panel and .qrro files,
// driven by clicks and typing in Chromium.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { launchBrowser, pollUntil, withinLimit } from "./harness.mjs";
import { openEditor, until, part, model, trackAnswers, answersRead } from "./editor-support.mjs";
import { startStudioWithSite, ACCOUNTS } from "./site-support.mjs";
import { writeProject } from "../../app/studio-project.js";
import { saveBody } from "../../app/studio-persistence.js";

const PAGE_SIZE = 2;
// A question that a command asks comes at once; this only keeps a missing one from hanging.
const QUESTION_LIMIT_MS = 10000;
let env;
let browser;
const contexts = [];

before(async () => {
  env = await startStudioWithSite({ siteOptions: { pageSize: PAGE_SIZE } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await env?.stop();
});

// A fresh editor page (signed out on the page; the host may still hold an earlier sign-in).
async function studioPage(query = "", options = {}) {
  while (contexts.length) await contexts.pop().close();
  const { context, page, problems } = await openEditor(browser, env.url + query, options);
  contexts.push(context);
  page.problems = problems;
  await trackAnswers(page);
  return page;
}

const saveStatus = (page) => page.locator("#build-save-status").textContent();
const waitSaveStatus = (page, text) =>
  until(page, (t) => document.getElementById("build-save-status").textContent === t, text);
const names = (page) => page.evaluate(() => [...window.__editor.nodes.values()].map((r) => r.name));
const editCount = (page) => page.evaluate(() => window.__editor.editCount);
const canEdit = (page) => page.evaluate(() => window.__editor.persistence.canEdit());
const isOpen = (page, id) => page.evaluate((i) => document.getElementById(i).open, id);
const requests = (method, prefix) =>
  env.events.filter((e) => e.event === "request" && e.method === method && e.url.startsWith(prefix));

async function fileCommand(page, id) {
  if (!(await isOpen(page, "build-file-menu"))) await page.click("#build-file-menu > summary");
  await page.click(`#${id}`);
}

// Answers the next confirmation question; resolves with its text, or fails when none comes.
function answerQuestion(page, accept) {
  const asked = withinLimit(
    "a confirmation question",
    new Promise((resolve) => {
      page.once("dialog", async (dialog) => {
        const text = dialog.message();
        await (accept ? dialog.accept() : dialog.dismiss());
        resolve(text);
      });
    }),
    QUESTION_LIMIT_MS,
  );
  asked.catch(() => {}); // the caller awaits it later; a miss is reported there
  return asked;
}

async function typeLogin(page, { username, password }) {
  await until(page, () => document.getElementById("studio-login-dialog").open);
  await page.click('#studio-login-form input[name="username"]');
  await page.keyboard.type(username);
  await page.click('#studio-login-form input[name="password"]');
  await page.keyboard.type(password);
  await page.keyboard.press("Enter");
}

async function signIn(page, who = "ada") {
  await page.click("#studio-login");
  await typeLogin(page, ACCOUNTS[who]);
  await waitSaveStatus(page, `Signed in as ${who}.`);
}

// A user edit: Add Part through its button.
async function edit(page) {
  const before = await editCount(page);
  await page.click("#build-add-block");
  await until(page, (n) => window.__editor.editCount > n, before);
}

async function saveNew(page, name) {
  await fileCommand(page, "build-save-as");
  await until(page, () => document.getElementById("studio-game-name").open);
  await page.click('#studio-game-name input[name="name"]');
  await page.keyboard.type(name);
  await page.keyboard.press("Enter");
  await waitSaveStatus(page, `Saved "${name}".`);
  const put = requests("PUT", "/api/games/").at(-1);
  return put.url.slice("/api/games/".length);
}

const gameId = (n) => n.toString(16).padStart(32, "0");

// Polls a condition of this process (the site's state).
const waitFor = (what, predicate) => pollUntil(what, predicate, { limitMs: 30000, every: 20 });

test("sign-in dialog: form rules, proof, work in progress, errors, account area", async () => {
  const page = await studioPage();
  const logins = () => requests("POST", "/api/login").length;
  const sent = logins();

  // The browser's own form rules keep bad usernames from being sent.
  for (const username of ["ab", "has space", "a-b"]) {
    await page.click("#studio-login");
    await page.keyboard.type(username);
    await page.click('#studio-login-form input[name="password"]');
    await page.keyboard.type("secret");
    await page.keyboard.press("Enter");
    assert.equal(await isOpen(page, "studio-login-dialog"), true, username);
    await page.click("#studio-login-cancel");
    assert.equal(await isOpen(page, "studio-login-dialog"), false);
  }
  assert.equal(logins(), sent, "nothing sent for an invalid form");

  // Cancel resets the form: the next opening starts empty.
  await page.click("#studio-login");
  assert.equal(await page.inputValue('#studio-login-form input[name="username"]'), "");

  // A wrong password: "Signing in…" while the site answers, buttons disabled, Escape ignored.
  const held = env.site.hold((method, url) => method === "POST" && url === "/api/login");
  await page.keyboard.type("ada");
  await page.click('#studio-login-form input[name="password"]');
  await page.keyboard.type("wrong-password");
  await page.keyboard.press("Enter");
  await held.arrived;
  assert.equal(await page.textContent("#studio-login-message"), "Signing in\u2026");
  assert.deepEqual(
    await page.evaluate(() =>
      ["studio-login-submit", "studio-login-cancel"].map((id) => document.getElementById(id).disabled),
    ),
    [true, true],
  );
  assert.equal(await canEdit(page), false);
  await page.keyboard.press("Escape");
  assert.equal(await isOpen(page, "studio-login-dialog"), true, "Escape does not close while signing in");
  held.release();
  await until(
    page,
    () => document.getElementById("studio-login-message").textContent === "Wrong username or password.",
  );
  assert.equal(await page.inputValue('#studio-login-form input[name="password"]'), "", "the password is emptied");
  assert.equal(await canEdit(page), true);
  assert.equal(await page.isDisabled("#studio-login-submit"), false);

  // Right password, username with letter case and spaces around it.
  await page.click('#studio-login-form input[name="password"]');
  await page.keyboard.type(ACCOUNTS.ada.password);
  await page.keyboard.press("Enter");
  await waitSaveStatus(page, "Signed in as ada.");
  assert.equal(await isOpen(page, "studio-login-dialog"), false);
  assert.deepEqual(
    await page.evaluate(() => [
      document.getElementById("studio-member").hidden,
      document.getElementById("studio-member").textContent,
      document.getElementById("studio-login").hidden,
      document.getElementById("studio-logout").hidden,
      document.activeElement.id,
    ]),
    [false, "ada", true, false, "build-viewport"],
  );
  const login = requests("POST", "/api/login").at(-1);
  assert.ok(!login.headers.some((h) => /lovelace/.test(h)), "no password in the headers");

  // Escape closes the dialog when nothing is under way.
  await page.click("#studio-logout");
  await waitSaveStatus(page, "Logged out.");
  await page.click("#studio-login");
  await page.keyboard.press("Escape");
  assert.equal(await isOpen(page, "studio-login-dialog"), false);
  assert.deepEqual(page.problems.foreign, []);
});

test("save: name dialog, fresh id and revision 0, then the received revision; save as new", async () => {
  const page = await studioPage();

  // Signed out: Save opens the login dialog and says nothing.
  await page.locator("#build-viewport").focus();
  await page.keyboard.press("Control+KeyS");
  assert.equal(await isOpen(page, "studio-login-dialog"), true);
  assert.equal(await saveStatus(page), "");
  await typeLogin(page, ACCOUNTS.ada);
  await waitSaveStatus(page, "Signed in as ada.");

  // No current Game: Save asks for a name; Cancel and a blank name store nothing.
  const puts = requests("PUT", "/api/games/").length;
  await fileCommand(page, "build-save");
  assert.equal(await isOpen(page, "studio-game-name"), true);
  assert.equal(await isOpen(page, "build-file-menu"), false, "the menu closes before the dialog opens");
  await page.click("#game-name-cancel");
  assert.equal(await isOpen(page, "studio-game-name"), false);
  await fileCommand(page, "build-save");
  await page.click('#studio-game-name input[name="name"]');
  await page.keyboard.type("   ");
  await page.keyboard.press("Enter");
  assert.equal(await isOpen(page, "studio-game-name"), true, "a blank name keeps the dialog open");
  assert.equal(requests("PUT", "/api/games/").length, puts);
  await page.keyboard.press("Control+A");
  await page.keyboard.type("  Tower  ");
  await page.keyboard.press("Enter");
  await waitSaveStatus(page, 'Saved "Tower".');
  assert.equal(await isOpen(page, "build-file-menu"), false);
  const first = requests("PUT", "/api/games/").at(-1);
  const id = first.url.slice("/api/games/".length);
  assert.match(id, /^[0-9a-f]{32}$/);
  assert.ok(first.headers.includes("ada"), "the account header names the signed-in account");
  assert.equal(env.site.storedGame(id).revision, 1, "stored from revision 0");
  assert.equal(env.site.storedGame(id).name, "Tower");

  // The second save goes to the same id with the received revision.
  await edit(page);
  await page.locator("#build-viewport").focus();
  await page.keyboard.press("Control+KeyS");
  await waitFor("the second save to reach the site", () => env.site.storedGame(id).revision === 2);
  await until(page, () => window.__editor.persistence.canEdit());
  assert.equal(env.site.storedGame(id).game.instances.length, 2);

  // While a save is under way nothing else starts and the editor refuses edits.
  const held = env.site.hold((method, url) => method === "PUT" && url === `/api/games/${id}`);
  await edit(page);
  await page.keyboard.press("Control+KeyS");
  await held.arrived;
  assert.equal(await canEdit(page), false);
  const count = await editCount(page);
  await fileCommand(page, "build-new");
  await fileCommand(page, "build-save-as");
  await fileCommand(page, "build-open");
  await page.click("#build-add-block");
  assert.deepEqual(
    await page.evaluate(() => ["studio-game-name", "studio-game-picker"].map((d) => document.getElementById(d).open)),
    [false, false],
  );
  assert.equal(await editCount(page), count, "no edit and no New Game while saving");
  held.release();
  await until(page, () => window.__editor.persistence.canEdit());
  await waitSaveStatus(page, 'Saved "Tower".');
  assert.equal(env.site.storedGame(id).revision, 3);

  // Save as New: always a name, always a new id from revision 0.
  const copy = await saveNew(page, "Tower copy");
  assert.notEqual(copy, id);
  assert.equal(env.site.storedGame(copy).revision, 1);
});

test("save: conflicts keep everything, an expired session signs out but keeps the work", async () => {
  const page = await studioPage();
  await signIn(page);
  const id = await saveNew(page, "Bridge");
  await edit(page);

  // Someone else saved meanwhile: 409.
  const stored = env.site.storedGame(id);
  env.site.storeGame(id, { owner: "ada", name: "Bridge", revision: 7, game: stored.game });
  const before = await names(page);
  await page.locator("#build-viewport").focus();
  await page.keyboard.press("Control+KeyS");
  await waitSaveStatus(page, "This Game changed or was deleted. Open it again before saving.");
  assert.deepEqual(await names(page), before);
  assert.equal(await page.textContent("#studio-member"), "ada");

  // Reload asks before dropping the edits; refusing changes nothing.
  const asked = answerQuestion(page, false);
  await fileCommand(page, "build-load");
  assert.equal(await asked, "Replace your unsaved changes with the saved Game?");
  await until(page, () => window.__editor.persistence.canEdit());
  assert.deepEqual(await names(page), before);
  const accepted = answerQuestion(page, true);
  await fileCommand(page, "build-load");
  await accepted;
  await waitSaveStatus(page, 'Opened "Bridge".');
  assert.equal((await names(page)).length, 1);
  await edit(page);
  await page.keyboard.press("Control+KeyS");
  await waitSaveStatus(page, 'Saved "Bridge".');
  assert.equal(env.site.storedGame(id).revision, 8, "saved from the reloaded revision");

  // The host's sign-in ends behind the page's back: the next save gets 401.
  await edit(page);
  const work = await names(page);
  await page.evaluate(() => fetch("./service/logout", { method: "POST", headers: { "X-Quarro-Studio": "1" } }));
  await page.keyboard.press("Control+KeyS");
  await waitSaveStatus(page, "Your session expired. Log in again.");
  assert.deepEqual(
    await page.evaluate(() => [
      document.getElementById("studio-login").hidden,
      document.getElementById("studio-logout").hidden,
      document.getElementById("studio-member").hidden,
      document.getElementById("studio-member").textContent,
    ]),
    [false, true, true, ""],
  );
  assert.deepEqual(await names(page), work, "the unsaved work stays on screen");

  // Signing in again forgets the current Game: the next save asks for a name.
  await signIn(page);
  await page.keyboard.press("Control+KeyS");
  assert.equal(await isOpen(page, "studio-game-name"), true);
  await page.click("#game-name-cancel");
});

// Runs `command` and resolves with the questions it asked, each accepted, once the save
// status reads `done` (emptied first, so that an equal earlier text does not count).
async function questionsOf(page, command, done) {
  const asked = [];
  const answer = (dialog) => {
    asked.push(dialog.message());
    return dialog.accept();
  };
  page.on("dialog", answer);
  try {
    await page.evaluate(() => {
      document.getElementById("build-save-status").textContent = "";
    });
    await command();
    await waitSaveStatus(page, done);
  } finally {
    page.off("dialog", answer);
  }
  return asked;
}

const ASK_OPEN = "Replace your unsaved changes with the saved Game?";
const CLEAN_FILE = Buffer.from(JSON.stringify(writeProject([part(2, 0.5, 2, { id: "clean", name: "Clean" })])));

// The commands that ask before unsaved edits are lost; `game` is the current Game's name.
const FOLLOW_UPS = {
  "New Game": {
    question: "Start a new Game and discard unsaved changes?",
    run: (page) => questionsOf(page, () => fileCommand(page, "build-new"), "New Game."),
  },
  Reload: {
    question: ASK_OPEN,
    run: (page, game) => questionsOf(page, () => fileCommand(page, "build-load"), `Opened "${game}".`),
  },
  Open: {
    question: ASK_OPEN,
    run: (page, game) =>
      questionsOf(
        page,
        async () => {
          await fileCommand(page, "build-open");
          await until(page, (g) => document.querySelector("#studio-games li button")?.textContent === g, game);
          await page.click("#studio-games li:first-child button");
        },
        `Opened "${game}".`,
      ),
  },
  Import: {
    question: "Replace the current Game with this file?",
    run: (page) =>
      questionsOf(
        page,
        async () => {
          const [chooser] = await Promise.all([page.waitForEvent("filechooser"), fileCommand(page, "build-import")]);
          await chooser.setFiles({ name: "clean.qrro", mimeType: "application/octet-stream", buffer: CLEAN_FILE });
        },
        "Game imported.",
      ),
  },
  "Log out": {
    question: "Log out and discard unsaved changes?",
    run: (page) => questionsOf(page, () => page.click("#studio-logout"), "Logged out."),
  },
};

const saveKey = (page, done) =>
  questionsOf(
    page,
    async () => {
      await page.locator("#build-viewport").focus();
      await page.keyboard.press("Control+KeyS");
    },
    done,
  );

// Ways to reach a state, signed in; each resolves with the current Game's name, if any.
const STATES = {
  "a save": async (page, name) => {
    await edit(page);
    await saveNew(page, name);
    return name;
  },
  "an open": async (page, name) => {
    await saveNew(page, name);
    await edit(page);
    await FOLLOW_UPS.Reload.run(page, name);
    return name;
  },
  "New Game": async (page) => {
    await edit(page);
    await FOLLOW_UPS["New Game"].run(page);
    return null;
  },
  "a sign-out": async (page) => {
    await edit(page);
    await FOLLOW_UPS["Log out"].run(page);
    await signIn(page);
    return null;
  },
  "an edit": async (page, name) => {
    await saveNew(page, name);
    await edit(page);
    return name;
  },
  "a refused save": async (page, name) => {
    const id = await saveNew(page, name);
    await edit(page);
    env.site.storeGame(id, { owner: "ada", name, revision: 50, game: env.site.storedGame(id).game });
    await saveKey(page, "This Game changed or was deleted. Open it again before saving.");
    return name;
  },
  "an expired session": async (page, name) => {
    await saveNew(page, name);
    await edit(page);
    await page.evaluate(() => fetch("./service/logout", { method: "POST", headers: { "X-Quarro-Studio": "1" } }));
    await saveKey(page, "Your session expired. Log in again.");
    await signIn(page);
    return null;
  },
};

test("unsaved state: no question after a save, an open, New Game or a sign-out; one after an edit or a failed save", async () => {
  const page = await studioPage();
  const all = Object.keys(FOLLOW_UPS);
  const cases = [
    ...all.map((command) => ["a save", command, false]),
    ["an open", "New Game", false],
    ["an open", "Log out", false],
    ["New Game", "Import", false],
    ["New Game", "New Game", false],
    ["a sign-out", "New Game", false],
    ...all.map((command) => ["an edit", command, true]),
    ["a refused save", "New Game", true],
    ["a refused save", "Reload", true],
    ["an expired session", "New Game", true],
  ];
  let n = 0;
  for (const [state, command, asks] of cases) {
    if (await page.isVisible("#studio-login")) await signIn(page);
    const game = await STATES[state](page, `Unsaved ${(n += 1)}`);
    const { question, run } = FOLLOW_UPS[command];
    assert.deepEqual(await run(page, game), asks ? [question] : [], `${command} after ${state}`);
  }
});

// Model records with long ids and names until the save body has exactly `target` bytes.
function projectOfBytes(target, name) {
  const list = [part(0, 0.5, 0, { id: "base", name: "Base" })];
  const bytes = () => saveBody(0, name, writeProject(list)).bytes;
  for (let i = 0; bytes() < target; i += 1) {
    for (let k = 0; k < 500; k += 1) {
      list.push({ id: `m${i}_${k}`.padEnd(64, "x"), type: "Model", name: "n".repeat(80), parent: null });
    }
  }
  let excess = bytes() - target;
  for (let i = list.length - 1; excess > 0; i -= 1) {
    const cut = Math.min(79, excess);
    list[i].name = "n".repeat(80 - cut);
    excess -= cut;
  }
  assert.equal(bytes(), target);
  return list;
}

test("save: 1800000 body bytes are sent, 1800001 are refused before any request", async () => {
  const page = await studioPage();
  await signIn(page);
  const cases = [
    { target: 1800000, sent: true },
    { target: 1800001, sent: false },
  ];
  for (const { target, sent } of cases) {
    const list = projectOfBytes(target, "Big");
    await page.evaluate((data) => window.__editor.replaceProject(data, { privateReset: true }), list);
    const puts = requests("PUT", "/api/games/").length;
    await fileCommand(page, "build-save-as");
    await page.click('#studio-game-name input[name="name"]');
    await page.keyboard.type("Big");
    await page.keyboard.press("Enter");
    await waitSaveStatus(page, sent ? 'Saved "Big".' : "This Game is too large. You can export it as a .qrro file.");
    assert.equal(requests("PUT", "/api/games/").length, puts + (sent ? 1 : 0), `${target}`);
    if (sent) {
      const id = requests("PUT", "/api/games/").at(-1).url.slice("/api/games/".length);
      assert.equal(env.site.storedGame(id).game.instances.length, list.length);
    }
  }
});

test("open: picker pages, load more, questions, undo emptied, answers dropped after close", async () => {
  const page = await studioPage();
  await signIn(page, "grace");

  // An account without Games.
  await fileCommand(page, "build-open");
  await until(
    page,
    () => document.getElementById("studio-games-status").textContent === "You haven't saved a Game yet.",
  );
  assert.equal(await page.isHidden("#game-picker-more"), true);
  await page.click("#game-picker-close");

  for (const [n, name] of ["One", "Two", "Three"].entries()) {
    env.site.storeGame(gameId(0xa0 + n), {
      owner: "grace",
      name,
      revision: 4,
      game: writeProject([part(n, 0.5, 0, { id: `g${n}`, name })]),
    });
  }
  await fileCommand(page, "build-open");
  await until(page, () => document.querySelectorAll("#studio-games button").length === 2);
  assert.equal(await page.isVisible("#game-picker-more"), true);
  await page.click("#game-picker-more");
  await until(page, () => document.querySelectorAll("#studio-games button").length === 3);
  assert.deepEqual(await page.$$eval("#studio-games button", (b) => b.map((x) => [x.type, x.textContent])), [
    ["button", "Three"],
    ["button", "Two"],
    ["button", "One"],
  ]);
  assert.equal(await page.isHidden("#game-picker-more"), true, "no next page");
  assert.equal(await page.textContent("#studio-games-status"), "");

  // Unsaved edits: refusing the question changes nothing and leaves the picker open.
  await page.click("#game-picker-close");
  await edit(page);
  const before = await names(page);
  await fileCommand(page, "build-open");
  await until(page, () => document.querySelectorAll("#studio-games button").length === 2);
  const refused = answerQuestion(page, false);
  await page.click("#studio-games li:nth-child(2) button");
  assert.equal(await refused, "Replace your unsaved changes with the saved Game?");
  await until(page, () => window.__editor.persistence.canEdit());
  assert.deepEqual(await names(page), before);
  assert.equal(await isOpen(page, "studio-game-picker"), true);
  const accepted = answerQuestion(page, true);
  await page.click("#studio-games li:nth-child(2) button");
  await accepted;
  await waitSaveStatus(page, 'Opened "Two".');
  assert.deepEqual(await names(page), ["Two"]);
  assert.equal(await isOpen(page, "studio-game-picker"), false);
  assert.deepEqual(
    await page.evaluate(() => [window.__editor.undoHistory.length, window.__editor.redoHistory.length]),
    [0, 0],
  );
  await page.keyboard.press("Control+KeyZ");
  assert.deepEqual(await names(page), ["Two"], "nothing to undo");

  // Opened Games save back under their id with their revision.
  await edit(page);
  await page.keyboard.press("Control+KeyS");
  await waitSaveStatus(page, 'Saved "Two".');
  assert.equal(env.site.storedGame(gameId(0xa1)).revision, 5);

  // A page that arrives after the picker closed is dropped, also when it opened again.
  for (const reopen of [false, true]) {
    const held = env.site.hold((method, url) => method === "GET" && url === "/api/games");
    await fileCommand(page, "build-open");
    await held.arrived;
    assert.equal(await page.textContent("#studio-games-status"), "Loading Games\u2026");
    await page.click("#game-picker-close");
    const answered = page.waitForResponse((r) => r.url().endsWith("/service/games"));
    const list = (u) => u.pathname.endsWith("/service/games") && u.search === "";
    const read = await answersRead(page, list);
    if (reopen) {
      const second = env.site.hold((method, url) => method === "GET" && url === "/api/games");
      await fileCommand(page, "build-open");
      held.release();
      await second.arrived;
      await (await answered).finished();
      second.release();
      await until(page, () => document.getElementById("studio-games-status").textContent === "");
      assert.equal(await page.locator("#studio-games li").count(), PAGE_SIZE, "one page, not two");
      await page.click("#game-picker-close");
    } else {
      held.release();
      await pollUntil("the page to read the list", async () => (await answersRead(page, list)) > read);
      assert.equal(await page.locator("#studio-games li").count(), 0);
      assert.equal(await page.textContent("#studio-games-status"), "Loading Games\u2026");
    }
  }

  // New Game asks before dropping edits.
  await edit(page);
  const keep = await names(page);
  const no = answerQuestion(page, false);
  await fileCommand(page, "build-new");
  assert.equal(await no, "Start a new Game and discard unsaved changes?");
  assert.deepEqual(await names(page), keep);
  const yes = answerQuestion(page, true);
  await fileCommand(page, "build-new");
  await yes;
  await waitSaveStatus(page, "New Game.");
  assert.deepEqual(await names(page), ["Baseplate"]);
  assert.equal(await page.evaluate(() => window.__editor.undoHistory.length), 0);
  // No current Game any more: Reload opens the picker, Save asks for a name.
  await fileCommand(page, "build-load");
  assert.equal(await isOpen(page, "studio-game-picker"), true);
  await page.click("#game-picker-close");
});

test("open: damaged, oversized and unusual Games from the site", async () => {
  const page = await studioPage();
  await signIn(page);
  await edit(page);
  const before = await names(page);
  const many = [];
  for (let i = 0; i < 8193; i += 1) {
    many.push(model(`m${i}`), part(i % 91, 0.5, Math.floor(i / 91), { id: `p${i}`, parent: `m${i}`, name: "P" }));
  }
  const doc = (instances, extra = {}) => ({ format: "quarro-build", version: 5, instances, ...extra });
  const refused = [
    ["damaged", doc("none"), "Invalid Quarro project."],
    ["newer", { format: "quarro-build", version: 6, instances: [] }, "This project needs a newer Quarro Studio."],
    ["no document", null, "Invalid construction data."],
    [
      "bad block",
      doc([{ id: "a", type: "Part", name: "A", parent: null, meshId: "1", block: [0] }]),
      "Invalid construction data.",
    ],
    ["16387 records", doc([...many, model("extra")]), "Invalid Quarro project."],
    // The host relays no more than its answer limit: the cut text is no JSON.
    ["oversized", doc([], { pad: "x".repeat(1816384) }), "This .qrro file is invalid."],
  ];
  let n = 0xb0;
  const openNewest = async (label, game) => {
    env.site.storeGame(gameId(n++), { owner: "ada", name: label, game });
    await fileCommand(page, "build-open");
    await until(page, (l) => document.querySelector("#studio-games li button")?.textContent === l, label);
    await page.click("#studio-games li:first-child button");
    await until(
      page,
      () =>
        window.__editor.persistence.canEdit() &&
        document.getElementById("build-save-status").textContent !== "Signed in as ada.",
    );
  };
  // The question comes first; accepting it still changes nothing when the Game cannot be read.
  const questions = [];
  page.on("dialog", async (dialog) => {
    questions.push(dialog.message());
    await dialog.accept();
  });
  for (const [label, game, message] of refused) {
    await openNewest(label, game);
    // A cut answer fails before there is a Game to ask about.
    const asked = label === "oversized" ? [] : ["Replace your unsaved changes with the saved Game?"];
    assert.deepEqual(questions.splice(0), asked, label);
    assert.equal(await saveStatus(page), message, label);
    assert.deepEqual(await names(page), before, label);
    assert.equal(await isOpen(page, "studio-game-picker"), true, label);
    await page.click("#game-picker-close");
    await page.evaluate(() => {
      document.getElementById("build-save-status").textContent = "Signed in as ada.";
    });
  }

  page.removeAllListeners("dialog");

  // Limits themselves open: no Parts at all, and 16386 records (8193 Parts).
  const opened = [
    ["empty", doc([]), 0],
    ["16386 records", doc(many), 16386],
  ];
  for (const [label, game, count] of opened) {
    const question = answerQuestion(page, true);
    await openNewest(label, game);
    if (label === "empty") await question;
    assert.equal(await saveStatus(page), `Opened "${label}".`);
    assert.equal(await page.evaluate(() => window.__editor.nodes.size), count);
    page.removeAllListeners("dialog");
    await page.evaluate(() => {
      document.getElementById("build-save-status").textContent = "Signed in as ada.";
    });
  }
});

test("import: name rule, size limit, invalid files, the unsaved-edits question", async () => {
  const page = await studioPage();
  const project = writeProject([part(1, 0.5, 1, { id: "imp", name: "Imported" })]);
  const good = Buffer.from(JSON.stringify(project));
  const choose = async (name, buffer) => {
    const [chooser] = await Promise.all([page.waitForEvent("filechooser"), fileCommand(page, "build-import")]);
    assert.equal(await isOpen(page, "build-file-menu"), false);
    await page.evaluate(() => {
      document.getElementById("build-save-status").textContent = "";
    });
    await chooser.setFiles({ name, mimeType: "application/octet-stream", buffer });
    await until(page, () => document.getElementById("build-save-status").textContent !== "");
    return saveStatus(page);
  };
  const utf16 = Buffer.concat([Buffer.from([0xff, 0xfe]), Buffer.from(JSON.stringify(project), "utf16le")]);
  const cases = [
    ["game.json", good, "Choose a .qrro file."],
    ["game.qrro.txt", good, "Choose a .qrro file."],
    ["empty.qrro", Buffer.alloc(0), "This .qrro file is invalid."],
    ["broken.qrro", Buffer.from('{"format":'), "This .qrro file is invalid."],
    ["binary.qrro", Buffer.from([0, 159, 146, 150, 255, 1, 2]), "This .qrro file is invalid."],
    ["utf16.qrro", utf16, "This .qrro file is invalid."],
    ["huge.qrro", Buffer.alloc(8388609, 0x20), "This project is too large."],
    ["deep.qrro", Buffer.from("[".repeat(200000) + "]".repeat(200000)), "Invalid construction data."],
    ["deep-object.qrro", Buffer.from('{"a":'.repeat(200000) + "1" + "}".repeat(200000)), "Invalid construction data."],
    [
      "newer.qrro",
      Buffer.from('{"format":"quarro-build","version":6,"instances":[]}'),
      "This project needs a newer Quarro Studio.",
    ],
  ];
  for (const [name, buffer, message] of cases) {
    assert.equal(await choose(name, buffer), message, name);
    assert.deepEqual(await names(page), ["Baseplate"], name);
  }

  // Upper-case extension, exactly 8 MiB with padding: accepted; the import counts as unsaved.
  const padded = Buffer.concat([good, Buffer.alloc(8388608 - good.length, 0x20)]);
  assert.equal(await choose("TOWER.QRRO", padded), "Game imported.");
  assert.deepEqual(await names(page), ["Imported"]);
  assert.equal(await page.evaluate(() => window.__editor.undoHistory.length), 0);
  const asked = answerQuestion(page, false);
  await fileCommand(page, "build-new");
  assert.equal(await asked, "Start a new Game and discard unsaved changes?");
  assert.deepEqual(await names(page), ["Imported"]);

  // Unsaved edits: the question, refused then accepted; the same file can be chosen again.
  const other = Buffer.from(JSON.stringify(writeProject([part(0, 0.5, 0, { id: "o", name: "Other" })])));
  const no = answerQuestion(page, false);
  const [chooser] = await Promise.all([page.waitForEvent("filechooser"), fileCommand(page, "build-import")]);
  await chooser.setFiles({ name: "other.qrro", mimeType: "application/octet-stream", buffer: other });
  assert.equal(await no, "Replace the current Game with this file?");
  await until(page, () => window.__editor.persistence.canEdit());
  assert.deepEqual(await names(page), ["Imported"]);
  const yes = answerQuestion(page, true);
  assert.equal(await choose("other.qrro", other), "Game imported.");
  await yes;
  assert.deepEqual(await names(page), ["Other"]);
});

test("export: file names, download type, the Android bridge", async () => {
  const page = await studioPage("", {
    init: () => {
      const create = URL.createObjectURL;
      window.__blobTypes = [];
      URL.createObjectURL = (blob) => {
        window.__blobTypes.push(blob.type);
        return create.call(URL, blob);
      };
    },
  });
  const download = async () => {
    const [file] = await Promise.all([page.waitForEvent("download"), fileCommand(page, "build-export")]);
    await waitSaveStatus(page, "Game exported.");
    return { name: file.suggestedFilename(), text: readFileSync(await file.path(), "utf8") };
  };
  const plain = await download();
  assert.equal(plain.name, "Game.qrro");
  assert.deepEqual(
    JSON.parse(plain.text).instances.map((r) => r.name),
    ["Baseplate"],
  );
  assert.deepEqual(await page.evaluate(() => window.__blobTypes), ["application/json"]);
  assert.equal(await isOpen(page, "build-file-menu"), false);

  await signIn(page);
  for (const [name, file] of [
    ["Plan: v2?", "Plan_ v2_.qrro"],
    ['<>"/\\|*', "_______.qrro"],
  ]) {
    await saveNew(page, name);
    assert.equal((await download()).name, file);
  }
});

test("Android app: the session at start opens the pending Game, export goes to the bridge", async () => {
  // The host is still signed in from a page before: the session answer names the account.
  const first = await studioPage();
  await signIn(first);
  const id = await saveNew(first, "Phone");
  const page = await studioPage(`?game=${id}`, {
    init: () => {
      window.__exported = [];
      window.QuarroAndroid = { exportGame: (name, text) => window.__exported.push([name, text]) };
    },
  });
  await waitSaveStatus(page, 'Opened "Phone".');
  assert.equal(await isOpen(page, "studio-login-dialog"), false);
  assert.equal(await page.textContent("#studio-member"), "ada");
  await fileCommand(page, "build-export");
  await waitSaveStatus(page, "Choose where to export the Game.");
  const exported = await page.evaluate(() => window.__exported);
  assert.equal(exported.length, 1);
  assert.equal(exported[0][0], "Phone.qrro");
  assert.equal(JSON.parse(exported[0][1]).format, "quarro-build");

  // Nobody signed in on the site: a pending Game asks for the login instead.
  await page.evaluate(() => fetch("./service/logout", { method: "POST", headers: { "X-Quarro-Studio": "1" } }));
  const signedOut = await studioPage(`?game=${id}`, {
    init: () => {
      window.QuarroAndroid = { exportGame() {} };
    },
  });
  await until(signedOut, () => document.getElementById("studio-login-dialog").open);
  assert.equal(await signedOut.isHidden("#studio-member"), true);
});

test("deep link: login at start, the Game after sign-in; wrong ids ignored", async () => {
  const first = await studioPage();
  await signIn(first, "grace");
  const id = await saveNew(first, "Linked");

  // The page asks for the login as it finishes connecting its modules, before the editor's
  // internals are reachable: a look right after loading shows what start-up did.
  for (const wrong of [id.toUpperCase(), id.slice(1), `${id}0`]) {
    const page = await studioPage(`?game=${wrong}`);
    assert.equal(await isOpen(page, "studio-login-dialog"), false, wrong);
  }

  const page = await studioPage(`?game=${id}`);
  assert.equal(await isOpen(page, "studio-login-dialog"), true, "open at once for a right id");
  assert.equal(await page.evaluate(() => document.activeElement.name), "username");
  await typeLogin(page, ACCOUNTS.grace);
  await waitSaveStatus(page, 'Opened "Linked".');
  assert.equal(await isOpen(page, "studio-login-dialog"), false);
  // Only once: a later sign-in opens nothing.
  await page.click("#studio-logout");
  await waitSaveStatus(page, "Logged out.");
  await signIn(page, "grace");
  assert.deepEqual(await names(page), ["Baseplate"]);
});

test("sign-out asks before dropping edits; File menu closes on outside clicks", async () => {
  const page = await studioPage();
  await signIn(page);
  await edit(page);
  const work = await names(page);
  const no = answerQuestion(page, false);
  await page.click("#studio-logout");
  assert.equal(await no, "Log out and discard unsaved changes?");
  await until(page, () => window.__editor.persistence.canEdit());
  assert.equal(await page.textContent("#studio-member"), "ada");
  assert.deepEqual(await names(page), work);
  const yes = answerQuestion(page, true);
  await page.click("#studio-logout");
  await yes;
  await waitSaveStatus(page, "Logged out.");
  assert.deepEqual(await names(page), ["Baseplate"]);
  assert.equal(await page.isVisible("#studio-login"), true);

  // Opening a Game while signed out asks to log in first.
  await fileCommand(page, "build-load");
  assert.equal(await isOpen(page, "studio-login-dialog"), true);
  await page.click("#studio-login-cancel");

  // The status bar itself: its message line may be empty after an edit.
  for (const outside of ["#build-viewport", "#explorer-tree", ".studio-status"]) {
    await page.click("#build-file-menu > summary");
    assert.equal(await isOpen(page, "build-file-menu"), true);
    await page.click(outside, { position: { x: 5, y: 5 }, force: true });
    assert.equal(await isOpen(page, "build-file-menu"), false, outside);
  }
  await page.click("#build-file-menu > summary");
  await page.click("#build-file-menu .menu-panel", { position: { x: 2, y: 2 } });
  assert.equal(await isOpen(page, "build-file-menu"), true, "a click inside keeps it open");
});
