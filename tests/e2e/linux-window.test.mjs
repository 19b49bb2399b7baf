// The real quarro-studio under X (scripts/test.sh runs this under Xvfb), with temporary
// XDG folders. QUARRO_STUDIO_TRACE=1 makes the program echo its error boxes and the page's
// port on standard error; the page address itself, secret prefix included, comes only
// through the pipe named by QUARRO_STUDIO_TRACE_FD.
import { test, before } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { writeFileSync, readFileSync, readdirSync, statSync, existsSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import { BUILD_DIR, ROOT, pollUntil, regionSpread, tempDir, removeDir, saveArtifact, userDirs } from "./harness.mjs";

// QS_PROGRAM: another copy of the program to test, such as the installed package's.
const PROGRAM = process.env.QS_PROGRAM || path.join(BUILD_DIR, "quarro-studio");
const GAME_ID = "0123456789abcdef0123456789abcdef";
const DISPLAY_OK = !!process.env.DISPLAY && existsSync(PROGRAM);
const skip = DISPLAY_OK ? false : "needs an X display (xvfb-run) and build/linux/quarro-studio";

let closer;
before(() => {
  if (!DISPLAY_OK) return;
  const dir = tempDir("qs-x11-");
  closer = path.join(dir, "x11-close");
  execFileSync("cc", ["-O1", "-o", closer, path.join(ROOT, "tests/e2e/x11-close.c"), "-lX11"]);
});

function waitFor(what, probe, run, limitMs) {
  return pollUntil(what, probe, { limitMs, every: 200, detail: run && (() => `stderr:\n${run.err}`) });
}

function x(cmd, ...args) {
  try {
    return execFileSync(cmd, args, { encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] });
  } catch {
    return "";
  }
}

// Visible top-level windows named exactly "Quarro Studio", with their geometry.
function studioWindows() {
  const ids = x("xdotool", "search", "--onlyvisible", "--name", "^Quarro Studio$").split("\n").filter(Boolean);
  return ids
    .map((id) => {
      const info = x("xwininfo", "-id", id);
      const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)?.[1]);
      return {
        id,
        x: num("Absolute upper-left X"),
        y: num("Absolute upper-left Y"),
        width: num("Width"),
        height: num("Height"),
      };
    })
    .filter((w) => w.width > 1);
}

// Starts the program; stderr is collected in `run.err`, the page address from descriptor 3
// in `run.address`.
function start({ args = [], env }) {
  const base = {
    DISPLAY: process.env.DISPLAY,
    PATH: process.env.PATH,
    QUARRO_STUDIO_TRACE: "1",
    QUARRO_STUDIO_TRACE_FD: "3",
  };
  if (process.env.XAUTHORITY) base.XAUTHORITY = process.env.XAUTHORITY;
  const proc = spawn(PROGRAM, args, { env: { ...base, ...env }, stdio: ["ignore", "ignore", "pipe", "pipe"] });
  const run = { proc, err: "", address: "", exit: null };
  proc.stderr.on("data", (d) => {
    run.err += d.toString();
  });
  proc.stdio[3].on("data", (d) => {
    run.address += d.toString();
  });
  run.exited = new Promise((resolve) =>
    proc.once("exit", (code, signal) => {
      run.exit = { code, signal };
      resolve(run.exit);
    }),
  );
  return run;
}

function stop(run) {
  if (run.exit === null) run.proc.kill("SIGKILL");
}

// The page address once its line is complete; checks that standard error names its port
// (and query) but never the secret prefix.
function pageLine(run) {
  const url = /^(\S+)\n/.exec(run.address)?.[1];
  if (!url) return undefined;
  const { port, search } = new URL(url);
  const traced = /quarro-studio: page on port (\d+)(?: and query (\S+))?\n/.exec(run.err);
  if (!traced) return undefined;
  assert.deepEqual([traced[1], traced[2] ?? ""], [port, search]);
  assert.doesNotMatch(run.err, /[0-9a-f]{48}/);
  return url;
}

async function dismissBox(run, text) {
  await waitFor(`the box "${text}"`, () => run.err.includes(`quarro-studio: error box ${text}`), run);
  const box = await waitFor("the box window", () => studioWindows().find((w) => w.width < 1000), run);
  x("xdotool", "windowfocus", "--sync", box.id);
  x("xdotool", "key", "--clearmodifiers", "Return");
  await waitFor("the box to close", () => !studioWindows().some((w) => w.id === box.id), run);
}

function portRefuses(url) {
  const { hostname, port } = new URL(url);
  return new Promise((resolve) => {
    const s = net.connect(Number(port), hostname);
    s.once("connect", () => {
      s.destroy();
      resolve(false);
    });
    s.once("error", (e) => resolve(e.code === "ECONNREFUSED"));
  });
}

