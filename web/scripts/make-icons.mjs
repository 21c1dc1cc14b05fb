// Draws the two page icons (the monogram on a light rounded square) as PNG files
// in public/. Run once with `node scripts/make-icons.mjs`; the results are kept.
import { writeFileSync } from "node:fs";
import { deflateSync } from "node:zlib";

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
const crc32 = (buf) => {
  let c = 0xffffffff;
  for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
};
const chunk = (type, data) => {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
};

// Coverage of a rounded rectangle at unit position (x, y), in 64-unit space.
const inRounded = (x, y, x0, y0, size, r) => {
  const cx = Math.min(Math.max(x, x0 + r), x0 + size - r);
  const cy = Math.min(Math.max(y, y0 + r), y0 + size - r);
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r && x >= x0 && x <= x0 + size && y >= y0 && y <= y0 + size;
};
// The glyph: a "T" of a bar and a stem.
const inGlyph = (x, y) => (x >= 21 && x <= 43 && y >= 21.5 && y <= 26.7) || (x >= 29.3 && x <= 34.7 && y >= 21.5 && y <= 44);

function pixel(u, v) {
  if (!inRounded(u, v, 0, 0, 64, 18)) return [0, 0, 0, 0];
  if (inRounded(u, v, 9, 9, 46, 14)) return inGlyph(u, v) ? [0xf7, 0xf5, 0xf0, 255] : [0x11, 0x11, 0x11, 255];
  return [0xf4, 0xf2, 0xed, 255];
}

function png(size) {
  const samples = 4;
  const rows = [];
  for (let y = 0; y < size; y++) {
    const row = Buffer.alloc(1 + size * 4);
    for (let x = 0; x < size; x++) {
      const acc = [0, 0, 0, 0];
      for (let sy = 0; sy < samples; sy++)
        for (let sx = 0; sx < samples; sx++) {
          const p = pixel(((x + (sx + 0.5) / samples) / size) * 64, ((y + (sy + 0.5) / samples) / size) * 64);
          acc[0] += p[0] * p[3];
          acc[1] += p[1] * p[3];
          acc[2] += p[2] * p[3];
          acc[3] += p[3];
        }
      const a = acc[3] / (samples * samples);
      const base = 1 + x * 4;
      row[base] = acc[3] ? Math.round(acc[0] / acc[3]) : 0;
      row[base + 1] = acc[3] ? Math.round(acc[1] / acc[3]) : 0;
      row[base + 2] = acc[3] ? Math.round(acc[2] / acc[3]) : 0;
      row[base + 3] = Math.round(a);
    }
    rows.push(row);
  }
  const header = Buffer.alloc(13);
  header.writeUInt32BE(size, 0);
  header.writeUInt32BE(size, 4);
  header[8] = 8; // bit depth
  header[9] = 6; // RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(Buffer.concat(rows), { level: 9 })),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

const out = new URL("../public/", import.meta.url);
writeFileSync(new URL("icon-32.png", out), png(32));
writeFileSync(new URL("icon-128.png", out), png(128));
