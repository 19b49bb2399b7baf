// The harness itself: what it starts ends with the test file, whatever the tests did.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import path from "node:path";
import { ROOT, withinLimit } from "./harness.mjs";

// A clean environment for a test run of its own (the runner marks its children).
const { NODE_TEST_CONTEXT, ...ownEnv } = process.env;

test("a test that fails before its clean-up leaves no studio or browser keeping its file alive", async () => {
  // No --test-force-exit: the file must end because nothing it started is still running.
  const run = spawn(process.execPath, ["--test", path.join(ROOT, "tests/e2e/fixtures/fails-before-clean-up.mjs")], {
    stdio: ["ignore", "pipe", "inherit"],
    env: { ...ownEnv, NODE_OPTIONS: "" },
  });
  let output = "";
  run.stdout.on("data", (d) => (output += d));
  const code = await withinLimit(
    "the failing test file to end",
    new Promise((resolve) => run.once("exit", resolve)),
    60000,
  ).catch((e) => {
    run.kill("SIGKILL");
    throw e;
  });
  assert.notEqual(code, 0, "the fixture's test fails");
  const pid = Number(/studio pid (\d+)/.exec(output)?.[1]);
  assert.ok(pid > 0, output);
  assert.throws(() => process.kill(pid, 0), { code: "ESRCH" }, "its studio has ended");
});
