// Start-up of the real Linux window, from process start to the first drawn frame, against a
// bare GTK 3 + WebKitGTK 4.1 program that loads a page drawing the same default scene with
// the same three.js in a window of the same size (bench/startup-anchor.c, built here with cc
// and pkg-config). Both run under an Xvfb of their own, alternating in every round, each
// with a fresh data folder and with a warm one (kept from a warm-up run). The studio runs
// with QUARRO_STUDIO_TRACE=1 and reports its stages on standard error ("stage NAME at MS",
// wall-clock milliseconds), the anchor the same stages the same way; each is taken relative
// to the moment the process was spawned. The Mesa shader cache (under XDG_CACHE_HOME) is
// shared by both and warmed once, as on any machine after the first start.
//
//   node bench/startup.bench.mjs [--rounds N] [--studio FILE] [--against FILE] [--json]
//
// needs build/linux/quarro-studio (QS_BUILD_DIR names another build; --studio another copy
// of the program). --against FILE times a second build (say, main's) in the same rounds,
// alternating with the first, and prints the ratio of the two.
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const BUILD = path.resolve(process.env.QS_BUILD_DIR || path.join(ROOT, "build/linux"));
const argv = process.argv.slice(2);
const option = (name, fallback) => {
  const i = argv.indexOf(name);
  return i >= 0 ? argv[i + 1] : fallback;
};
const STUDIO = path.resolve(option("--studio", path.join(BUILD, "quarro-studio")));
const AGAINST = option("--against") && path.resolve(option("--against"));
const STAGES = [
  "data-folder-ready",
  "server-listening",
  "window-mapped",
  "page-requested",
  "modules-loaded",
  "first-frame",
];
const RUN_LIMIT_MS = 120000;
const ROUNDS = Number(option("--rounds", 5));
const JSON_OUT = argv.includes("--json");

