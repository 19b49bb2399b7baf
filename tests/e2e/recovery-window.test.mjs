// The real Linux window when the page's process dies under it: the stand-in page says the
// unsaved changes are kept, "Reload the editor" brings the editor back and it offers them,
// and Restore gives them back; a few rounds of Add Part clicks and copies (Ctrl+D) ended by
// SIGKILL of the page's process at a random moment never restore fewer Parts than were on
// screen 1.5 s before. The page reports what it shows through the program's trace script; clicks and
// keys are real X events (xdotool). Every instance here is a Part at the top level, so the
// Explorer's set size of its top-level rows is the number of Parts (it draws only the rows
// near its view: a count of drawn rows stops growing at a screenful and more).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { existsSync, writeFileSync } from "node:fs";
import path from "node:path";
import { BUILD_DIR, pollUntil, removeDir, userDirs } from "./harness.mjs";

const PROGRAM = path.join(BUILD_DIR, "quarro-studio");
const DISPLAY_OK = !!process.env.DISPLAY && existsSync(PROGRAM);
const skip = DISPLAY_OK ? false : "needs an X display (xvfb-run) and build/linux/quarro-studio";
const ROUNDS = Number(process.env.QS_RECOVERY_WINDOW_ROUNDS || 2);
const KEPT = "The editor stopped unexpectedly. Your unsaved changes are kept: reload the editor to restore them.";

const REPORT = `setInterval(() => {
  const add = document.getElementById("build-add-block");
  const dialog = document.getElementById("studio-recovery-dialog");
  const r = add ? add.getBoundingClientRect() : null;
  const row = document.querySelector('[role="treeitem"]')?.getBoundingClientRect();
  window.webkit.messageHandlers.external.postMessage("recovery " + JSON.stringify({
    t: Date.now(),
    text: add ? "" : document.body.innerText.trim(),
    add: r && { x: r.x + r.width / 2, y: r.y + r.height / 2 },
    row: row && { x: row.x + row.width / 2, y: row.y + row.height / 2 },
    rows: document.querySelectorAll('[role="treeitem"]').length,
    parts: Number(document.querySelector('[role="treeitem"][aria-level="1"]')?.getAttribute("aria-setsize") ?? 0),
    offer: dialog && dialog.open ? dialog.innerText : null,
    focused: document.activeElement ? document.activeElement.textContent : null,
    status: document.getElementById("build-save-status")?.textContent ?? null,
    marker: document.getElementById("studio-unsaved") ? !document.getElementById("studio-unsaved").hidden : null,
  }));
}, 100);`;

function x(cmd, ...args) {
  try {
    return execFileSync(cmd, args, { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
  } catch {
    return "";
  }
}

function studioWindow() {
  const id = x("xdotool", "search", "--onlyvisible", "--name", "^Quarro Studio$").split("\n").filter(Boolean)[0];
  if (!id) return null;
  const info = x("xwininfo", "-id", id);
  const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)?.[1]);
  return { id, x: num("Absolute upper-left X"), y: num("Absolute upper-left Y") };
}

function start(dirs) {
  const script = path.join(dirs.root, "report.js");
  writeFileSync(script, REPORT);
  const env = {
    DISPLAY: process.env.DISPLAY,
    PATH: process.env.PATH,
    QUARRO_STUDIO_TRACE: "1",
    QUARRO_STUDIO_TRACE_SCRIPT: script,
    XDG_DATA_HOME: dirs.data,
    XDG_CONFIG_HOME: dirs.config,
    HOME: dirs.home,
    // Mesa's shader cache, which would otherwise go to the user's own home.
    XDG_CACHE_HOME: dirs.cache,
  };
  if (process.env.XAUTHORITY) env.XAUTHORITY = process.env.XAUTHORITY;
  const proc = spawn(PROGRAM, [], { env, stdio: ["ignore", "ignore", "pipe"] });
  const run = { proc, err: "", reports: [], exit: null };
  let pending = "";
  proc.stderr.on("data", (d) => {
    run.err += d.toString();
    pending += d.toString();
    const lines = pending.split("\n");
    pending = lines.pop();
    for (const line of lines) {
      const m = /^quarro-studio: message recovery (.*)$/.exec(line);
      if (m) run.reports.push(JSON.parse(m[1]));
    }
  });
  proc.once("exit", (code, signal) => {
    run.exit = { code, signal };
  });
  return run;
}

const last = (run) => run.reports.at(-1);
const waitReport = (run, what, check) =>
  pollUntil(what, () => (last(run) && check(last(run)) ? last(run) : null), {
    limitMs: 60000,
    every: 50,
    detail: () => `last report: ${JSON.stringify(last(run))}\nstderr tail:\n${run.err.slice(-1500)}`,
  });

