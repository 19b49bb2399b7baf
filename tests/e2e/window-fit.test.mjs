// The page in the real quarro-studio window (WebKitGTK under Xvfb) at the window's
// default and minimum sizes, with GDK scaling 1 and 2: the same layout checks as the
// Chromium tests (page-geometry.mjs). With QUARRO_STUDIO_TRACE=1 the program adds the
// script named by QUARRO_STUDIO_TRACE_SCRIPT to the page and echoes what the page posts,
// so the page reports its own geometry on standard error. Clicks and keys are real X
// events (xdotool).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { BUILD_DIR, ROOT, pollUntil, removeDir, saveArtifact, userDirs } from "./harness.mjs";
import { reportScript } from "./page-geometry.mjs";

const PROGRAM = path.join(BUILD_DIR, "quarro-studio");
const DISPLAY_OK = !!process.env.DISPLAY && existsSync(PROGRAM);
const skip = DISPLAY_OK ? false : "needs an X display (xvfb-run) and build/linux/quarro-studio";
// The window's default and minimum sizes, in GTK's pixels (device pixels at scale 1, twice
// as many at scale 2; GTK keeps the window at least this large).
const WINDOWS = [
  [1230, 800],
  [680, 460],
];

function x(cmd, ...args) {
  try {
    return execFileSync(cmd, args, { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
  } catch {
    return "";
  }
}

// The first studio window shown, other than `except` (an id).
function studioWindow(except = null) {
  const id = x("xdotool", "search", "--onlyvisible", "--name", "^Quarro Studio$")
    .split("\n")
    .filter((line) => line && line !== except)[0];
  if (!id) return null;
  const info = x("xwininfo", "-id", id);
  const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)?.[1]);
  return {
    id,
    x: num("Absolute upper-left X"),
    y: num("Absolute upper-left Y"),
    width: num("Width"),
    height: num("Height"),
  };
}

// `page` is the report script added to the page: it posts 'layout ' + JSON.
function start(scale, dirs, page = reportScript) {
  const script = path.join(dirs.root, "report.js");
  writeFileSync(script, page);
  const env = {
    DISPLAY: process.env.DISPLAY,
    PATH: process.env.PATH,
    GDK_SCALE: String(scale),
    QUARRO_STUDIO_TRACE: "1",
    QUARRO_STUDIO_TRACE_SCRIPT: script,
    XDG_DATA_HOME: dirs.data,
    XDG_CONFIG_HOME: dirs.config,
    HOME: dirs.home,
    XDG_CACHE_HOME: dirs.cache,
  };
  if (process.env.XAUTHORITY) env.XAUTHORITY = process.env.XAUTHORITY;
  const proc = spawn(PROGRAM, [], { env, stdio: ["ignore", "ignore", "pipe"] });
  const run = { proc, err: "", report: null, exit: null };
  let pending = "";
  proc.stderr.on("data", (d) => {
    run.err += d.toString();
    pending += d.toString();
    const lines = pending.split("\n");
    pending = lines.pop();
    for (const line of lines) {
      const m = /^quarro-studio: message layout (.*)$/.exec(line);
      if (m) run.report = JSON.parse(m[1]);
    }
  });
  run.exited = new Promise((resolve) =>
    proc.once("exit", (code, signal) => {
      run.exit = { code, signal };
      resolve(run.exit);
    }),
  );
  return run;
}

function waitFor(what, probe, run, limitMs) {
  return pollUntil(what, probe, {
    limitMs,
    detail: () => `last report: ${JSON.stringify(run.report)}\nstderr tail:\n${run.err.slice(-2000)}`,
  });
}

const reportWhere = (run, what, check) =>
  waitFor(what, () => (run.report && !run.report.error && check(run.report) ? run.report : null), run);

function click(win, scale, point) {
  x(
    "xdotool",
    "mousemove",
    "--sync",
    String(win.x + Math.round(point.x * scale)),
    String(win.y + Math.round(point.y * scale)),
  );
  x("xdotool", "click", "1");
}

