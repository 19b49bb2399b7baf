// Mesh ids and mesh geometry: the OBJ reader that turns the text of a mesh
// into an indexed triangle list normalised into the unit cube.

import { failWith } from "./data-checks.js";

export const DEFAULT_MESH = "1";
// A text, never a number: test only strings against it.
export const MESH_ID = /^[1-9][0-9]{0,14}$/;
export const OBJ_BYTES = 120000;

export const CUBE_OBJ = [
  "v -1 -1 -1",
  "v 1 -1 -1",
  "v 1 1 -1",
  "v -1 1 -1",
  "v -1 -1 1",
  "v 1 -1 1",
  "v 1 1 1",
  "v -1 1 1",
  "f 4 3 2 1",
  "f 5 6 7 8",
  "f 1 2 6 5",
  "f 3 4 8 7",
  "f 2 3 7 6",
  "f 4 1 5 8",
].join("\n");

const MAX_VERTICES = 2500;
const MAX_TRIANGLES = 3500;
const MAX_COORDINATE = 10000000;

const FACE_MESSAGE = "Triangulate the mesh or use only triangles and quads.";
const INVALID = "Use a valid OBJ with up to 2,500 vertices and 3,500 triangles.";

// vertex, vertex/texture, vertex/texture/normal, vertex//normal; only the
// vertex number counts, and it may count back from the last vertex.
const FACE_REFERENCE = /^(-?[1-9][0-9]*)(?:\/(?:-?[0-9]+)?)?(?:\/-?[0-9]+)?$/;
const SPACES = /\s+/;

const fail = failWith(INVALID);

function readVertex(values, vertices) {
  if (values.length < 4) fail();
  if (vertices.length / 3 >= MAX_VERTICES) fail();
  for (let axis = 1; axis <= 3; axis++) {
    const value = Number(values[axis]);
    if (!Number.isFinite(value) || Math.abs(value) > MAX_COORDINATE) fail();
    vertices.push(value);
  }
}

function readCorner(token, vertexCount) {
  const match = FACE_REFERENCE.exec(token);
  if (!match) fail();
  const number = Number(match[1]);
  const index = number > 0 ? number - 1 : vertexCount + number;
  if (index < 0 || index >= vertexCount) fail();
  return index;
}

function readFace(values, vertexCount, triangles) {
  const count = values.length - 1;
  if (count < 3 || count > 4) fail(FACE_MESSAGE);
  const corners = [];
  for (let i = 1; i <= count; i++) {
    const index = readCorner(values[i], vertexCount);
    if (corners.includes(index)) fail();
    corners.push(index);
  }
  for (let i = 2; i < count; i++) {
    if (triangles.length / 3 >= MAX_TRIANGLES) fail();
    triangles.push(corners[0], corners[i - 1], corners[i]);
  }
}

// Returns { positions, indices }; throws an error with the message to show.
// The caller checks the byte size of the text (OBJ_BYTES) first.
export function parseOBJ(source) {
  if (typeof source !== "string") fail();
  const vertices = [];
  const triangles = [];
  let start = 0;
  while (start <= source.length) {
    let end = source.indexOf("\n", start);
    if (end < 0) end = source.length;
    let line = source.slice(start, end);
    start = end + 1;
    const hash = line.indexOf("#");
    if (hash >= 0) line = line.slice(0, hash);
    line = line.trim();
    if (line === "") continue;
    const values = line.split(SPACES);
    if (values[0] === "v") readVertex(values, vertices);
    else if (values[0] === "f") readFace(values, vertices.length / 3, triangles);
  }
  if (triangles.length === 0) fail();
  return normalise(vertices, triangles);
}

function normalise(vertices, triangles) {
  // Renumber in order of first use; unused vertices neither appear nor
  // widen the box.
  const renumber = new Map();
  const used = [];
  const indices = new Array(triangles.length);
  for (let i = 0; i < triangles.length; i++) {
    const old = triangles[i];
    let index = renumber.get(old);
    if (index === undefined) {
      index = used.length;
      renumber.set(old, index);
      used.push(old);
    }
    indices[i] = index;
  }
  const low = [Infinity, Infinity, Infinity];
  const high = [-Infinity, -Infinity, -Infinity];
  for (const old of used) {
    for (let axis = 0; axis < 3; axis++) {
      const value = vertices[old * 3 + axis];
      if (value < low[axis]) low[axis] = value;
      if (value > high[axis]) high[axis] = value;
    }
  }
  const positions = new Array(used.length * 3);
  for (let i = 0; i < used.length; i++) {
    for (let axis = 0; axis < 3; axis++) {
      const extent = high[axis] - low[axis];
      const value = vertices[used[i] * 3 + axis];
      // Math.round takes halves towards positive infinity; + 0 drops -0.
      positions[i * 3 + axis] =
        extent === 0 ? 0 : Math.round(((value - low[axis]) / extent - 0.5) * 1000000) / 1000000 + 0;
    }
  }
  return { positions, indices };
}
