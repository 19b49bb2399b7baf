// A local process that holds many connections to the studio cannot keep the page out: the
// host raises its open-file limit to the hard limit at start and, at its connection cap,
// closes the connection that has waited longest for a request.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import net from "node:net";
import path from "node:path";
import { createInterface } from "node:readline";
import { BUILD_DIR, launchBrowser, removeDir, tempDir } from "./harness.mjs";

const HELD = 2000;
const ROUNDS = 10;
const ROUND_LIMIT_MS = 10000;

// studio-serve started with the usual soft limit of 1024 open files, below a hard limit
// that allows more.
async function startLimited(dataDir) {
  const proc = spawn("prlimit", ["--nofile=1024:8192", path.join(BUILD_DIR, "studio-serve"), dataDir], {
    stdio: ["pipe", "pipe", "inherit"],
  });
  const url = await new Promise((resolve, reject) => {
    createInterface({ input: proc.stdout }).once("line", (line) => resolve(line.trim()));
    proc.once("error", reject);
    proc.once("exit", (code) => reject(new Error(`studio-serve exited with ${code}`)));
  });
  const stop = () =>
    new Promise((resolve) => {
      if (proc.exitCode !== null) return resolve(proc.exitCode);
      proc.once("exit", resolve);
      proc.stdin.end();
    });
  return { proc, url, stop };
}

// Keeps `count` connections to `port` open, each sending nothing, and opens a new one for
// every one that the host closes, until stopped.
function holdConnections(port, count) {
  const sockets = new Set();
  let running = true;
  let opened = 0;
  const open = () => {
    if (!running) return;
    const socket = net.connect({ host: "127.0.0.1", port });
    sockets.add(socket);
    opened++;
    socket.on("error", () => {});
    socket.on("close", () => {
      sockets.delete(socket);
      setTimeout(open, 5);
    });
  };
  for (let i = 0; i < count; i++) open();
  return {
    opened: () => opened,
    stop() {
      running = false;
      for (const s of sockets) s.destroy();
    },
  };
}

function softLimit(pid) {
  const line = readFileSync(`/proc/${pid}/limits`, "utf8")
    .split("\n")
    .find((l) => l.startsWith("Max open files"));
  return Number(line.split(/\s{2,}/)[1]);
}

test(`with ${HELD} connections held by another process the page's requests are still answered`, async (t) => {
  const dataDir = tempDir();
  const studio = await startLimited(dataDir);
  const browser = await launchBrowser();
  let flood;
  t.after(async () => {
    flood?.stop();
    await browser.close();
    await studio.stop();
    removeDir(dataDir);
  });
  assert.equal(softLimit(studio.proc.pid), 8192, "the soft limit rises to the hard limit");

  flood = holdConnections(Number(new URL(studio.url).port), HELD);
  await new Promise((r) => setTimeout(r, 1000));
  assert.ok(flood.opened() >= HELD);

  const context = await browser.newContext({ viewport: { width: 800, height: 600 } });
  const page = await context.newPage();
  await page.goto(studio.url, { timeout: 30000 });
  await page.waitForSelector("#studio-settings:not([disabled])", { timeout: 30000 });
  for (let round = 0; round < ROUNDS; round++) {
    const status = await page.evaluate(async (limit) => {
      const answer = await fetch("./service/preferences", {
        headers: { "X-Quarro-Studio": "1" },
        cache: "no-store",
        signal: AbortSignal.timeout(limit),
      });
      return answer.status;
    }, ROUND_LIMIT_MS);
    assert.equal(status, 200, `round ${round}`);
  }
  assert.equal(await page.textContent("#build-status"), "", "the page's own start-up read was answered");
  await context.close();
});