function pageProcess(run) {
  const pid = x("pgrep", "-P", String(run.proc.pid), "WebKitWebProces").trim().split("\n")[0];
  return pid ? Number(pid) : null;
}

async function clickAdd(run) {
  const { add } = await waitReport(run, "the editor", (r) => r.add);
  clickAt(add);
}

// Selects the first row of the Explorer, for Ctrl+D to duplicate.
async function clickFirstRow(run) {
  const { row } = await waitReport(run, "the Explorer", (r) => r.row);
  clickAt(row);
}

function clickAt(add) {
  const win = studioWindow();
  const [to, from] = [
    [win.x + Math.round(add.x), win.y + Math.round(add.y)],
    /X=(-?\d+)\s+Y=(-?\d+)/
      .exec(x("xdotool", "getmouselocation", "--shell"))
      ?.slice(1)
      .map(Number),
  ];
  // "--sync" waits for the pointer to move, which it never does when it is there already
  // (xdotool then gives up after about 15 s).
  if (from?.[0] !== to[0] || from?.[1] !== to[1]) x("xdotool", "mousemove", "--sync", String(to[0]), String(to[1]));
  x("xdotool", "click", "1");
}

test("real window: the page's process dies, the stand-in page keeps the work, reload offers it", { skip }, async () => {
  const dirs = userDirs("qs-recovery-window-");
  const run = start(dirs);
  try {
    await waitReport(run, "the editor ready", (r) => r.add && r.rows > 0 && r.offer === null);
    // The reports of the page that the next kill ends: what earlier pages showed in their
    // last 1.5 s was not yet due when they were killed.
    let pageFrom = 0;
    for (let round = 0; round < ROUNDS; round++) {
      const before = last(run).parts;
      // Parts added in the middle of the view pile up towards the camera until the next one
      // would hold it (Add Part then adds nothing): the first row's copies (Ctrl+D) always add.
      await clickAdd(run);
      // A key now and then goes astray in the window under Xvfb: the copy is tried again.
      for (let attempt = 1; ; attempt++) {
        await clickFirstRow(run);
        x("xdotool", "key", "--clearmodifiers", "ctrl+d");
        const grew = await pollUntil("a new Part", () => last(run).parts > before && last(run).marker === true, {
          limitMs: 3000,
          every: 50,
        }).catch(() => false);
        if (grew) break;
        assert.ok(attempt < 10, `round ${round}: no new Part after ${attempt} tries; ${JSON.stringify(last(run))}`);
      }
      // More Parts at random moments, then the kill at a random moment.
      const end = Date.now() + 1700 + Math.random() * 2000;
      while (Date.now() < end) {
        if (Math.random() < 0.3) await clickAdd(run);
        else x("xdotool", "key", "--clearmodifiers", "ctrl+d");
        await new Promise((r) => setTimeout(r, 80 + Math.random() * 500));
      }
      const killedAt = Date.now();
      const shown = run.reports.slice(pageFrom).filter((r) => r.add && r.t <= killedAt - 1500);
      const due = Math.max(0, ...shown.map((r) => r.parts));
      const pid = pageProcess(run);
      assert.ok(pid, "the page's process");
      process.kill(pid, "SIGKILL");
      const stand = await waitReport(run, "the stand-in page", (r) => r.text);
      assert.equal(stand.text.split("\n")[0], KEPT);
      assert.match(stand.text, /Reload the editor/);
      x("xdotool", "windowfocus", "--sync", studioWindow().id);
      x("xdotool", "key", "--clearmodifiers", "Return");
      const offer = await waitReport(run, "the offer", (r) => r.offer);
      assert.match(offer.offer, /^Restore unsaved work\?/);
      assert.match(offer.offer, /Untitled Game/);
      assert.equal(offer.focused, "Restore");
      x("xdotool", "key", "--clearmodifiers", "Return");
      const restored = await waitReport(
        run,
        "the restored work",
        (r) => r.status === "Restored unsaved changes." && r.offer === null,
      );
      pageFrom = run.reports.indexOf(restored);
      assert.ok(
        restored.parts >= due,
        `round ${round}: ${restored.parts} Parts restored, ${due} on screen 1.5 s before the kill`,
      );
      assert.equal(restored.marker, true);
    }
    assert.match(run.err, /The page's process ended: it crashed/);
  } finally {
    if (run.exit === null) run.proc.kill("SIGTERM");
    await new Promise((r) => (run.exit ? r() : run.proc.once("exit", r)));
    removeDir(dirs.root);
  }
});
