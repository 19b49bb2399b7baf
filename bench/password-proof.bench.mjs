// Time of passwordProof in headless Chromium (median of 5 runs), and the longest stall of
// the page's event loop while a proof is being computed.
//   node bench/password-proof.bench.mjs
import { createServer } from "node:http";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { launchBrowser, ROOT } from "../tests/e2e/harness.mjs";

const RUNS = 5;

const server = createServer(async (req, res) => {
  const name = new URL(req.url, "http://x").pathname;
  if (name === "/") {
    res.writeHead(200, { "Content-Type": "text/html" });
    return res.end("<!doctype html><title>bench</title>");
  }
  if (name !== "/studio-service.js") return res.writeHead(404).end();
  res.writeHead(200, { "Content-Type": "text/javascript" });
  res.end(await readFile(path.join(ROOT, "app/studio-service.js")));
});
await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
const url = `http://127.0.0.1:${server.address().port}/`;

const browser = await launchBrowser();
try {
  const page = await browser.newPage({ viewport: { width: 320, height: 240 } });
  await page.goto(url);
  // Main-thread task time (Chromium's TaskDuration metric) does not grow when the machine is
  // busy, unlike wall-clock stalls: it shows whether the proof itself occupies the page's thread.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Performance.enable");
  const taskSeconds = async () =>
    (await cdp.send("Performance.getMetrics")).metrics.find((m) => m.name === "TaskDuration").value;
  await page.evaluate(async () => {
    const { passwordProof } = await import("./studio-service.js");
    globalThis.passwordProof = passwordProof;
    await passwordProof("warm", "up");
    // A zero-delay timer chain measures how long the event loop goes without a turn while
    // `work` runs; the same chain over an idle wait of equal length is the machine's own noise.
    globalThis.probed = async (work) => {
      let longest = 0;
      let last = performance.now();
      let running = true;
      const probe = () => {
        const now = performance.now();
        longest = Math.max(longest, now - last);
        last = now;
        if (running) setTimeout(probe, 0);
      };
      setTimeout(probe, 0);
      const start = performance.now();
      await work();
      const ms = performance.now() - start;
      running = false;
      return { ms, longest };
    };
  });
  const runs = [];
  for (let i = 0; i < RUNS; i++) {
    const before = await taskSeconds();
    const proof = await page.evaluate((n) => probed(() => passwordProof(` Builder${n} `, `correct horse ${n}`)), i);
    const mainThread = ((await taskSeconds()) - before) * 1000;
    const idle = await page.evaluate((ms) => probed(() => new Promise((resolve) => setTimeout(resolve, ms))), proof.ms);
    runs.push({ ...proof, idle: idle.longest, mainThread });
  }
  const times = runs.map((r) => r.ms).sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  const stall = Math.max(...runs.map((r) => r.longest));
  console.log(`passwordProof (PBKDF2-HMAC-SHA-256, 600000 iterations), headless Chromium, ${RUNS} runs`);
  console.log(`  runs (ms): ${runs.map((r) => r.ms.toFixed(0)).join(", ")}`);
  console.log(`  longest stall per run (ms): ${runs.map((r) => r.longest.toFixed(1)).join(", ")}`);
  console.log(`  same, idle page (ms):       ${runs.map((r) => r.idle.toFixed(1)).join(", ")}`);
  console.log(
    `  main-thread task time per run, probe included (ms): ${runs.map((r) => r.mainThread.toFixed(1)).join(", ")}`,
  );
  console.log(`  median: ${median.toFixed(0)} ms`);
  console.log(`  longest event-loop stall during a proof: ${stall.toFixed(1)} ms (one frame is 16.7 ms)`);
} finally {
  await browser.close();
  server.close();
}
