// The readers' shared checks: what counts as a record, own members only, and each reader's
// default failure text.
import { test } from "node:test";
import assert from "node:assert/strict";
import { failWith, isRecord, own } from "../../app/data-checks.js";

test("a record is a plain object: not null, not an array, not a primitive", () => {
  const cases = [
    [{}, true],
    [Object.create(null), true],
    [[], false],
    [null, false],
    [undefined, false],
    ["{}", false],
    [7, false],
  ];
  for (const [value, expected] of cases) assert.equal(isRecord(value), expected, JSON.stringify(value));
});

test("only own members count, whatever the prototype holds", () => {
  const polluted = Object.create({ version: 5 });
  assert.equal(own(polluted, "version"), undefined);
  assert.equal(own({ version: 5 }, "version"), 5);
  assert.equal(own({}, "toString"), undefined);
  assert.equal(own(JSON.parse('{"__proto__": {"x": 1}}'), "__proto__").x, 1, "a JSON member named __proto__ is own");
});

test("a reader's fail throws its own text unless given another", () => {
  const fail = failWith("Invalid thing.");
  assert.throws(() => fail(), { message: "Invalid thing." });
  assert.throws(() => fail("Too new."), { message: "Too new." });
});
