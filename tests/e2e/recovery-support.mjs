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

// Where a press grabs the selection's X move handle, with Move chosen by its button; null
// when no handle is well inside the viewport.
export async function moveGrip(page) {
  await page.click('[data-build-mode="move"]');
  await page.evaluate(() => window.__tick(performance.now()));
  return page.evaluate(() => {
    const e = window.__editor;
    const gizmo = e.scene.getObjectByName("Build transform handles");
    if (!gizmo?.visible || e.selection.size === 0) return null;
    const v = new e.THREE.Vector3(1.07, 0, 0).applyMatrix4(gizmo.matrixWorld).project(e.camera);
    const box = document.getElementById("build-viewport").getBoundingClientRect();
    const at = { x: box.left + ((v.x + 1) / 2) * box.width, y: box.top + ((1 - v.y) / 2) * box.height };
    const inside =
      v.z < 1 && at.x > box.left + 20 && at.x < box.right - 80 && at.y > box.top + 20 && at.y < box.bottom - 20;
    return inside ? at : null;
  });
}

// Moves the pressed mouse along X from `grip` until `until` (a Date.now() time), a frame
// after each move.
export async function dragUntil(page, grip, until) {
  for (let i = 1; Date.now() < until; i++) {
    await page.mouse.move(grip.x + 40 + (i % 10) * 8, grip.y);
    await page.evaluate(() => window.__tick(performance.now()));
    await new Promise((r) => setTimeout(r, 20));
  }
}

// A drag of the selection's move handle with the mouse for a random 0.2 to 2.5 s; false when
// no handle is on screen.
async function dragSelection(page) {
  const grip = await moveGrip(page);
  if (!grip) return false;
  await page.mouse.move(grip.x, grip.y);
  await page.mouse.down();
  await dragUntil(page, grip, Date.now() + 200 + Math.random() * 2300);
  await page.mouse.up();
  await page.evaluate(() => window.__tick(performance.now()));
  return true;
}

// One scripted step with the mouse and keyboard: Add Part, an Explorer selection, a typed
// position, a drag of the selection, grouping, undo.
export async function randomEdit(page) {
  const kind = pick(["add", "add", "select", "type", "type", "drag", "drag", "group", "undo"]);
  if (kind === "drag") {
    if (!(await dragSelection(page))) await page.click("#build-add-block");
  } else if (kind === "select") {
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

// Rounds of editing with SIGKILL of the host at a random moment 0.3 to 3.5 s in (during a
// step, a drag among them, or between two), a new host on the same data folder, reload,
// Restore. Answers the rounds whose restored project was older than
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
      const exited = new Promise((r) => studio.proc.once("exit", r));
      let killedAt = null;
      const killer = setTimeout(
        () => {
          killedAt = Date.now();
          studio.proc.kill("SIGKILL");
        },
        300 + Math.random() * 3200,
      );
      try {
        // The step under way at the kill ends; its edits after the kill are not due.
        while (killedAt === null) await randomEdit(page);
      } finally {
        clearTimeout(killer);
      }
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
