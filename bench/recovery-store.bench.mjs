// Host time of one acknowledged recovery copy of 8193 Parts (PUT "recovery" on the real
// studio-serve over loopback, from the request sent to the 204 received: the body's
// transfer and its check, the copy written over the older of the slot's two files and
// flushed),
// against its anchor in the same run and folder: the same bytes written to a new file with
// one flush and a rename, from this process. Goal ≤ 1.5 × the anchor. The data folder is
// under build/ (a real disk; a memory file system would make every flush free).
//   QS_BUILD_DIR=build/linux node bench/recovery-store.bench.mjs [--rounds N]
import { closeSync, fdatasyncSync, mkdirSync, openSync, renameSync, writeSync } from "node:fs";
import path from "node:path";
import http from "node:http";
import { ROOT, removeDir, startStudio } from "../tests/e2e/harness.mjs";
import { recoveryText } from "../app/studio-recovery.js";
import { writeProject } from "../app/studio-project.js";

const at = process.argv.indexOf("--rounds");
const ROUNDS = at > 0 ? Number(process.argv[at + 1]) : 21;

const list = [];
for (let i = 0; i < 8193; i++) {
  list.push({
    id: crypto.randomUUID(),
    type: "Part",
    name: "Part",
    parent: null,
    meshId: "1",
    block: [(i % 91) * 1.2 - 54, 0.5 + (i % 3), -Math.floor(i / 91) * 1.2, 1, 1, 1, 0, 0, 0, 1, 120, 200, 180, 0],
  });
}
const project = writeProject(list);
const base = path.join(ROOT, "build", "bench-recovery");
mkdirSync(base, { recursive: true });
const dataDir = path.join(base, `data-${process.pid}`);
const studio = await startStudio({ dataDir });
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });

function put(body) {
  const url = new URL(studio.url + "service/recovery");
  return new Promise((resolve, reject) => {
    const req = http.request(
      url,
      {
        method: "PUT",
        agent,
        headers: {
          "X-Quarro-Studio": "1",
          "Content-Type": "application/json",
          "Content-Length": Buffer.byteLength(body),
        },
      },
      (res) => {
        res.resume();
        res.on("end", () => (res.statusCode === 204 ? resolve() : reject(new Error(`status ${res.statusCode}`))));
      },
    );
    req.on("error", reject);
    req.end(body);
  });
}

function anchorWrite(bytes) {
  const target = path.join(base, "anchor.json");
  const fresh = target + ".new";
  const fd = openSync(fresh, "w", 0o600);
  writeSync(fd, bytes);
  fdatasyncSync(fd);
  closeSync(fd);
  renameSync(fresh, target);
}

try {
  const host = [];
  const anchor = [];
  let bytes = 0;
  for (let r = 0; r < ROUNDS + 2; r++) {
    const text = recoveryText({ time: Date.now() + r, parts: 8193, account: null, game: null, project });
    const buffer = Buffer.from(text);
    bytes = buffer.length;
    let t0 = process.hrtime.bigint();
    anchorWrite(buffer);
    const a = Number(process.hrtime.bigint() - t0) / 1e6;
    t0 = process.hrtime.bigint();
    await put(buffer);
    const h = Number(process.hrtime.bigint() - t0) / 1e6;
    if (r >= 2) {
      host.push(h);
      anchor.push(a);
    }
  }
  const median = (v) => [...v].sort((x, y) => x - y)[Math.floor(v.length / 2)];
  const paired = median(host.map((h, i) => h / anchor[i]));
  console.log(
    `acknowledged copy of 8193 Parts (${bytes} bytes): ${median(host).toFixed(2)} ms, anchor (new file, one flush, ` +
      `rename) ${median(anchor).toFixed(2)} ms, ratio of medians ${(median(host) / median(anchor)).toFixed(2)} ` +
      `(median of paired ratios ${paired.toFixed(2)}; goal <= 1.5)`,
  );
} finally {
  agent.destroy();
  await studio.stop();
  removeDir(base);
}
