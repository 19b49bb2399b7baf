// The camera's moves and the sun's grid: start and content poses, the walk of one frame,
// mouse turns, wheel steps and where the sun stands.
import { test } from "node:test";
import assert from "node:assert/strict";
import "./three-from-node-modules.mjs";

const THREE = await import("../../app/vendor/three.module.min.js");
const {
  PITCH_LIMIT,
  START_PITCH,
  STEP_CAP,
  dragTurn,
  followSun,
  heldDirections,
  moveAlongView,
  placeSun,
  pointAhead,
  poseFor,
  startPose,
  sunGrid,
  turnCamera,
  walkCamera,
  walkFrame,
  walkSeconds,
  wheelSteps,
} = await import("../../app/build-camera.js");

const near = (actual, expected, what, epsilon = 1e-9) =>
  assert.ok(Math.abs(actual - expected) <= epsilon, `${what}: ${actual} is not ${expected}`);
const nearArray = (actual, expected, what, epsilon = 1e-9) =>
  expected.forEach((value, i) => near(actual[i], value, `${what} [${i}]`, epsilon));

function camera(position = [0, 0, 0], pitch = 0, yaw = 0) {
  const c = new THREE.PerspectiveCamera(52, 1, 0.07, 170);
  c.rotation.order = "YXZ";
  c.position.set(...position);
  c.rotation.set(pitch, yaw, 0);
  c.updateMatrixWorld();
  return c;
}

const still = () => ({ forward: 0, left: 0, backward: 0, right: 0, up: 0, down: 0 });
const at = (x, y, z, id = `${x},${y},${z}`) => ({
  id,
  type: "Part",
  block: [x, y, z, 1, 1, 1, 0, 0, 0, 1, 1, 1, 1, 0],
});

test("the sun's grid rounds halves up and never gives −0", () => {
  const cases = [
    [0, 0],
    [2.99, 0],
    [3, 6],
    [-3, 0],
    [-3.01, -6],
    [-9, -6],
    [-2.5, 0],
    [-0, 0],
    [17.9, 18],
  ];
  for (const [value, grid] of cases) assert.ok(Object.is(sunGrid(value), grid), `${value} gives ${sunGrid(value)}`);
  const sun = new THREE.DirectionalLight();
  placeSun(sun, 6, -12);
  assert.deepEqual(sun.position.toArray(), [-11, 36, 3]);
  assert.deepEqual(sun.target.position.toArray(), [6, 0, -12]);
  assert.deepEqual(sun.target.matrixWorld.elements.slice(12, 15), [6, 0, -12], "the target's matrix follows");
});

test("a loaded Game is seen from the start pose unless all its visible Parts are far away", () => {
  const active = (records) => new Set(records.map((r) => r.id));
  const start = [0.3, 4.6, 8];
  const cases = [
    ["empty", [], new Set(), start],
    ["one far Part", [at(40, 0, 0)], null, [40, 3.6, 8]],
    ["far Parts: the first one", [{ id: "m", type: "Model" }, at(0, 30, 0), at(50, 0, 0)], null, [0, 33.6, 8]],
    ["a Part just inside the distance", [at(40, 0, 0), at(0, 27.99, 0)], null, start],
    ["a Part at exactly the distance", [at(28, 0, 0)], null, [28, 3.6, 8]],
    ["distant Parts all inactive", [at(40, 0, 0)], new Set(), start],
    ["the near Part inactive", [at(1, 0, 0, "near"), at(40, 0, 0)], new Set(["40,0,0"]), [40, 3.6, 8]],
  ];
  for (const [name, data, visible, position] of cases) {
    const c = camera([5, 5, 5], 1, 1);
    poseFor(c, data, visible ?? active(data));
    nearArray(c.position.toArray(), position, name);
    if (position === start) {
      assert.deepEqual([c.rotation.x, c.rotation.y, c.rotation.z], [START_PITCH, 0, 0], name);
    } else {
      c.updateMatrixWorld();
      const target = new THREE.Vector3(position[0], position[1] - 3.6, position[2] - 8);
      const toward = target.sub(c.position).normalize();
      nearArray(c.getWorldDirection(new THREE.Vector3()).toArray(), toward.toArray(), `${name}: looks at it`);
    }
  }
});

