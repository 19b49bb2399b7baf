import { test } from "node:test";
import assert from "node:assert/strict";

import { BASEPLATE, FORMAT } from "../../app/build-format.js";
import {
  activeInstances,
  cleanName,
  containsNode,
  defaultProject,
  indexChildren,
  instance,
  readProject,
  topmost,
  writeProject,
} from "../../app/studio-project.js";

const PROJECT = "Invalid Quarro project.";
const CONSTRUCTION = "Invalid construction data.";
const NEWER_PROJECT = "This project needs a newer Quarro Studio.";
const NEWER_BUILD = "This build needs a newer Quarro editor.";
const MESSAGES = new Set([PROJECT, CONSTRUCTION, NEWER_PROJECT, NEWER_BUILD, "This build version isn't supported."]);
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

const BLOCK = [1, 2, 3, 1, 1, 1, 0, 0, 0, 1, 10, 20, 30, 0];

const model = (id, parent = null, extra = {}) => ({ id, type: "Model", name: id, parent, ...extra });
const part = (id, parent = null, extra = {}) => ({
  id,
  type: "Part",
  name: id,
  parent,
  meshId: "1",
  block: [...BLOCK],
  ...extra,
});
const doc = (instances, version = 5) => ({ format: FORMAT, version, instances });
const nodesOf = (records) => new Map(records.map((record) => [record.id, record]));

function refuses(value, message) {
  assert.throws(
    () => readProject(value),
    (error) => error instanceof Error && error.message === message,
  );
}

test("cleanName", () => {
  const cases = [
    ["Wall", "Wall"],
    ["  Wall  ", "Wall"],
    ["\tWall\n", "Wall"],
    ["\u00a0\ufeffWall\u2003", "Wall"],
    ["x".repeat(80), "x".repeat(80)],
    [` ${"x".repeat(80)} `, "x".repeat(80)],
    ["😀".repeat(40), "😀".repeat(40)],
    ["Tür\u0080", "Tür\u0080"],
    ["x".repeat(81), null],
    ["😀".repeat(40) + "x", null],
    ["", null],
    ["   ", null],
    ["\u00a0", null],
    ["Left\tRight", null],
    ["Left\nRight", null],
    ["Bell\u0007", null],
    ["Del\u007f", null],
    ["x".repeat(10_000_000), null],
    [42, null],
    [null, null],
    [undefined, null],
    [["Wall"], null],
    [{ toString: () => "Wall" }, null],
  ];
  for (const [value, expected] of cases) assert.equal(cleanName(value), expected, JSON.stringify(value)?.slice(0, 40));
});

test("instance and defaultProject", async (t) => {
  await t.test("a Part with defaults", () => {
    const record = instance("Part", { block: BLOCK });
    assert.deepEqual(Object.keys(record), ["id", "type", "name", "parent", "block", "meshId"]);
    assert.match(record.id, UUID);
    assert.deepEqual(
      { ...record, id: "" },
      { id: "", type: "Part", name: "Part", parent: null, block: BLOCK, meshId: "1" },
    );
  });
  await t.test("a Model has no block and no mesh", () => {
    const record = instance("Model", { parent: "abc", name: "Tower", block: BLOCK, meshId: "7" });
    assert.deepEqual(Object.keys(record), ["id", "type", "name", "parent"]);
    assert.equal(record.name, "Tower");
    assert.equal(record.parent, "abc");
  });
  await t.test("fresh ids", () => {
    const ids = new Set(Array.from({ length: 100 }, () => instance("Model").id));
    assert.equal(ids.size, 100);
  });
  await t.test("the default project written", () => {
    const project = defaultProject();
    assert.equal(project.length, 1);
    assert.match(project[0].id, UUID);
    project[0].block[0] = 0; // a copy, not the frozen constant
    const written = writeProject(project);
    assert.deepEqual(Object.keys(written), ["format", "version", "instances"]);
    assert.deepEqual(written, {
      format: FORMAT,
      version: 5,
      instances: [
        { id: project[0].id, type: "Part", name: "Baseplate", parent: null, meshId: "1", block: [...BASEPLATE] },
      ],
    });
  });
});

