// Placement grid rules: the build-area bound, the cell of a point and the free-cell search.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  beyondBuildArea,
  cellContains,
  cellOf,
  cellTaken,
  freeCellX,
  partInCell,
  rowOccupancy,
} from "../../app/build-placement.js";

test("build-area bound: a cell whose centre passes ±32768 on any axis is outside", () => {
  const cases = [
    [[0, 0, 0], false],
    [[32767, 0, 0], false], // centre 32767.5
    [[32768, 0, 0], true], // centre 32768.5
    [[32767.5, 0, -32768.5], false], // centres 32768 and −32768: on the bound, not past it
    [[0, -32768, 0], false], // centre −32767.5
    [[0, 0, -32769], true], // centre −32768.5
    [[-32769, 0, 0], true],
    [[0, 32768, 32768], true],
    [[NaN, 0, 0], true],
    [[0, Infinity, 0], true],
    [[0, 0, -Infinity], true],
  ];
  for (const [[x, y, z], outside] of cases) assert.equal(beyondBuildArea(x, y, z), outside, `${x}, ${y}, ${z}`);
});

test("cell of a point and whether a cell holds a point (lower faces inside, upper faces outside)", () => {
  assert.deepEqual(cellOf({ x: 0.3, y: 2.687, z: 3.38 }), [0, 2, 3]);
  assert.deepEqual(cellOf({ x: -0.2, y: -1, z: 2.999 }), [-1, -1, 2]);
  const cases = [
    [{ x: 0, y: 0, z: 0 }, true],
    [{ x: 0.999, y: 0.5, z: 0.5 }, true],
    [{ x: 1, y: 0.5, z: 0.5 }, false],
    [{ x: 0.5, y: 1, z: 0.5 }, false],
    [{ x: 0.5, y: 0.5, z: -0.001 }, false],
    [{ x: NaN, y: 0.5, z: 0.5 }, false],
  ];
  for (const [point, inside] of cases) assert.equal(cellContains(0, 0, 0, point), inside, JSON.stringify(point));
});

test("free-cell search: +x first, then back towards −x from the start when +x is full up to 32767", () => {
  const range = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => from + i);
  const cases = [
    ["empty row", 4, [], 4],
    ["start free although neighbours are taken", 4, [3, 5], 4],
    ["three taken: the third to the right", 0, [0, 1, 2], 3],
    ["a gap is taken first", 0, [0, 2], 1],
    ["taken up to the limit: back to the left", 32765, range(32765, 32767), 32764],
    ["taken up to the limit and leftwards", 32766, range(32762, 32767), 32761],
    ["the limit itself free", 32766, [32766], 32767],
    ["start at the limit, taken", 32767, [32767], 32766],
    ["one past the limit is never reached", 32766, [32766, 32767, 32768], 32765],
    ["negative cells", -3, [-3, -2, -1], 0],
    ["a cell at 0 taken as −0", 0, [-0], 1],
  ];
  for (const [name, start, taken, expected] of cases) assert.equal(freeCellX(start, new Set(taken)), expected, name);
});

test("taken cells and a row's occupancy come from the Parts centred in them", () => {
  const at = (x, y, z) => ({ position: { x, y, z } });
  const meshes = [at(0.5, 0.5, 0.5), at(2.5, 0.5, 0.5), at(-0.5, 0.5, 0.5), at(1, 0.5, 0.5), at(3.5, 1.5, 0.5)];
  assert.equal(cellTaken(meshes, 0, 0, 0), true);
  assert.equal(cellTaken(meshes, -1, 0, 0), true);
  assert.equal(cellTaken(meshes, 1, 0, 0), false, "a Part off the grid takes no cell");
  assert.equal(cellTaken(meshes, 3, 0, 0), false);
  assert.deepEqual(
    [...rowOccupancy(meshes, 0, 0)].sort((a, b) => a - b),
    [-1, 0, 0.5, 2],
  );
  assert.deepEqual([...rowOccupancy(meshes, 1, 0)], [3]);
  assert.deepEqual([...rowOccupancy(meshes, 0, 1)], []);
});

test("a Part placed in a cell fills exactly that cell, unturned, under the given parent", () => {
  for (const cell of [
    [0, 0, 0],
    [-3, 7, -1],
    [32767, -32768, 5],
  ]) {
    const part = partInCell(...cell, "M");
    const [x, y, z, sx, sy, sz, ...turn] = part.block;
    const mesh = { position: { x, y, z } };
    assert.deepEqual(
      [part.type, part.parent, sx, sy, sz, ...turn.slice(0, 4)],
      ["Part", "M", 1, 1, 1, 0, 0, 0, 1],
      `${cell}`,
    );
    assert.equal(cellTaken([mesh], ...cell), true, `${cell}`);
    assert.equal(cellTaken([mesh], cell[0] + 1, cell[1], cell[2]), false, `${cell} +x`);
    assert.deepEqual(cellOf(mesh.position), cell, `${cell}`);
  }
});
