// Memory of the real Linux window's web process when a Game of 8193 Parts comes in, against
// the bare GTK 3 + WebKitGTK 4.1 program of the start-up benchmark (bench/startup-anchor.c)
// showing a page that draws the same default scene, then parses the same document and shows
// its 8193 Parts as one three.js mesh each (the studio's renderer settings) beside a plain
// list of 8193 rows in a sidebar of the studio's width.
//
// Both pages make the same document text in the page (the same generator), after their first
// frame and a pause. The studio takes it in as a user's import does (a .qrro file given to
// the File menu's file input), and a recovery copy of the unsaved Game follows a second later,
// as it does after any import. Memory is read from /proc/PID/smaps_rollup of the program's
// WebKitWebProcess: before (the default scene shown, settled) and after (the Game shown and
// settled; the median of a few reads). Each program runs under an Xvfb of its own with fresh
// folders; the two alternate, round by round.
//
//   node bench/game-memory.bench.mjs [--rounds N]
//
// needs build/linux/quarro-studio (QS_BUILD_DIR names another build).
import { execFileSync, spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { loadavg, tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { FORMAT } from "../app/build-format.js";
import { STUDIO_VERSION } from "../app/studio-project.js";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const BUILD = path.resolve(process.env.QS_BUILD_DIR || path.join(ROOT, "build/linux"));
const STUDIO = path.join(BUILD, "quarro-studio");
const argv = process.argv.slice(2);
const at = argv.indexOf("--rounds");
const ROUNDS = at >= 0 ? Number(argv[at + 1]) : 3;
const RUN_LIMIT_MS = 240000;
// After the first frame and after the Game is shown: time for the page to settle.
const SETTLE_MS = 6000;
const READS = 5;
const READ_EVERY_MS = 1000;

// The document text, made in the page by both.
const GENERATOR = `(() => {
  const instances = [];
  for (let i = 0; i < 8193; i++) {
    instances.push({
      id: "p" + i, type: "Part", name: i === 0 ? "Baseplate" : "Part " + i, parent: null, meshId: "1",
      block: [(i % 91) * 1.2 - 54, 0.5 + (i % 3), -Math.floor(i / 91) * 1.2, 1, 1, 1, 0, 0, 0, 1,
        120 + (i % 5) * 20, 200, 180, 0],
    });
  }
  return JSON.stringify({ format: ${JSON.stringify(FORMAT)}, version: ${STUDIO_VERSION}, instances });
})`;

// The studio's side, as the program's trace script: "memory ready" once the editor is up and
// has drawn, "memory loaded" once the Game is in and drawn.
const STUDIO_SCRIPT = `(() => {
  const say = (m) => window.webkit.messageHandlers.external.postMessage("memory " + m);
  const frames = (n, then) => (n === 0 ? then() : requestAnimationFrame(() => frames(n - 1, then)));
  const ready = () => {
    const settings = document.getElementById("studio-settings");
    return document.querySelector('[role="treeitem"]') && settings && !settings.disabled;
  };
  const wait = setInterval(() => {
    if (!ready()) return;
    clearInterval(wait);
    frames(2, () => {
      say("ready");
      setTimeout(() => {
        const input = document.getElementById("build-file-input");
        const files = new DataTransfer();
        files.items.add(new File([${GENERATOR}()], "large.qrro", { type: "application/json" }));
        input.files = files.files;
        input.dispatchEvent(new Event("change"));
        const status = document.getElementById("build-save-status");
        const done = setInterval(() => {
          if (status.textContent !== "Game imported.") return;
          clearInterval(done);
          frames(2, () => say("loaded " + document.querySelectorAll('[role="treeitem"]').length));
        }, 50);
      }, ${SETTLE_MS});
    });
  }, 50);
})();`;

// The anchor's page: the start-up anchor's frame and default scene, then the Game.
function anchorPage(dir) {
  mkdirSync(dir, { recursive: true });
  const html = readFileSync(path.join(ROOT, "bench/startup-anchor/index.html"), "utf8")
    .replace(
      "aside { background: #f4f6f8; }",
      "aside { background: #f4f6f8; overflow: auto; }\n  ul { margin: 0; padding: 0; list-style: none; } li { padding: 2px 6px; white-space: nowrap; }",
    )
    .replace("<aside></aside>", '<aside><ul id="rows"><li>Baseplate</li></ul></aside>');
  writeFileSync(path.join(dir, "index.html"), html);
  const scene = readFileSync(path.join(ROOT, "bench/startup-anchor/scene.js"), "utf8");
  writeFileSync(
    path.join(dir, "scene.js"),
    `${scene}
const frames = (n, then) => (n === 0 ? then() : requestAnimationFrame(() => frames(n - 1, then)));
frames(3, () => {
  window.quarroStudioTrace?.("ready");
  setTimeout(() => {
    const { instances } = JSON.parse(${GENERATOR}());
    const box = new THREE.BoxGeometry(1, 1, 1);
    const materials = new Map();
    const rows = document.createDocumentFragment();
    for (const record of instances) {
      const row = document.createElement("li");
      row.textContent = record.name;
      rows.append(row);
      const b = record.block;
      const key = b.slice(10, 14).join(",");
      let material = materials.get(key);
      if (!material) {
        material = new THREE.MeshStandardMaterial({
          color: new THREE.Color().setRGB(b[10] / 255, b[11] / 255, b[12] / 255, THREE.SRGBColorSpace),
          roughness: 1, opacity: 1 - b[13], transparent: b[13] > 0, depthWrite: b[13] === 0,
        });
        materials.set(key, material);
      }
      const mesh = new THREE.Mesh(box, material);
      mesh.position.set(b[0], b[1], b[2]);
      mesh.scale.set(b[3], b[4], b[5]);
      mesh.quaternion.set(b[6], b[7], b[8], b[9]);
      mesh.castShadow = b[13] === 0;
      mesh.receiveShadow = true;
      scene.add(mesh);
    }
    document.getElementById("rows").replaceChildren(rows);
    renderer.shadowMap.needsUpdate = true;
    renderer.render(scene, camera);
    frames(2, () => window.quarroStudioTrace?.("loaded"));
  }, ${SETTLE_MS});
});
`,
  );
}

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

// kB of Pss and Rss of one process.
function memory(pid) {
  const text = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(text)[1]);
  return { pss: field("Pss"), rss: field("Rss") };
}

function webProcess(parent) {
  try {
    const out = execFileSync("pgrep", ["-P", String(parent), "WebKitWebProces"], { encoding: "utf8" });
    return Number(out.trim().split("\n")[0]) || null;
  } catch {
    return null;
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const median = (list) => [...list].sort((a, b) => a - b)[list.length >> 1];

async function reads(pid) {
  const list = [];
  for (let i = 0; i < READS; i++) {
    list.push(memory(pid));
    await sleep(READ_EVERY_MS);
  }
  return { pss: median(list.map((m) => m.pss)), rss: median(list.map((m) => m.rss)) };
}

// One run: start, wait for "ready", read, wait for "loaded", read, close.
function run(program, args, env, pattern) {
  return new Promise((resolve, reject) => {
    const proc = spawn(program, args, { env, stdio: ["ignore", "ignore", "pipe"] });
    let err = "";
    let done = false;
    let before = null;
    const finish = (failure, result) => {
      if (done) return;
      done = true;
      clearTimeout(limit);
      proc.kill("SIGTERM");
      const hard = setTimeout(() => proc.kill("SIGKILL"), 10000);
      proc.once("exit", () => {
        clearTimeout(hard);
        if (failure) reject(new Error(`${path.basename(program)}: ${failure}\n${err.slice(-3000)}`));
        else resolve(result);
      });
    };
    const limit = setTimeout(() => finish("no Game shown within the limit"), RUN_LIMIT_MS);
    createInterface({ input: proc.stderr }).on("line", async (line) => {
      err += line + "\n";
      if (/^quarro-studio: error box /.test(line)) finish("an error box");
      const m = pattern.exec(line);
      if (!m) return;
      const pid = webProcess(proc.pid);
      if (!pid) return finish("no web process");
      try {
        if (m[1] === "ready") before = await reads(pid);
        else if (m[1] === "loaded" && before) {
          await sleep(SETTLE_MS);
          finish(null, { before, after: await reads(pid), rows: m[2] });
        }
      } catch (e) {
        finish(e.message);
      }
    });
    proc.once("exit", (code, signal) => {
      if (!done) {
        done = true;
        clearTimeout(limit);
        reject(new Error(`${path.basename(program)} ended (${code ?? signal}) early\n${err.slice(-3000)}`));
      }
    });
  });
}

async function main() {
  if (!existsSync(STUDIO)) throw new Error(`no ${STUDIO}: build it first (bash scripts/build.sh linux)`);
  const work = mkdtempSync(path.join(tmpdir(), "qs-game-memory-"));
  const xvfb = startXvfb();
  try {
    const anchor = buildAnchor(work);
    const page = path.join(work, "anchor-page");
    anchorPage(page);
    const script = path.join(work, "studio-script.js");
    writeFileSync(script, STUDIO_SCRIPT);
    const display = await xvfb.display;
    const cache = path.join(work, "cache");
    mkdirSync(cache);
    const base = { PATH: process.env.PATH, HOME: process.env.HOME, DISPLAY: display, XDG_CACHE_HOME: cache };
    let fresh = 0;
    const folder = () => {
      const dir = path.join(work, `run-${++fresh}`);
      mkdirSync(dir);
      return dir;
    };
    const programs = {
      studio: () => {
        const dir = folder();
        const env = {
          ...base,
          XDG_DATA_HOME: path.join(dir, "data"),
          XDG_CONFIG_HOME: path.join(dir, "config"),
          QUARRO_STUDIO_TRACE: "1",
          QUARRO_STUDIO_TRACE_SCRIPT: script,
        };
        return run(STUDIO, [], env, /^quarro-studio: message memory (ready|loaded)(?: (\d+))?$/);
      },
      anchor: () => {
        const dir = folder();
        const args = [page, path.join(ROOT, "node_modules/three/build"), dir];
        return run(
          anchor,
          args,
          { ...base, XDG_DATA_HOME: path.join(dir, "xdg-data") },
          /^startup-anchor: stage (ready|loaded) /,
        );
      },
    };
    const results = { studio: [], anchor: [] };
    const loads = [loadavg()[0]];
    for (let round = 0; round < ROUNDS; round++) {
      for (const name of round % 2 ? ["anchor", "studio"] : ["studio", "anchor"]) {
        const r = await programs[name]();
        results[name].push(r);
        process.stderr.write(
          `round ${round + 1} ${name}: Pss ${(r.before.pss / 1024).toFixed(0)} → ${(r.after.pss / 1024).toFixed(0)} MB` +
            (r.rows ? ` (${r.rows} rows)` : "") +
            "\n",
        );
      }
      loads.push(loadavg()[0]);
    }
    const mb = (kb) => `${(kb / 1024).toFixed(1)} MB`;
    const growth = (name, key) => median(results[name].map((r) => r.after[key] - r.before[key]));
    const level = (name, when, key) => median(results[name].map((r) => r[when][key]));
    console.log(`web process memory, a Game of 8193 Parts coming in, medians of ${ROUNDS} alternating rounds`);
    for (const name of ["studio", "anchor"]) {
      console.log(
        `${name.padEnd(7)} Pss ${mb(level(name, "before", "pss"))} → ${mb(level(name, "after", "pss"))} (+${mb(growth(name, "pss"))}), ` +
          `Rss ${mb(level(name, "before", "rss"))} → ${mb(level(name, "after", "rss"))} (+${mb(growth(name, "rss"))})`,
      );
    }
    const beyond = growth("studio", "pss") - growth("anchor", "pss");
    console.log(
      `growth ratio: Pss ${(growth("studio", "pss") / growth("anchor", "pss")).toFixed(2)}, Rss ${(growth("studio", "rss") / growth("anchor", "rss")).toFixed(2)} (goal ≤ 1.1); ` +
        `the studio's growth less the anchor's ${beyond >= 0 ? "+" : "−"}${mb(Math.abs(beyond))} Pss`,
    );
    console.log(`load average (1 min): ${Math.min(...loads).toFixed(1)}–${Math.max(...loads).toFixed(1)}`);
  } finally {
    xvfb.proc.kill("SIGTERM");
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
