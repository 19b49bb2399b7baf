// Where the Baseplate's grid lies.
import { test } from "node:test";
import assert from "node:assert/strict";
import "./three-from-node-modules.mjs";

const { findBaseplate } = await import("../../app/build-grid.js");

test("the grid lies on the first active Part named Baseplate", () => {
  const record = (id, name, mesh = `mesh:${id}`) => [id, { id, name, mesh }];
  const nodes = new Map([
    record("m", "Baseplate", null),
    record("hidden", "Baseplate"),
    record("other", "baseplate"),
    record("first", "Baseplate"),
    record("second", "Baseplate"),
  ]);
  const cases = [
    ["a Model of that name is passed over, then an inactive Part", ["m", "other", "first", "second"], "mesh:first"],
    ["store order decides", ["second", "first"], "mesh:first"],
    ["the name is matched exactly", ["other"], null],
    ["none active", [], null],
  ];
  for (const [name, active, expected] of cases) assert.equal(findBaseplate(nodes, new Set(active)), expected, name);
});
