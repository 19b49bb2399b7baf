// The store's shared rules: where new instances go, subtrees, copies with fresh ids, and what
// grouping and ungrouping move.
import { test } from "node:test";
import assert from "node:assert/strict";
import { ROOT, activeInstances, indexChildren } from "../../app/studio-project.js";
import * as storeRules from "../../app/build-records.js";

const { addParent, cloneRecords, collectSubtrees, countParts, groupParent, inStoreOrder, knownParent, ungroupChange } =
  storeRules;

const model = (id, parent = ROOT) => ({ id, type: "Model", name: id, parent });
const part = (id, parent = ROOT) => ({ id, type: "Part", name: id, parent, meshId: "1" });

// M ─ N ─ p2            (N nested in M)
//   └ p1 ─ q            (q under a Part: inactive)
// Q ─ p3                (Q under nothing else)
// top                   (a top-level Part)
// I under p1: an inactive Model
function store() {
  const records = [
    model("M"),
    part("p1", "M"),
    model("N", "M"),
    part("p2", "N"),
    part("q", "p1"),
    model("I", "p1"),
    model("Q"),
    part("p3", "Q"),
    part("top"),
  ];
  const nodes = new Map(records.map((r) => [r.id, r]));
  const children = indexChildren(nodes);
  return { nodes, children, active: activeInstances(nodes, children) };
}

const ids = (records) => records.map((r) => r.id);

test("a new instance goes under the one selected active Model, else to the top level", () => {
  const { nodes, active } = store();
  const cases = [
    ["nothing selected", [], ROOT],
    ["one active Model", ["M"], "M"],
    ["a nested active Model", ["N"], "N"],
    ["a Part", ["p1"], ROOT],
    ["an inactive Model", ["I"], ROOT],
    ["two Models", ["M", "Q"], ROOT],
    ["an id no longer stored", ["gone"], ROOT],
  ];
  for (const [name, selected, expected] of cases)
    assert.equal(addParent(nodes, active, new Set(selected)), expected, name);
});

test("a given parent must be the top level or a stored record", () => {
  const { nodes } = store();
  assert.equal(knownParent(nodes, ROOT), true);
  assert.equal(knownParent(nodes, "M"), true);
  assert.equal(knownParent(nodes, "gone"), false);
  assert.equal(knownParent(nodes, undefined), false);
});

test("subtrees: everything below the selected ids, inactive records included, once each, in store order", () => {
  const { nodes, children } = store();
  const cases = [
    ["a Model with a Part that has children", ["M"], ["M", "p1", "N", "p2", "q", "I"]],
    ["a Model and its own child", ["p2", "N"], ["N", "p2"]],
    ["selection order does not matter", ["top", "Q"], ["Q", "p3", "top"]],
    ["a Part with an inactive child", ["p1"], ["p1", "q", "I"]],
    ["nothing", [], []],
  ];
  for (const [name, selected, expected] of cases)
    assert.deepEqual(ids(collectSubtrees(nodes, children, new Set(selected))), expected, name);
  assert.deepEqual(ids(inStoreOrder(nodes, new Set(["top", "M", "gone"]))), ["M", "top"]);
  assert.equal(countParts(collectSubtrees(nodes, children, new Set(["M"]))), 3);
});

test("copies take fresh ids; a copied parent becomes its copy, any other parent stays", () => {
  const { nodes, children } = store();
  const records = collectSubtrees(nodes, children, new Set(["N", "p1"]));
  let n = 0;
  const { copies, ids: fresh } = cloneRecords(records, () => `c${++n}`);
  assert.deepEqual(
    copies.map((r) => [r.id, r.parent, r.name]),
    [
      ["c1", "M", "p1"],
      ["c2", "M", "N"],
      ["c3", "c2", "p2"],
      ["c4", "c1", "q"],
      ["c5", "c1", "I"],
    ],
  );
  assert.deepEqual(
    [...fresh],
    [
      ["p1", "c1"],
      ["N", "c2"],
      ["p2", "c3"],
      ["q", "c4"],
      ["I", "c5"],
    ],
  );
  assert.equal(nodes.get("p2").parent, "N", "the originals are left alone");
  assert.equal(copies[0].meshId, "1", "every other field is copied");
  const uuid = cloneRecords([part("x")]).copies[0].id;
  assert.match(uuid, /^[0-9a-f-]{36}$/, "fresh ids are UUIDs by default");
});

