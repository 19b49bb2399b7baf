// Part meshes and the drawing buffer: blocks written and read back, the shared material
// cache, many meshes leaving the scene at once, and a buffer fit that resizes only on change.
import { test } from "node:test";
import assert from "node:assert/strict";
import "./three-from-node-modules.mjs";

const THREE = await import("../../app/vendor/three.module.min.js");
const scenery = await import("../../app/build-scene.js");

const box = new THREE.BoxGeometry(1, 1, 1);
const record = (id, block) => ({ id, type: "Part", name: "Part", parent: null, meshId: "7", block });

test("a block goes into a mesh and comes back; the rotation is normalised", () => {
  const materials = new Map();
  const block = [1.5, -2, 3.25, 2, 0.5, 4, 0, 0, 0, 2, 10, 20, 30, 0.25];
  const mesh = scenery.partMesh(record("p", block), box, materials);
  assert.deepEqual([mesh.userData.instanceId, mesh.userData.meshId, mesh.geometry], ["p", "7", box]);
  assert.deepEqual(scenery.readBlock(mesh), [1.5, -2, 3.25, 2, 0.5, 4, 0, 0, 0, 1, 10, 20, 30, 0.25]);
  assert.deepEqual(mesh.matrixWorld.elements.slice(12, 15), [1.5, -2, 3.25], "the world matrix follows at once");
  scenery.writeBlock(mesh, [0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 10, 20, 30, 0.25], materials);
  assert.deepEqual(mesh.matrixWorld.elements.slice(12, 15), [0, 0, 0]);
});

test("materials: one per appearance, shared, with transparency, shadows and depth as the appearance says", () => {
  const materials = new Map();
  const mesh = (appearance) =>
    scenery.partMesh(record("p", [0, 0, 0, 1, 1, 1, 0, 0, 0, 1, ...appearance]), box, materials);
  const a = mesh([255, 255, 255, 0]);
  const b = mesh([255, 255, 255, 0]);
  assert.equal(a.material, b.material);
  assert.deepEqual([...materials.keys()], ["255,255,255,0"]);
  const cases = [
    [[215, 229, 222, 0], "215,229,222,0", { opacity: 1, transparent: false, depthWrite: true }, true],
    [[0, 128, 255, 0.5], "0,128,255,0.5", { opacity: 0.5, transparent: true, depthWrite: false }, false],
    [[9, 9, 9, 1], "9,9,9,1", { opacity: 0, transparent: true, depthWrite: false }, false],
  ];
  for (const [appearance, key, flags, castShadow] of cases) {
    const m = mesh(appearance);
    assert.equal(materials.get(key), m.material, key);
    for (const [name, value] of Object.entries(flags)) assert.equal(m.material[name], value, `${key} ${name}`);
    assert.deepEqual([m.castShadow, m.receiveShadow, m.material.roughness], [castShadow, true, 1], key);
  }
  const red = mesh([255, 0, 0, 0]).material.color;
  assert.deepEqual([red.r, red.g, red.b], [1, 0, 0]);
  assert.ok(Math.abs(mesh([128, 128, 128, 0]).material.color.r - 0.2158605) < 1e-6, "sRGB read as linear");
  assert.equal(scenery.appearanceKey([0.5, 1e21, 1, 0]), "0.5,1e+21,1,0");
});

test("many meshes leave the scene in one pass; the rest keep their order", () => {
  const scene = new THREE.Scene();
  const meshes = Array.from({ length: 6 }, () => new THREE.Mesh(box));
  const removed = [];
  for (const m of meshes) {
    scene.add(m);
    m.addEventListener("removed", () => removed.push(m));
  }
  scenery.removeMeshes(scene, new Set([meshes[1], meshes[4]]));
  assert.deepEqual(scene.children, [meshes[0], meshes[2], meshes[3], meshes[5]]);
  assert.deepEqual(removed, [meshes[1], meshes[4]]);
  assert.equal(meshes[1].parent, null);
  scenery.removeMeshes(scene, new Set());
  assert.equal(scene.children.length, 4);
});

test("the pixel ratio is capped at 1.75 and the buffer resized only when something changed", () => {
  assert.deepEqual([3, 1.5, 0, undefined].map(scenery.viewportRatio), [1.75, 1.5, 1, 1]);
  const resizes = [];
  const renderer = {
    size: [0, 0],
    ratio: 1,
    getSize: (target) => target.set(...renderer.size),
    getPixelRatio: () => renderer.ratio,
    setDrawingBufferSize(width, height, ratio) {
      resizes.push([width, height, ratio]);
      renderer.size = [width, height];
      renderer.ratio = ratio;
    },
  };
  const camera = new THREE.PerspectiveCamera(52, 1, 0.07, 170);
  scenery.fitBuffer(renderer, camera, 400, 200, 1.75);
  scenery.fitBuffer(renderer, camera, 400, 200, 1.75);
  assert.deepEqual(resizes, [[400, 200, 1.75]]);
  assert.equal(camera.aspect, 2);
  scenery.fitBuffer(renderer, camera, 400, 200, 1);
  scenery.fitBuffer(renderer, camera, 300, 200, 1);
  assert.deepEqual(resizes.slice(1), [
    [400, 200, 1],
    [300, 200, 1],
  ]);
  assert.ok(Math.abs(camera.projectionMatrix.elements[0] - camera.projectionMatrix.elements[5] / 1.5) < 1e-12);
});