const now = () => performance.timeOrigin + performance.now();
const median = (list) => {
  const s = [...list].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

function buildAnchor(dir) {
  const out = path.join(dir, "startup-anchor");
  const flags = execFileSync("pkg-config", ["--cflags", "--libs", "gtk+-3.0", "webkit2gtk-4.1", "libsoup-3.0"], {
    encoding: "utf8",
  })
    .trim()
    .split(/\s+/);
  execFileSync("cc", ["-O2", "-o", out, path.join(ROOT, "bench/startup-anchor.c"), ...flags], { stdio: "inherit" });
  return out;
}

// An Xvfb of our own on a free display, 1920 × 1080 like the window tests' screen. Without
// -noreset the server starts over each time its last client leaves, and a program that
// connects meanwhile finds no display.
function startXvfb() {
  const proc = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"], {
    stdio: ["ignore", "ignore", "ignore", "pipe"],
  });
  const display = new Promise((resolve, reject) => {
    let text = "";
    proc.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve(`:${text.trim()}`);
    });
    proc.once("exit", (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  return { proc, display };
}

// One start: spawn, read stage lines until the first frame, then close politely.
function runOnce(program, args, env) {
  return new Promise((resolve, reject) => {
    const t0 = now();
    const proc = spawn(program, args, { env, stdio: ["ignore", "ignore", "pipe"] });
    const stages = {};
    let err = "";
    let done = false;
    const finish = (failure) => {
      if (done) return;
      done = true;
      clearTimeout(limit);
      proc.kill("SIGTERM");
      const hard = setTimeout(() => proc.kill("SIGKILL"), 10000);
      proc.once("exit", () => {
        clearTimeout(hard);
        if (failure) reject(new Error(`${path.basename(program)}: ${failure}\n${err}`));
        else resolve(stages);
      });
    };
    const limit = setTimeout(() => finish("no first frame within the limit"), RUN_LIMIT_MS);
    createInterface({ input: proc.stderr }).on("line", (line) => {
      err += line + "\n";
      const m = /^(?:quarro-studio|startup-anchor): stage (\S+) at (\d+(?:\.\d+)?)$/.exec(line);
      // An error box waits for a click that never comes.
      if (/^quarro-studio: error box /.test(line)) finish("an error box");
      if (!m) return;
      stages[m[1]] = Number(m[2]) - t0;
      if (m[1] === "first-frame") finish();
    });
    proc.once("exit", (code, signal) => {
      if (!done) {
        done = true;
        clearTimeout(limit);
        reject(new Error(`${path.basename(program)} ended (${code ?? signal}) before its first frame\n${err}`));
      }
    });
  });
}

async function main() {
  if (!existsSync(STUDIO)) throw new Error(`no ${STUDIO}: build it first (bash scripts/build.sh linux)`);
  const work = mkdtempSync(path.join(tmpdir(), "qs-startup-bench-"));
  const xvfb = startXvfb();
  try {
    const anchor = buildAnchor(work);
    const display = await xvfb.display;
    const cache = path.join(work, "cache");
    mkdirSync(cache);
    const base = { PATH: process.env.PATH, HOME: process.env.HOME, DISPLAY: display, XDG_CACHE_HOME: cache };
    if (process.env.LANG) base.LANG = process.env.LANG;

    // Each program's folders for one start; `name` picks a fresh set or the warm one.
    let fresh = 0;
    const folders = (name) => {
      const dir = path.join(work, name === "fresh" ? `fresh-${++fresh}` : name);
      mkdirSync(dir, { recursive: true });
      return dir;
    };
    const studioRun = (program, warmName) => (mode) => {
      const dir = folders(mode === "warm" ? warmName : "fresh");
      const env = {
        ...base,
        XDG_DATA_HOME: path.join(dir, "data"),
        XDG_CONFIG_HOME: path.join(dir, "config"),
        QUARRO_STUDIO_TRACE: "1",
      };
      return runOnce(program, [], env);
    };
    const programs = {
      studio: studioRun(STUDIO, "studio-warm"),
      ...(AGAINST ? { against: studioRun(AGAINST, "against-warm") } : {}),
      anchor: (mode) => {
        const dir = folders(mode === "warm" ? "anchor-warm" : "fresh");
        const args = [path.join(ROOT, "bench/startup-anchor"), path.join(ROOT, "node_modules/three/build"), dir];
        return runOnce(anchor, args, { ...base, XDG_DATA_HOME: path.join(dir, "xdg-data") });
      },
    };

    // A start that fails (say, the display went away for a moment on a busy machine) is
    // reported and tried again, up to twice; the figures count only complete starts.
    let retried = 0;
    const timed = async (name, mode) => {
      for (let attempt = 0; ; attempt++) {
        try {
          return await programs[name](mode);
        } catch (e) {
          if (attempt === 2) throw e;
          retried++;
          process.stderr.write(`${name} ${mode}: ${e.message.trimEnd()}\n(trying again)\n`);
        }
      }
    };
    const names = Object.keys(programs);
    // Warm-up: the warm folders and the shader cache.
    for (const name of [...names, ...names]) await timed(name, "warm");

    const results = Object.fromEntries(names.map((name) => [name, { fresh: [], warm: [] }]));
    const loads = [loadavg()[0]];
    for (let round = 0; round < ROUNDS; round++) {
      for (const mode of ["fresh", "warm"]) {
        const order = round % 2 ? [...names].reverse() : names;
        for (const name of order) results[name][mode].push(await timed(name, mode));
      }
      loads.push(loadavg()[0]);
      if (!JSON_OUT) process.stderr.write(`round ${round + 1}/${ROUNDS} done\n`);
    }

    if (JSON_OUT) {
      console.log(JSON.stringify({ rounds: ROUNDS, loads, retried, results }, null, 2));
      return;
    }
    const fmt = (ms) => (ms === undefined ? "-" : `${Math.round(ms)}`.padStart(6));
    console.log(`start-up, medians of ${ROUNDS} alternating rounds (ms from process start)`);
    console.log(`${"".padEnd(15)}${STAGES.map((s) => s.padStart(18)).join("")}`);
    for (const mode of ["fresh", "warm"]) {
      for (const name of names) {
        const row = STAGES.map((s) => {
          const values = results[name][mode].map((r) => r[s]).filter((v) => v !== undefined);
          return fmt(values.length ? median(values) : undefined).padStart(18);
        });
        console.log(`${`${name} ${mode}`.padEnd(15)}${row.join("")}`);
      }
    }
    for (const mode of ["fresh", "warm"]) {
      const studio = results.studio[mode].map((r) => r["first-frame"]);
      const bare = results.anchor[mode].map((r) => r["first-frame"]);
      const paired = studio.map((s, i) => s / bare[i]);
      console.log(
        `${mode}: first frame ${fmt(median(studio)).trim()} ms vs anchor ${fmt(median(bare)).trim()} ms, ` +
          `ratio of medians ${(median(studio) / median(bare)).toFixed(2)}, ` +
          `paired ratios ${Math.min(...paired).toFixed(2)}–${Math.max(...paired).toFixed(2)} ` +
          `(median ${median(paired).toFixed(2)}; goal ≤ 1.05)`,
      );
    }
    if (AGAINST) {
      for (const mode of ["fresh", "warm"]) {
        const first = (name) => results[name][mode].map((r) => r["first-frame"]);
        const [studio, other, bare] = [first("studio"), first("against"), first("anchor")];
        console.log(
          `${mode}: against ${path.basename(AGAINST)}: ${fmt(median(other)).trim()} ms, ratio to the anchor ` +
            `${(median(other) / median(bare)).toFixed(2)}; studio / against ${(median(studio) / median(other)).toFixed(2)}`,
        );
      }
    }
    console.log(
      `load average (1 min) during the run: ${Math.min(...loads).toFixed(1)}–${Math.max(...loads).toFixed(1)}`,
    );
    if (retried) console.log(`starts tried again after a failure: ${retried}`);
  } finally {
    xvfb.proc.kill("SIGTERM");
    // The browser's helper processes may still be writing the shader cache for a moment.
    try {
      rmSync(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    } catch (e) {
      console.error(`could not remove ${work}: ${e.message}`);
    }
  }
}

main().catch((e) => {
  console.error(e.message);
  process.exitCode = 1;
});
