// Build documents and the 14-number block: reading every older build shape,
// migrating it to the current version and normalising each block.
// Pure functions; faults are thrown as errors whose message is shown as is.

import { failWith, isRecord, own } from "./data-checks.js";

export const BUILD_VERSION = 3;
export const MAX_BLOCKS = 8193;
export const MAX_BUILD_BYTES = 1800000;
export const FORMAT = "quarro-build";
export const DEFAULT_APPEARANCE = Object.freeze([255, 255, 255, 0]);
export const BASEPLATE = Object.freeze([0, -0.5, 0, 64, 1, 64, 0, 0, 0, 1, 215, 229, 222, 0]);

const INVALID = "Invalid construction data.";
const NEWER = "This build needs a newer Quarro editor.";
const UNSUPPORTED = "This build version isn't supported.";
const MESSAGES = new Set([INVALID, NEWER, UNSUPPORTED]);

// Versions 1 and 2 leave room for the baseplate that the step to 3 adds.
const MAX_LEGACY_ENTRIES = MAX_BLOCKS - 1;
const MAX_CELL = 32767;
const MAX_CENTRE = 32768;
const MIN_SIZE = 0.05;
const MAX_SIZE = 1024;
const MIN_ROTATION_LENGTH = 0.999;
const MAX_ROTATION_LENGTH = 1.001;

const fail = failWith(INVALID);

// Migration from version n to n + 1, keyed by n. A new version adds its
// predecessor's step here and raises BUILD_VERSION.
const MIGRATIONS = new Map([
  [1, migrateCells],
  [2, addAppearance],
]);

function migrateCells(entries) {
  const seen = new Set();
  const out = new Array(entries.length);
  for (let i = 0; i < entries.length; i++) {
    const cell = entries[i];
    if (!Array.isArray(cell) || cell.length !== 3) fail();
    const [x, y, z] = cell;
    if (!isCoordinate(x) || !isCoordinate(y) || !isCoordinate(z) || y < 0) fail();
    // -0 and 0 are the same cell; the template literal prints both as "0".
    const key = `${x},${y},${z}`;
    if (seen.has(key)) fail();
    seen.add(key);
    out[i] = [x + 0.5, y + 0.5, z + 0.5, 1, 1, 1, 0, 0, 0, 1];
  }
  return out;
}

function isCoordinate(value) {
  return Number.isInteger(value) && Math.abs(value) <= MAX_CELL;
}

function addAppearance(entries) {
  const out = new Array(entries.length + 1);
  out[0] = BASEPLATE;
  for (let i = 0; i < entries.length; i++) {
    const entry = entries[i];
    if (!Array.isArray(entry) || entry.length !== 10) fail();
    out[i + 1] = [...entry, ...DEFAULT_APPEARANCE];
  }
  return out;
}

// Rounds as toFixed(6) does (the nearest multiple of 0.000001 of the exact
// double, ties away from zero) and reads the text back: the integer nearest
// to |x|*1e6 divided by 1e6 is that same double. The product is off by far
// less than 1e-5 for block numbers, so only near-ties need toFixed itself,
// which is several times slower. The result is never -0, so a written and
// reread block compares equal.
function roundBlockNumber(value) {
  const magnitude = Math.abs(value);
  const scaled = magnitude * 1e6;
  if (!(magnitude <= 1e9) || Math.abs(scaled - Math.floor(scaled) - 0.5) < 1e-5) {
    return Number(value.toFixed(6)) + 0;
  }
  const rounded = Math.round(scaled) / 1e6;
  return (value < 0 ? -rounded : rounded) + 0;
}

function normaliseRotation(x, y, z, w) {
  const length = Math.hypot(x, y, z, w);
  return [
    roundBlockNumber(x / length),
    roundBlockNumber(y / length),
    roundBlockNumber(z / length),
    roundBlockNumber(w / length),
  ];
}

function sameRotation(a, b) {
  return a[0] === b[0] && a[1] === b[1] && a[2] === b[2] && a[3] === b[3];
}

function lessRotation(a, b) {
  for (let i = 0; i < 4; i++) if (a[i] !== b[i]) return a[i] < b[i];
  return false;
}

