// Outlines: the 12 bars, where each lands for a Part of any size, the hover outline and the
// instanced selection outline with its growing capacity.
import { test } from "node:test";
import assert from "node:assert/strict";
import "./three-from-node-modules.mjs";

const THREE = await import("../../app/vendor/three.module.min.js");
const { BARS_PER_PART, OUTLINE_THICKNESS, drawEdges, edgeMatrix, makeOutline, outlineBars, showOutline } =
  await import("../../app/build-outlines.js");

// Bar geometry is single precision: at 1024 units its steps are about 6e-5.
const near = (actual, expected, what, epsilon = 1e-4) =>
  assert.ok(Math.abs(actual - expected) <= epsilon, `${what}: ${actual} is not ${expected}`);

function part(position, size, turn = 0) {
  const mesh = new THREE.Mesh(new THREE.BoxGeometry(1, 1, 1));
  mesh.position.set(...position);
  mesh.scale.set(...size);
  mesh.quaternion.setFromAxisAngle(new THREE.Vector3(0, 1, 0), turn);
  mesh.updateMatrixWorld();
  return mesh;
}

// The world box of one bar drawn with `matrix`.
function barBox(matrix) {
  const geometry = new THREE.BoxGeometry(1, OUTLINE_THICKNESS, OUTLINE_THICKNESS).applyMatrix4(matrix);
  geometry.computeBoundingBox();
  return geometry.boundingBox;
}

test("the bars: x, y and z per corner pair, in a fixed order", () => {
  const bars = outlineBars();
  assert.equal(bars.length, BARS_PER_PART);
  assert.deepEqual(
    bars.map((bar) => bar.axis),
    [0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 1, 2],
  );
  assert.deepEqual(
    bars.slice(0, 3).map((bar) => bar.position.toArray()),
    [
      [0, -0.5, -0.5],
      [-0.5, 0, -0.5],
      [-0.5, -0.5, 0],
    ],
  );
  assert.deepEqual(bars[11].position.toArray(), [0.5, 0.5, 0]);
});

test("each bar runs along its edge just outside the Part and keeps its thickness at any size", () => {
  for (const size of [
    [1, 1, 1],
    [4, 0.2, 9],
    [0.05, 1024, 3],
  ]) {
    const scale = new THREE.Vector3(...size);
    for (const bar of outlineBars()) {
      const box = barBox(edgeMatrix(bar, scale, new THREE.Matrix4()));
      for (let axis = 0; axis < 3; axis++) {
        const extent = box.max.getComponent(axis) - box.min.getComponent(axis);
        const centre = (box.max.getComponent(axis) + box.min.getComponent(axis)) / 2;
        const what = `size ${size}, bar ${bar.position.toArray()}, axis ${axis}`;
        if (axis === bar.axis) {
          near(extent, size[axis] + 0.025, `${what}: length overhangs by 0.0125 each end`);
          near(centre, 0, `${what}: centred on the edge`);
        } else {
          near(extent, OUTLINE_THICKNESS, `${what}: thickness`);
          near(Math.abs(centre), (size[axis] + 0.016) / 2, `${what}: 0.008 outside the face`);
          assert.equal(Math.sign(centre), Math.sign(bar.position.getComponent(axis)), `${what}: on its side`);
        }
      }
    }
  }
});

test("the hover outline frames a Part, turned with it, or hides", () => {
  const outline = makeOutline(0xffffff);
  assert.equal(outline.children.length, BARS_PER_PART);
  assert.equal(outline.children[0].material.toneMapped, false);
  const mesh = part([3, 1, -2], [2, 3, 4], Math.PI / 2);
  showOutline(outline, mesh);
  assert.equal(outline.visible, true);
  assert.deepEqual(outline.position.toArray(), [3, 1, -2]);
  assert.ok(outline.quaternion.equals(mesh.quaternion));
  assert.deepEqual(outline.scale.toArray(), [1, 1, 1], "the group keeps scale 1: the bars carry the size");
  outline.updateMatrixWorld(true);
  const bounds = new THREE.Box3().setFromObject(outline);
  // Turned 90° about y: the 2 × 4 footprint lies 4 along x and 2 along z.
  near(bounds.max.x - bounds.min.x, 4 + 0.016 + OUTLINE_THICKNESS, "x extent");
  near(bounds.max.y - bounds.min.y, 3 + 0.016 + OUTLINE_THICKNESS, "y extent");
  near(bounds.max.z - bounds.min.z, 2 + 0.016 + OUTLINE_THICKNESS, "z extent");
  assert.ok(outline.children.every((bar) => bar.matrixAutoUpdate === false));
  showOutline(outline, null);
  assert.equal(outline.visible, false);
});

test("the selection outline: 12 bars per Part, capacity at least doubling and never shrinking", () => {
  const scene = new THREE.Scene();
  const templates = makeOutline(0xffadad);
  const parts = (n) => new Set(Array.from({ length: n }, (_, i) => part([i * 2, 0, 0], [1, 1 + i, 1])));

  assert.equal(drawEdges(null, templates, new Set(), scene), null, "nothing made before a selection");
  const first = drawEdges(null, templates, parts(100), scene);
  assert.deepEqual([first.count, first.instanceMatrix.count, first.frustumCulled], [1200, 1200, false]);
  assert.ok(scene.children.includes(first));
  assert.equal(first.material, templates.children[0].material);

  const same = drawEdges(first, templates, parts(3), scene);
  assert.equal(same, first, "a smaller selection keeps the mesh");
  assert.deepEqual([same.count, same.instanceMatrix.count], [36, 1200]);

  const grown = drawEdges(first, templates, parts(101), scene);
  assert.notEqual(grown, first);
  assert.deepEqual([grown.count, grown.instanceMatrix.count], [1212, 2400]);
  assert.ok(!scene.children.includes(first) && scene.children.includes(grown), "the old mesh leaves the scene");

  assert.equal(drawEdges(grown, templates, new Set(), scene).count, 0);

  // An instance's matrix is the Part's position and turn after the bar's edge matrix.
  const mesh = part([5, 6, 7], [2, 3, 4], 0.5);
  drawEdges(grown, templates, new Set([mesh]), scene);
  for (const [i, bar] of templates.children.entries()) {
    const expected = edgeMatrix(bar.userData.bar, mesh.scale, new THREE.Matrix4()).premultiply(
      new THREE.Matrix4().compose(mesh.position, mesh.quaternion, new THREE.Vector3(1, 1, 1)),
    );
    const actual = new THREE.Matrix4();
    grown.getMatrixAt(i, actual);
    actual.elements.forEach((v, k) => near(v, expected.elements[k], `bar ${i} element ${k}`, 1e-6));
  }
});
