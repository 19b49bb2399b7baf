import { test } from "node:test";
import assert from "node:assert/strict";

import { ROOT, activeInstances, indexChildren } from "../../app/studio-project.js";
import { parentChoices, rowIndent } from "../../app/studio-explorer.js";
import { visibleRows } from "../../app/explorer-rows.js";

const rec = (id, type, parent = ROOT) => ({ id, type, name: id, parent });

// m (Model) ─ a (Part) ─ x (Part, inactive) ─ y (Model, inactive)
//           └ n (Model) ─ b (Part)
// c (Part)
// d (Model) ─ e (Model)
function fixture() {
  const list = [
    rec("m", "Model"),
    rec("a", "Part", "m"),
    rec("c", "Part"),
    rec("x", "Part", "a"),
    rec("n", "Model", "m"),
    rec("y", "Model", "x"),
    rec("b", "Part", "n"),
    rec("d", "Model"),
    rec("e", "Model", "d"),
  ];
  const nodes = new Map(list.map((record) => [record.id, record]));
  const children = indexChildren(nodes);
  return { nodes, children, active: activeInstances(nodes, children) };
}

const shape = (rows) =>
  rows.map(
    ({ record, depth, active, expanded, hasChildren }) =>
      `${record.id}${depth}${active ? "" : "!"}${hasChildren ? (expanded ? "-" : "+") : ""}`,
  );

test("indentation grows 13px a level up to the eleventh and stops there", () => {
  const cases = [
    [1, 6],
    [2, 19],
    [5, 58],
    [10, 123],
    [11, 136],
    [12, 136],
    [40, 136],
  ];
  for (const [depth, px] of cases) assert.equal(rowIndent(depth), px, `depth ${depth}`);
});

test("visible rows: depth-first in store order, Part children listed and inactive, collapsed subtrees hidden", () => {
  const { children, active } = fixture();
  const cases = [
    [[], ["m1-", "a2-", "x3!-", "y4!", "n2-", "b3", "c1", "d1-", "e2"]],
    [["m"], ["m1+", "c1", "d1-", "e2"]],
    [
      ["a", "e"],
      ["m1-", "a2+", "n2-", "b3", "c1", "d1-", "e2"],
    ],
    // A row that is collapsed but has no children shows no toggle state.
    [
      ["c", "b"],
      ["m1-", "a2-", "x3!-", "y4!", "n2-", "b3", "c1", "d1-", "e2"],
    ],
  ];
  for (const [collapsed, expected] of cases) {
    assert.deepEqual(shape(visibleRows(children, active, new Set(collapsed))), expected, `collapsed ${collapsed}`);
  }
  assert.deepEqual(visibleRows(new Map(), new Set(), new Set()), []);
});

test("visible rows: the previous list itself when nothing shown changed, a new one otherwise", () => {
  const { nodes, children, active } = fixture();
  const previous = visibleRows(children, active, new Set());
  assert.equal(visibleRows(children, active, new Set(), previous), previous);
  const renamed = new Map(nodes).set("b", { ...nodes.get("b"), name: "Beam" });
  const renamedChildren = indexChildren(renamed);
  const without = new Map(nodes);
  without.delete("e");
  const changes = [
    ["a record replaced", [renamedChildren, activeInstances(renamed, renamedChildren), new Set()]],
    ["a row collapsed", [children, active, new Set(["n"])]],
    ["activity", [children, new Set([...active].filter((id) => id !== "b")), new Set()]],
    ["a record removed", [indexChildren(without), activeInstances(without), new Set()]],
  ];
  for (const [what, args] of changes) {
    const rows = visibleRows(...args, previous);
    assert.notEqual(rows, previous, what);
    assert.deepEqual(rows, visibleRows(...args), what);
  }
  // Collapsing a row without children shows the same rows.
  assert.equal(visibleRows(children, active, new Set(["y"]), previous), previous);
});

test("visible rows: a chain of 16386 records deep needs no recursion", () => {
  const nodes = new Map();
  for (let i = 0; i < 16386; i++) nodes.set(`r${i}`, rec(`r${i}`, "Model", i ? `r${i - 1}` : ROOT));
  const children = indexChildren(nodes);
  const rows = visibleRows(children, activeInstances(nodes, children), new Set());
  assert.equal(rows.length, 16386);
  assert.equal(rows.at(-1).depth, 16386);
});

test("parent choices leave out the instance and everything below it, Part children included", () => {
  const { nodes, children } = fixture();
  const cases = [
    ["m", ["c", "d", "e"]],
    ["a", ["m", "c", "n", "b", "d", "e"]],
    ["x", ["m", "a", "c", "n", "b", "d", "e"]],
    ["c", ["m", "a", "x", "n", "y", "b", "d", "e"]],
    ["e", ["m", "a", "c", "x", "n", "y", "b", "d"]],
  ];
  for (const [id, expected] of cases) {
    assert.deepEqual(
      parentChoices(nodes, children, id).map((record) => record.id),
      expected,
      id,
    );
  }
  // The records themselves, not copies: the select is refilled only when one of them changed.
  assert.equal(parentChoices(nodes, children, "m")[0], nodes.get("c"));
});
