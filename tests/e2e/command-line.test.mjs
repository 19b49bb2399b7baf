// What a user sees at a terminal without a desktop: the program's own command line, and
// scripts/run.sh, which starts the studio under a virtual display and is stopped with Ctrl+C.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync } from "node:fs";
import { homedir } from "node:os";
import path from "node:path";
import { BUILD_DIR, ROOT, pollUntil, userDirs } from "./harness.mjs";

const PROGRAM = process.env.QS_PROGRAM || path.join(BUILD_DIR, "quarro-studio");
const skip = existsSync(PROGRAM) ? false : "needs build/linux/quarro-studio";
const USAGE = "Usage: quarro-studio [--version | --help | quarro-studio://game/<Game id>]\n";
const NO_DISPLAY = "Quarro Studio can't open a window: no display is available.\n";

// A terminal's environment with neither DISPLAY nor WAYLAND_DISPLAY, and folders of its own.
function terminal(dirs, extra = {}) {
  return {
    PATH: process.env.PATH,
    HOME: dirs.home,
    XDG_DATA_HOME: dirs.data,
    XDG_CONFIG_HOME: dirs.config,
    XDG_CACHE_HOME: dirs.cache,
    ...extra,
  };
}

test("command line: usage, version and no display, each ending at once with nothing made", { skip }, () => {
  const dirs = userDirs("qs-command-line-");
  const cases = [
    { name: "--help", args: ["--help"], stdout: USAGE, stderr: "" },
    { name: "-h", args: ["-h"], stdout: USAGE, stderr: "" },
    { name: "--version", args: ["--version"], stdout: /^Quarro Studio \d+\.\d+\.\d+\n$/, stderr: "" },
    { name: "no argument, no display", args: [], stdout: "", stderr: NO_DISPLAY },
    {
      name: "a studio link, no display",
      args: ["quarro-studio://game/0123456789abcdef0123456789abcdef"],
      stdout: "",
      stderr: NO_DISPLAY,
    },
  ];
  for (const c of cases) {
    const r = spawnSync(PROGRAM, c.args, { env: terminal(dirs), encoding: "utf8", timeout: 60000 });
    assert.equal(r.status, 0, `${c.name}: ${r.error ?? r.stderr}`);
    if (c.stdout instanceof RegExp) assert.match(r.stdout, c.stdout, c.name);
    else assert.equal(r.stdout, c.stdout, c.name);
    assert.equal(r.stderr, c.stderr, c.name);
  }
  // Before the data folder and the link registration.
  for (const d of [dirs.data, dirs.config]) assert.deepEqual(readdirSync(d), [], d);
});

test("scripts/run.sh with no display: Ctrl+C closes the studio and leaves nothing behind", { skip }, async () => {
  const dirs = userDirs("qs-run-script-");
  const tmp = path.join(dirs.root, "tmp");
  mkdirSync(tmp);
  const env = terminal(dirs, {
    TMPDIR: tmp,
    QUARRO_STUDIO_TRACE: "1",
    // The build that run.sh checks is the test run's own, with its cache.
    CCACHE_DIR: process.env.CCACHE_DIR || path.join(homedir(), ".cache/ccache"),
  });
  // A process group of its own, as a terminal's foreground job: Ctrl+C reaches all of it.
  const proc = spawn("bash", [path.join(ROOT, "scripts/run.sh")], {
    env,
    detached: true,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let out = "";
  proc.stdout.on("data", (d) => (out += d));
  proc.stderr.on("data", (d) => (out += d));
  const exited = new Promise((resolve) => proc.once("exit", (code, signal) => resolve({ code, signal })));
  let xvfb = 0;
  try {
    await pollUntil("the page in the studio's window", () => /quarro-studio: stage page-requested/.test(out), {
      detail: () => out,
    });
    assert.match(out, /No display found: starting Quarro Studio under a virtual display \(Xvfb\)\./);
    // The virtual display is the script's child, in a session of its own.
    const children = spawnSync("ps", ["-o", "pid=,comm=", "--ppid", String(proc.pid)], { encoding: "utf8" }).stdout;
    xvfb = Number(/^\s*(\d+)\s+Xvfb$/m.exec(children)?.[1]);
    assert.ok(xvfb > 0, `no Xvfb among the script's children:\n${children}`);

    process.kill(-proc.pid, "SIGINT");
    let timer;
    const end = await Promise.race([
      exited,
      new Promise((resolve, reject) => {
        timer = setTimeout(() => reject(new Error(`run.sh still running 60 s after Ctrl+C:\n${out}`)), 60000);
      }),
    ]).finally(() => clearTimeout(timer));
    assert.deepEqual(end, { code: 130, signal: null }, out);
    // The studio closed as its close button does, the display is gone, and so is every
    // temporary file, the display's access cookie among them.
    assert.match(out, /quarro-studio: stage window-mapped/);
    assert.throws(() => process.kill(xvfb, 0), { code: "ESRCH" }, "Xvfb is still running");
    assert.deepEqual(readdirSync(tmp), []);
  } finally {
    if (proc.exitCode === null && proc.signalCode === null) process.kill(-proc.pid, "SIGKILL");
    if (xvfb > 0) {
      try {
        process.kill(xvfb, "SIGKILL");
      } catch {}
    }
  }
});
