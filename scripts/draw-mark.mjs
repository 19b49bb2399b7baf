#!/usr/bin/env node
// Draws the Quarro Studio product mark (a mint block on a dark rounded tile) as an RGBA
// PNG of any square size, and the 20 × 24 arrow cursor of the viewport.
//
//   node scripts/draw-mark.mjs <size> <out.png>   the mark, size × size pixels (8 to 1024)
//   node scripts/draw-mark.mjs cursor <out.png>   the arrow cursor
//   node scripts/draw-mark.mjs                    regenerates app/favicon.png and app/cursor-arrow.png
//
// Plain Node only (zlib for the PNG stream), so every build machine can run it.
import { writeFileSync, renameSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { deflateSync } from "node:zlib";

// ---- PNG writer ---------------------------------------------------------------------

const CRC_TABLE = new Uint32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, "latin1");
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}

// rgba: Uint8Array of width × height × 4 straight (not premultiplied) bytes.
export function encodePng(width, height, rgba) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bits per channel
  header[9] = 6; // colour type RGBA
  const stride = width * 4;
  const raw = Buffer.alloc((stride + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (stride + 1)] = 0; // filter: none
    Buffer.from(rgba.buffer, rgba.byteOffset + y * stride, stride).copy(raw, y * (stride + 1) + 1);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(raw, { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

// ---- the mark -------------------------------------------------------------------------
// Artwork in unit coordinates (0..1, y down). Each pixel averages a grid of samples, so
// edges stay smooth at 16 px and crisp at 96 px.

const hex = (h) => [1, 3, 5].map((i) => parseInt(h.slice(i, i + 2), 16));
const mix = (a, b, t) => a.map((v, i) => v + (b[i] - v) * t);

const TILE_TOP = hex("#34414a");
const TILE_BOTTOM = hex("#1c2326");
const TILE_RIM = hex("#4a5961");
const FACE_TOP = hex("#b9ecce");
const FACE_LEFT = hex("#7cc9a2");
const FACE_RIGHT = hex("#3f8f6e");
const EDGE = hex("#1d2b27");

function insideRoundedSquare(x, y, inset, radius) {
  const lo = inset + radius;
  const hi = 1 - inset - radius;
  const dx = Math.max(lo - x, 0, x - hi);
  const dy = Math.max(lo - y, 0, y - hi);
  return dx * dx + dy * dy <= radius * radius && x >= inset && x <= 1 - inset && y >= inset && y <= 1 - inset;
}

// Convex polygon test; vertices in clockwise screen order.
function insidePolygon(x, y, pts) {
  for (let i = 0; i < pts.length; i++) {
    const [ax, ay] = pts[i];
    const [bx, by] = pts[(i + 1) % pts.length];
    if ((bx - ax) * (y - ay) - (by - ay) * (x - ax) < 0) return false;
  }
  return true;
}

// The block: an isometric cube whose hexagon is centred on the tile.
const CX = 0.5;
const CY = 0.53;
const R = 0.33;
const W = R * Math.cos(Math.PI / 6);
const P = {
  top: [CX, CY - R],
  ur: [CX + W, CY - R / 2],
  lr: [CX + W, CY + R / 2],
  bottom: [CX, CY + R],
  ll: [CX - W, CY + R / 2],
  ul: [CX - W, CY - R / 2],
  mid: [CX, CY],
};
const FACES = [
  { pts: [P.top, P.ur, P.mid, P.ul], color: FACE_TOP },
  { pts: [P.ul, P.mid, P.bottom, P.ll], color: FACE_LEFT },
  { pts: [P.mid, P.ur, P.lr, P.bottom], color: FACE_RIGHT },
];
const HEX = [P.top, P.ur, P.lr, P.bottom, P.ll, P.ul];

// Distance from (x, y) to segment a-b, for the thin seams between the faces.
function segmentDistance(x, y, [ax, ay], [bx, by]) {
  const dx = bx - ax;
  const dy = by - ay;
  const t = Math.max(0, Math.min(1, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)));
  return Math.hypot(x - ax - t * dx, y - ay - t * dy);
}

// Colour [r, g, b, a] (0..255, alpha 0..1) of the artwork at a point; `px` is one pixel
// in unit coordinates, so that seams never get thinner than about half a pixel.
function markSample(x, y, px) {
  if (!insideRoundedSquare(x, y, 0.02, 0.2)) return [0, 0, 0, 0];
  let color = mix(TILE_TOP, TILE_BOTTOM, y);
  if (!insideRoundedSquare(x, y, 0.02 + Math.max(0.018, px * 0.6), 0.18)) color = TILE_RIM;
  if (insidePolygon(x, y, HEX)) {
    const face = FACES.find((f) => insidePolygon(x, y, f.pts)) ?? FACES[0];
    color = face.color;
    const seam = Math.max(0.012, px * 0.45);
    const near = [
      [P.mid, P.ul],
      [P.mid, P.ur],
      [P.mid, P.bottom],
    ].some(([a, b]) => segmentDistance(x, y, a, b) < seam / 2);
    if (near) color = EDGE;
  }
  return [...color, 1];
}

export function drawMark(size) {
  if (!Number.isInteger(size) || size < 8 || size > 1024) {
    throw new Error("The mark size must be a whole number of pixels from 8 to 1024.");
  }
  const n = size <= 32 ? 8 : size <= 128 ? 6 : 3; // samples per pixel per axis
  const rgba = new Uint8Array(size * size * 4);
  for (let py = 0; py < size; py++) {
    for (let px = 0; px < size; px++) {
      let r = 0;
      let g = 0;
      let b = 0;
      let a = 0;
      for (let sy = 0; sy < n; sy++) {
        for (let sx = 0; sx < n; sx++) {
          const [cr, cg, cb, ca] = markSample((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size, 1 / size);
          r += cr * ca;
          g += cg * ca;
          b += cb * ca;
          a += ca;
        }
      }
      const o = (py * size + px) * 4;
      if (a > 0) {
        rgba[o] = Math.round(r / a);
        rgba[o + 1] = Math.round(g / a);
        rgba[o + 2] = Math.round(b / a);
        rgba[o + 3] = Math.round((a / (n * n)) * 255);
      }
    }
  }
  return encodePng(size, size, rgba);
}

// ---- the cursor -----------------------------------------------------------------------
// Pixel art: '#' dark outline, '.' white fill. Row 0 and column 0 stay clear so the tip
// sits on pixel (1, 1), the hotspot the stylesheet declares.

export const CURSOR_WIDTH = 20;
export const CURSOR_HEIGHT = 24;
const ARROW = [
  "#",
  "##",
  "#.#",
  "#..#",
  "#...#",
  "#....#",
  "#.....#",
  "#......#",
  "#.......#",
  "#........#",
  "#.........#",
  "#..........#",
  "#...........#",
  "#.......#####",
  "#...#...#",
  "#..##...#",
  "#.#  #...#",
  "##   #...#",
  "#     #...#",
  "      #...#",
  "       #..#",
  "        ##",
];
const OUTLINE = [0x14, 0x18, 0x1b, 255];
const FILL = [255, 255, 255, 255];

export function drawCursor() {
  const rgba = new Uint8Array(CURSOR_WIDTH * CURSOR_HEIGHT * 4);
  ARROW.forEach((row, y) => {
    [...row].forEach((ch, x) => {
      const c = ch === "#" ? OUTLINE : ch === "." ? FILL : null;
      if (c) rgba.set(c, ((y + 1) * CURSOR_WIDTH + x + 1) * 4);
    });
  });
  return encodePng(CURSOR_WIDTH, CURSOR_HEIGHT, rgba);
}

// ---- command line ---------------------------------------------------------------------

// Writes through a temporary file so a failed run never leaves a half-written image.
function writeAtomically(file, bytes) {
  const tmp = `${file}.${process.pid}.tmp`;
  writeFileSync(tmp, bytes);
  renameSync(tmp, file);
}

function main(args) {
  if (args.length === 0) {
    const app = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../app");
    writeAtomically(path.join(app, "favicon.png"), drawMark(96));
    writeAtomically(path.join(app, "cursor-arrow.png"), drawCursor());
    return;
  }
  if (args.length !== 2) throw new Error("Usage: node scripts/draw-mark.mjs <size|cursor> <out.png>");
  const [what, out] = args;
  if (what === "cursor") return writeAtomically(out, drawCursor());
  if (!/^\d+$/.test(what)) throw new Error(`Not a size in pixels: ${what}`);
  writeAtomically(out, drawMark(Number(what)));
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  try {
    main(process.argv.slice(2));
  } catch (err) {
    console.error(`draw-mark: ${err.message}`);
    process.exit(1);
  }
}
