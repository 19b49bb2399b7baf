import { test } from "node:test";
import assert from "node:assert/strict";
import "./three-from-node-modules.mjs";

const { FIELDS, display, colorHex, parseHex, wrapDegrees, fieldValue, eulerDegrees, rotatedBlock } =
  await import("../../app/build-properties.js");

const field = (prefix) => FIELDS.find((f) => f.prefix === prefix);
const block = (rotation = [0, 0, 0, 1], color = [255, 255, 255]) => [1, 2, 3, 1, 1, 1, ...rotation, ...color, 0];

test("display: six decimals, shortest form, no negative zero", () => {
  const cases = [
    [0.1 + 0.2, "0.3"],
    [3, "3"],
    [2.0000004, "2"],
    [1.9999996, "2"],
    [-1e-9, "0"],
    [-0, "0"],
    [0.0078125, "0.007813"], // an exact tie at six decimals goes away from zero
    [-0.0078125, "-0.007813"],
    [0.1234564, "0.123456"],
    [0.000001, "0.000001"],
    [0.0000004, "0"],
    [-32768, "-32768"],
    [1024, "1024"],
    [12.5, "12.5"],
  ];
  for (const [value, text] of cases) assert.equal(display(value), text, `display(${value})`);
});

test("wrapDegrees keeps the sign of the typed angle", () => {
  const cases = [
    [450, 90],
    [-370, -10],
    [720, 0],
    [-720, 0],
    [360, 0],
    [359.5, 359.5],
    [-0, 0],
    [90, 90],
    [1e20, 1e20 % 360],
  ];
  for (const [value, wrapped] of cases)
    assert.equal(Object.is(wrapDegrees(value), wrapped), true, `wrapDegrees(${value}) = ${wrapDegrees(value)}`);
});

test("fieldValue: bounds, whole colours, non-finite numbers", () => {
  const cases = [
    ["position", 32768, 32768],
    ["position", -32768, -32768],
    ["position", 32769, null],
    ["position", -32768.5, null],
    ["position", -0, 0],
    ["size", 0.05, 0.05],
    ["size", 0.04, null],
    ["size", 1024, 1024],
    ["size", 1024.0000001, null],
    ["size", 0, null],
    ["rotation", 1e300, 1e300],
    ["rotation", -720, -720],
    ["color", 0, 0],
    ["color", 255, 255],
    ["color", 12.5, null],
    ["color", 256, null],
    ["color", -1, null],
    ["transparency", 1, 1],
    ["transparency", 1.5, null],
    ["transparency", -0.1, null],
  ];
  for (const [prefix, number, expected] of cases) {
    const got = fieldValue(field(prefix), number);
    assert.ok(Object.is(got, expected), `${prefix} ${number}: ${got}`);
  }
  for (const f of FIELDS) {
    for (const bad of [NaN, Infinity, -Infinity, undefined, "3"])
      assert.equal(fieldValue(f, bad), null, `${f.prefix} ${bad}`);
  }
});

test("colour picker value and its parse", () => {
  assert.equal(colorHex(block(undefined, [215, 229, 222])), "#d7e5de");
  assert.equal(colorHex(block(undefined, [0, 10, 255])), "#000aff");
  assert.deepEqual(parseHex("#D7e5de"), [215, 229, 222]);
  for (const bad of ["", "#fff", "d7e5de", "#d7e5de0", "#gg0000"]) assert.equal(parseHex(bad), null, bad);
});

test("Euler angles in degrees use the XYZ order", () => {
  const s = Math.SQRT1_2;
  const cases = [
    [
      [0, 0, 0, 1],
      [0, 0, 0],
    ],
    [
      [s, 0, 0, s],
      [90, 0, 0],
    ],
    [
      [0, s, 0, s],
      [0, 90, 0],
    ],
    [
      [0, 0, -s, s],
      [0, 0, -90],
    ],
    // 90° about x, then 90° about y (Rx·Ry): the decomposition gives back both angles
    [
      [0.5, 0.5, 0.5, 0.5],
      [90, 90, 0],
    ],
  ];
  for (const [rotation, expected] of cases) {
    const got = eulerDegrees(block(rotation)).map(display);
    assert.deepEqual(got, expected.map(String), `${rotation}`);
  }
});

test("rotatedBlock sets one angle modulo 360 and keeps the rest of the block", () => {
  const start = block([0, Math.sin(Math.PI / 12), 0, Math.cos(Math.PI / 12)], [10, 20, 30]); // Y = 30°
  const cases = [
    [0, 450, ["90", "30", "0"]],
    [2, -370, ["0", "30", "-10"]],
    [1, 720, ["0", "0", "0"]],
    [0, 180, ["180", "30", "0"]],
  ];
  for (const [axis, degrees, expected] of cases) {
    const next = rotatedBlock(start, axis, degrees);
    assert.deepEqual(eulerDegrees(next).map(display), expected, `axis ${axis} to ${degrees}`);
    assert.deepEqual([...next.slice(0, 6), ...next.slice(10)], [...start.slice(0, 6), ...start.slice(10)]);
    const length = Math.hypot(...next.slice(6, 10));
    assert.ok(Math.abs(length - 1) < 1e-12, `unit quaternion, length ${length}`);
  }
  assert.deepEqual(
    start.slice(6, 10),
    [0, Math.sin(Math.PI / 12), 0, Math.cos(Math.PI / 12)],
    "the given block is not changed",
  );
});
