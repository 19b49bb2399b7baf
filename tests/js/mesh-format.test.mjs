import { test } from "node:test";
import assert from "node:assert/strict";

import { CUBE_OBJ, DEFAULT_MESH, MESH_ID, parseOBJ } from "../../app/mesh-format.js";

const FACES = "Triangulate the mesh or use only triangles and quads.";
const INVALID = "Use a valid OBJ with up to 2,500 vertices and 3,500 triangles.";

const CUBE_POSITIONS = [
  -0.5, 0.5, -0.5, 0.5, 0.5, -0.5, 0.5, -0.5, -0.5, -0.5, -0.5, -0.5, -0.5, -0.5, 0.5, 0.5, -0.5, 0.5, 0.5, 0.5, 0.5,
  -0.5, 0.5, 0.5,
];
const CUBE_INDICES = [
  0, 1, 2, 0, 2, 3, 4, 5, 6, 4, 6, 7, 3, 2, 5, 3, 5, 4, 1, 0, 7, 1, 7, 6, 2, 1, 6, 2, 6, 5, 0, 3, 4, 0, 4, 7,
];

const TRIANGLE = "v 0 0 0\nv 1 0 0\nv 0 1 0\n";

function refuses(text, message = INVALID) {
  assert.throws(
    () => parseOBJ(text),
    (error) => error instanceof Error && error.message === message,
  );
}

test("the cube text", () => {
  const lines = CUBE_OBJ.split("\n");
  assert.equal(lines.length, 14);
  assert.equal(lines[0], "v -1 -1 -1");
  assert.equal(lines[7], "v -1 1 1");
  assert.deepEqual(lines.slice(8), ["f 4 3 2 1", "f 5 6 7 8", "f 1 2 6 5", "f 3 4 8 7", "f 2 3 7 6", "f 4 1 5 8"]);
  assert.ok(!CUBE_OBJ.endsWith("\n"));
});

test("mesh ids", () => {
  for (const id of ["1", "7", "999999999999999", DEFAULT_MESH]) assert.ok(MESH_ID.test(id), id);
  for (const id of ["0", "01", "1.5", "", "1000000000000000", " 1", "1\n", "-1", "1e3"]) {
    assert.ok(!MESH_ID.test(id), JSON.stringify(id));
  }
});

test("the cube", () => {
  assert.deepEqual(parseOBJ(CUBE_OBJ), { positions: CUBE_POSITIONS, indices: CUBE_INDICES });
});

test("each axis is scaled by itself", async (t) => {
  await t.test("a box of any proportions is the unit cube", () => {
    const box = CUBE_OBJ.replace(
      /^v (\S+) (\S+) (\S+)$/gm,
      (_, x, y, z) => `v ${x === "1" ? 10 : 0} ${y === "1" ? 2 : 0} ${z === "1" ? 1 : 0}`,
    );
    assert.deepEqual(parseOBJ(box), parseOBJ(CUBE_OBJ));
  });
  await t.test("a flat square keeps z at 0", () => {
    const { positions } = parseOBJ("v 2 2 0\nv 4 2 0\nv 4 3 0\nv 2 3 0\nf 1 2 3 4");
    assert.deepEqual(positions, [-0.5, -0.5, 0, 0.5, -0.5, 0, 0.5, 0.5, 0, -0.5, 0.5, 0]);
  });
  await t.test("halves round towards positive infinity", () => {
    // 65/128 and 63/128 lie 1/128 = 0.0078125 either side of the centre.
    const { positions } = parseOBJ("v 0 0 0\nv 128 1 1\nv 65 0 1\nv 63 1 0\nf 1 2 3\nf 1 2 4");
    assert.deepEqual(
      positions.filter((_, i) => i % 3 === 0),
      [-0.5, 0.5, 0.007813, -0.007812],
    );
  });
  await t.test("a centred vertex is 0, never -0", () => {
    const { positions } = parseOBJ("v -1 0 0\nv 1 1 0\nv 0 0 1\nf 1 2 3");
    assert.ok(Object.is(positions[6], 0));
  });
  await t.test("six decimals", () => {
    const { positions } = parseOBJ("v 0 0 0\nv 3 3 3\nv 1 1 1\nf 1 2 3");
    assert.deepEqual(positions.slice(6), [-0.166667, -0.166667, -0.166667]);
  });
});

