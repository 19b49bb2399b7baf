// Orbit, framing and the framing move, on a real three.js camera.
import { test } from "node:test";
import assert from "node:assert/strict";
import "./three-from-node-modules.mjs";

const THREE = await import("../../app/vendor/three.module.min.js");
const { orbitCamera, frameTarget, createFlight, FRAME_FILL, FRAME_DURATION } = await import("../../app/build-orbit.js");

function camera(position = [0.3, 4.6, 8], pitch = -Math.PI / 8, yaw = 0, aspect = 1.5) {
  const c = new THREE.PerspectiveCamera(52, aspect, 0.07, 170);
  c.rotation.order = "YXZ";
  c.position.set(...position);
  c.rotation.set(pitch, yaw, 0);
  c.updateMatrixWorld();
  return c;
}

const ndc = (c, point) => point.clone().project(c);

test("orbit keeps the pivot where it is on screen, turns as a camera drag and holds the pitch limit", () => {
  const cases = [
    // pivot, dx, dy: a pivot off the view's centre too
    [[0, 0, 0], 120, 0],
    [[2, 1, -3], -300, 80],
    [[-4, 0.5, 0], 40, -2000],
    [[0, 0, 0], 0, 5000],
  ];
  for (const [p, dx, dy] of cases) {
    const c = camera();
    const pivot = new THREE.Vector3(...p);
    const before = ndc(c, pivot);
    const yaw = c.rotation.y;
    orbitCamera(c, pivot, dx, dy, 0.0022, 1.52);
    const after = ndc(c, pivot);
    for (const k of ["x", "y", "z"]) assert.ok(Math.abs(after[k] - before[k]) < 1e-9, `${p} ${dx},${dy}: ${k}`);
    assert.ok(Math.abs(c.rotation.y - (yaw - dx * 0.0022)) < 1e-12, "yaw as a camera drag");
    assert.ok(Math.abs(c.rotation.x) <= 1.52 + 1e-12, `pitch ${c.rotation.x}`);
    assert.equal(c.rotation.z, 0);
  }
});

test("framing keeps the direction and fits the box to two thirds of the view", () => {
  const cases = [
    ["a Part far away", [500, 3, -800], [1, 1, 1]],
    ["a long row", [0, 0.5, 0], [40, 1, 1]],
    ["the Baseplate", [0, -0.5, 0], [64, 1, 64]],
    ["a tall tower", [3, 20, 3], [1, 40, 1]],
  ];
  for (const [what, centre, size] of cases) {
    const c = camera();
    const direction = c.getWorldDirection(new THREE.Vector3());
    const box = new THREE.Box3().setFromCenterAndSize(new THREE.Vector3(...centre), new THREE.Vector3(...size));
    c.position.copy(frameTarget(c, box));
    c.updateMatrixWorld();
    assert.ok(c.getWorldDirection(new THREE.Vector3()).distanceTo(direction) < 1e-12, `${what}: direction kept`);
    const middle = ndc(c, box.getCenter(new THREE.Vector3()));
    assert.ok(Math.abs(middle.x) < 1e-9 && Math.abs(middle.y) < 1e-9, `${what}: centred`);
    let largest = 0;
    for (let i = 0; i < 8; i++) {
      const p = new THREE.Vector3(
        i & 1 ? box.max.x : box.min.x,
        i & 2 ? box.max.y : box.min.y,
        i & 4 ? box.max.z : box.min.z,
      );
      const v = ndc(c, p);
      assert.ok(v.z > -1 && v.z < 1, `${what}: corner ${i} between the near and far planes`);
      largest = Math.max(largest, Math.abs(v.x), Math.abs(v.y));
    }
    assert.ok(Math.abs(largest - FRAME_FILL) < 1e-9, `${what}: fills ${largest}`);
  }
});

test("the framing move takes its whole offset in FRAME_DURATION and adds to other moves", () => {
  const c = camera([0, 0, 0], 0);
  const flight = createFlight();
  flight.begin(new THREE.Vector3(0, 0, 0), new THREE.Vector3(10, 0, 0));
  const xs = [];
  for (const time of [1000, 1100, 1200]) {
    assert.equal(flight.step(c, time), true);
    xs.push(c.position.x);
  }
  c.position.z += 3; // walking meanwhile
  assert.equal(flight.step(c, 1000 + FRAME_DURATION), false);
  assert.equal(flight.active(), false);
  assert.equal(xs[0], 0, "the first frame only starts the clock");
  assert.ok(xs[1] > 0 && xs[1] < xs[2] && xs[2] < 10);
  assert.ok(Math.abs(c.position.x - 10) < 1e-12 && c.position.z === 3, `${c.position.toArray()}`);
  assert.equal(flight.step(c, 2000), false, "ended");
});