test("a new group keeps the shared parent only when it is an active Model", () => {
  const { nodes, active } = store();
  const records = (...list) => list.map((id) => nodes.get(id));
  const cases = [
    ["siblings under an active Model", ["p1", "N"], "M"],
    ["siblings at the top level", ["M", "top"], ROOT],
    ["different parents", ["p1", "p3"], ROOT],
    ["under a Part", ["q", "I"], ROOT],
    ["a lone Part under a Model", ["p3"], "Q"],
  ];
  for (const [name, grouped, expected] of cases)
    assert.equal(groupParent(nodes, active, records(...grouped)), expected, name);
  // Two Parts under the inactive Model I (itself under a Part).
  const inactiveModel = new Map(nodes);
  for (const id of ["r1", "r2"]) inactiveModel.set(id, part(id, "I"));
  const grouped = ["r1", "r2"].map((id) => inactiveModel.get(id));
  const stillActive = activeInstances(inactiveModel, indexChildren(inactiveModel));
  assert.equal(groupParent(inactiveModel, stillActive, grouped), ROOT, "siblings under an inactive Model");
});

test("ungrouping hands children to the nearest ancestor that stays and selects them", () => {
  const { nodes, children } = store();
  assert.equal(ungroupChange(nodes, children, new Set(["p1", "top"])), null, "no Model selected");

  const nested = ungroupChange(nodes, children, new Set(["N", "M", "top"]));
  assert.equal(nested.models, 2);
  assert.deepEqual(ids(nested.taken), ["M", "p1", "N", "p2"], "in store order");
  assert.deepEqual(
    nested.moved.map((r) => [r.id, r.parent]),
    [
      ["p2", ROOT],
      ["p1", ROOT],
    ],
  );
  assert.deepEqual([...nested.next], ["top", "p2", "p1"]);
  assert.equal(nodes.get("p1").parent, "M", "the stored records are left alone");

  const inner = ungroupChange(nodes, children, new Set(["N"]));
  assert.deepEqual(
    inner.moved.map((r) => [r.id, r.parent]),
    [["p2", "M"]],
  );
  assert.deepEqual(ids(inner.taken), ["N", "p2"]);
});

test("the 3D selection: active Parts selected or under a selected active Model, once each", () => {
  const { nodes, children, active } = store();
  // Records standing in for stored ones: a Part's mesh is named after it.
  const stored = new Map([...nodes].map(([id, r]) => [id, r.type === "Part" ? { ...r, mesh: `mesh:${id}` } : r]));
  const cases = [
    ["a Model: its active Parts, nested ones included", ["M"], ["mesh:p1", "mesh:p2"]],
    ["a Part under a Part adds nothing", ["q"], []],
    ["an inactive Model adds nothing", ["I"], []],
    ["a Model and its own Part count once", ["Q", "p3"], ["mesh:p3"]],
    ["a Part and a Model", ["top", "N"], ["mesh:p2", "mesh:top"]],
  ];
  for (const [name, selected, expected] of cases) {
    const target = new Set(["stale"]);
    assert.equal(storeRules.selectionMeshes(stored, children, active, new Set(selected), target), target);
    assert.deepEqual([...target].sort(), expected, name);
  }
  assert.deepEqual(storeRules.selectedParts(stored, active, new Set(["M", "q", "p3", "p1"])), ["mesh:p3", "mesh:p1"]);
  assert.equal(storeRules.soleSelectedPart(stored, new Set(["p1"])), stored.get("p1"));
  for (const ids of [[], ["M"], ["p1", "p2"], ["gone"]])
    assert.equal(storeRules.soleSelectedPart(stored, new Set(ids)), undefined, `${ids}`);
});

test("the scene's meshes follow the active Parts: stale meshes leave, new ones join in store order", () => {
  const mesh = (id) => ({ userData: { instanceId: id } });
  const a = mesh("a");
  const b = mesh("b");
  const bOld = mesh("b");
  const c = mesh("c");
  const gone = mesh("gone");
  const nodes = new Map([
    ["a", { id: "a", mesh: a }],
    ["b", { id: "b", mesh: b }],
    ["c", { id: "c", mesh: c }],
    ["m", { id: "m" }],
  ]);
  const change = storeRules.sceneChange(nodes, new Set(["m", "c", "b", "a"]), new Set([a, bOld, gone]));
  assert.deepEqual([...change.gone], [bOld, gone], "a replaced mesh and a removed record's mesh leave");
  assert.deepEqual(change.joining, [c, b], "in the active set's order, shown ones left alone");
  const inactive = storeRules.sceneChange(nodes, new Set(["b"]), new Set([a, b]));
  assert.deepEqual([[...inactive.gone], inactive.joining], [[a], []]);
});