test("lines that are not vertices or faces", () => {
  const text = [
    "# a comment",
    "mtllib box.mtl",
    "o Box",
    "g side",
    "s off",
    "usemtl red",
    "",
    "   ",
    "vt 0.5 0.5",
    "vn 0 0 1",
    "v 0 0 0 1 # w is ignored",
    "v\t1   0 0\r",
    "v 0 1 0 0.5 0.5 0.5",
    "f 1 2 3 # trailing comment",
    "#f 1 2 3",
    "l 1 2",
  ].join("\r\n");
  assert.deepEqual(parseOBJ(text), { positions: [-0.5, -0.5, 0, 0.5, -0.5, 0, -0.5, 0.5, 0], indices: [0, 1, 2] });
});

test("vertex order is the order of first use", () => {
  const text = "v 0 0 0\nv 1 0 0\nv 0 1 0\nv 100 100 100\nv 1 1 1\nf 3 1 2\nf 5 3 2";
  const { positions, indices } = parseOBJ(text);
  assert.deepEqual(indices, [0, 1, 2, 3, 0, 2]);
  // Vertex 4 is unused: it is dropped and does not widen the box.
  assert.deepEqual(positions, [-0.5, 0.5, -0.5, -0.5, -0.5, -0.5, 0.5, -0.5, -0.5, 0.5, 0.5, 0.5]);
});

test("face references", async (t) => {
  const accepted = [
    ["plain", "f 1 2 3", [0, 1, 2]],
    ["vertex/texture", "f 1/1 2/2 3/3", [0, 1, 2]],
    ["vertex/texture/normal", "f 1/1/1 2/2/2 3/3/3", [0, 1, 2]],
    ["vertex//normal", "f 1//1 2//2 3//3", [0, 1, 2]],
    ["empty texture slot", "f 1/ 2/ 3/", [0, 1, 2]],
    ["negative texture and normal", "f 1/-1/-1 2/0/-7 3/05/1", [0, 1, 2]],
    ["relative references", "f -3 -2 -1", [0, 1, 2]],
    ["mixed", "f -1/2 1//3 2", [0, 1, 2]],
    ["quad as a fan", "v 1 1 0\nf 1 2 4 3", [0, 1, 2, 0, 2, 3]],
  ];
  for (const [name, face, indices] of accepted) {
    await t.test(`accepts ${name}`, () => assert.deepEqual(parseOBJ(TRIANGLE + face).indices, indices));
  }
  const refused = [
    ["zero", "f 0 1 2"],
    ["leading zero", "f 01 2 3"],
    ["plus sign", "f +1 2 3"],
    ["minus zero", "f -0 1 2"],
    ["decimal", "f 1.0 2 3"],
    ["letters", "f a b c"],
    ["empty normal", "f 1// 2// 3//"],
    ["four slots", "f 1/1/1/1 2 3"],
    ["bad texture", "f 1/x 2 3"],
    ["lone minus texture", "f 1/-/1 2 3"],
    ["beyond the vertices", "f 1 2 4"],
    ["relative beyond the first", "f -4 1 2"],
    ["same vertex twice", "f 1 2 1"],
    ["same vertex by a relative reference", "f 1 2 -3"],
    ["huge number", "f 1 2 99999999999999999999"],
  ];
  for (const [name, face] of refused) await t.test(`refuses ${name}`, () => refuses(TRIANGLE + face));
  await t.test("relative references count back from the vertices read so far", () => {
    const text = "v 0 0 0\nv 1 0 0\nv 0 1 0\nf -3 -2 -1\nv 9 9 9\nf -4 -3 -1";
    assert.deepEqual(parseOBJ(text).indices, [0, 1, 2, 0, 1, 3]);
  });
  await t.test("refuses a vertex defined after the face", () => refuses("v 0 0 0\nv 1 0 0\nf 1 2 3\nv 0 1 0"));
  await t.test("corner counts", () => {
    refuses(TRIANGLE + "v 1 1 0\nv 2 2 0\nf 1 2 3 4 5", FACES);
    refuses(TRIANGLE + "f 1 2", FACES);
    refuses(TRIANGLE + "f", FACES);
    // The corner count is judged before the references.
    refuses(TRIANGLE + "f 0 9 x 1 1", FACES);
    refuses(TRIANGLE + "f 1 1", FACES);
  });
});

