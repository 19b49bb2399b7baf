import { test } from "node:test";
import assert from "node:assert/strict";

import { BASEPLATE, DEFAULT_APPEARANCE, FORMAT, readBuild, writeBuild } from "../../app/build-format.js";

const INVALID = "Invalid construction data.";
const NEWER = "This build needs a newer Quarro editor.";

const UNIT = [0, 0, 0, 1];
const WHITE = [255, 255, 255, 0];

// A valid block with some of its 14 numbers replaced: { index: value }.
function block(changes = {}) {
  const numbers = [1, 2, 3, 1, 1, 1, ...UNIT, 10, 20, 30, 0.5];
  for (const [index, value] of Object.entries(changes)) numbers[index] = value;
  return numbers;
}

function refuses(value, message = INVALID) {
  assert.throws(
    () => readBuild(value),
    (error) => error instanceof Error && error.message === message,
  );
}

function cells(count) {
  return Array.from({ length: count }, (_, i) => [i % 100, Math.floor(i / 100), 0]);
}

function cubes(count) {
  return Array.from({ length: count }, (_, i) => [i, 0.5, 0, 1, 1, 1, ...UNIT]);
}

test("the format's name, the version written, the baseplate that legacy builds get", () => {
  const baseplate = [0, -0.5, 0, 64, 1, 64, 0, 0, 0, 1, 215, 229, 222, 0];
  assert.deepEqual(readBuild([]), { format: "quarro-build", version: 3, blocks: [baseplate] });
  assert.deepEqual(readBuild({ format: "quarro-build", version: 3, blocks: [] }).blocks, []);
  refuses({ format: "quarro-builds", version: 3, blocks: [] });
  // Shared by every reader: no module can change them for the others.
  assert.ok(Object.isFrozen(BASEPLATE) && Object.isFrozen(DEFAULT_APPEARANCE));
});

test("the three shapes and the migrations", async (t) => {
  const twoCells = [
    [...BASEPLATE],
    [0.5, 0.5, 0.5, 1, 1, 1, ...UNIT, ...WHITE],
    [1.5, 0.5, 0.5, 1, 1, 1, ...UNIT, ...WHITE],
  ];
  const cases = [
    ["empty list: grid with no cells", [], [[...BASEPLATE]]],
    [
      "grid list",
      [
        [0, 0, 0],
        [1, 0, 0],
      ],
      twoCells,
    ],
    ["versioned list 1", [1, [0, 0, 0], [1, 0, 0]], twoCells],
    ["versioned list 2", [2, [0, 1, 0, 2, 2, 2, ...UNIT]], [[...BASEPLATE], [0, 1, 0, 2, 2, 2, ...UNIT, ...WHITE]]],
    ["build object 2", { format: FORMAT, version: 2, blocks: [] }, [[...BASEPLATE]]],
    ["versioned list 3", [3, block()], [block()]],
    ["build object 3", { format: FORMAT, version: 3, blocks: [block()] }, [block()]],
    [
      "build object 1",
      { format: FORMAT, version: 1, blocks: [[-32767, 32767, 5]] },
      [[...BASEPLATE], [-32766.5, 32767.5, 5.5, 1, 1, 1, ...UNIT, ...WHITE]],
    ],
  ];
  for (const [name, input, blocks] of cases) {
    await t.test(name, () => {
      const result = readBuild(input);
      assert.deepEqual(Object.keys(result), ["format", "version", "blocks"]);
      assert.deepEqual(result, { format: FORMAT, version: 3, blocks });
    });
  }
});

test("refused documents", async (t) => {
  const cases = [
    [
      "grid: repeated cell",
      [
        [0, 0, 0],
        [1, 0, 0],
        [0, 0, 0],
      ],
    ],
    [
      "grid: -0 repeats 0",
      [
        [0, 0, 0],
        [-0, 0, 0],
      ],
    ],
    ["grid: y below zero", [[0, -1, 0]]],
    ["grid: fractional", [[0, 0.5, 0]]],
    ["grid: four numbers", [[0, 0, 0, 0]]],
    ["grid: two numbers", [[0, 0]]],
    ["grid: beyond 32767", [[32768, 0, 0]]],
    ["grid: number as text", [["1", 0, 0]]],
    ["grid: not a list", [{ 0: 0, 1: 0, 2: 0, length: 3 }]],
    ["version 2 entry of 9", [2, [0, 0, 0, 1, 1, 1, 0, 0, 0]]],
    ["version 2 entry of 14", [2, block()]],
    ["version 2 bad value judged at the end", [2, [0, 0, 0, 0, 1, 1, ...UNIT]]],
    ["version text 3", { format: FORMAT, version: "3", blocks: [] }],
    ["version 0", { format: FORMAT, version: 0, blocks: [] }],
    ["version 2.5", { format: FORMAT, version: 2.5, blocks: [] }],
    ["version -1 list", [-1, block()]],
    ["no version", { format: FORMAT, blocks: [] }],
    ["blocks not a list", { format: FORMAT, version: 3, blocks: { 0: block() } }],
    ["other format", { format: "quarro", version: 3, blocks: [] }],
    ["string", "[3]"],
    ["number", 3],
    ["null", null],
    ["undefined", undefined],
  ];
  for (const [name, input] of cases) await t.test(name, () => refuses(input));

  await t.test("newer versions", () => {
    refuses([4, block()], NEWER);
    refuses([4, "not a block"], NEWER);
    refuses({ format: FORMAT, version: 4, blocks: [] }, NEWER);
    // The version is judged before the entries.
    refuses({ format: FORMAT, version: 99, blocks: "none" }, NEWER);
  });
});