test("studio window: geometry, folders, link registration, page, close", { skip }, async () => {
  const dirs = userDirs();
  const otherLines =
    "# kept\n[Added Associations]\ntext/html=firefox.desktop;\n\n[Default Applications]\ntext/plain=gedit.desktop \n";
  writeFileSync(path.join(dirs.config, "mimeapps.list"), otherLines);
  const run = start({
    args: [`quarro-studio://game/${GAME_ID}`],
    env: { XDG_DATA_HOME: dirs.data, XDG_CONFIG_HOME: dirs.config, HOME: dirs.home, XDG_CACHE_HOME: dirs.cache },
  });
  try {
    const url = await waitFor("the page address", () => pageLine(run), run);
    assert.match(url, new RegExp(`^http://127\\.0\\.0\\.1:\\d+/[0-9a-f]{48}/\\?game=${GAME_ID}$`));

    const win = await waitFor("the studio window", () => studioWindows().find((w) => w.width >= 1000), run);
    const [screenW, screenH] = x("xdotool", "getdisplaygeometry").trim().split(/\s+/).map(Number);
    assert.deepEqual([win.width, win.height], [1230, 800]);
    assert.deepEqual([win.x, win.y], [Math.floor((screenW - 1230) / 2), Math.floor((screenH - 800) / 2)]);
    // The window manager hints may reach the X server a moment after the window shows.
    const hints = await waitFor(
      "the minimum size hint",
      () => {
        const h = x("xprop", "-id", win.id, "WM_NORMAL_HINTS", "WM_NAME", "_NET_WM_ICON");
        return /program specified minimum size: [1-9]/.test(h) && h;
      },
      run,
      10000,
    ).catch(() => x("xprop", "-id", win.id, "WM_NORMAL_HINTS", "WM_NAME", "_NET_WM_ICON"));
    assert.match(hints, /program specified minimum size: 680 by 460/);
    assert.doesNotMatch(hints, /maximum size/);
    assert.match(hints, /WM_NAME\(\w+\) = "Quarro Studio"/);
    for (const size of [16, 24, 32, 48, 64]) assert.match(hints, new RegExp(`Icon \\(${size} x ${size}\\)`));

    const folder = path.join(dirs.data, "Quarro Studio");
    assert.equal(statSync(folder).mode & 0o777, 0o700);
    await waitFor("the browser data folder", () => existsSync(path.join(folder, "WebView", "storage")), run);
    // The browser keeps its website data there and nowhere else of the user's.
    assert.deepEqual(readdirSync(dirs.data).sort(), ["Quarro Studio", "applications"]);
    assert.equal(existsSync(path.join(dirs.home, ".cache", "quarro-studio")), false);

    assert.equal(
      readFileSync(path.join(dirs.data, "applications/quarro-studio.desktop"), "utf8"),
      "[Desktop Entry]\nType=Application\nName=Quarro Studio\n" +
        `Exec="${PROGRAM}" %u\n` +
        "MimeType=x-scheme-handler/quarro-studio;\nNoDisplay=true\n",
    );
    assert.equal(
      readFileSync(path.join(dirs.config, "mimeapps.list"), "utf8"),
      "# kept\n[Added Associations]\ntext/html=firefox.desktop;\n\n[Default Applications]\n" +
        "x-scheme-handler/quarro-studio=quarro-studio.desktop\ntext/plain=gedit.desktop \n",
    );

    // The page from the studio server: its toolbar fills the top of the window.
    const shot = path.join(dirs.root, "shot.png");
    await waitFor(
      "the page toolbar",
      () => {
        x("/usr/bin/import", "-window", "root", shot);
        return regionSpread(shot, { width: win.width, height: 36, left: win.x, top: win.y }) > 0.05;
      },
      run,
    );
    saveArtifact("linux-window.png", readFileSync(shot));

    execFileSync(closer, [win.id]);
    const exit = await run.exited;
    assert.deepEqual(exit, { code: 0, signal: null }, run.err);
    await waitFor("the studio port to refuse connections", () => portRefuses(url), run);
    assert.doesNotMatch(run.err, /error box/);
    assert.doesNotMatch(run.err, new RegExp(new URL(url).pathname.slice(1, -1)));
  } finally {
    stop(run);
    removeDir(dirs.root);
  }
});

test("no data-folder variables: the box, then the end before any server or window", { skip }, async () => {
  const run = start({ env: {} });
  try {
    await dismissBox(run, "The user data folder is unavailable.");
    assert.deepEqual(await run.exited, { code: 0, signal: null });
    assert.equal(pageLine(run), undefined);
    assert.equal(studioWindows().length, 0);
  } finally {
    stop(run);
  }
});

test("data folder cannot be made: the start-up message", { skip }, async () => {
  const dirs = userDirs();
  writeFileSync(path.join(dirs.data, "Quarro Studio"), "a file where the folder belongs");
  const run = start({
    env: { XDG_DATA_HOME: dirs.data, XDG_CONFIG_HOME: dirs.config, HOME: dirs.home, XDG_CACHE_HOME: dirs.cache },
  });
  try {
    await waitFor("the box", () => /error box Couldn't start Quarro Studio\. \S/.test(run.err), run);
    await dismissBox(run, "Couldn't start Quarro Studio. ");
    assert.deepEqual(await run.exited, { code: 0, signal: null });
    assert.equal(pageLine(run), undefined);
  } finally {
    stop(run);
    removeDir(dirs.root);
  }
});

test(
  "registration refused, a malformed huge argument, then SIGTERM: box, page without a Game, ordinary end",
  { skip },
  async () => {
    const dirs = userDirs();
    const configFile = path.join(dirs.root, "config-file");
    writeFileSync(configFile, "not a folder");
    const arg = `quarro-studio://game/${GAME_ID}%zz\u00ff\u0001` + "%".repeat(100000);
    const run = start({
      args: [arg],
      env: { XDG_DATA_HOME: dirs.data, XDG_CONFIG_HOME: configFile, HOME: dirs.home, XDG_CACHE_HOME: dirs.cache },
    });
    try {
      await dismissBox(run, "Studio opened, but the desktop couldn't register Edit in Studio.");
      const url = await waitFor("the page address", () => pageLine(run), run);
      assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{48}\/$/);
      await waitFor("the studio window", () => studioWindows().find((w) => w.width >= 1000), run);
      // A polite kill closes the window like its close button: an ordinary end.
      run.proc.kill("SIGTERM");
      assert.deepEqual(await run.exited, { code: 0, signal: null }, run.err);
      await waitFor("the studio port to refuse connections", () => portRefuses(url), run);
      assert.equal(readFileSync(configFile, "utf8"), "not a folder");
    } finally {
      stop(run);
      removeDir(dirs.root);
    }
  },
);