// Dividing by the length and rounding can leave a quaternion whose own length
// is a millionth off 1, so normalising it again would move a digit: a saved
// block would change on every reread. Repeat until the rotation is its own
// normal form (two rounds in practice); should rounding ever cycle, the
// smallest member of the cycle is the form every member leads to.
function stableRotation(x, y, z, w) {
  let current = normaliseRotation(x, y, z, w);
  const seen = [current];
  for (;;) {
    const next = normaliseRotation(current[0], current[1], current[2], current[3]);
    if (sameRotation(next, current)) return current;
    const at = seen.findIndex((earlier) => sameRotation(earlier, next));
    if (at >= 0) {
      return seen.slice(at).reduce((best, item) => (lessRotation(item, best) ? item : best));
    }
    seen.push(next);
    current = next;
  }
}

function isColour(value) {
  return Number.isInteger(value) && value >= 0 && value <= 255;
}

function normaliseBlock(block) {
  if (!Array.isArray(block) || block.length !== 14) fail();
  for (let i = 0; i < 14; i++) {
    const value = block[i];
    if (typeof value !== "number" || !Number.isFinite(value)) fail();
  }
  const [cx, cy, cz, sx, sy, sz, qx, qy, qz, qw, r, g, b, alpha] = block;
  // Bounds are judged on the incoming numbers, before any rounding.
  if (Math.abs(cx) > MAX_CENTRE || Math.abs(cy) > MAX_CENTRE || Math.abs(cz) > MAX_CENTRE) fail();
  if (!(sx >= MIN_SIZE && sx <= MAX_SIZE && sy >= MIN_SIZE && sy <= MAX_SIZE && sz >= MIN_SIZE && sz <= MAX_SIZE))
    fail();
  const length = Math.hypot(qx, qy, qz, qw);
  if (!(length >= MIN_ROTATION_LENGTH && length <= MAX_ROTATION_LENGTH)) fail();
  if (!isColour(r) || !isColour(g) || !isColour(b)) fail();
  if (!(alpha >= 0 && alpha <= 1)) fail();
  const rotation = stableRotation(qx, qy, qz, qw);
  return [
    roundBlockNumber(cx),
    roundBlockNumber(cy),
    roundBlockNumber(cz),
    roundBlockNumber(sx),
    roundBlockNumber(sy),
    roundBlockNumber(sz),
    rotation[0],
    rotation[1],
    rotation[2],
    rotation[3],
    r + 0,
    g + 0,
    b + 0,
    roundBlockNumber(alpha),
  ];
}

function readShape(value) {
  if (Array.isArray(value)) {
    if (value.length > 0 && Number.isInteger(value[0])) {
      return { version: value[0], entries: value, skip: 1 };
    }
    return { version: 1, entries: value, skip: 0 };
  }
  if (isRecord(value) && own(value, "format") === FORMAT) {
    return { version: own(value, "version"), entries: own(value, "blocks"), skip: 0 };
  }
  return { version: undefined, entries: undefined, skip: 0 };
}

function readBuildUnchecked(value) {
  const { version: first, entries: source, skip } = readShape(value);
  let version = first;
  if (Number.isInteger(version) && version > BUILD_VERSION) fail(NEWER);
  if (!Number.isInteger(version) || version < 1 || !Array.isArray(source)) fail();
  const count = source.length - skip;
  if (count > (version < BUILD_VERSION ? MAX_LEGACY_ENTRIES : MAX_BLOCKS)) fail();
  let entries = skip ? source.slice(skip) : source;
  while (version < BUILD_VERSION) {
    const migrate = MIGRATIONS.get(version);
    if (!migrate) fail(UNSUPPORTED);
    entries = migrate(entries);
    version += 1;
  }
  const blocks = new Array(entries.length);
  for (let i = 0; i < entries.length; i++) blocks[i] = normaliseBlock(entries[i]);
  return { format: FORMAT, version: BUILD_VERSION, blocks };
}

// Any other error (a throwing getter, a proxy) still ends as the usual message.
function guarded(read, value) {
  try {
    return read(value);
  } catch (error) {
    if (error instanceof Error && MESSAGES.has(error.message)) throw error;
    throw new Error(INVALID, { cause: error });
  }
}

export function readBuild(value) {
  return guarded(readBuildUnchecked, value);
}

export function writeBuild(blocks) {
  return readBuild({ format: FORMAT, version: BUILD_VERSION, blocks });
}