test("entry limits", () => {
  assert.equal(readBuild([2, ...cubes(8192)]).blocks.length, 8193);
  refuses([2, ...cubes(8193)]);
  assert.equal(readBuild(cells(8192)).blocks.length, 8193);
  refuses(cells(8193));
  const full = Array.from({ length: 8193 }, (_, i) => block({ 0: i }));
  assert.equal(readBuild({ format: FORMAT, version: 3, blocks: full }).blocks.length, 8193);
  refuses({ format: FORMAT, version: 3, blocks: [...full, block()] });
  refuses([3, ...full, block()]);
  // A sparse list is refused by its length, without walking it.
  refuses({ format: FORMAT, version: 3, blocks: new Array(2 ** 32 - 1) });
});

test("block bounds are judged before rounding", async (t) => {
  const accepted = [
    ["size 0.05", { 3: 0.05 }],
    ["size 1024", { 4: 1024 }],
    ["centre -32768", { 0: -32768 }],
    ["centre 32768", { 2: 32768 }],
    ["colours 0 and 255", { 10: 0, 11: 255, 12: 0 }],
    ["transparency 0", { 13: 0 }],
    ["transparency 1", { 13: 1 }],
    ["rotation length 0.999", { 9: 0.999 }],
    ["rotation length 1.001", { 9: 1.001 }],
  ];
  for (const [name, changes] of accepted) {
    await t.test(`accepts ${name}`, () => assert.equal(writeBuild([block(changes)]).blocks.length, 1));
  }
  const refused = [
    ["size 1024.0000001", { 3: 1024.0000001 }],
    ["size 1024.0000004 (rounds to 1024)", { 3: 1024.0000004 }],
    ["size 0.0499999", { 5: 0.0499999 }],
    ["size 0", { 5: 0 }],
    ["centre 32768.0000001", { 1: 32768.0000001 }],
    ["centre -32768.0000004", { 0: -32768.0000004 }],
    ["colour 12.5", { 10: 12.5 }],
    ["colour 256", { 11: 256 }],
    ["colour -1", { 12: -1 }],
    ["transparency -0.1", { 13: -0.1 }],
    ["transparency 1.0000001", { 13: 1.0000001 }],
    ["rotation 0, 0, 0, 1.002", { 9: 1.002 }],
    ["rotation 0, 0, 0, 0.998", { 9: 0.998 }],
    ["rotation 0, 0, 0, 0", { 9: 0 }],
    ["number as text", { 0: "1" }],
    ["NaN", { 4: NaN }],
    ["Infinity", { 6: Infinity }],
    ["null", { 13: null }],
    ["nested list", { 0: [[[[1]]]] }],
    ["boxed number", { 0: Object(1) }],
  ];
  for (const [name, changes] of refused) {
    await t.test(`refuses ${name}`, () => refuses([3, block(changes)]));
  }
  await t.test("refuses blocks of 13 or 15 numbers and holey blocks", () => {
    refuses([3, block().slice(0, 13)]);
    refuses([3, [...block(), 0]]);
    const holey = block();
    delete holey[7];
    refuses([3, holey]);
  });
});

