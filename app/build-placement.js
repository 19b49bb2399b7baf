// Rules of the unit-cube placement grid. A cell is named by the integer coordinates of its
// lowest corner; the Part placed in it is centred half a unit further along each axis.
import { DEFAULT_APPEARANCE } from "./build-format.js";
import { instance } from "./studio-project.js";

// No cell whose centre has a coordinate beyond this is ever placed.
export const BUILD_AREA = 32768;
// The free-cell search along +x gives up here and turns back towards -x.
export const SEARCH_LIMIT = 32767;

// True when the cell lies outside the build area; a cell with a non-finite coordinate
// never counts as inside.
export function beyondBuildArea(x, y, z) {
  return !(Math.max(Math.abs(x + 0.5), Math.abs(y + 0.5), Math.abs(z + 0.5)) <= BUILD_AREA);
}

export function cellOf(point) {
  return [Math.floor(point.x), Math.floor(point.y), Math.floor(point.z)];
}

export function cellContains(x, y, z, point) {
  return x <= point.x && point.x < x + 1 && y <= point.y && point.y < y + 1 && z <= point.z && point.z < z + 1;
}

// The first free x of a row, starting at `x` and stepping +1 up to SEARCH_LIMIT; when that
// end is still taken, the search starts again at x - 1 and steps -1. `occupied` holds the
// lowest-corner x of every cell of the row that holds a Part.
export function freeCellX(x, occupied) {
  let current = x;
  while (occupied.has(current) && current < SEARCH_LIMIT) current += 1;
  if (!occupied.has(current)) return current;
  current = x - 1;
  while (occupied.has(current)) current -= 1;
  return current;
}

// Whether one of `meshes` (Part meshes) is centred in the cell.
export function cellTaken(meshes, x, y, z) {
  const cx = x + 0.5;
  const cy = y + 0.5;
  const cz = z + 0.5;
  for (const mesh of meshes) {
    const p = mesh.position;
    if (p.x === cx && p.y === cy && p.z === cz) return true;
  }
  return false;
}

// The lowest-corner x of every cell of the row (y, z) in which one of `meshes` is centred,
// as freeCellX wants them.
export function rowOccupancy(meshes, y, z) {
  const occupied = new Set();
  for (const mesh of meshes) {
    const p = mesh.position;
    if (p.y === y + 0.5 && p.z === z + 0.5) occupied.add(p.x - 0.5);
  }
  return occupied;
}

// A new unit Part filling cell (x, y, z), unturned, in the default appearance.
export function partInCell(x, y, z, parent) {
  return instance("Part", { parent, block: [x + 0.5, y + 0.5, z + 0.5, 1, 1, 1, 0, 0, 0, 1, ...DEFAULT_APPEARANCE] });
}
