// Mesh downloads on three roads in one run: straight from the reference site, through the
// studio's account proxy, and through nginx as a reverse proxy in front of the same site
// (Debian's nginx-light: `proxy_pass https://…` trusting the site's CA, HTTP/1.1 upstream
// keepalive, one worker per core given). Each client count (1 and 8 by default) runs its
// rounds with the roads interleaved, in a rotating order, so that all three see the same
// machine load. All roads are driven by the same libcurl client
// (bench/mesh-proxy-driver.cpp, compiled on first use) over kept-alive connections whose
// first request is not timed.
//
// Printed per client count: each road's median and 90th percentile latency, the latency
// each proxy adds (its median minus the direct median), the ratio studio/nginx of those
// (goal <= 1.0), and the CPU time per call of each proxy (all its processes) and of the
// site, with the ratio studio/nginx. Also the TLS handshakes the site saw during the timed
// calls (0: every upstream connection was reused) and, from QUARRO_STUDIO_PROFILE, the
// median and 90th percentile of each stage of a proxied call.
//
// The cores given are the process's CPU affinity: `taskset -c 2,3 node bench/mesh-proxy.mjs`
// runs everything on two cores and starts nginx with two workers.
//
//   node bench/mesh-proxy.mjs [--requests N] [--clients 1,8] [--rounds N]
//   (needs build/linux/studio-serve; installs nginx-light through scripts/setup.sh if missing)
import { execFile, execFileSync, spawn } from "node:child_process";
import { promisify } from "node:util";
import { existsSync, mkdtempSync, readFileSync, rmSync, mkdirSync, statSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { availableParallelism, loadavg, tmpdir } from "node:os";
import path from "node:path";
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const BUILD = process.env.QS_BUILD_DIR || path.join(ROOT, "build/linux");
const arg = (name, fallback) => {
  const at = process.argv.indexOf(name);
  return at > 0 ? process.argv[at + 1] : fallback;
};
const whole = (name, text) => {
  const value = Number(text);
  if (!Number.isInteger(value) || value < 1) throw new Error(`${name} takes a whole number above 0`);
  return value;
};
const ROUNDS = whole("--rounds", arg("--rounds", "10"));
const TOTAL = Math.ceil(whole("--requests", arg("--requests", "2000")) / ROUNDS) * ROUNDS;
const CLIENT_COUNTS = String(arg("--clients", "1,8"))
  .split(",")
  .map((c) => whole("--clients", c));
const CORES = availableParallelism();
const MESHES = ["2", "3", "17", "123456789012345"];
const NGINX = "/usr/sbin/nginx";

if (!existsSync(NGINX))
  execFileSync("bash", [path.join(ROOT, "scripts/setup.sh"), "nginx-light"], { stdio: "inherit" });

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

// One phase: `count` GETs over the URLs in turn from `clients` kept-alive connections.
async function phase(count, clients, { urls, header, ca }) {
  const { stdout } = await promisify(execFile)(DRIVER, [String(count), String(clients), ca, header, ...urls], {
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
const round3 = (x) => +x.toFixed(3);

const CLOCK_TICKS = 100; // USER_HZ, in which /proc reports CPU time on Linux
// User and system CPU time so far of a process and its children (nginx's workers), in ms.
function cpuMs(pid) {
  let ticks = 0;
  const visit = (p) => {
    try {
      const fields = readFileSync(`/proc/${p}/stat`, "utf8").split(") ")[1].split(" ");
      ticks += Number(fields[11]) + Number(fields[12]);
      for (const child of readFileSync(`/proc/${p}/task/${p}/children`, "utf8").trim().split(/\s+/))
        if (child) visit(child);
    } catch {
      // ended meanwhile
    }
  };
  visit(pid);
  return (ticks * 1000) / CLOCK_TICKS;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

async function startNginx(work, siteOrigin, ca) {
  const sitePort = new URL(siteOrigin).port;
  for (let attempt = 0; attempt < 5; attempt++) {
    const port = await freePort();
    const conf = path.join(work, "nginx.conf");
    writeFileSync(
      conf,
      `${process.getuid?.() === 0 ? "user root;" : ""}
worker_processes ${CORES};
pid ${work}/nginx.pid;
error_log ${work}/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  tcp_nodelay on;
  keepalive_requests 1000000;
  keepalive_timeout 60s;
  server_tokens off;
  client_body_temp_path ${work}/body;
  proxy_temp_path ${work}/proxy;
  fastcgi_temp_path ${work}/fastcgi;
  uwsgi_temp_path ${work}/uwsgi;
  scgi_temp_path ${work}/scgi;
  upstream site {
    server 127.0.0.1:${sitePort};
    keepalive 64;
  }
  server {
    listen 127.0.0.1:${port};
    location /api/ {
      proxy_pass https://site;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_set_header Host localhost:${sitePort};
      proxy_ssl_name localhost;
      proxy_ssl_server_name on;
      proxy_ssl_verify on;
      proxy_ssl_trusted_certificate ${ca};
      proxy_ssl_session_reuse on;
    }
  }
}
`,
    );
    const proc = spawn(NGINX, ["-p", work, "-c", conf, "-g", "daemon off;"], { stdio: ["ignore", "ignore", "pipe"] });
    let err = "";
    proc.stderr.on("data", (d) => (err += d));
    const url = `http://127.0.0.1:${port}`;
    for (let i = 0; i < 100; i++) {
      if (proc.exitCode !== null) break;
      try {
        const r = await fetch(`${url}/api/meshes/2`);
        await r.arrayBuffer();
        if (r.status === 200) return { proc, url };
      } catch {
        // not listening yet
      }
      await new Promise((r) => setTimeout(r, 50));
    }
    proc.kill();
    if (!/Address already in use/.test(err + readErrorLog(work))) throw new Error(`nginx did not start: ${err}`);
  }
  throw new Error("nginx found no free port");
}
function readErrorLog(work) {
  try {
    return readFileSync(path.join(work, "error.log"), "utf8");
  } catch {
    return "";
  }
}

let handshakes = 0;
const site = startChild("node", [path.join(ROOT, "tests/site/server.mjs"), "--events"], (line) => {
  if (line.includes('"event":"tls"')) handshakes++;
});
const { origin, ca } = JSON.parse(await site.first);
const work = mkdtempSync(path.join(tmpdir(), "qs-bench-"));
const profileFile = path.join(work, "stages.json");
const studio = startChild(path.join(BUILD, "studio-serve"), [work, "--site", origin, "--ca", ca], undefined, {
  ...process.env,
  QUARRO_STUDIO_PROFILE: profileFile,
});
const studioExit = new Promise((resolve) => studio.proc.once("exit", resolve));
const studioUrl = await studio.first;
let nginx;

try {
  nginx = await startNginx(work, origin, ca);
  const roads = {
    direct: { urls: MESHES.map((id) => `${origin}/api/meshes/${id}`), header: `Origin: ${origin}`, ca, pid: null },
    studio: {
      urls: MESHES.map((id) => `${studioUrl}service/meshes/${id}`),
      header: "X-Quarro-Studio: 1",
      ca,
      pid: studio.proc.pid,
    },
    nginx: { urls: MESHES.map((id) => `${nginx.url}/api/meshes/${id}`), header: "-", ca, pid: nginx.proc.pid },
  };
  const names = Object.keys(roads);
  const load = [loadavg()[0]];
  const byClients = [];
  for (const clients of CLIENT_COUNTS) {
    for (const name of names) await phase(8 * clients, clients, roads[name]); // warm connections and code
    const times = Object.fromEntries(names.map((n) => [n, []]));
    const cpu = Object.fromEntries(names.map((n) => [n, { proxy: 0, site: 0 }]));
    const tls = Object.fromEntries(names.map((n) => [n, 0]));
    for (let round = 0; round < ROUNDS; round++) {
      for (let k = 0; k < names.length; k++) {
        const name = names[(round + k) % names.length];
        const road = roads[name];
        const before = handshakes;
        const used = [road.pid ? cpuMs(road.pid) : 0, cpuMs(site.proc.pid)];
        times[name].push(...(await phase(TOTAL / ROUNDS, clients, road)));
        cpu[name].proxy += (road.pid ? cpuMs(road.pid) : 0) - used[0];
        cpu[name].site += cpuMs(site.proc.pid) - used[1];
        await new Promise((r) => setTimeout(r, 20)); // let the site's event lines arrive
        tls[name] += handshakes - before;
      }
    }
    const med = Object.fromEntries(names.map((n) => [n, median(times[n])]));
    const added = { studio: med.studio - med.direct, nginx: med.nginx - med.direct };
    const perCall = (n, who) => cpu[n][who] / TOTAL;
    byClients.push({
      clients,
      requestsPerRoad: TOTAL,
      medianMs: Object.fromEntries(names.map((n) => [n, round3(med[n])])),
      p90Ms: Object.fromEntries(names.map((n) => [n, round3(pct(times[n], 0.9))])),
      addedMs: { studio: round3(added.studio), nginx: round3(added.nginx) },
      addedRatio: round3(added.studio / added.nginx),
      cpuMsPerCall: {
        studio: round3(perCall("studio", "proxy")),
        nginx: round3(perCall("nginx", "proxy")),
        ratio: round3(perCall("studio", "proxy") / perCall("nginx", "proxy")),
        siteDirect: round3(perCall("direct", "site")),
        siteViaStudio: round3(perCall("studio", "site")),
        siteViaNginx: round3(perCall("nginx", "site")),
      },
      tlsHandshakesTimed: tls,
    });
    load.push(loadavg()[0]);
  }
  studio.proc.stdin.end();
  await studioExit;
  const report = {
    cores: CORES,
    nginxWorkers: CORES,
    loadAverage: load.map((l) => +l.toFixed(2)),
    goal: "addedRatio <= 1.0 and cpuMsPerCall.ratio <= 1.0",
    byClients,
    proxyStages: existsSync(profileFile) ? JSON.parse(readFileSync(profileFile, "utf8")) : null,
  };
  mkdirSync(path.join(ROOT, "build/bench"), { recursive: true });
  writeFileSync(path.join(ROOT, "build/bench/mesh-proxy.json"), JSON.stringify(report, null, 2) + "\n");
  console.log(JSON.stringify(report, null, 2));
} finally {
  studio.proc.stdin.end();
  site.proc.stdin.end();
  if (nginx) nginx.proc.kill("SIGQUIT");
  await new Promise((r) => setTimeout(r, 200));
  rmSync(work, { recursive: true, force: true });
}