test("a walking frame covers the time since the last one, capped, and nothing on its first frame", () => {
  const cases = [
    [null, 1000, 0],
    [1000, 1016, 0.016],
    [1000, 1000 + 1000 * STEP_CAP, STEP_CAP],
    [1000, 5000, STEP_CAP],
    [1000, 900, 0],
  ];
  for (const [previous, time, seconds] of cases) near(walkSeconds(previous, time), seconds, `${previous} → ${time}`);
});

test("held directions come from bound keys and touch buttons; everything else is let go", () => {
  const direction = (code) => ({ KeyW: "forward", KeyE: "up" })[code];
  const held = { ...still(), left: 1, down: 1 };
  heldDirections(
    new Set(["KeyW", "KeyX"]),
    new Map([
      [7, "right"],
      [8, "sideways"],
    ]),
    direction,
    held,
  );
  assert.deepEqual(held, { ...still(), forward: 1, right: 1 });
  heldDirections(new Set(), new Map(), direction, held);
  assert.deepEqual(held, still());
});

test("walking: along the view, sideways level, up along the world's up, one speed in any direction", () => {
  const pitched = -Math.PI / 4; // looking 45° down
  const cases = [
    ["forward looks down too", { forward: 1 }, [0, -Math.SQRT1_2 * 2, -Math.SQRT1_2 * 2]],
    ["backward", { backward: 1 }, [0, Math.SQRT1_2 * 2, Math.SQRT1_2 * 2]],
    ["right stays level", { right: 1 }, [2, 0, 0]],
    ["up is the world's up", { up: 1 }, [0, 2, 0]],
    ["opposites cancel", { left: 1, right: 1, up: 1, down: 1 }, [0, 0, 0]],
    ["a diagonal is no faster", { right: 1, up: 1 }, [Math.SQRT2, Math.SQRT2, 0]],
  ];
  for (const [name, directions, moved] of cases) {
    const c = camera([0, 0, 0], pitched);
    walkCamera(c, { ...still(), ...directions }, 2);
    nearArray(c.position.toArray(), moved, name);
  }
  const c = camera([1, 2, 3]);
  walkCamera(c, { ...still(), forward: 1 }, 0);
  assert.deepEqual(c.position.toArray(), [1, 2, 3], "no time, no move");
  moveAlongView(c, -4);
  nearArray(c.position.toArray(), [1, 2, 7], "the wheel moves along the view");
});

test("turning: yaw and pitch follow the pointer, the pitch stops at its limit, the roll stays", () => {
  const c = camera();
  c.rotation.z = 0.25;
  turnCamera(c, 100, 50, 1);
  near(c.rotation.y, -0.22, "yaw");
  near(c.rotation.x, -0.11, "pitch");
  turnCamera(c, 0, -10000, 2);
  assert.equal(c.rotation.x, PITCH_LIMIT, "looking up stops short of straight up");
  turnCamera(c, 0, 10000, 1);
  assert.equal(c.rotation.x, -PITCH_LIMIT);
  assert.equal(c.rotation.z, 0.25);
  assert.equal(c.rotation.order, "YXZ");
});

test("wheel steps: pixels, lines and pages read as steps, bounded to eight", () => {
  const cases = [
    [{ deltaY: -100, deltaMode: 0 }, 1],
    [{ deltaY: 250, deltaMode: 0 }, -2.5],
    [{ deltaY: -3, deltaMode: 1 }, 1],
    [{ deltaY: 1, deltaMode: 2 }, -1],
    [{ deltaY: -5000, deltaMode: 0 }, 8],
    [{ deltaY: 40, deltaMode: 2 }, -8],
    [{ deltaY: -2, deltaMode: 9 }, 2],
  ];
  for (const [event, steps] of cases) assert.equal(wheelSteps(event), steps, JSON.stringify(event));
  assert.ok(Number.isNaN(wheelSteps({ deltaY: NaN, deltaMode: 0 })), "the caller checks for a number");
});

