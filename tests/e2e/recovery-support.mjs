// Shared by the recovery tests and the long kill loop (bench/recovery-kills.bench.mjs):
// the project on screen, the recovery offer, and rounds of scripted editing that end with
// SIGKILL of the host at a random moment.
import { startStudio, tempDir } from "./harness.mjs";
import { openEditor, until } from "./editor-support.mjs";

// The project document of what the editor holds, as a save would write it (read without
// touching the editor: getProject would end a drag).
export function onScreen(page) {
  return page.evaluate(async () => {
    const { writeProject } = await import("./studio-project.js");
    return writeProject([...window.__editor.nodes.values()].map(window.__editor.readNode));
  });
}

// Large enough for the Properties panel's fields.
export const VIEWPORT = { width: 1230, height: 800 };

export const offerOpen = (page) => page.evaluate(() => document.getElementById("studio-recovery-dialog").open);

// Loads `url` and waits until the page has asked for the copies to offer; true when it offers some.
export async function loadAndAsk(page, url) {
  const asked = page.waitForResponse((r) => r.url().endsWith("/service/recovery") && r.request().method() === "GET", {
    timeout: 60000,
  });
  await page.goto(url);
  await until(page, () => window.__editor);
  await page.evaluate(() => window.__tick(0));
  const answer = await (await asked).json();
  if (answer.copies.length === 0) return false;
  await until(page, () => document.getElementById("studio-recovery-dialog").open);
  return true;
}

// Every state the project passes through, with the time it was first on screen (sampled
// every few milliseconds, outside drags), kept in the page as window.__states.
export function recordStates(page) {
  return page.evaluate(async () => {
    const { writeProject } = await import("./studio-project.js");
    const editor = window.__editor;
    const snap = () => JSON.stringify(writeProject([...editor.nodes.values()].map(editor.readNode)));
    clearInterval(window.__stateTimer);
    window.__states = [{ t: Date.now(), doc: snap() }];
    let count = editor.editCount;
    window.__stateTimer = setInterval(() => {
      if (editor.editCount === count || editor.tools.active()) return;
      count = editor.editCount;
      window.__states.push({ t: Date.now(), doc: snap() });
    }, 4);
  });
}

function pick(list) {
  return list[Math.floor(Math.random() * list.length)];
}

// One scripted step with the mouse and keyboard: Add Part, an Explorer selection, a typed
// position, grouping, undo.
export async function randomEdit(page) {
  const kind = pick(["add", "add", "select", "type", "type", "group", "undo"]);
  if (kind === "select") {
    const rows = page.locator('[role="treeitem"]');
    const count = await rows.count();
    if (count > 0) await rows.nth(Math.floor(Math.random() * count)).click();
    // The panels follow the selection in the next frame.
    await page.evaluate(() => window.__tick(performance.now()));
  } else if (kind === "add") {
    await page.click("#build-add-block");
  } else if (kind === "type") {
    const field = page.locator("#property-position-y");
    if (!(await field.isVisible()) || !(await field.isEditable())) return page.click("#build-add-block");
    await field.click();
    await page.keyboard.press("Control+A");
    await page.keyboard.type(String(Math.round(Math.random() * 40) / 4 + 1));
    await page.keyboard.press("Enter");
  } else {
    await page.focus("#build-viewport");
    await page.keyboard.press(kind === "group" ? "Control+KeyG" : "Control+KeyZ");
  }
}

// Rounds of editing for a random 0.3 to 3.5 s, SIGKILL of the host, a new host on the same
// data folder, reload, Restore. Answers the rounds whose restored project was older than
// the project 1.5 s before the kill (or missing).
export async function killRounds(browser, rounds, { onRound } = {}) {
  const dataDir = tempDir("qs-recovery-kills-");
  let studio = await startStudio({ dataDir });
  const { context, page } = await openEditor(browser, studio.url, { viewport: VIEWPORT, recovery: true });
  const lost = [];
  let fresh = true;
  try {
    for (let round = 0; round < rounds; round++) {
      await recordStates(page);
      const end = Date.now() + 300 + Math.random() * 3200;
      while (Date.now() < end) await randomEdit(page);
      // A random moment, also between the script's steps.
      await new Promise((r) => setTimeout(r, Math.random() * 400));
      const exited = new Promise((r) => studio.proc.once("exit", r));
      const killedAt = Date.now();
      studio.proc.kill("SIGKILL");
      await exited;
      const states = await page.evaluate(() => window.__states);
      let due = 0;
      for (let i = 0; i < states.length; i++) if (states[i].t <= killedAt - 1500) due = i;
      studio = await startStudio({ dataDir });
      const offered = await loadAndAsk(page, studio.url);
      let restored = null;
      if (offered) {
        await page.keyboard.press("Enter"); // Restore, focused on the newest copy
        await until(
          page,
          () => document.getElementById("build-save-status").textContent === "Restored unsaved changes.",
        );
        await until(page, () => !document.getElementById("studio-recovery-dialog").open);
        restored = JSON.stringify(await onScreen(page));
      }
      const at = states.findIndex((s, i) => i >= due && s.doc === restored);
      // A round that began on a fresh page (nothing was offered before it) starts with no
      // unsaved edits: while that start is still due, there is nothing to keep.
      const savedStillDue = !offered && due === 0 && fresh;
      if (at < 0 && !savedStillDue) lost.push({ round, states: states.length, due, offered });
      fresh = !offered;
      onRound?.({ round, states: states.length, due, at, offered });
    }
  } finally {
    await context.close();
    await studio.stop();
  }
  return { lost, dataDir };
}
