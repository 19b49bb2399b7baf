// The page's modules are plain ASCII. In WebKitGTK a module with one character beyond ASCII
// anywhere (a comment's arrow will do) parsed slower at a fresh start of the window
// (bench/startup.bench.mjs, the same build with and without such characters): text the
// user sees that needs one is written with a \u escape instead.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const APP = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../app");

test("every page module holds only ASCII characters", () => {
  const modules = readdirSync(APP).filter((name) => name.endsWith(".js"));
  assert.ok(modules.includes("builder.js"));
  const found = [];
  for (const name of modules) {
    readFileSync(path.join(APP, name), "utf8")
      .split("\n")
      .forEach((line, i) => {
        const at = line.search(/[^\x00-\x7f]/);
        if (at >= 0) found.push(`${name}:${i + 1}: ${JSON.stringify(line[at])} in ${line.trim().slice(0, 80)}`);
      });
  }
  assert.deepEqual(found, []);
});