test("reading project documents", async (t) => {
  await t.test("an empty project", () => assert.deepEqual(readProject(doc([])), []));

  await t.test("records keep their order; parents may come later", () => {
    const rows = [part("p", "m"), model("m")];
    assert.deepEqual(readProject(doc(rows)), rows);
  });

  await t.test("keys are written in order and extra keys are dropped", () => {
    const rows = [
      model("m", null, { block: BLOCK, meshId: "5", colour: "red", __proto__: null }),
      { block: [...BLOCK], meshId: "12", parent: "m", name: "  Door ", type: "Part", id: "d", locked: true },
    ];
    const text = JSON.stringify(writeProject(readProject(doc(rows))));
    assert.equal(
      text,
      `{"format":"quarro-build","version":5,"instances":[` +
        `{"id":"m","type":"Model","name":"m","parent":null},` +
        `{"id":"d","type":"Part","name":"Door","parent":"m","meshId":"12","block":${JSON.stringify(BLOCK)}}]}`,
    );
  });

  await t.test("a version 4 document gives every Part the cube", () => {
    const rows = [part("a", null, { meshId: "77" }), { ...part("b"), meshId: undefined }, model("m")];
    const records = readProject(doc(rows, 4));
    assert.deepEqual(
      records.map((record) => record.meshId),
      ["1", "1", undefined],
    );
  });

  await t.test("blocks are normalised", () => {
    const [record] = readProject(
      doc([part("a", null, { block: [0.0078125, -0, 0, 1, 1, 1, 0, 0, 0, 1.0005, 0, 0, 0, 0] })]),
    );
    assert.deepEqual(record.block, [0.007813, 0, 0, 1, 1, 1, 0, 0, 0, 1, 0, 0, 0, 0]);
    assert.ok(Object.is(record.block[1], 0));
  });

  await t.test("writeProject leaves its argument alone", () => {
    const rows = [part("a", null, { name: " a ", block: [0.0078125, ...BLOCK.slice(1)] })];
    const copy = structuredClone(rows);
    writeProject(rows);
    assert.deepEqual(rows, copy);
  });
});

