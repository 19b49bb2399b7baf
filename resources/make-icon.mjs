#!/usr/bin/env node
// Writes the program's icon: an .ico container of PNG-compressed 32-bit images of the
// product mark at 16, 24, 32, 48 and 64 pixels. The container is written here because
// the usual image tools make PNG entries only at 256 pixels.
//
//   node resources/make-icon.mjs <out.ico>
import { renameSync, writeFileSync } from 'node:fs';

import { drawMark } from '../scripts/draw-mark.mjs';

export const ICON_SIZES = [16, 24, 32, 48, 64];

export function buildIco(sizes = ICON_SIZES) {
  const images = sizes.map((size) => drawMark(size));  // 8-bit RGBA PNG
  const header = Buffer.alloc(6 + 16 * images.length);
  header.writeUInt16LE(0, 0);  // reserved
  header.writeUInt16LE(1, 2);  // type: icon
  header.writeUInt16LE(images.length, 4);
  let offset = header.length;
  images.forEach((png, i) => {
    const at = 6 + 16 * i;
    header.writeUInt8(sizes[i] % 256, at);      // width (0 stands for 256)
    header.writeUInt8(sizes[i] % 256, at + 1);  // height
    header.writeUInt8(0, at + 2);               // no palette
    header.writeUInt8(0, at + 3);               // reserved
    header.writeUInt16LE(1, at + 4);            // colour planes
    header.writeUInt16LE(32, at + 6);           // bits per pixel
    header.writeUInt32LE(png.length, at + 8);
    header.writeUInt32LE(offset, at + 12);
    offset += png.length;
  });
  return Buffer.concat([header, ...images]);
}

const out = process.argv[2];
if (!out) {
  console.error('usage: node resources/make-icon.mjs <out.ico>');
  process.exit(2);
}
writeFileSync(out + '.tmp', buildIco());
renameSync(out + '.tmp', out);
