// scripts/check-commands.sh on small scripts of its own: what the shell would run is
// found (however it is nested or wrapped) and what it would not run is left alone.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

const root = new URL("../../", import.meta.url).pathname;

function check(files) {
  const dir = mkdtempSync(join(tmpdir(), "qs-check-commands-"));
  try {
    const paths = Object.entries(files).map(([name, text]) => {
      const p = join(dir, name);
      writeFileSync(p, text);
      return p;
    });
    const r = spawnSync("bash", [join(root, "scripts/check-commands.sh"), ...paths], { encoding: "utf8" });
    return { status: r.status, out: r.stdout + r.stderr };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

test("commands that run are found wherever they stand", () => {
  const cases = {
    "plain.sh": "qs-missing-plain --flag\n",
    "after-operators.sh": "true && qs-missing-and\nfalse || qs-missing-or; echo | qs-missing-pipe &\n",
    "substitutions.sh": 'x=$(qs-missing-sub)\necho "at $(qs-missing-quoted "$x")"\ncat <(qs-missing-process)\n',
    "wrappers.sh":
      'xvfb-run -a -s "-screen 0 8x8x8" qs-missing-xvfb\ntimeout 5 qs-missing-timeout\nexec env -i A=b qs-missing-env\n',
    "code-arguments.sh": "trap 'qs-missing-trap' EXIT\nbash -c 'qs-missing-bash -x'\n",
    "blocks.sh": "if qs-missing-if; then { qs-missing-brace; }; fi\nf() {\n  qs-missing-in-function\n}\n",
    "array-substitution.sh": 'a=(one "$(qs-missing-array)")\n',
    // Debian puts wineserver under /usr/lib/wine only: not on PATH unless a script adds it.
    "wine.sh": "wineserver -k\n",
  };
  const { status, out } = check(cases);
  assert.equal(status, 1, out);
  for (const name of [
    "qs-missing-plain",
    "qs-missing-and",
    "qs-missing-or",
    "qs-missing-pipe",
    "qs-missing-sub",
    "qs-missing-quoted",
    "qs-missing-process",
    "qs-missing-xvfb",
    "qs-missing-timeout",
    "qs-missing-env",
    "qs-missing-trap",
    "qs-missing-bash",
    "qs-missing-if",
    "qs-missing-brace",
    "qs-missing-in-function",
    "qs-missing-array",
  ]) {
    assert.match(out, new RegExp(`: ${name}: not found`), name);
  }
  assert.match(out, /wine\.sh:1: wineserver: not found/);
  assert.match(out, /plain\.sh:1: /);
  assert.match(out, /after-operators\.sh:2: qs-missing-or/);
});

test("what does not run, and commands from set-up's packages, pass", () => {
  const { status, out } = check({
    "clean.sh": [
      "set -euo pipefail",
      "export PATH=/usr/lib/wine:$PATH  # where Debian puts wineserver",
      "wineserver -k 2>/dev/null || true",
      'w64=/usr/lib/wine/wine64; "$w64" --version >/dev/null',
      "helper() { printf '%s\\n' qs-missing-arg; }",
      "helper >/dev/null",
      "echo 'qs-missing-in-quotes' \"qs-missing-in-double\"",
      "list=(qs-missing-in-array other)",
      "command -v qs-missing-looked-up >/dev/null || true",
      "for x in qs-missing-in-for; do :; done",
      'case "$1" in qs-missing-pattern) true ;; *) : ;; esac',
      '[[ -n "${1:-}" ]] && echo "${1:-qs-missing-default}"',
      "n=$((1 + 2)); ((n > 1)) && grep -q x /dev/null || true",
      "cat >/dev/null <<EOF",
      "qs-missing-in-heredoc $n",
      "EOF",
      "cat >/dev/null <<'EOF'",
      "qs-missing-in-quoted-heredoc",
      "EOF",
      "build/linux/studio-serve --help || node -e 1",
      // Functions of a sourced project script, and a program the script installs itself.
      "source scripts/wine-env.sh",
      "wine_cleanup",
      "# check-commands: own qs-own-program",
      "qs-own-program --version",
      "",
    ].join("\n"),
  });
  assert.equal(status, 0, out);
  assert.doesNotMatch(out, /qs-missing/);
  assert.match(out, /commands checked in 1 scripts, all from packages that setup installs/);
});