test("refused project documents", async (t) => {
  const sixteen = "1".repeat(16);
  const cases = [
    ["instances missing", { format: FORMAT, version: 5 }, PROJECT],
    ["instances not a list", doc({ 0: model("a") }), PROJECT],
    ["a row that is null", doc([null]), PROJECT],
    ["a row that is a list", doc([["a", "Model", "a", null]]), PROJECT],
    ["a hole in the list", doc([model("a"), , model("b")]), PROJECT], // eslint-disable-line no-sparse-arrays
    ["duplicate id", doc([model("a"), model("a")]), PROJECT],
    ["id of 65 characters", doc([model("x".repeat(65))]), PROJECT],
    ["empty id", doc([model("")]), PROJECT],
    ["id with a space", doc([model("a b")]), PROJECT],
    ["id with a dot", doc([model("a.b")]), PROJECT],
    ["id as a number", doc([{ ...model("a"), id: 1 }]), PROJECT],
    ["unknown type", doc([{ ...model("a"), type: "Light" }]), PROJECT],
    ["type in lower case", doc([{ ...model("a"), type: "part" }]), PROJECT],
    ["parent missing", doc([{ id: "a", type: "Model", name: "a" }]), PROJECT],
    ["parent empty", doc([model("a", "")]), PROJECT],
    ["parent a number", doc([model("a", 0)]), PROJECT],
    ["dangling parent", doc([model("a"), model("b", "nobody")]), PROJECT],
    ["own parent", doc([model("a"), model("b", "b")]), PROJECT],
    ["two records naming each other", doc([model("a"), model("b", "c"), model("c", "b")]), PROJECT],
    ["name of spaces only", doc([model("a", null, { name: "   " })]), PROJECT],
    ["name of 81 characters", doc([model("a", null, { name: "n".repeat(81) })]), PROJECT],
    ["name with a tab inside", doc([model("a", null, { name: "a\tb" })]), PROJECT],
    ["name with a line feed inside", doc([model("a", null, { name: "a\nb" })]), PROJECT],
    ["name missing", doc([{ id: "a", type: "Model", parent: null }]), PROJECT],
    ["Part without a mesh", doc([{ ...part("a"), meshId: undefined }]), PROJECT],
    ["Part with no meshId key at all", doc([(({ meshId, ...row }) => row)(part("a"))]), PROJECT],
    ["mesh 0", doc([part("a", null, { meshId: "0" })]), PROJECT],
    ["mesh 01", doc([part("a", null, { meshId: "01" })]), PROJECT],
    ["mesh of 16 digits", doc([part("a", null, { meshId: sixteen })]), PROJECT],
    ["mesh as a number", doc([part("a", null, { meshId: 7 })]), PROJECT],
    ["Part without a block", doc([{ ...part("a"), block: undefined }]), CONSTRUCTION],
    ["block with a numeric text", doc([part("a", null, { block: ["1", ...BLOCK.slice(1)] })]), CONSTRUCTION],
    [
      "block out of range",
      doc([part("a", null, { block: [...BLOCK.slice(0, 3), 0, 1, 1, ...BLOCK.slice(6)] })]),
      CONSTRUCTION,
    ],
    [
      "bad name and bad block: the name wins",
      doc([part("a", null, { block: [] }), model("b", null, { name: "" })]),
      PROJECT,
    ],
    ["bad block and dangling parent: the block wins", doc([part("a", "nobody", { block: [] })]), CONSTRUCTION],
    [
      "bad block, then a bad mesh id: the mesh id wins",
      doc([part("a", null, { block: [] }), part("b", null, { meshId: "0" })]),
      PROJECT,
    ],
    ["bad block, then a duplicate id: the id wins", doc([part("a", null, { block: [] }), model("a")]), PROJECT],
    [
      "a cycle and a bad block: the block wins",
      doc([model("b", "c"), model("c", "b"), part("a", null, { block: [] })]),
      CONSTRUCTION,
    ],
    ["version 6 with no instances list", { format: FORMAT, version: 6, instances: "none" }, NEWER_PROJECT],
    ["version text 5", doc([], "5"), CONSTRUCTION],
    ["version 4.5", doc([], 4.5), CONSTRUCTION],
    ["version 6", doc([], 6), NEWER_PROJECT],
    ["version 5.5", doc([], 5.5), NEWER_PROJECT],
    ["version text 6", doc([], "6"), NEWER_PROJECT],
    ["version 6 of another format", { format: "other", version: 6, instances: [] }, CONSTRUCTION],
    ["version list [6]", doc([], [6]), CONSTRUCTION],
    ["a build of version 4", [4, BLOCK], NEWER_BUILD],
    ["a string", "{}", CONSTRUCTION],
    ["null", null, CONSTRUCTION],
  ];
  for (const [name, value, message] of cases) {
    await t.test(name, () => {
      refuses(value, message);
      if (value?.version === 5) assert.throws(() => writeProject(value.instances), { message });
    });
  }
  await t.test("writeProject of a non-list", () =>
    assert.throws(() => writeProject(nodesOf([model("a")])), { message: PROJECT }),
  );
});

test("limits: 16386 records, 8193 of them Parts", () => {
  const models = Array.from({ length: 8193 }, (_, i) => model(`m${i}`));
  const parts = Array.from({ length: 8193 }, (_, i) => part(`p${i}`, "m0"));
  assert.equal(readProject(doc([...models, ...parts])).length, 16386);
  refuses(doc([...models, ...parts, model("extra")]), PROJECT);
  refuses(doc([...models.slice(1), ...parts.map((p) => ({ ...p, parent: null })), part("extra")]), CONSTRUCTION);
  // The count is judged before anything else.
  refuses(doc([...models, ...parts, part("bad", null, { block: [] })]), PROJECT);
});