for (const scale of [1, 2]) {
  test(
    `real window at GDK scale ${scale}: toolbar, File menu and Settings fit the default and minimum sizes; menu keys`,
    { skip },
    async () => {
      const dirs = userDirs("qs-window-fit-");
      const root = dirs.root;
      const run = start(scale, dirs);
      try {
        const first = await waitFor("the studio window", () => studioWindow(), run);
        for (const [w, h] of WINDOWS) {
          const device = [w * scale, h * scale];
          const css = [w, h];
          x("xdotool", "windowmove", "--sync", first.id, "0", "0");
          x("xdotool", "windowsize", "--sync", first.id, String(device[0]), String(device[1]));
          const win = await waitFor(
            `the window at ${w} × ${h}`,
            () => {
              const now = studioWindow();
              return now && now.x === 0 && now.y === 0 && now.width === device[0] && now.height === device[1]
                ? now
                : null;
            },
            run,
          );
          const at = `${w} × ${h} at scale ${scale}`;
          const shell = await reportWhere(
            run,
            `the page at ${at}`,
            (r) => r.settingsReady && r.viewport[0] === css[0] && r.viewport[1] === css[1] && !r.menu && !r.dialog,
          );
          assert.equal(shell.scale, scale);
          assert.deepEqual(shell.problems, [], at);

          click(win, scale, shell.targets.file);
          const menu = await reportWhere(run, `the File menu at ${at}`, (r) => r.menu === "build-file-menu");
          assert.deepEqual(menu.problems, [], `File menu, ${at}`);
          // A click outside closes it.
          click(win, scale, shell.targets.heading);
          await reportWhere(run, "the File menu to close", (r) => r.menu === null);

          click(win, scale, shell.targets.settings);
          const settings = await reportWhere(
            run,
            `Settings at ${at}`,
            (r) => r.dialog === "studio-settings-dialog" && r.focus !== null,
          );
          const shot = path.join(root, "shot.png");
          x("/usr/bin/import", "-window", "root", "-crop", `${device[0]}x${device[1]}+0+0`, shot);
          if (existsSync(shot)) saveArtifact(`window-fit-${w}x${h}-scale${scale}.png`, readFileSync(shot));
          assert.deepEqual(settings.problems, [], `Settings, ${at}`);
          assert.equal(settings.dialogScrolls, false, `Apply in view without scrolling, ${at}`);
          assert.equal(settings.focus, "mouse", "the first field has focus");
          x("xdotool", "key", "Escape");
          await reportWhere(run, "Settings to close", (r) => r.dialog === null);

          // The menu keys in this engine too.
          click(win, scale, shell.targets.file);
          await reportWhere(run, "the File menu again", (r) => r.menu === "build-file-menu");
          x("xdotool", "key", "Down");
          await reportWhere(run, "focus on New Game", (r) => r.focus === "build-new");
          x("xdotool", "key", "End");
          await reportWhere(run, "focus on Export", (r) => r.focus === "build-export");
          x("xdotool", "key", "Escape");
          await reportWhere(run, "the menu closed, focus on File", (r) => r.menu === null && r.focus === "summary");
        }
        run.proc.kill("SIGTERM");
        assert.deepEqual(await run.exited, { code: 0, signal: null }, run.err);
        assert.doesNotMatch(run.err, /error box/);
      } finally {
        if (run.exit === null) run.proc.kill("SIGKILL");
        removeDir(root);
      }
    },
  );
}

// What the panels test reads from the page: the Explorer's rows and the Properties fields
// with their centres in CSS pixels.
const panelScript = `setInterval(() => {
  const centre = (e) => { const r = e.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; };
  const rows = [...document.querySelectorAll('#explorer-tree [role=treeitem]')].map((r) => ({
    selected: r.getAttribute('aria-selected') === 'true', focused: r.contains(document.activeElement), at: centre(r) }));
  const fields = Object.fromEntries([...document.querySelectorAll('#build-properties input')]
    .filter((i) => i.offsetParent).map((i) => [i.id, { value: i.value, at: centre(i) }]));
  const page = { rows, fields, add: centre(document.getElementById('build-add-block')), status: document.getElementById('build-status').textContent,
    wide: document.documentElement.scrollWidth > innerWidth };
  window.webkit.messageHandlers.external.postMessage('layout ' + JSON.stringify(page));
}, 150);`;

