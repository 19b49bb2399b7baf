// The transform tools' maths: pivot and bounds, handle box, scale factor limits, ring angle,
// ring point, gizmo size and the quarter turn's build-area check.
import { test } from "node:test";
import assert from "node:assert/strict";
import "./three-from-node-modules.mjs";

const THREE = await import("../../app/vendor/three.module.min.js");
const tools = await import("../../app/build-tools.js");
const {
  selectionBounds,
  updatePivot,
  scaleBounds,
  scaleFactor,
  ringAngle,
  pointOnRing,
  gizmoScale,
  quarterTurnPositions,
  MIN_SCALE,
  MAX_SCALE,
  MAX_POSITION,
  QUARTER_TURN_Y,
} = tools;

const box = new THREE.BoxGeometry(1, 1, 1);
const v = (x, y, z) => new THREE.Vector3(x, y, z);

function mesh(position, size = [1, 1, 1], turn = [0, 0, 0], geometry = box) {
  const m = new THREE.Mesh(geometry);
  m.position.set(...position);
  m.scale.set(...size);
  m.quaternion.setFromEuler(new THREE.Euler(...turn));
  m.updateMatrixWorld();
  return m;
}

const near = (actual, expected, epsilon = 1e-9, what = "") =>
  assert.ok(Math.abs(actual - expected) <= epsilon, `${what} ${actual} is not ${expected}`);
const nearVector = (actual, expected, epsilon = 1e-9) =>
  ["x", "y", "z"].forEach((k) => near(actual[k], expected[k], epsilon, k));

test("pivot: one Part is its own centre, several the centre of their bounds", () => {
  const cases = [
    ["one turned, scaled Part", [mesh([3, 4, 5], [7, 1, 2], [0.3, 1, 0])], v(3, 4, 5)],
    ["two side by side", [mesh([0, 0, 0]), mesh([4, 0, 0])], v(2, 0, 0)],
    [
      "a long Part turned 90° about y",
      [mesh([0, 0, 0], [4, 1, 1], [0, Math.PI / 2, 0]), mesh([0, 0, 10])],
      v(0, 0, 4.25),
    ],
    [
      "an off-centre mesh geometry",
      [mesh([0, 0, 0], [1, 1, 1], [0, 0, 0], new THREE.BoxGeometry(1, 1, 1).translate(2, 0, 0)), mesh([0, 0, 0])],
      v(1, 0, 0),
    ],
  ];
  for (const [what, meshes, expected] of cases) {
    const pivot = updatePivot(new Set(meshes), new THREE.Box3());
    ["x", "y", "z"].forEach((k) => near(pivot[k], expected[k], 1e-9, `${what}: ${k}`));
  }
});

test("selection bounds enclose the eight turned corners of every geometry box", () => {
  // Reference: three.js's own box of the transformed corners.
  let seed = 7;
  const random = () => (seed = (seed * 16807) % 2147483647) / 2147483647;
  const meshes = [];
  for (let i = 0; i < 40; i++) {
    const geometry = i % 3 ? box : new THREE.SphereGeometry(0.7).translate(0.3, -0.2, 0.1);
    meshes.push(
      mesh(
        [random() * 40 - 20, random() * 40 - 20, random() * 40 - 20],
        [0.05 + random() * 9, 0.05 + random() * 9, 0.05 + random() * 9],
        [random() * 6, random() * 6, random() * 6],
        geometry,
      ),
    );
  }
  for (let count = 1; count <= meshes.length; count += 13) {
    const list = meshes.slice(0, count);
    const ours = selectionBounds(list);
    const reference = new THREE.Box3();
    for (const m of list) reference.expandByObject(m);
    nearVector(ours.min, reference.min, 1e-9);
    nearVector(ours.max, reference.max, 1e-9);
  }
  assert.ok(selectionBounds([]).isEmpty());
});

test("handle box: one Part by its own size, several by the bounds around the pivot", () => {
  const one = new Set([mesh([5, 5, 5], [2, 3, 4], [0, 0.7, 0])]);
  const several = new Set([mesh([0, 0, 0]), mesh([4, 1, 0], [1, 3, 1])]);
  const bounds = new THREE.Box3();
  const pivot = updatePivot(several, bounds);
  const cases = [
    [one, 0, null, null, { min: -1, max: 1 }],
    [one, 2, null, null, { min: -2, max: 2 }],
    [several, 0, bounds, pivot, { min: -2.5, max: 2.5 }],
    [several, 1, bounds, pivot, { min: -1.5, max: 1.5 }],
  ];
  for (const [meshes, axis, b, p, expected] of cases) {
    const answer = scaleBounds(axis, meshes, b, p);
    near(answer.min, expected.min);
    near(answer.max, expected.max);
  }
});