test("legacy builds become top-level Parts", async (t) => {
  await t.test("a baseplate first is named Baseplate", () => {
    const records = readProject([
      [0, 0, 0],
      [3, 0, 0],
    ]);
    assert.deepEqual(
      records.map((r) => r.name),
      ["Baseplate", "Part", "Part"],
    );
    for (const record of records) {
      assert.deepEqual(Object.keys(record), ["id", "type", "name", "parent", "block", "meshId"]);
      assert.match(record.id, UUID);
      assert.equal(record.parent, null);
      assert.equal(record.meshId, "1");
    }
    assert.deepEqual(records[0].block, [...BASEPLATE]);
    assert.deepEqual(records[2].block, [3.5, 0.5, 0.5, 1, 1, 1, 0, 0, 0, 1, 255, 255, 255, 0]);
  });
  await t.test("a baseplate elsewhere is a Part", () => {
    const records = readProject({ format: FORMAT, version: 3, blocks: [BLOCK, BASEPLATE] });
    assert.deepEqual(
      records.map((r) => r.name),
      ["Part", "Part"],
    );
  });
  await t.test("a nearly equal first block is a Part", () => {
    const records = readProject([3, [...BASEPLATE.slice(0, 13), 0.000001]]);
    assert.equal(records[0].name, "Part");
  });
  await t.test("every reading gives new ids", () => {
    const [a] = readProject([]);
    const [b] = readProject([]);
    assert.notEqual(a.id, b.id);
  });
});

test("tree operations", async (t) => {
  // m ─┬─ p ── under ── deeper     (below a Part: inactive)
  //    └─ n ── q
  // r
  // loop1 ⇄ loop2, lost → missing  (only in the editor's map, never valid)
  const records = [
    model("m"),
    part("p", "m"),
    model("under", "p"),
    part("deeper", "under"),
    model("n", "m"),
    part("q", "n"),
    part("r"),
  ];
  const nodes = nodesOf(readProject(doc(records)));
  const broken = nodesOf([...records, model("loop1", "loop2"), model("loop2", "loop1"), part("lost", "missing")]);

  await t.test("a child of a Part is accepted and written back unchanged", () => {
    assert.deepEqual(writeProject([...nodes.values()]).instances, records);
  });
  await t.test("indexChildren", () => {
    const children = indexChildren(nodes);
    assert.deepEqual(
      children.get(null).map((r) => r.id),
      ["m", "r"],
    );
    assert.deepEqual(
      children.get("m").map((r) => r.id),
      ["p", "n"],
    );
    assert.equal(children.get("q"), undefined);
  });
  await t.test("activeInstances", () => {
    assert.deepEqual([...activeInstances(nodes)], ["m", "p", "n", "q", "r"]);
    assert.deepEqual([...activeInstances(broken, indexChildren(broken))].sort(), ["m", "n", "p", "q", "r"]);
  });
  await t.test("containsNode", () => {
    const cases = [
      ["q", "q", true],
      ["m", "q", true],
      ["n", "q", true],
      ["p", "deeper", true],
      ["q", "m", false],
      ["r", "q", false],
      ["p", "q", false],
      [null, "q", false],
      [null, "m", false],
      ["loop2", "loop1", true],
      ["m", "loop1", false],
      ["m", "lost", false],
    ];
    for (const [ancestor, id, expected] of cases) {
      assert.equal(containsNode(broken, ancestor, id), expected, `${ancestor} contains ${id}`);
    }
  });
  await t.test("topmost", () => {
    const cases = [
      [["q", "m"], ["m"]],
      [["m", "q"], ["m"]],
      [
        ["q", "r", "deeper", "p"],
        ["q", "r", "p"],
      ],
      [
        ["q", "n", "deeper"],
        ["n", "deeper"],
      ],
      [[], []],
    ];
    for (const [ids, expected] of cases) assert.deepEqual(topmost(broken, new Set(ids)), expected, ids.join());
    // A broken tree gives no meaningful answer, but the walk ends.
    assert.ok(topmost(broken, new Set(["loop1", "lost"])).includes("lost"));
  });
});