test("normalisation", async (t) => {
  const cases = [
    ["tie 0.0078125 goes away from zero", { 0: 0.0078125 }, 0, 0.007813],
    ["tie -0.0078125 goes away from zero", { 0: -0.0078125 }, 0, -0.007813],
    ["0.1234564 rounds down", { 1: 0.1234564 }, 1, 0.123456],
    ["0.1234565 is below the tie as a double", { 1: 0.1234565 }, 1, 0.123456],
    ["1.0000005 is above the tie as a double", { 1: 1.0000005 }, 1, 1.000001],
    ["size 0.0500004 rounds to 0.05", { 3: 0.0500004 }, 3, 0.05],
    ["transparency 0.9999996 rounds to 1", { 13: 0.9999996 }, 13, 1],
    ["-0 becomes 0", { 2: -0 }, 2, 0],
    ["a tiny negative becomes 0, not -0", { 2: -0.0000004 }, 2, 0],
    ["rotation 1.0005 is divided by its length", { 9: 1.0005 }, 9, 1],
    ["the other rotation numbers stay 0 after the division", { 9: 1.0005 }, 6, 0],
  ];
  for (const [name, changes, index, expected] of cases) {
    await t.test(name, () => {
      const [result] = writeBuild([block(changes)]).blocks;
      assert.ok(Object.is(result[index], expected), `${result[index]} is not ${expected}`);
    });
  }
  await t.test("the quaternion is divided by its length", () => {
    const [result] = writeBuild([block({ 6: 0.3, 7: 0.4, 8: 0, 9: 0.8655 })]).blocks;
    const length = Math.hypot(0.3, 0.4, 0, 0.8655);
    assert.deepEqual(
      result.slice(6, 10),
      [0.3, 0.4, 0, 0.8655].map((v) => Number((v / length).toFixed(6))),
    );
  });
});

test("rounding matches toFixed(6) on ties, near-ties and plain numbers", () => {
  let seed = 11;
  const random = () => (seed = (seed * 48271) % 2147483647) / 2147483647;
  const sign = () => (random() < 0.5 ? -1 : 1);
  const makers = [
    () => sign() * random() * 32768,
    () => (sign() * (2 * Math.floor(random() * 2097152) + 1)) / 128, // exact binary ties at six decimals
    () => (sign() * (Math.floor(random() * 3e10) + 0.5)) / 1e6, // decimal ties, as doubles just off
    () => (sign() * Math.floor(random() * 3e10)) / 1e6,
    () => sign() * random() * 1e-6,
  ];
  const values = Array.from({ length: 8000 }, (_, i) => makers[i % makers.length]());
  const { blocks } = writeBuild(values.map((x) => block({ 0: x, 1: x / 1e4 })));
  values.forEach((x, i) => {
    assert.ok(Object.is(blocks[i][0], Number(x.toFixed(6)) + 0), `${x} gave ${blocks[i][0]}`);
    assert.ok(Object.is(blocks[i][1], Number((x / 1e4).toFixed(6)) + 0), `${x / 1e4} gave ${blocks[i][1]}`);
  });
});

test("a normalised block is its own normal form", () => {
  // Rounding a divided quaternion can leave its length a millionth off 1;
  // reading the result again must not move any digit.
  let seed = 7;
  const random = () => (seed = (seed * 48271) % 2147483647) / 2147483647;
  const blocks = Array.from({ length: 4000 }, () => {
    const q = [random() - 0.5, random() - 0.5, random() - 0.5, random() - 0.5];
    const scale = (0.9995 + random() * 0.001) / Math.hypot(...q);
    return block({ 0: random() * 100 - 50, 6: q[0] * scale, 7: q[1] * scale, 8: q[2] * scale, 9: q[3] * scale });
  });
  const once = writeBuild(blocks).blocks;
  assert.deepEqual(writeBuild(JSON.parse(JSON.stringify(once))).blocks, once);
});

test("writeBuild", async (t) => {
  await t.test("returns new, mutable blocks and leaves its argument alone", () => {
    const input = [[...BASEPLATE], block({ 0: 0.0078125 })];
    const copy = structuredClone(input);
    const { blocks } = writeBuild(input);
    assert.deepEqual(input, copy);
    assert.notEqual(blocks[0], input[0]);
    assert.ok(!Object.isFrozen(readBuild([]).blocks[0]));
  });
  await t.test("refuses a list with one non-list element", () => {
    assert.throws(() => writeBuild([block(), 5]), { message: INVALID });
  });
  await t.test("refuses a non-list", () => {
    assert.throws(() => writeBuild("blocks"), { message: INVALID });
  });
});

test("hostile input gets the message and pollutes nothing", async (t) => {
  await t.test("__proto__ key", () => {
    const value = JSON.parse('{"__proto__":{"format":"quarro-build","version":3,"blocks":[]},"x":1}');
    refuses(value);
    assert.equal({}.format, undefined);
    const inner = JSON.parse(`[3, {"__proto__": [1, 2, 3]}]`);
    refuses(inner);
  });
  await t.test("inherited keys do not count", () => {
    refuses(Object.create({ format: FORMAT, version: 3, blocks: [] }));
  });
  await t.test("throwing getter", () => {
    const value = {
      format: FORMAT,
      version: 3,
      get blocks() {
        throw new TypeError("boom");
      },
    };
    refuses(value);
  });
  await t.test("deeply nested list", () => {
    let deep = [];
    for (let i = 0; i < 100000; i++) deep = [deep];
    refuses(deep);
    refuses([3, deep]);
  });
  await t.test("huge string as a number", () => refuses([3, block({ 0: "1".repeat(1e6) })]));
});