test("real window: the Explorer and the Properties panel by mouse and keyboard", { skip }, async () => {
  const dirs = userDirs("qs-window-panels-");
  const root = dirs.root;
  const run = start(1, dirs, panelScript);
  try {
    const win = await waitFor("the studio window", () => studioWindow(), run);
    x("xdotool", "windowfocus", "--sync", win.id);
    let page = await reportWhere(run, "the page", (r) => r.rows.length === 1);
    click(win, 1, page.add);
    page = await reportWhere(run, "one Part added", (r) => r.rows.length === 2);
    click(win, 1, page.add);
    page = await reportWhere(run, "two Parts added", (r) => r.rows.length === 3 && r.rows[2].selected);

    // Rows: a click selects; arrows move the focus, Space and Enter select.
    click(win, 1, page.rows[1].at);
    await reportWhere(run, "row 2 selected", (r) => r.rows[1].selected && !r.rows[2].selected && r.rows[1].focused);
    x("xdotool", "key", "Down");
    await reportWhere(run, "row 3 focused", (r) => r.rows[2].focused && r.rows[1].selected);
    x("xdotool", "key", "space");
    await reportWhere(run, "row 3 selected", (r) => r.rows[2].selected && !r.rows[1].selected);
    x("xdotool", "key", "Up");
    await reportWhere(run, "row 2 focused", (r) => r.rows[1].focused);
    x("xdotool", "key", "Return");
    page = await reportWhere(run, "row 2 selected again", (r) => r.rows[1].selected && !r.rows[2].selected);

    // A typed position, then its undo.
    const before = page.fields["property-position-x"].value;
    click(win, 1, page.fields["property-position-x"].at);
    x("xdotool", "key", "ctrl+a");
    x("xdotool", "type", "7.25");
    x("xdotool", "key", "Return");
    page = await reportWhere(run, "the typed position", (r) => r.fields["property-position-x"].value === "7.25");
    assert.equal(page.wide, false);
    x("xdotool", "key", "ctrl+z");
    await reportWhere(
      run,
      "the position undone",
      (r) => r.fields["property-position-x"].value === before && r.status === "Edit undone.",
    );
    const shot = path.join(root, "shot.png");
    x("/usr/bin/import", "-window", "root", shot);
    if (existsSync(shot)) saveArtifact("window-panels.png", readFileSync(shot));

    run.proc.kill("SIGTERM");
    assert.deepEqual(await run.exited, { code: 0, signal: null }, run.err);
  } finally {
    if (run.exit === null) run.proc.kill("SIGKILL");
    removeDir(root);
  }
});

// What the fonts test reads: the families in force, and the widths of one text in the
// stylesheet's own lists and in the generic families (a canvas resolves them as the page does).
const fontScript = `setInterval(() => {
  const family = (selector) => getComputedStyle(document.querySelector(selector)).fontFamily;
  const kbd = getComputedStyle(document.querySelector('kbd'));
  const context = document.createElement('canvas').getContext('2d');
  const width = (font) => { context.font = font; return context.measureText('Quarro Studio 0123 Ctrl+S').width; };
  const page = { root: family(':root'), button: family('#build-add-block'), kbd: [kbd.fontFamily, kbd.fontSize],
    widths: [width('13px "Segoe UI", system-ui, sans-serif'), width('13px system-ui, sans-serif'),
      width('11px "Consolas", monospace'), width('11px monospace')] };
  window.webkit.messageHandlers.external.postMessage('layout ' + JSON.stringify(page));
}, 150);`;

test(
  "real window: the page's Windows font families are never looked up; the text looks the same",
  { skip },
  async () => {
    const dirs = userDirs("qs-window-fonts-");
    const run = start(1, dirs, fontScript);
    try {
      const page = await reportWhere(run, "the page's fonts", (r) => r.root);
      assert.deepEqual(
        { root: page.root, button: page.button, kbd: page.kbd },
        { root: "system-ui, sans-serif", button: "system-ui, sans-serif", kbd: ["monospace", "11px"] },
      );
      // This machine has neither Windows font, so the page's own lists end in the same fonts.
      assert.equal(page.widths[0], page.widths[1]);
      assert.equal(page.widths[2], page.widths[3]);
      run.proc.kill("SIGTERM");
      assert.deepEqual(await run.exited, { code: 0, signal: null }, run.err);
    } finally {
      if (run.exit === null) run.proc.kill("SIGKILL");
      removeDir(dirs.root);
    }
  },
);