test("hostile input", async (t) => {
  await t.test("__proto__ keys pollute nothing", () => {
    const text =
      '{"format":"quarro-build","version":5,"__proto__":{"polluted":1},"instances":[' +
      '{"id":"a","type":"Model","name":"a","parent":null,"__proto__":{"polluted":2,"block":[]}}]}';
    const records = readProject(JSON.parse(text));
    assert.deepEqual(records, [model("a")]);
    assert.equal(Object.getPrototypeOf(records[0]), Object.prototype);
    assert.equal({}.polluted, undefined);
    refuses(JSON.parse('{"__proto__":{"format":"quarro-build","version":5,"instances":[]}}'), CONSTRUCTION);
  });
  await t.test("inherited keys do not count", () => {
    refuses(doc([Object.create(model("a"))]), PROJECT);
  });
  await t.test("throwing getters", () => {
    refuses(
      {
        format: FORMAT,
        version: 5,
        get instances() {
          throw new Error("boom");
        },
      },
      PROJECT,
    );
    refuses(
      doc([
        {
          ...model("a"),
          get name() {
            throw new RangeError("boom");
          },
        },
      ]),
      PROJECT,
    );
  });
  await t.test("NaN in an object", () => {
    refuses(doc([part("a", null, { block: [NaN, ...BLOCK.slice(1)] })]), CONSTRUCTION);
  });
  await t.test("deep nesting and huge strings", () => {
    let deep = {};
    for (let i = 0; i < 100000; i++) deep = { id: deep };
    refuses(doc([deep]), PROJECT);
    refuses(doc([model("x".repeat(10_000_000))]), PROJECT);
    refuses(doc([model("a", null, { name: ` ${"x".repeat(10_000_000)} ` })]), PROJECT);
  });
  await t.test("a sparse list of the largest length", () => refuses(doc(new Array(2 ** 32 - 1)), PROJECT));
});

// ---------------------------------------------------------------------------
// Random documents, many of them damaged: every read either returns a project
// that survives writing and reading unchanged, or throws one of the messages.

function prng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