test("the sun moves only when the camera reaches another grid point", () => {
  const sun = new THREE.DirectionalLight();
  const last = { lightX: undefined, lightZ: undefined };
  const steps = [
    [[0.3, 4.6, 8], true, [0, 6]],
    [[2.9, 40, 8.9], false, [0, 6]],
    [[3, 0, 8.9], true, [6, 6]],
    [[3, 0, 9], true, [6, 12]],
  ];
  for (const [position, moved, grid] of steps) {
    assert.equal(followSun(sun, new THREE.Vector3(...position), last), moved, `${position}`);
    assert.deepEqual([last.lightX, last.lightZ], grid, `${position}`);
    assert.deepEqual(sun.target.position.toArray(), [grid[0], 0, grid[1]]);
  }
});

test("a camera drag turns by locked movement or by free travel; a free mouse drag ends on release", () => {
  const drag = (fields) => ({ x: 100, y: 50, locked: false, fallback: false, touchLook: false, ...fields });
  const move = { movementX: 4, movementY: -2, buttons: 2 };
  const cursor = { x: 110, y: 45 };
  const cases = [
    ["locked", drag({ locked: true }), move, true, { end: false, dx: 4, dy: -2 }],
    ["waiting for the lock", drag(), move, false, null],
    ["free drag", drag({ fallback: true }), move, false, { end: false, dx: 10, dy: -5 }],
    ["free drag, button released", drag({ fallback: true }), { ...move, buttons: 0 }, false, { end: true }],
    [
      "touch look ignores buttons",
      drag({ fallback: true, touchLook: true }),
      { buttons: 0 },
      false,
      { end: false, dx: 10, dy: -5 },
    ],
    ["locked, no movement given", drag({ locked: true }), { buttons: 2 }, true, null],
  ];
  for (const [name, d, event, locked, expected] of cases)
    assert.deepEqual(dragTurn(d, event, locked, cursor), expected, name);
  assert.deepEqual(
    dragTurn(drag({ fallback: true }), move, false, null),
    { end: false, dx: 0, dy: 0 },
    "no cursor yet",
  );
});

test("the point ahead of the camera and the start pose", () => {
  const c = camera([1, 2, 3], 0, Math.PI / 2); // looking towards −x
  nearArray(pointAhead(c, 5, new THREE.Vector3()).toArray(), [-4, 2, 3], "ahead");
  startPose(c);
  assert.deepEqual(c.position.toArray(), [0.3, 4.6, 8]);
  assert.deepEqual([c.rotation.x, c.rotation.y, c.rotation.z], [START_PITCH, 0, 0]);
});

test("a walking frame: held keys and touch buttons at the set speed, precision slower, none resets the clock", () => {
  const settings = {
    direction: (code) => ({ KeyW: "forward", KeyD: "right" })[code],
    controls: () => ({ movement: 10, precision: 0.25 }),
  };
  const cases = [
    // name, keys, touch directions, precision, previous frame, expected x and z moves
    ["first frame: no time passed", ["KeyW"], [], false, null, [0, 0]],
    ["a key: movement × seconds", ["KeyW"], [], false, 1000, [0, -0.2]],
    ["precision", ["KeyW"], [], true, 1000, [0, -0.05]],
    ["a touch button", [], [[1, "right"]], false, 1000, [0.2, 0]],
    ["a stalled page moves one capped step", ["KeyD"], [], false, 0, [10 * STEP_CAP, 0]],
  ];
  for (const [name, keys, touch, precision, previous, [dx, dz]] of cases) {
    const c = camera();
    const walking = { keys: new Set(keys), touchDirections: new Map(touch), precision, previous };
    assert.equal(walkFrame(c, walking, settings, 1020), true, name);
    assert.equal(walking.previous, 1020, name);
    nearArray(c.position.toArray(), [dx, 0, dz], name);
  }
  const idle = { keys: new Set(), touchDirections: new Map(), precision: false, previous: 1000 };
  const c = camera([1, 2, 3]);
  assert.equal(walkFrame(c, idle, settings, 1020), false);
  assert.equal(idle.previous, null);
  nearArray(c.position.toArray(), [1, 2, 3], "nothing held: the camera stays");
});
