// The host's memory under compressed answers that inflate far beyond the relay cap ("gzip
// bombs"): 16 of them at once through the account proxy, once gzip-compressed and once
// compressed twice ("gzip, gzip"). The studio decodes only as much as the page reads, so
// its resident memory stays within 64 MB of what it used idle, and every page still gets
// the first 1816384 decoded bytes, complete.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { gzipSync } from "node:zlib";

import { startStudioWithSite } from "./site-support.mjs";

const RELAY_CAP = 1816384;
const DECODED = 64 << 20; // each answer's decoded size
const CALLS = 16;
const MB = 1 << 20;

// Resident and peak resident memory of a process, in bytes (Linux).
function memory(pid) {
  const status = readFileSync(`/proc/${pid}/status`, "utf8");
  const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, "m").exec(status)[1]) * 1024;
  return { rss: kb("VmRSS"), peak: kb("VmHWM") };
}

test("gzip bombs through the proxy cost a bounded buffer per call", async () => {
  const decoded = Buffer.alloc(DECODED, 0x20);
  decoded.write('{"bomb":"', 0);
  const once = gzipSync(decoded, { level: 9 });
  const twice = gzipSync(once, { level: 9 });
  const env = await startStudioWithSite();
  try {
    env.site.meshes.push(
      { id: "9001", name: "Bomb", description: "", encodedBody: once, contentEncoding: "gzip" },
      { id: "9002", name: "Double bomb", description: "", encodedBody: twice, contentEncoding: "gzip, gzip" },
    );
    const call = async (id) => {
      const r = await fetch(`${env.url}service/meshes/${id}`, { headers: { "X-Quarro-Studio": "1" } });
      return { status: r.status, body: Buffer.from(await r.arrayBuffer()) };
    };
    await call("2"); // TLS, libcurl and the server warmed up: this is idle
    const idle = memory(env.studio.proc.pid).rss;
    const expected = decoded.subarray(0, RELAY_CAP);
    for (const id of ["9001", "9002"]) {
      const answers = await Promise.all(Array.from({ length: CALLS }, () => call(id)));
      for (const a of answers) {
        assert.equal(a.status, 200);
        assert.equal(a.body.length, RELAY_CAP);
        assert.ok(a.body.equals(expected), `mesh ${id}: the decoded bytes differ`);
      }
      const { peak } = memory(env.studio.proc.pid);
      assert.ok(peak - idle < 64 * MB, `mesh ${id}: ${((peak - idle) / MB).toFixed(1)} MB above idle`);
    }
  } finally {
    await env.stop();
  }
});