// What the export test reads from the page: where the File menu and its Export item are.
const exportScript = `setInterval(() => {
  const centre = (e) => { const r = e.getBoundingClientRect(); return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; };
  const menu = document.getElementById('build-file-menu');
  const page = { file: centre(menu.querySelector('summary')), open: menu.open,
    exportAt: menu.open ? centre(document.getElementById('build-export')) : null,
    saveStatus: document.getElementById('build-save-status').textContent };
  window.webkit.messageHandlers.external.postMessage('layout ' + JSON.stringify(page));
}, 150);`;

test("real window: Export saves into the download folder and never over an earlier file", { skip }, async () => {
  const dirs = userDirs("qs-window-export-");
  const root = dirs.root;
  const downloads = path.join(dirs.home, "Saved games");
  mkdirSync(downloads);
  writeFileSync(path.join(dirs.config, "user-dirs.dirs"), `XDG_DOWNLOAD_DIR="${downloads}"\n`);
  // An earlier export of the same name stays as it is.
  writeFileSync(path.join(downloads, "Game.qrro"), "earlier");
  const run = start(1, dirs, exportScript);
  try {
    const win = await waitFor("the studio window", () => studioWindow(), run);
    x("xdotool", "windowfocus", "--sync", win.id);
    const expected = ["Game.qrro", "Game (1).qrro", "Game (2).qrro"];
    for (let i = 1; i < expected.length; i++) {
      const page = await reportWhere(run, "the page", (r) => !r.open);
      click(win, 1, page.file);
      const menu = await reportWhere(run, "the File menu", (r) => r.open && r.exportAt);
      click(win, 1, menu.exportAt);
      await waitFor(
        `${expected[i]} saved`,
        () => {
          const file = path.join(downloads, expected[i]);
          return existsSync(file) && readFileSync(file, "utf8").endsWith("}") ? file : null;
        },
        run,
      );
    }
    assert.equal(
      (await reportWhere(run, "the status", (r) => !r.open && r.saveStatus !== "Game exported.")).saveStatus,
      "Game exported to Game (2).qrro.",
    );
    assert.deepEqual(readdirSync(downloads).sort(), [...expected].sort());
    assert.equal(readFileSync(path.join(downloads, "Game.qrro"), "utf8"), "earlier");
    for (const name of expected.slice(1)) {
      // The default Game: one Part, the baseplate.
      const game = JSON.parse(readFileSync(path.join(downloads, name), "utf8"));
      assert.deepEqual(
        game.instances.map((i) => i.type),
        ["Part"],
        name,
      );
    }
    run.proc.kill("SIGTERM");
    assert.deepEqual(await run.exited, { code: 0, signal: null }, run.err);
    assert.doesNotMatch(run.err, /Download failed/);
  } finally {
    if (run.exit === null) run.proc.kill("SIGKILL");
    removeDir(root);
  }
});

test("real window: a Part copied in one window is pasted in another", { skip }, async () => {
  const first = userDirs("qs-window-copy-");
  const second = userDirs("qs-window-paste-");
  const runs = [];
  try {
    const a = start(1, first, panelScript);
    runs.push(a);
    const winA = await waitFor("the first window", () => studioWindow(), a);
    x("xdotool", "windowfocus", "--sync", winA.id);
    let page = await reportWhere(a, "the first page", (r) => r.rows.length === 1);
    click(winA, 1, page.add);
    await reportWhere(a, "a Part added and selected", (r) => r.rows.length === 2 && r.rows[1].selected);
    x("xdotool", "key", "ctrl+c");
    await reportWhere(a, "the copy", (r) => r.status === "Selection copied.");

    const b = start(1, second, panelScript);
    runs.push(b);
    const winB = await waitFor("the second window", () => studioWindow(winA.id), b);
    x("xdotool", "windowfocus", "--sync", winB.id);
    page = await reportWhere(b, "the second page", (r) => r.rows.length === 1);
    click(winB, 1, page.rows[0].at);
    await reportWhere(b, "its Baseplate selected", (r) => r.rows[0].selected);
    x("xdotool", "key", "ctrl+v");
    page = await reportWhere(b, "the paste", (r) => r.status !== "" && r.rows.length === 2);
    assert.equal(page.status, "Instance pasted.");
    assert.deepEqual(
      page.rows.map((r) => r.selected),
      [false, true],
    );
    for (const run of runs) {
      run.proc.kill("SIGTERM");
      assert.deepEqual(await run.exited, { code: 0, signal: null }, run.err);
    }
  } finally {
    for (const run of runs) if (run.exit === null) run.proc.kill("SIGKILL");
    removeDir(first.root);
    removeDir(second.root);
  }
});

