// Mesh downloads through the studio's account proxy versus straight from the reference
// site, in the same run: 500 GETs each way from 8 concurrent clients, alternating in
// rounds so that both see the same machine load. Both roads are driven by the same
// libcurl client (bench/mesh-proxy-driver.cpp, compiled on first use), so the ratio of
// the median latencies shows what the studio hop adds. Also counts the TLS handshakes
// that the site saw during each phase, and reports where the studio's time goes: the
// median and 90th percentile of each stage of a proxied call (QUARRO_STUDIO_PROFILE), over
// all its proxied calls, the warm-up included, and the CPU time per call that the studio
// and the site used during the timed phases.
//
// The default load (500 GETs, 8 clients) keeps both cores busy, so the ratio mostly
// compares the CPU time a call costs on each road; with --clients 1 nothing waits for a
// core and the ratio shows the hop's own latency. Longer runs (--requests 20000) also let
// the site's code warm up, which shortens the direct calls more than the proxied ones.
//
//   node bench/mesh-proxy.mjs [--requests N] [--clients N]   (needs build/linux/studio-serve)
import { execFile, execFileSync, spawn } from "node:child_process";
import { promisify } from "node:util";
import { existsSync, mkdtempSync, readFileSync, rmSync, mkdirSync, statSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const BUILD = process.env.QS_BUILD_DIR || path.join(ROOT, "build/linux");
const option = (name, fallback) => {
  const at = process.argv.indexOf(name);
  const value = at > 0 ? Number(process.argv[at + 1]) : fallback;
  if (!Number.isInteger(value) || value < 1) throw new Error(`${name} takes a whole number above 0`);
  return value;
};
const ROUNDS = 10;
const TOTAL = Math.ceil(option("--requests", 500) / ROUNDS) * ROUNDS;
const CLIENTS = option("--clients", 8);
const MESHES = ["2", "3", "17", "123456789012345"];

function startChild(cmd, args, onLine, env = process.env) {
  const proc = spawn(cmd, args, { stdio: ["pipe", "pipe", "inherit"], env });
  const first = new Promise((resolve, reject) => {
    let seen = false;
    createInterface({ input: proc.stdout }).on("line", (line) => {
      if (!seen) {
        seen = true;
        resolve(line.trim());
      } else onLine?.(line);
    });
    proc.once("exit", (code) => reject(new Error(`${cmd} exited with ${code}`)));
  });
  return { proc, first };
}

const DRIVER_SRC = path.join(ROOT, "bench/mesh-proxy-driver.cpp");
const DRIVER = path.join(ROOT, "build/bench/mesh-proxy-driver");
mkdirSync(path.dirname(DRIVER), { recursive: true });
if (!existsSync(DRIVER) || statSync(DRIVER).mtimeMs < statSync(DRIVER_SRC).mtimeMs) {
  execFileSync("g++", ["-O2", "-std=c++20", "-pthread", DRIVER_SRC, "-o", DRIVER, "-lcurl"], { stdio: "inherit" });
}

// One phase: `count` GETs over the URLs in turn from CLIENTS kept-alive connections.
async function phase(count, { urls, header, ca }) {
  const { stdout } = await promisify(execFile)(DRIVER, [String(count), String(CLIENTS), ca, header, ...urls], {
    encoding: "utf8",
    maxBuffer: 1 << 24,
  });
  return stdout.trim().split("\n").map(Number);
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return (s[(s.length - 1) >> 1] + s[s.length >> 1]) / 2;
};
const pct = (xs, p) => {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(p * s.length))];
};

let handshakes = 0;
// User and system CPU time of a process so far, in ms (Linux).
function cpuMs(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return ((Number(fields[11]) + Number(fields[12])) * 1000) / CLOCK_TICKS;
}
const CLOCK_TICKS = 100; // USER_HZ, in which /proc reports CPU time on Linux
const site = startChild("node", [path.join(ROOT, "tests/site/server.mjs"), "--events"], (line) => {
  if (line.includes('"event":"tls"')) handshakes++;
});
const { origin, ca } = JSON.parse(await site.first);
const dataDir = mkdtempSync(path.join(tmpdir(), "qs-bench-"));
const profileFile = path.join(dataDir, "stages.json");
const studio = startChild(path.join(BUILD, "studio-serve"), [dataDir, "--site", origin, "--ca", ca], undefined, {
  ...process.env,
  QUARRO_STUDIO_PROFILE: profileFile,
});
const studioExit = new Promise((resolve) => studio.proc.once("exit", resolve));
const studioUrl = await studio.first;

try {
  const viaStudio = { urls: MESHES.map((id) => `${studioUrl}service/meshes/${id}`), header: "X-Quarro-Studio: 1", ca };
  const direct = { urls: MESHES.map((id) => `${origin}/api/meshes/${id}`), header: `Origin: ${origin}`, ca };

  // Warm both roads (connections, code paths) before measuring.
  const beforeWarm = handshakes;
  await phase(4 * CLIENTS, viaStudio);
  await new Promise((r) => setTimeout(r, 50));
  const proxyWarmTls = handshakes - beforeWarm;
  await phase(4 * CLIENTS, direct);

  const results = { proxy: [], direct: [] };
  const tls = { proxy: 0, direct: 0 };
  const cpu = { proxy: { studio: 0, site: 0 }, direct: { studio: 0, site: 0 } };
  for (let round = 0; round < ROUNDS; round++) {
    for (const [name, fn] of round % 2
      ? [
          ["direct", direct],
          ["proxy", viaStudio],
        ]
      : [
          ["proxy", viaStudio],
          ["direct", direct],
        ]) {
      const before = handshakes;
      const used = [cpuMs(studio.proc.pid), cpuMs(site.proc.pid)];
      results[name].push(...(await phase(TOTAL / ROUNDS, fn)));
      cpu[name].studio += cpuMs(studio.proc.pid) - used[0];
      cpu[name].site += cpuMs(site.proc.pid) - used[1];
      await new Promise((r) => setTimeout(r, 20)); // let the site's event lines arrive
      tls[name] += handshakes - before;
    }
  }
  studio.proc.stdin.end();
  await studioExit;
  const report = {
    requests: TOTAL,
    clients: CLIENTS,
    proxyMedianMs: +median(results.proxy).toFixed(3),
    directMedianMs: +median(results.direct).toFixed(3),
    ratio: +(median(results.proxy) / median(results.direct)).toFixed(3),
    proxyP90Ms: +pct(results.proxy, 0.9).toFixed(3),
    directP90Ms: +pct(results.direct, 0.9).toFixed(3),
    tlsHandshakesProxyWarmUp: proxyWarmTls,
    tlsHandshakesDuringProxy: tls.proxy,
    tlsHandshakesDuringDirect: tls.direct,
    cpuMsPerCall: {
      studioWhileProxied: +(cpu.proxy.studio / TOTAL).toFixed(3),
      siteWhileProxied: +(cpu.proxy.site / TOTAL).toFixed(3),
      siteWhileDirect: +(cpu.direct.site / TOTAL).toFixed(3),
    },
    target: "ratio <= 1.2",
    proxyStages: JSON.parse(readFileSync(profileFile, "utf8")),
  };
  mkdirSync(path.join(ROOT, "build/bench"), { recursive: true });
  writeFileSync(path.join(ROOT, "build/bench/mesh-proxy.json"), JSON.stringify(report, null, 2) + "\n");
  console.log(JSON.stringify(report, null, 2));
} finally {
  studio.proc.stdin.end();
  site.proc.stdin.end();
  rmSync(dataDir, { recursive: true, force: true });
}
