// The start-up trace of the real quarro-studio under X (scripts/test.sh runs this under
// Xvfb): with QUARRO_STUDIO_TRACE=1 every stage from the data folder to the first drawn
// frame is reported once, in an order that follows from how they depend on each other, and
// never with the page's secret prefix; without it the page posts nothing.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { BUILD_DIR, pollUntil, regionSpread, tempDir, removeDir } from "./harness.mjs";

const PROGRAM = process.env.QS_PROGRAM || path.join(BUILD_DIR, "quarro-studio");
const skip = process.env.DISPLAY && existsSync(PROGRAM) ? false : "needs an X display (xvfb-run) and the program";
const STAGES = [
  "data-folder-ready",
  "server-listening",
  "window-mapped",
  "page-requested",
  "modules-loaded",
  "first-frame",
];

function waitFor(what, probe, run, limitMs = 120000) {
  return pollUntil(what, probe, { limitMs, every: 200, detail: () => `stderr:\n${run.err}` });
}

function start(dirs, env) {
  const base = {
    DISPLAY: process.env.DISPLAY,
    PATH: process.env.PATH,
    HOME: dirs.home,
    XDG_DATA_HOME: dirs.data,
    XDG_CONFIG_HOME: dirs.config,
    XDG_CACHE_HOME: dirs.cache,
  };
  if (process.env.XAUTHORITY) base.XAUTHORITY = process.env.XAUTHORITY;
  const spawned = Date.now();
  const proc = spawn(PROGRAM, [], { env: { ...base, ...env }, stdio: ["ignore", "ignore", "pipe"] });
  const run = { proc, spawned, err: "" };
  proc.stderr.on("data", (d) => (run.err += d.toString()));
  run.exited = new Promise((resolve) => proc.once("exit", (code, signal) => resolve({ code, signal })));
  return run;
}

async function close(run) {
  run.proc.kill("SIGTERM");
  return run.exited;
}

function folders() {
  const root = tempDir("qs-trace-");
  const dirs = { root };
  for (const name of ["data", "config", "home", "cache"]) mkdirSync((dirs[name] = path.join(root, name)));
  return dirs;
}

test("traced start: each stage once, in order, no secret", { skip }, async () => {
  const dirs = folders();
  // A page script of the tests' own: its ordinary messages are still echoed.
  const script = path.join(dirs.root, "probe.js");
  writeFileSync(script, 'window.external.invoke(JSON.stringify({ id: 1, method: "probe", params: [] }));');
  const run = start(dirs, { QUARRO_STUDIO_TRACE: "1", QUARRO_STUDIO_TRACE_SCRIPT: script });
  try {
    await waitFor("the first frame", () => /stage first-frame at /.test(run.err), run);
    const at = {};
    for (const [, name, ms] of run.err.matchAll(/^quarro-studio: stage (\S+) at (\d+\.\d{3})$/gm)) {
      assert.equal(at[name], undefined, `${name} reported twice:\n${run.err}`);
      at[name] = Number(ms);
    }
    assert.deepEqual(Object.keys(at).sort(), [...STAGES].sort(), run.err);
    // Wall-clock milliseconds, after the spawn (the page's clock may be coarsened to 1 ms).
    for (const name of STAGES) assert.ok(at[name] >= run.spawned - 1, `${name}: ${at[name]} < ${run.spawned}`);
    const chain = ["data-folder-ready", "server-listening", "page-requested", "modules-loaded", "first-frame"];
    for (let i = 1; i < chain.length; i++)
      assert.ok(at[chain[i]] >= at[chain[i - 1]] - 1, `${chain[i]} before ${chain[i - 1]}:\n${run.err}`);
    assert.ok(at["window-mapped"] <= at["first-frame"] + 1, run.err);

    await waitFor(
      "the probe's message",
      () => run.err.includes('quarro-studio: message {"id":1,"method":"probe","params":[]}\n'),
      run,
    );
    assert.doesNotMatch(run.err, /message stage|invalid RPC message/);
    assert.doesNotMatch(run.err, /[0-9a-f]{48}/);
    assert.deepEqual(await close(run), { code: 0, signal: null });
  } finally {
    run.proc.kill("SIGKILL");
    removeDir(dirs.root);
  }
});

function studioWindow() {
  try {
    const id = execFileSync("xdotool", ["search", "--onlyvisible", "--name", "^Quarro Studio$"], { encoding: "utf8" })
      .split("\n")
      .find(Boolean);
    const info = execFileSync("xwininfo", ["-id", id], { encoding: "utf8" });
    const num = (label) => Number(new RegExp(`${label}:\\s+(-?\\d+)`).exec(info)?.[1]);
    const w = { x: num("Absolute upper-left X"), y: num("Absolute upper-left Y"), width: num("Width") };
    return w.width >= 1000 ? w : undefined;
  } catch {
    return undefined;
  }
}

test("untraced start: no stages, and the page posts nothing", { skip }, async () => {
  const dirs = folders();
  const run = start(dirs, {});
  try {
    const win = await waitFor("the studio window", studioWindow, run);
    // The viewport (left of the 310px sidebar, below the toolbar) has drawn the Baseplate
    // under the sky once it is no longer one flat colour.
    const shot = path.join(dirs.root, "shot.png");
    await waitFor(
      "the first frame on screen",
      () => {
        execFileSync("/usr/bin/import", ["-window", "root", shot]);
        return regionSpread(shot, { width: 900, height: 600, left: win.x + 10, top: win.y + 100 }, "B") > 0.02;
      },
      run,
    );
    assert.deepEqual(await close(run), { code: 0, signal: null });
    // A stage posted to a window that does not trace would show as an invalid message.
    assert.doesNotMatch(run.err, /stage|invalid RPC message|quarro-studio:/);
  } finally {
    run.proc.kill("SIGKILL");
    removeDir(dirs.root);
  }
});