test("real window: an export that gives no file says so", { skip }, async () => {
  const dirs = userDirs("qs-window-export-fails-");
  const root = dirs.root;
  // A folder where no file can be made, for root too.
  writeFileSync(path.join(dirs.config, "user-dirs.dirs"), `XDG_DOWNLOAD_DIR="/proc"\n`);
  const run = start(1, dirs, exportScript);
  try {
    const win = await waitFor("the studio window", () => studioWindow(), run);
    x("xdotool", "windowfocus", "--sync", win.id);
    const page = await reportWhere(run, "the page", (r) => !r.open);
    click(win, 1, page.file);
    const menu = await reportWhere(run, "the File menu", (r) => r.open && r.exportAt);
    click(win, 1, menu.exportAt);
    await reportWhere(run, "the failure", (r) => r.saveStatus === "Couldn't export the Game.");
    assert.match(run.err, /Download failed/);
    run.proc.kill("SIGTERM");
    assert.deepEqual(await run.exited, { code: 0, signal: null }, run.err);
  } finally {
    if (run.exit === null) run.proc.kill("SIGKILL");
    removeDir(root);
  }
});

// Names that the window's downloads refused (a newline, a name too long for a file) and
// names that only look wrong: each export, named by the page's rule, lands as a file.
const EXPORT_NAMES = ["two\nlines", "nul\u0000here", "a".repeat(300), "evil\u202eorrq.exe", "城".repeat(100)];
const namesScript = `setTimeout(async () => {
  const { exportFileName } = await import(new URL('studio-persistence.js', location.href).href);
  const names = ${JSON.stringify(EXPORT_NAMES)}.map((n) => exportFileName(n));
  for (const name of names) {
    const link = document.createElement('a');
    link.href = URL.createObjectURL(new Blob(['{"named":' + JSON.stringify(name) + '}'], { type: 'application/json' }));
    link.download = name;
    link.click();
    await new Promise((r) => setTimeout(r, 300));
  }
  window.webkit.messageHandlers.external.postMessage('layout ' + JSON.stringify({ names }));
}, 1000);`;

test("real window: exports named from hidden characters or long names land as files", { skip }, async () => {
  const { exportFileName } = await import("../../app/studio-persistence.js");
  const dirs = userDirs("qs-window-export-names-");
  const root = dirs.root;
  const downloads = path.join(dirs.home, "Saved games");
  mkdirSync(downloads);
  writeFileSync(path.join(dirs.config, "user-dirs.dirs"), `XDG_DOWNLOAD_DIR="${downloads}"\n`);
  const run = start(1, dirs, namesScript);
  try {
    const expected = EXPORT_NAMES.map((n) => exportFileName(n));
    assert.deepEqual((await reportWhere(run, "the exports", (r) => r.names)).names, expected);
    await waitFor(
      "every file",
      () =>
        expected.every((name) => {
          const file = path.join(downloads, name);
          return existsSync(file) && readFileSync(file, "utf8") === JSON.stringify({ named: name });
        }) || null,
      run,
    );
    assert.deepEqual(readdirSync(downloads).sort(), [...expected].sort());
    assert.doesNotMatch(run.err, /Download failed/);
    run.proc.kill("SIGTERM");
    assert.deepEqual(await run.exited, { code: 0, signal: null }, run.err);
  } finally {
    if (run.exit === null) run.proc.kill("SIGKILL");
    removeDir(root);
  }
});
