// Snapping maths of the transform drags: whole steps from the drag's start, halves away from
// zero, steps that are no positive number leave the value alone; and the snapped scale
// travel through the tools' factor limits.
import { test } from "node:test";
import assert from "node:assert/strict";
import "./three-from-node-modules.mjs";

const { snapToStep, snapAngle, SNAP_STEPS } = await import("../../app/build-snap.js");
const { scaleFactor, MIN_SCALE, MAX_SCALE } = await import("../../app/build-tools.js");

const near = (actual, expected, what) =>
  assert.ok(Math.abs(actual - expected) <= 1e-12, `${what}: ${actual} is not ${expected}`);

test("snapToStep: whole steps, halves away from zero", () => {
  const cases = [
    // value, step, snapped
    [0, 1, 0],
    [0.49, 1, 0],
    [0.5, 1, 1],
    [-0.5, 1, -1],
    [-0.49, 1, 0],
    [1.239599, 1, 1],
    [2.7, 1, 3],
    [-2.7, 1, -3],
    [0.3, 0.25, 0.25],
    [0.375, 0.25, 0.5],
    [7.4, 2.5, 7.5],
    [1e6 + 0.4, 1, 1e6],
    [0.004, 0.01, 0],
    [-0.004, 0.01, 0],
    // Not a positive step: the value as it is.
    [1.3, 0, 1.3],
    [1.3, -1, 1.3],
    [1.3, NaN, 1.3],
    [1.3, undefined, 1.3],
  ];
  for (const [value, step, expected] of cases) near(snapToStep(value, step), expected, `${value} by ${step}`);
  // Not a finite value: unchanged, so the tools' own guards see it.
  assert.equal(snapToStep(Infinity, 1), Infinity);
  assert.ok(Number.isNaN(snapToStep(NaN, 1)));
  assert.ok(Object.is(snapToStep(-0.2, 1), 0), "no negative zero");
});

test("snapAngle: radians in whole steps of degrees", () => {
  const deg = Math.PI / 180;
  const cases = [
    [25.433813, 15, 30],
    [22.4, 15, 15],
    [-7.6, 15, -15],
    [-7.4, 15, 0],
    [179, 15, 180],
    [44, 90, 0],
    [46, 90, 90],
    [3.3, 0.1, 3.3],
    [25.4, 0, 25.4],
  ];
  for (const [degrees, step, expected] of cases)
    near(snapAngle(degrees * deg, step) / deg, expected, `${degrees}° by ${step}°`);
});

test("a snapped face travel changes one Part's size by whole steps and keeps its limits", () => {
  // The scale drag's factor for one Part: span = its size; the snapped travel goes in.
  const cases = [
    // size, travel, step, new size
    [1, 0.4, 1, 1],
    [1, 0.6, 1, 2],
    [1, 2.49, 1, 3],
    [3, -1.2, 1, 2],
    [2, -1.6, 1, 0.05],
    [1, -0.6, 1, MIN_SCALE],
    [1000, 30, 1, MAX_SCALE],
    [1.5, 0.3, 0.25, 1.75],
  ];
  for (const [size, travel, step, expected] of cases) {
    const factor = scaleFactor(snapToStep(travel, step), size, size, size);
    near(Math.min(Math.max(size * factor, MIN_SCALE), MAX_SCALE), expected, `${size} + ${travel} by ${step}`);
  }
});

test("the default steps and their bounds", () => {
  assert.deepEqual(
    SNAP_STEPS.map(({ key, value, min, max }) => [key, value, min, max]),
    [
      ["move", 1, 0.01, 1024],
      ["rotate", 15, 0.1, 180],
      ["size", 1, 0.01, 1024],
    ],
  );
});
