// The Rotation fields' choice between the two XYZ decompositions of a Part's turn.
import { test } from "node:test";
import assert from "node:assert/strict";
import "./three-from-node-modules.mjs";

const THREE = await import("../../app/vendor/three.module.min.js");
const { decompositions, shownAngles, blockWithAngles, wrap180 } = await import("../../app/build-rotation.js");

const block = (angles) => blockWithAngles([1, 2, 3, 1, 1, 1, 0, 0, 0, 1, 10, 20, 30, 0], angles);
const round = (list) => list.map((v) => Math.round(v * 1e6) / 1e6 + 0);
const quaternionOf = (b) => new THREE.Quaternion(b[6], b[7], b[8], b[9]);

test("both decompositions give back the same turn", () => {
  for (const angles of [
    [0, 120, 0],
    [30, 45, 60],
    [-170, 10, 95],
    [12, -135, -80],
  ]) {
    const b = block(angles);
    for (const candidate of decompositions(b)) {
      const again = quaternionOf(block(candidate));
      assert.ok(Math.abs(Math.abs(again.dot(quaternionOf(b))) - 1) < 1e-12, `${angles} as ${candidate}`);
    }
  }
});

test("shown angles: closer to what was typed, else the smaller |X| + |Z|", () => {
  const cases = [
    // angles the block was made from, typed angles (or null), shown
    ["unrotated", [0, 0, 0], null, [0, 0, 0]],
    ["Y 120 typed", [0, 120, 0], [0, 120, 0], [0, 120, 0]],
    ["Y 120 never typed: smaller |X| + |Z|", [0, 120, 0], null, [0, 120, 0]],
    ["Y 60 never typed", [0, 60, 0], null, [0, 60, 0]],
    ["X 180, Y 30 typed as such", [180, 30, 0], [180, 30, 0], [180, 30, 0]],
    ["X 180, Y 30 never typed: the other form is as small, three.js's kept", [180, 30, 0], null, [180, 30, 0]],
    ["two axes typed", [30, 120, 0], [30, 120, 0], [30, 120, 0]],
    ["three axes typed beyond 90", [-150, 100, 40], [-150, 100, 40], [-150, 100, 40]],
    ["typed long ago, turned since: the nearer form", [10, 100, 5], [0, 120, 0], [10, 100, 5]],
  ];
  for (const [what, angles, typed, expected] of cases) {
    assert.deepEqual(round(shownAngles(block(angles), typed)), expected, what);
  }
});

test("typing one axis keeps the turn about the other two as shown", () => {
  // Y 120 on an unrotated Part, then Y 150: a 150° turn about Y, not 30°.
  let shown = shownAngles(block([0, 0, 0]), null);
  shown[1] = 120;
  let typed = [...shown];
  let b = blockWithAngles(block([0, 0, 0]), typed);
  assert.deepEqual(round(shownAngles(b, typed)), [0, 120, 0]);
  shown = shownAngles(b, typed);
  shown[1] = 150;
  typed = [...shown];
  b = blockWithAngles(b, typed);
  const angle = 2 * Math.acos(Math.min(1, Math.abs(quaternionOf(b).w)));
  assert.ok(Math.abs(angle - (150 * Math.PI) / 180) < 1e-12, `turned ${(angle * 180) / Math.PI}°`);
  assert.deepEqual(round(shownAngles(b, typed)), [0, 150, 0]);
  assert.deepEqual(b.slice(10), [10, 20, 30, 0], "the rest of the block stays");
});

test("wrap180", () => {
  assert.deepEqual(
    [0, 180, -180, 190, -190, 540, 359.5, -0, -179.5].map(wrap180),
    [0, 180, 180, -170, 170, 180, -0.5, 0, -179.5],
  );
});