test("scale factor: travel over span, held at the size range, positive whatever the travel", () => {
  const cases = [
    // travel, span, smallest, largest, factor
    [0, 2, 1, 1, 1],
    [1, 2, 1, 1, 1.5],
    [-1, 2, 1, 1, 0.5],
    [-1.9, 2, 1, 1, MIN_SCALE / 1],
    [-500, 2, 0.5, 3, MIN_SCALE / 0.5],
    [1e9, 2, 1, 8, MAX_SCALE / 8],
    [10, 4, 0.05, 1024, 1],
    [3, 0, 1, 1, 1],
    [NaN, 2, 1, 1, 1],
    [Infinity, 2, 1, 4, 1],
  ];
  for (const [travel, span, smallest, largest, expected] of cases) {
    const factor = scaleFactor(travel, span, smallest, largest);
    near(factor, expected, 1e-12, `travel ${travel} span ${span}:`);
    assert.ok(factor > 0 && smallest * factor >= MIN_SCALE - 1e-12 && largest * factor <= MAX_SCALE + 1e-9);
  }
});

test("ring angle: signed about the axis, up to a half turn either way", () => {
  const cases = [
    [v(1, 0, 0), v(0, 1, 0), v(0, 0, 1), Math.PI / 2],
    [v(0, 1, 0), v(1, 0, 0), v(0, 0, 1), -Math.PI / 2],
    [v(1, 0, 0), v(0, 1, 0), v(0, 0, -1), -Math.PI / 2],
    [v(1, 0, 0), v(1, 0, 0), v(0, 0, 1), 0],
    [v(1, 0, 0), v(-1, 1e-12, 0), v(0, 0, 1), Math.PI],
    [v(0, 0, 1), v(1, 0, 0).normalize(), v(0, 1, 0), Math.PI / 2],
    [v(1, 0, 0), v(Math.cos(2.5), 0, -Math.sin(2.5)), v(0, 1, 0), 2.5],
  ];
  for (const [start, end, axis, expected] of cases) near(ringAngle(start, end, axis), expected, 1e-9);
});

test("ring point: the pointer ray on the ring plane, none when parallel, behind or at the pivot", () => {
  const pivot = v(1, 0, 0);
  const plane = new THREE.Plane().setFromNormalAndCoplanarPoint(v(0, 1, 0), pivot);
  const ray = (origin, direction) => new THREE.Ray(origin, direction.normalize());
  const cases = [
    [ray(v(4, 5, 4), v(0, -1, 0)), v(0.6, 0, 0.8)],
    [ray(v(1, 5, 0), v(0, -1, 0)), null],
    [ray(v(1.009, 5, 0), v(0, -1, 0)), null],
    [ray(v(1.011, 5, 0), v(0, -1, 0)), v(1, 0, 0)],
    [ray(v(0, 5, 0), v(1, 0, 0)), null],
    [ray(v(0, 5, 0), v(0, 1, 0)), null],
    [new THREE.Ray(v(NaN, 5, 0), v(0, -1, 0)), null],
  ];
  for (const [r, expected] of cases) {
    const point = pointOnRing(r, plane, pivot);
    if (expected === null) assert.equal(point, null);
    else nearVector(point, expected, 1e-9);
  }
});

test("gizmo size follows the depth, within .18 and 24", () => {
  for (const [eyeZ, expected] of [
    [-0.5, 0.18],
    [-1, 0.18],
    [-10, 1.8],
    [-100, 18],
    [-1000, 24],
  ]) {
    near(gizmoScale(eyeZ), expected, 1e-12);
  }
});

test("quarter turn: +X goes to -Z about the pivot, refused as a whole past the build area", () => {
  const turnedX = v(1, 0, 0).applyQuaternion(QUARTER_TURN_Y);
  nearVector(turnedX, v(0, 0, -1), 1e-15);
  const cases = [
    ["about the origin", [v(2, 1, 0), v(0, 0, 3)], v(0, 0, 0), [v(0, 1, -2), v(3, 0, 0)]],
    ["about a pivot", [v(3, 0, 0)], v(1, 0, 0), [v(1, 0, -2)]],
    ["at the edge, staying in", [v(MAX_POSITION, 0, 0)], v(0, 0, 0), [v(0, 0, -MAX_POSITION)]],
    ["one of two would leave", [v(MAX_POSITION, 0, 0), v(MAX_POSITION, 0, 1000)], v(MAX_POSITION, 0, 500), null],
    ["just past the edge", [v(0, 0, MAX_POSITION + 1e-6)], v(0, 0, 0), null],
  ];
  for (const [what, positions, pivot, expected] of cases) {
    const before = positions.map((p) => p.clone());
    const answer = quarterTurnPositions(positions, pivot);
    assert.deepEqual(positions, before, `${what}: the inputs stay as they were`);
    if (expected === null) {
      assert.equal(answer, null, what);
    } else {
      answer.forEach((p, i) => nearVector(p, expected[i], 1e-9));
      for (const p of answer)
        assert.ok(
          [p.x, p.y, p.z].every((c) => Math.abs(c) <= MAX_POSITION),
          what,
        );
    }
  }
  // Rounding at the edge: a turn that lands a hair beyond the bound is clamped, not refused.
  const [edge] = quarterTurnPositions([v(0, 0, MAX_POSITION + 1e-9)], v(0, 0, 0));
  assert.equal(edge.x, MAX_POSITION);
  // Four turns come back to the start.
  let points = [v(5, 2, -7), v(-3, 0, 1)];
  const pivot = v(1, 1, -3);
  for (let i = 0; i < 4; i++) points = quarterTurnPositions(points, pivot);
  nearVector(points[0], v(5, 2, -7), 1e-12);
  nearVector(points[1], v(-3, 0, 1), 1e-12);
});