test("moving under a new parent: topmost ids only, unchanged parents left out, no cycles", () => {
  const { nodes } = store();
  const moves = (ids, parent) => storeRules.reparentChange(nodes, new Set(ids), parent);
  const toQ = moves(["p1", "q", "N", "gone"], "Q");
  assert.deepEqual(toQ.moving, ["p1", "N"], "a record under a moved one moves with it");
  assert.deepEqual(
    toQ.after.map((r) => [r.id, r.parent]),
    [
      ["p1", "Q"],
      ["N", "Q"],
    ],
  );
  assert.deepEqual(ids(toQ.before), ["p1", "N"]);
  assert.equal(nodes.get("p1").parent, "M", "the stored records are left alone");
  const stay = moves(["p1", "p3"], "M");
  assert.deepEqual([stay.moving, ids(stay.before)], [["p1", "p3"], ["p3"]]);
  assert.equal(moves(["M"], "p2"), null, "into its own subtree");
  assert.equal(moves(["N"], "N"), null, "under itself");
  assert.deepEqual(moves(["p2"], ROOT).after, [{ ...nodes.get("p2"), parent: ROOT }]);
});

test("colour reaches the active Parts of the selection and under its Models, in selection order, once each", () => {
  const { nodes, children, active } = store();
  const stored = new Map([...nodes].map(([id, r]) => [id, r.type === "Part" ? { ...r, mesh: `mesh:${id}` } : r]));
  const cases = [
    ["no Model selected: the panel's own Parts", ["p1", "top"], null],
    ["a Model: depth first in store order", ["M"], ["mesh:p1", "mesh:p2"]],
    ["selection order, a Part under a selected Model once", ["top", "p2", "N"], ["mesh:top", "mesh:p2"]],
    ["inactive records add nothing", ["I", "q", "Q"], ["mesh:p3"]],
    ["an id no longer stored adds nothing", ["gone", "Q"], ["mesh:p3"]],
  ];
  for (const [name, selected, expected] of cases)
    assert.deepEqual(storeRules.tintedParts(stored, children, active, new Set(selected)), expected, name);
});

test("an Explorer row's hover reaches its active Parts, leaving out those outlined already", () => {
  const { nodes, children, active } = store();
  const stored = new Map([...nodes].map(([id, r]) => [id, r.type === "Part" ? { ...r, mesh: `mesh:${id}` } : r]));
  const cases = [
    ["no row", null, [], []],
    ["a Part", "top", [], ["mesh:top"]],
    ["a Model: nested Parts too", "M", [], ["mesh:p1", "mesh:p2"]],
    ["selected Parts are left out", "M", ["mesh:p2"], ["mesh:p1"]],
    ["an inactive Part", "q", [], []],
    ["an inactive Model", "I", [], []],
  ];
  for (const [name, id, outlined, expected] of cases) {
    const shown = storeRules.hoverParts(stored, children, active, id, new Set(outlined));
    assert.deepEqual([...shown].sort(), expected, name);
  }
});

test("capacity counts stored Parts and all instances against their limits", () => {
  const nodes = new Map([
    ["a", { id: "a", mesh: {} }],
    ["b", { id: "b", mesh: {} }],
    ["m", { id: "m" }],
  ]);
  const cases = [
    ["both limits reached exactly", 1, 2, true],
    ["one Part too many", 2, 2, false],
    ["one instance too many", 0, 3, false],
    ["nothing added", 0, 0, true],
  ];
  for (const [name, parts, total, expected] of cases)
    assert.equal(storeRules.fitsCapacity(nodes, parts, total, 3, 5), expected, name);
});

test("inserted records need known parents; removal finds the stored records", () => {
  const { nodes } = store();
  const cases = [
    ["top level and stored parents", [part("x"), part("y", "M")], true],
    ["a parent among the inserted records", [part("z", "new"), model("new")], true],
    ["a parent that vanished", [part("x"), part("y", "vanished")], false],
    ["nothing", [], true],
  ];
  for (const [name, records, expected] of cases) assert.equal(storeRules.parentsKnown(nodes, records), expected, name);
  const copies = [{ id: "p3" }, { id: "gone" }, { id: "M" }];
  assert.deepEqual(storeRules.storedRecords(nodes, copies), [nodes.get("p3"), nodes.get("M")]);
});
