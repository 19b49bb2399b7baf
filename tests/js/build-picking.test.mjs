// Finding Parts on screen: the content box, points inside it, hit order, marquee rectangles,
// the buffer pixels they cover and the pick colours. The GPU pass itself runs end to end.
import { test } from "node:test";
import assert from "node:assert/strict";
import "./three-from-node-modules.mjs";

const THREE = await import("../../app/vendor/three.module.min.js");
const { FACE_OFFSET, beyondFace, bufferRect, contentBox, marqueeRect, nearestHit, pickColor, pickedId, pointInBox } =
  await import("../../app/build-picking.js");

const BOX = { left: 10, top: 20, width: 200, height: 100 };

test("the content box lies inside the canvas's border", () => {
  const canvas = {
    getBoundingClientRect: () => ({ left: 8, top: 16, width: 206, height: 104 }),
    clientLeft: 2,
    clientTop: 4,
    clientWidth: 200,
    clientHeight: 100,
  };
  assert.deepEqual(contentBox(canvas), BOX);
});

test("a point's device coordinates; the right and bottom edges and non-numbers lie outside", () => {
  const cases = [
    [{ x: 10, y: 20 }, [-1, 1]],
    [{ x: 110, y: 70 }, [0, 0]],
    [{ x: 209, y: 119 }, [0.99, -0.98]],
    [{ x: 210, y: 70 }, null],
    [{ x: 110, y: 120 }, null],
    [{ x: 9.9, y: 70 }, null],
    [{ x: NaN, y: 70 }, null],
    [{ x: 110, y: undefined }, null],
  ];
  for (const [point, ndc] of cases) {
    const answer = pointInBox(BOX, point, new THREE.Vector2());
    if (ndc === null) assert.equal(answer, null, JSON.stringify(point));
    else ndc.forEach((v, i) => assert.ok(Math.abs(answer.toArray()[i] - v) < 1e-12, JSON.stringify(point)));
  }
  assert.equal(pointInBox({ ...BOX, width: 0 }, { x: 10, y: 20 }, new THREE.Vector2()), null, "a canvas without area");
});

test("the nearest hit wins; at equal distance the mesh that joined last wins", () => {
  const geometry = new THREE.BoxGeometry(1, 1, 1);
  const mesh = (z, name) => {
    const m = new THREE.Mesh(geometry, new THREE.MeshBasicMaterial());
    m.name = name;
    m.position.set(0, 0, z);
    m.updateMatrixWorld();
    return m;
  };
  const raycaster = new THREE.Raycaster(new THREE.Vector3(0, 0, 10), new THREE.Vector3(0, 0, -1));
  const far = mesh(-5, "far");
  const nearOne = mesh(0, "near");
  const twin = mesh(0, "twin");
  const cases = [
    ["nothing", [], null],
    ["nearest first whatever the order", [nearOne, far], "near"],
    ["nearest first, reversed", [far, nearOne], "near"],
    ["equal distance: the later one", [nearOne, twin, far], "twin"],
    ["equal distance: the later one, reversed", [twin, nearOne], "near"],
  ];
  for (const [name, meshes, expected] of cases) {
    assert.equal(nearestHit(raycaster, new Set(meshes))?.object.name ?? null, expected, name);
  }
  assert.equal(nearestHit(raycaster, [far]).distance, 14.5, "the hit itself is answered");
});

test("a marquee rectangle is measured from the box and clamped to it, whichever way it was dragged", () => {
  const cases = [
    [{ x: 30, y: 40 }, { x: 80, y: 90 }, [20, 20, 70, 70]],
    [{ x: 80, y: 90 }, { x: 30, y: 40 }, [20, 20, 70, 70]],
    [{ x: -50, y: 0 }, { x: 500, y: 500 }, [0, 0, 200, 100]],
  ];
  for (const [start, end, [left, top, right, bottom]] of cases) {
    assert.deepEqual(marqueeRect(BOX, start, end), { x: 10, y: 20, left, top, right, bottom });
  }
});

test("the buffer pixels of a rectangle are rounded outwards; an empty rectangle has none", () => {
  const size = { x: 350, y: 175 }; // pixel ratio 1.75
  const cases = [
    ["whole box", { left: 0, top: 0, right: 200, bottom: 100 }, { x: 0, y: 0, width: 350, height: 175 }],
    ["fractions outwards", { left: 1, top: 1, right: 2, bottom: 3 }, { x: 1, y: 1, width: 3, height: 5 }],
    ["thinner than a pixel", { left: 10, top: 10, right: 10.1, bottom: 10.1 }, { x: 17, y: 17, width: 1, height: 1 }],
    ["no width", { left: 5, top: 0, right: 5, bottom: 50 }, null],
    ["reversed", { left: 50, top: 0, right: 5, bottom: 50 }, null],
    ["not numbers", { left: NaN, top: 0, right: 5, bottom: 50 }, null],
  ];
  for (const [name, rect, expected] of cases) assert.deepEqual(bufferRect(rect, size, BOX), expected, name);
});

test("pick colours carry the candidate's number in their three bytes", () => {
  for (const id of [1, 255, 256, 4097, 65535, 65536, 16386, 0xffffff]) {
    const color = pickColor(id, new THREE.Color());
    const bytes = [color.r, color.g, color.b].map((c) => Math.round(c * 255));
    assert.equal(pickedId(bytes, 0), id, `${id}`);
  }
  assert.equal(pickedId([0, 0, 0, 255, 7, 1, 0, 255], 4), 263, "read at an offset");
});

test("the point beyond a hit face follows the Part's turn and lands in the next cell", () => {
  const geometry = new THREE.BoxGeometry(1, 1, 1);
  const mesh = new THREE.Mesh(geometry, new THREE.MeshBasicMaterial());
  mesh.position.set(0.5, 0.5, 0.5);
  mesh.scale.set(1, 3, 1);
  mesh.quaternion.setFromAxisAngle(new THREE.Vector3(0, 0, 1), Math.PI / 2); // its +y face looks along −x
  mesh.updateMatrixWorld();
  const raycaster = new THREE.Raycaster(new THREE.Vector3(-5, 0.5, 0.5), new THREE.Vector3(1, 0, 0));
  const hit = nearestHit(raycaster, [mesh]);
  const point = beyondFace(hit, new THREE.Vector3());
  assert.ok(Math.abs(point.x - (-1 - FACE_OFFSET)) < 1e-9, `${point.x}`);
  assert.deepEqual(point.toArray().map(Math.floor), [-2, 0, 0]);
  assert.equal(beyondFace({ ...hit, face: null }, new THREE.Vector3()), null);
});
