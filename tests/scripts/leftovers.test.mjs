// scripts/leftovers.sh, the test run's last step, on a home and a temporary folder of its
// own: what a run adds there is named; what the system and the allowed caches write is not.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const root = new URL("../../", import.meta.url).pathname;

function leftovers(env, ...args) {
  const r = spawnSync("bash", [join(root, "scripts/leftovers.sh"), ...args], {
    encoding: "utf8",
    env: { PATH: process.env.PATH, ...env },
  });
  return { status: r.status, out: r.stdout + r.stderr };
}

test("added entries are named, those of the system and the caches are not", () => {
  const dir = mkdtempSync(join(tmpdir(), "qs-leftovers-"));
  try {
    const env = { HOME: join(dir, "home"), TMPDIR: join(dir, "tmp") };
    mkdirSync(env.HOME);
    mkdirSync(env.TMPDIR);
    const before = join(dir, "before.txt");
    writeFileSync(before, leftovers(env, "list").out);
    assert.equal(leftovers(env, "compare", before).out.includes(dir + "/"), false);

    const added = [
      "home/.config/chromium/Crash Reports",
      "home/.cache/mesa_shader_cache",
      "home/.wine",
      "tmp/qs-e2e-abc123",
      "tmp/wine-XYZ/server-fe00-1234",
    ];
    const allowed = ["home/.cache/ccache/0/1", "home/.bash_history", "tmp/.X11-unix"];
    for (const p of [...added, ...allowed]) mkdirSync(join(dir, p), { recursive: true });

    const { status, out } = leftovers(env, "compare", before);
    assert.equal(status, 1, out);
    for (const p of added) assert.ok(out.includes(`  ${join(dir, p)}\n`), `${p} not named in:\n${out}`);
    for (const p of allowed) {
      const top = p.startsWith("home/.cache/ccache/") ? "home/.cache/ccache" : p;
      assert.ok(!out.includes(join(dir, top)), `${top} or what it holds named in:\n${out}`);
    }
    assert.ok(!out.includes(`  ${join(dir, "home/.cache")}\n`), "the ccache folder's parent is named");
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