test("vertex lines", async (t) => {
  const cases = [
    ["two values", "v 1 2", false],
    ["not a number", "v 1 two 3", false],
    ["Infinity", "v Infinity 0 0", false],
    ["NaN", "v NaN 0 0", false],
    ["beyond 10000000", "v 10000000.5 0 0", false],
    ["-10000000", "v -10000000 0 0", true],
    ["exponent", "v 1e3 0 0", true],
    ["hexadecimal, as the page converts numbers", "v 0x10 0 0", true],
  ];
  for (const [name, line, ok] of cases) {
    await t.test(name, () => {
      const text = `${line}\nv 5 5 5\nv 6 7 5\nf 1 2 3`;
      if (ok) assert.equal(parseOBJ(text).indices.length, 3);
      else refuses(text);
    });
  }
});

test("limits", async (t) => {
  const vertices = (count) => Array.from({ length: count }, (_, i) => `v ${i} ${i % 7} ${i % 3}`).join("\n");
  await t.test("2500 vertices, used or not, are accepted; a 2501st is not", () => {
    assert.equal(parseOBJ(`${vertices(2500)}\nf 1 2 3`).positions.length, 9);
    refuses(`${vertices(2501)}\nf 1 2 3`);
  });
  await t.test("3500 triangles are accepted; a 3501st is not", () => {
    const quads = Array.from({ length: 1750 }, (_, i) => `f ${i + 1} ${i + 2} ${i + 3} ${i + 4}`).join("\n");
    const base = `${vertices(1800)}\n${quads}`;
    assert.equal(parseOBJ(base).indices.length, 3500 * 3);
    refuses(`${base}\nf 1 2 3`);
  });
});

test("nothing to draw", async (t) => {
  for (const [name, text] of [
    ["vertices without faces", TRIANGLE],
    ["empty text", ""],
    ["comments only", "# f 1 2 3"],
  ]) {
    await t.test(name, () => refuses(text));
  }
  await t.test("not a text", () => {
    for (const value of [null, undefined, 42, ["v 0 0 0"], { toString: () => CUBE_OBJ }]) refuses(value);
  });
});

test("random and damaged OBJ texts", () => {
  let state = Number(process.env.FORMATS_SEED ?? 977);
  const random = () => (state = (state * 48271) % 2147483647) / 2147483647;
  const int = (n) => Math.floor(random() * n);
  const pick = (list) => list[int(list.length)];
  const TOKENS = [
    "v",
    "f",
    "vt",
    "#",
    "1",
    "-1",
    "0",
    "2/3",
    "4//5",
    "1/2/3",
    "-2/",
    "0.5",
    "1e7",
    "1e8",
    "x",
    "",
    "\t",
    "\r",
    "NaN",
  ];
  const outcomes = { valid: 0, refused: 0 };
  for (let round = 0; round < 1500; round++) {
    const lines = [];
    const count = 3 + int(12);
    for (let i = 0; i < count; i++) lines.push(`v ${random() * 20 - 10} ${int(5)} ${random() < 0.2 ? 0 : random()}`);
    for (let i = 0; i < int(12); i++) {
      // Mostly distinct corners, some of them relative.
      const distinct = [...new Set(Array.from({ length: 6 }, () => int(count)))];
      const corners = distinct.slice(0, 3 + int(2)).map((c) => (random() < 0.3 ? c - count : c + 1));
      lines.push(`f ${corners.join(" ")}`);
    }
    for (let i = 0; i < int(4); i++) {
      const at = int(lines.length);
      const tokens = lines[at].split(" ");
      tokens[int(tokens.length)] = Array.from({ length: 1 + int(3) }, () => pick(TOKENS)).join(pick([" ", "", "/"]));
      lines[at] = tokens.join(" ");
    }
    let mesh;
    try {
      mesh = parseOBJ(lines.join(pick(["\n", "\r\n"])));
    } catch (error) {
      assert.ok([INVALID, FACES].includes(error.message), `round ${round}: ${error.stack}`);
      outcomes.refused += 1;
      continue;
    }
    outcomes.valid += 1;
    const vertexCount = mesh.positions.length / 3;
    assert.ok(mesh.indices.length > 0 && mesh.indices.length % 3 === 0);
    assert.ok(mesh.indices.every((i) => Number.isInteger(i) && i >= 0 && i < vertexCount));
    // Every vertex is used, and numbered in order of first use.
    let next = 0;
    for (const index of mesh.indices)
      if (index === next) next += 1;
      else assert.ok(index < next);
    assert.equal(next, vertexCount);
    assert.ok(mesh.positions.every((p) => p >= -0.5 && p <= 0.5 && !Object.is(p, -0) && p === Number(p.toFixed(6))));
  }
  assert.ok(outcomes.valid > 200 && outcomes.refused > 200, JSON.stringify(outcomes));
});