function generator(random) {
  const int = (n) => Math.floor(random() * n);
  const pick = (list) => list[int(list.length)];
  const NAMES = ["Part", " Wall ", "Tür", "\u00a0Roof\ufeff", "😀 Tower", "x".repeat(80), "a-b_c", "\tDoor\n"];
  const number = (low, high) => {
    const value = low + random() * (high - low);
    return pick([value, Math.round(value), Number(value.toFixed(int(8))), low, high]);
  };
  function randomBlock() {
    const q = [random() - 0.5, random() - 0.5, random() - 0.5, random() - 0.5];
    const scale = (0.999 + random() * 0.002) / (Math.hypot(...q) || 1);
    return [
      number(-32768, 32768),
      number(-32768, 32768),
      number(-32768, 32768),
      number(0.05, 1024),
      number(0.05, 1024),
      number(0.05, 1024),
      ...q.map((v) => v * scale),
      int(256),
      int(256),
      int(256),
      number(0, 1),
    ];
  }
  function project() {
    const count = int(24);
    const ids = Array.from({ length: count }, (_, i) => pick([`r${i}`, crypto.randomUUID(), `id_${i}-x`]));
    // Parents from earlier in a random order, then the rows shuffled, so a
    // parent often comes after its children.
    const rows = ids.map((id, i) => {
      const type = random() < 0.6 ? "Part" : "Model";
      const row = { id, type, name: pick(NAMES), parent: i === 0 || random() < 0.3 ? null : ids[int(i)] };
      if (type === "Part") {
        row.meshId = pick(["1", "7", String(1 + int(1e9)), "999999999999999"]);
        row.block = randomBlock();
      }
      if (random() < 0.1) row.extra = { note: pick(NAMES) };
      return row;
    });
    for (let i = rows.length - 1; i > 0; i--) {
      const j = int(i + 1);
      [rows[i], rows[j]] = [rows[j], rows[i]];
    }
    return { format: FORMAT, version: random() < 0.8 ? 5 : 4, instances: rows };
  }
  function build() {
    const kind = int(4);
    if (kind === 0) return Array.from({ length: int(10) }, () => [int(20) - 10, int(5), int(20) - 10]);
    if (kind === 1) return [2, ...Array.from({ length: int(10) }, () => randomBlock().slice(0, 10))];
    if (kind === 2) return [3, ...Array.from({ length: int(10) }, randomBlock)];
    return { format: FORMAT, version: 1 + int(3), blocks: Array.from({ length: int(10) }, randomBlock) };
  }
  let deep = [];
  for (let i = 0; i < 2000; i++) deep = [deep];
  const holey = [1, 2, 3];
  holey[20] = 4;
  const JUNK = [
    () => null,
    () => undefined,
    () => -0,
    () => NaN,
    () => Infinity,
    () => -1,
    () => 2.5,
    () => 1e308,
    () => "5",
    () => "",
    () => " ",
    () => "Part",
    () => "Model",
    () => "x".repeat(200),
    () => "r0",
    () => "\u0000",
    () => true,
    () => [],
    () => ({}),
    () => deep,
    () => holey,
    () => [...BLOCK],
    () => 6,
    () => 4,
    () => JSON.parse('{"__proto__":{"polluted":true},"id":"r1"}'),
    () => Object.create({ id: "r2" }),
    () => ({ valueOf: 1, toString: 1 }),
    () => new Array(100000),
  ];
  // Walks to a random container inside the value and changes one thing.
  function damage(value) {
    let container = value;
    for (let depth = 0; depth < 4 && random() < 0.75; depth++) {
      const keys = Object.keys(container).filter(
        (key) => container[key] !== null && typeof container[key] === "object",
      );
      if (keys.length === 0) break;
      container = container[pick(keys)];
    }
    if (container === null || typeof container !== "object") return;
    const keys = Object.keys(container);
    const key =
      keys.length > 0 && random() < 0.85
        ? pick(keys)
        : pick(["format", "version", "instances", "id", "type", "name", "parent", "meshId", "block", "0"]);
    const action = int(5);
    if (action === 0) delete container[key];
    else if (action === 1 && Array.isArray(container) && container.length > 0)
      container.push(container[int(container.length)]);
    else if (action === 2 && typeof container[key] === "number") container[key] += pick([1e-7, -1e-7, 1, -1, 0.5]);
    else if (action === 3 && container.id !== undefined)
      container.parent = pick([container.id, `${typeof container.id === "string" ? container.id : ""}x`, null]);
    else container[key] = pick(JUNK)();
  }
  return { project, build, damage, int };
}

test("random and damaged documents", () => {
  const seed = Number(process.env.FORMATS_SEED ?? 20240601);
  const random = prng(seed);
  const { project, build, damage, int } = generator(random);
  const outcomes = { valid: 0, refused: 0 };
  for (let round = 0; round < 3000; round++) {
    const value = random() < 0.75 ? project() : build();
    const damages = int(4);
    for (let i = 0; i < damages; i++) damage(value);
    const where = `seed ${seed}, round ${round}`;
    let records;
    try {
      records = readProject(value);
    } catch (error) {
      assert.ok(error instanceof Error && MESSAGES.has(error.message), `${where}: ${error?.stack ?? error}`);
      outcomes.refused += 1;
      continue;
    }
    outcomes.valid += 1;
    const text = JSON.stringify(writeProject(records));
    const again = readProject(JSON.parse(text));
    assert.deepEqual(again, records, where);
    assert.equal(JSON.stringify(writeProject(again)), text, where);
  }
  // Both paths must really be exercised.
  assert.ok(outcomes.valid > 500 && outcomes.refused > 500, JSON.stringify(outcomes));
  assert.equal(Object.prototype.polluted, undefined);
});
