// The Game as data: the project document, instance records and the small
// tree operations of the editor and the Explorer. No state of its own.

import { BASEPLATE, BUILD_VERSION, FORMAT, MAX_BLOCKS, readBuild } from "./build-format.js";
import { DEFAULT_MESH, MESH_ID } from "./mesh-format.js";
import { failWith, isRecord, own } from "./data-checks.js";

export const STUDIO_VERSION = 5;
export const HIERARCHY_VERSION = 4;
export const MAX_INSTANCES = 2 * MAX_BLOCKS;
export const MAX_PROJECT_BYTES = 8 * 1024 * 1024;
export const ROOT = null;

const INVALID = "Invalid Quarro project.";
const NEWER = "This project needs a newer Quarro Studio.";
const BUILD_MESSAGES = new Set([
  "Invalid construction data.",
  "This build needs a newer Quarro editor.",
  "This build version isn't supported.",
]);

const MAX_NAME = 80;
const MAX_ID = 64;
const ID = /^[A-Za-z0-9_-]+$/;
const CONTROL = /[\u0000-\u001f\u007f]/;

const fail = failWith(INVALID);

function isId(value) {
  return typeof value === "string" && value.length >= 1 && value.length <= MAX_ID && ID.test(value);
}

function freshId() {
  return globalThis.crypto.randomUUID();
}

export function cleanName(value) {
  if (typeof value !== "string") return null;
  const name = value.trim();
  if (name.length < 1 || name.length > MAX_NAME || CONTROL.test(name)) return null;
  return name;
}

export function instance(type, options = {}) {
  const { parent = ROOT, name = type, block, meshId = DEFAULT_MESH } = options;
  const record = { id: freshId(), type, name, parent };
  if (type === "Part") {
    record.block = block;
    record.meshId = meshId;
  }
  return record;
}

export function defaultProject() {
  return [instance("Part", { name: "Baseplate", block: [...BASEPLATE] })];
}

// Accepts the editor's id -> record map (or any list of records).
export function indexChildren(nodes) {
  const children = new Map();
  for (const record of nodes.values()) {
    const list = children.get(record.parent);
    if (list) list.push(record);
    else children.set(record.parent, [record]);
  }
  return children;
}

// Top-level records, and children of active Models, depth first in the
// order of nodes. Anything below a Part, dangling or in a cycle is missed.
export function activeInstances(nodes, children = indexChildren(nodes)) {
  const active = new Set();
  const stack = [...(children.get(ROOT) ?? [])].reverse();
  while (stack.length > 0) {
    const record = stack.pop();
    if (active.has(record.id)) continue;
    active.add(record.id);
    if (record.type !== "Model") continue;
    const below = children.get(record.id);
    if (below) for (let i = below.length - 1; i >= 0; i--) stack.push(below[i]);
  }
  return active;
}

// The walks below stop after nodes.size steps, so a broken tree can give a
// wrong answer but never hangs the page.
function parentOf(nodes, id) {
  const record = nodes.get(id);
  return record === undefined ? ROOT : (record.parent ?? ROOT);
}

export function topmost(nodes, ids) {
  const result = [];
  for (const id of ids) {
    let parent = parentOf(nodes, id);
    let steps = nodes.size;
    let covered = false;
    while (parent !== ROOT && steps-- > 0) {
      if (ids.has(parent)) {
        covered = true;
        break;
      }
      parent = parentOf(nodes, parent);
    }
    if (!covered) result.push(id);
  }
  return result;
}

export function containsNode(nodes, ancestor, id) {
  if (ancestor === ROOT) return false;
  let current = id;
  let steps = nodes.size + 1;
  while (current !== ROOT && current !== undefined && steps-- > 0) {
    if (current === ancestor) return true;
    current = parentOf(nodes, current);
  }
  return false;
}

// "Read as a number" for the newer-version test: numbers and numeric texts.
function versionNumber(version) {
  if (typeof version === "number") return version;
  if (typeof version === "string") return Number(version);
  return NaN;
}

function readLegacy(value) {
  const { blocks } = readBuild(value);
  return blocks.map((block, index) =>
    instance("Part", {
      name: index === 0 && block.every((number, i) => number === BASEPLATE[i]) ? "Baseplate" : "Part",
      block,
    }),
  );
}

function readInstances(rows, version) {
  if (!Array.isArray(rows) || rows.length > MAX_INSTANCES) fail();
  const records = new Array(rows.length);
  const ids = new Set();
  const parts = [];
  const blocks = [];
  for (let i = 0; i < rows.length; i++) {
    const row = rows[i];
    if (!isRecord(row)) fail();
    const id = own(row, "id");
    if (!isId(id) || ids.has(id)) fail();
    ids.add(id);
    const type = own(row, "type");
    if (type !== "Part" && type !== "Model") fail();
    const parent = own(row, "parent");
    if (parent !== null && !isId(parent)) fail();
    const name = cleanName(own(row, "name"));
    if (name === null) fail();
    const record = { id, type, name, parent };
    if (type === "Part") {
      const meshId = version === HIERARCHY_VERSION ? DEFAULT_MESH : own(row, "meshId");
      if (typeof meshId !== "string" || !MESH_ID.test(meshId)) fail();
      record.meshId = meshId;
      parts.push(record);
      blocks.push(own(row, "block"));
    }
    records[i] = record;
  }
  // One call of the build reader judges every block; its message wins over
  // the reachability fault below.
  const normalised = readBuild({ format: FORMAT, version: BUILD_VERSION, blocks }).blocks;
  for (let i = 0; i < parts.length; i++) parts[i].block = normalised[i];
  checkReachable(records);
  return records;
}

// Every record must hang from the top level. Each record sits in exactly one
// children list, so the walk visits it at most once and cycles are never
// entered.
function checkReachable(records) {
  const children = indexChildren(records);
  const stack = [ROOT];
  let reached = 0;
  while (stack.length > 0) {
    const below = children.get(stack.pop());
    if (!below) continue;
    reached += below.length;
    for (const record of below) stack.push(record.id);
  }
  if (reached !== records.length) fail();
}

function readProjectUnchecked(value) {
  const format = isRecord(value) ? own(value, "format") : undefined;
  const version = format === FORMAT ? own(value, "version") : undefined;
  if (version === HIERARCHY_VERSION || version === STUDIO_VERSION) {
    return readInstances(own(value, "instances"), version);
  }
  if (format === FORMAT && versionNumber(version) > STUDIO_VERSION) fail(NEWER);
  return readLegacy(value);
}

export function readProject(value) {
  try {
    return readProjectUnchecked(value);
  } catch (error) {
    if (
      error instanceof Error &&
      (error.message === INVALID || error.message === NEWER || BUILD_MESSAGES.has(error.message))
    ) {
      throw error;
    }
    throw new Error(INVALID, { cause: error });
  }
}

export function writeProject(instances) {
  const records = readProject({ format: FORMAT, version: STUDIO_VERSION, instances });
  return { format: FORMAT, version: STUDIO_VERSION, instances: records };
}
