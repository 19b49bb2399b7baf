// Memory of the studio server under endless chunked framing: 500 loopback connections
// that each send a request with a chunk extension that never ends (reconnecting whenever
// the server hangs up), for a bounded time. Prints the process's resident memory idle,
// with 500 idle connections (request head sent, body pending) as the anchor, and the
// peak under the attack; the target is an attack peak within a few MB of the anchor.
//
//   node bench/chunked-framing-memory.mjs [--connections 500] [--seconds 10]
//   QS_BUILD_DIR (default build/linux) names the build with studio-serve.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { createInterface } from "node:readline";

const arg = (name, fallback) => {
  const i = process.argv.indexOf(name);
  return i > 0 ? Number(process.argv[i + 1]) : fallback;
};
const connections = arg("--connections", 500);
const seconds = arg("--seconds", 10);
const build = process.env.QS_BUILD_DIR ?? "build/linux";

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const rssKiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]);

const data = mkdtempSync(join(tmpdir(), "qs-chunk-bench-"));
const studio = spawn(join(build, "studio-serve"), [data], { stdio: ["pipe", "pipe", "inherit"] });
const url = new URL(
  await new Promise((resolve, reject) => {
    createInterface({ input: studio.stdout }).once("line", resolve);
    studio.once("exit", (code) => reject(new Error(`studio-serve exited with ${code}`)));
  }),
);
const port = Number(url.port);
const service = `${url.pathname}service/preferences`;

// Request heads: half to the preferences (read by a handler), half refused at the gate.
const head = (i) =>
  (i % 2 === 0
    ? `PUT ${service} HTTP/1.1\r\nHost: ${url.host}\r\nX-Quarro-Studio: 1\r\n`
    : `PUT /elsewhere HTTP/1.1\r\nHost: evil.example\r\n`) + "Transfer-Encoding: chunked\r\n\r\n1;";
const filler = Buffer.alloc(16384, "x");

function open(i, attack, until, stats) {
  return new Promise((resolve) => {
    const s = net.connect({ host: "127.0.0.1", port });
    let ended = false;
    const end = () => {
      if (ended) return;
      ended = true;
      s.destroy();
      resolve(s);
    };
    // The server hanging up (a close or a reset) is the attacker's cue to come again.
    const hungUp = () => {
      if (!ended && attack && Date.now() < until) {
        stats.reconnects[i % 2]++;
        ended = true;
        s.destroy();
        resolve(open(i, attack, until, stats));
      } else end();
    };
    s.on("error", hungUp);
    s.on("close", hungUp);
    s.on("data", () => {});
    s.on("connect", () => {
      s.write(head(i));
      if (!attack) return resolve(s); // idle: stays open until destroyed
      const pump = () => {
        while (!ended && Date.now() < until) {
          stats.bytes += filler.length;
          if (!s.write(filler)) return s.once("drain", pump);
        }
        if (Date.now() >= until) end();
      };
      pump();
    });
  });
}

async function peakWhile(promise, pid) {
  let peak = 0;
  let done = false;
  promise.then(() => {
    done = true;
  });
  while (!done) {
    peak = Math.max(peak, rssKiB(pid));
    await sleep(100);
  }
  return peak;
}

try {
  await sleep(300);
  const idle = rssKiB(studio.pid);

  // Anchor: the same number of connections, idle with a body pending.
  const stats = { bytes: 0, reconnects: [0, 0] };
  const idleSockets = await Promise.all(Array.from({ length: connections }, (_, i) => open(i, false, 0, stats)));
  await sleep(500);
  const anchor = rssKiB(studio.pid);
  for (const s of idleSockets) s.destroy();
  await sleep(500);

  const until = Date.now() + seconds * 1000;
  const attack = Promise.all(Array.from({ length: connections }, (_, i) => open(i, true, until, stats)));
  const peak = await peakWhile(attack, studio.pid);

  const mb = (k) => (k / 1024).toFixed(1);
  console.log(`studio-serve, ${connections} connections, ${seconds} s of endless chunk extensions`);
  console.log(`idle:                          ${mb(idle)} MB`);
  console.log(`${connections} idle connections (anchor):  ${mb(anchor)} MB`);
  console.log(`peak under the attack:         ${mb(peak)} MB (${mb(peak - anchor)} MB over the anchor)`);
  console.log(
    `sent ${mb(stats.bytes / 1024)} MB of extension; the server hung up ${stats.reconnects[0]} times on` +
      ` preferences requests and ${stats.reconnects[1]} times on refused ones`,
  );
} finally {
  studio.stdin.end();
  studio.kill("SIGTERM");
  rmSync(data, { recursive: true, force: true });
}
