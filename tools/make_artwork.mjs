#!/usr/bin/env node
// Draws the product artwork and writes it into the source tree:
//   splash/mark.png        the logo mark, 563 x 563 RGBA on a transparent background
//   icons/32x32.png, icons/128x128.png, icons/128x128@2x.png
//                          the mark on the dark rounded tile
//   icons/icon.ico         the tile at 16, 24, 32, 48, 64 and 256 px, 32-bit DIB with AND mask
// Run by hand from the top of the tree: `node tools/make_artwork.mjs`. The outputs are committed.
// Only Node's standard library is used (zlib for the PNG deflate stream).

import { writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { deflateSync } from "node:zlib";

const ROOT = join(dirname(fileURLToPath(import.meta.url)), "..");

// ---------------------------------------------------------------------------------------------
// The mark, in the 563 x 563 coordinate space of mark.png.

const MARK_SIZE = 563;
// Everything the mark paints, shadow included, stays inside this box.
const BOX = { x0: 59, y0: 30, x1: 502, y1: 532 };

// A "Q": a thick ring with a rounded tail that cuts through its lower right.
const RING = { cx: 272, cy: 252, outer: 200, inner: 114 };
const TAIL = { ax: 374, ay: 384, bx: 440, by: 460, r: 42 };
const SHADOW = { dx: 4, dy: 10, spread: 16, alpha: 0.6, rgb: [0x1c, 0x05, 0x4a] };

function capsule(px, py, { ax, ay, bx, by, r }) {
    const vx = bx - ax;
    const vy = by - ay;
    const t = Math.max(0, Math.min(1, ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy)));
    return Math.hypot(px - ax - t * vx, py - ay - t * vy) - r;
}

// Signed distance to the glyph outline in mark pixels: negative inside.
function glyphDistance(px, py) {
    const d = Math.hypot(px - RING.cx, py - RING.cy);
    const ring = Math.max(d - RING.outer, RING.inner - d);
    return Math.min(ring, capsule(px, py, TAIL));
}

const STOPS = [
    [0.0, [0xfd, 0xbe, 0xff]],
    [0.22, [0xe0, 0x8d, 0xfc]],
    [0.62, [0x7b, 0x23, 0xfc]],
    [1.0, [0x2d, 0x06, 0x83]],
];

function gradient(px, py) {
    // From the top left of the glyph towards its right and lower middle.
    const ux = 0.62;
    const uy = 0.78;
    // The glyph's extreme points along that direction: the ring's top left, the tail's end.
    const t0 = RING.cx * ux + RING.cy * uy - RING.outer * Math.hypot(ux, uy) + 4;
    const t1 = TAIL.bx * ux + TAIL.by * uy + TAIL.r * Math.hypot(ux, uy) - 12;
    const t = Math.max(0, Math.min(1, (px * ux + py * uy - t0) / (t1 - t0)));
    for (let i = 1; i < STOPS.length; ++i) {
        const [p1, c1] = STOPS[i];
        if (t <= p1) {
            const [p0, c0] = STOPS[i - 1];
            const f = (t - p0) / (p1 - p0);
            return c0.map((c, k) => c + (c1[k] - c) * f);
        }
    }
    return STOPS[STOPS.length - 1][1];
}

const smoothstep = (e0, e1, x) => {
    const t = Math.max(0, Math.min(1, (x - e0) / (e1 - e0)));
    return t * t * (3 - 2 * t);
};

// Premultiplied colour of the mark at (px, py); `pixel` is the size of one sample in mark units,
// so edges stay anti-aliased at every scale.
function markSample(px, py, pixel) {
    const coverage = Math.max(0, Math.min(1, 0.5 - glyphDistance(px, py) / pixel));
    const sd = glyphDistance(px - SHADOW.dx, py - SHADOW.dy);
    const shadowAlpha = SHADOW.alpha * (1 - smoothstep(-SHADOW.spread, SHADOW.spread, sd));
    const g = gradient(px, py);
    const a = coverage + shadowAlpha * (1 - coverage);
    const rgb = [0, 1, 2].map((k) => (g[k] / 255) * coverage +
                                     (SHADOW.rgb[k] / 255) * shadowAlpha * (1 - coverage));
    return [rgb[0], rgb[1], rgb[2], a];
}

// ---------------------------------------------------------------------------------------------
// Rendering into 8-bit RGBA (straight alpha).

function toByte(v) {
    return Math.max(0, Math.min(255, Math.round(v * 255)));
}

function storeStraight(out, offset, [r, g, b, a]) {
    const alpha = toByte(a);
    out[offset + 3] = alpha;
    if (alpha === 0) return;  // fully transparent pixels stay 0,0,0,0
    out[offset] = toByte(r / a);
    out[offset + 1] = toByte(g / a);
    out[offset + 2] = toByte(b / a);
}

function renderMark() {
    const out = new Uint8Array(MARK_SIZE * MARK_SIZE * 4);
    const SS = 3;  // supersampling per axis
    for (let y = BOX.y0; y <= BOX.y1; ++y) {
        for (let x = BOX.x0; x <= BOX.x1; ++x) {
            const acc = [0, 0, 0, 0];
            for (let sy = 0; sy < SS; ++sy) {
                for (let sx = 0; sx < SS; ++sx) {
                    const s = markSample(x + (sx + 0.5) / SS, y + (sy + 0.5) / SS, 1 / SS);
                    for (let k = 0; k < 4; ++k) acc[k] += s[k] / (SS * SS);
                }
            }
            storeStraight(out, (y * MARK_SIZE + x) * 4, acc);
        }
    }
    return out;
}

function roundedRectDistance(px, py, size, radius) {
    const h = size / 2;
    const qx = Math.abs(px - h) - (h - radius);
    const qy = Math.abs(py - h) - (h - radius);
    return Math.hypot(Math.max(qx, 0), Math.max(qy, 0)) + Math.min(Math.max(qx, qy), 0) - radius;
}

// The mark on a dark square tile with curved corners, `size` x `size` pixels.
function renderTile(size) {
    const out = new Uint8Array(size * size * 4);
    const SS = size <= 32 ? 8 : 4;
    const radius = size * 0.22;
    // The mark's box, centred on the tile and filling about 72 % of it.
    const markSpan = Math.max(BOX.x1 - BOX.x0, BOX.y1 - BOX.y0) + 1;
    const scale = markSpan / (size * 0.72);  // mark units per tile pixel
    const cx = (BOX.x0 + BOX.x1 + 1) / 2;
    const cy = (BOX.y0 + BOX.y1 + 1) / 2;
    for (let y = 0; y < size; ++y) {
        for (let x = 0; x < size; ++x) {
            const acc = [0, 0, 0, 0];
            for (let sy = 0; sy < SS; ++sy) {
                for (let sx = 0; sx < SS; ++sx) {
                    const tx = x + (sx + 0.5) / SS;
                    const ty = y + (sy + 0.5) / SS;
                    const tileCover =
                        Math.max(0, Math.min(1, 0.5 - roundedRectDistance(tx, ty, size, radius) * SS));
                    if (tileCover === 0) continue;
                    // Tile: #141022 at the top to #09080f at the bottom.
                    const f = ty / size;
                    const tile = [
                        (0x14 + (0x09 - 0x14) * f) / 255,
                        (0x10 + (0x08 - 0x10) * f) / 255,
                        (0x22 + (0x0f - 0x22) * f) / 255,
                    ];
                    const m = markSample(cx + (tx - size / 2) * scale, cy + (ty - size / 2) * scale,
                                         scale / SS);
                    for (let k = 0; k < 3; ++k) {
                        acc[k] += (m[k] + tile[k] * (1 - m[3])) * tileCover / (SS * SS);
                    }
                    acc[3] += tileCover / (SS * SS);
                }
            }
            storeStraight(out, (y * size + x) * 4, acc);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// PNG: IHDR, IDAT, IEND only; 8-bit RGBA, not interlaced.

const CRC_TABLE = (() => {
    const table = new Uint32Array(256);
    for (let n = 0; n < 256; ++n) {
        let c = n;
        for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
        table[n] = c >>> 0;
    }
    return table;
})();

function crc32(bytes) {
    let c = 0xffffffff;
    for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, "ascii");
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
    return Buffer.concat([head, data, crc]);
}

function paeth(a, b, c) {
    const p = a + b - c;
    const pa = Math.abs(p - a);
    const pb = Math.abs(p - b);
    const pc = Math.abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Each row gets the filter whose output has the smallest sum of absolute values.
function filterRows(rgba, width, height) {
    const stride = width * 4;
    const out = Buffer.alloc((stride + 1) * height);
    const candidate = new Uint8Array(stride);
    for (let y = 0; y < height; ++y) {
        const row = rgba.subarray(y * stride, (y + 1) * stride);
        const prev = y > 0 ? rgba.subarray((y - 1) * stride, y * stride) : new Uint8Array(stride);
        let best = null;
        let bestScore = Infinity;
        for (let type = 0; type < 5; ++type) {
            let score = 0;
            for (let i = 0; i < stride; ++i) {
                const a = i >= 4 ? row[i - 4] : 0;
                const b = prev[i];
                const c = i >= 4 ? prev[i - 4] : 0;
                const pred = [0, a, b, (a + b) >> 1, paeth(a, b, c)][type];
                const v = (row[i] - pred) & 0xff;
                candidate[i] = v;
                score += v < 128 ? v : 256 - v;
            }
            if (score < bestScore) {
                bestScore = score;
                best = { type, bytes: Uint8Array.from(candidate) };
            }
        }
        out[y * (stride + 1)] = best.type;
        out.set(best.bytes, y * (stride + 1) + 1);
    }
    return out;
}

function encodePng(rgba, width, height) {
    const ihdr = Buffer.alloc(13);
    ihdr.writeUInt32BE(width, 0);
    ihdr.writeUInt32BE(height, 4);
    ihdr[8] = 8;   // bit depth
    ihdr[9] = 6;   // RGBA
    ihdr[10] = 0;  // deflate
    ihdr[11] = 0;  // adaptive filtering
    ihdr[12] = 0;  // not interlaced
    const idat = deflateSync(filterRows(rgba, width, height), { level: 9 });
    return Buffer.concat([
        Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
        chunk("IHDR", ihdr),
        chunk("IDAT", idat),
        chunk("IEND", Buffer.alloc(0)),
    ]);
}

// ---------------------------------------------------------------------------------------------
// ICO: every image a 32-bit BI_RGB DIB, bottom-up BGRA rows, then the 1-bpp AND mask
// (bit set where transparent), rows padded to 32 bits.

function encodeDib(rgba, size) {
    const maskStride = Math.ceil(size / 32) * 4;
    const xorBytes = size * size * 4;
    const andBytes = maskStride * size;
    const dib = Buffer.alloc(40 + xorBytes + andBytes);
    dib.writeUInt32LE(40, 0);
    dib.writeInt32LE(size, 4);
    dib.writeInt32LE(size * 2, 8);  // XOR and AND images together
    dib.writeUInt16LE(1, 12);
    dib.writeUInt16LE(32, 14);
    dib.writeUInt32LE(0, 16);  // BI_RGB
    dib.writeUInt32LE(xorBytes + andBytes, 20);
    for (let y = 0; y < size; ++y) {
        const src = (size - 1 - y) * size * 4;  // bottom-up
        for (let x = 0; x < size; ++x) {
            const s = src + x * 4;
            const d = 40 + (y * size + x) * 4;
            dib[d] = rgba[s + 2];
            dib[d + 1] = rgba[s + 1];
            dib[d + 2] = rgba[s];
            dib[d + 3] = rgba[s + 3];
            if (rgba[s + 3] < 128) {
                dib[40 + xorBytes + y * maskStride + (x >> 3)] |= 0x80 >> (x & 7);
            }
        }
    }
    return dib;
}

function encodeIco(images) {
    const header = Buffer.alloc(6 + 16 * images.length);
    header.writeUInt16LE(0, 0);
    header.writeUInt16LE(1, 2);  // icon
    header.writeUInt16LE(images.length, 4);
    let offset = header.length;
    const bodies = [];
    images.forEach(({ size, rgba }, i) => {
        const body = encodeDib(rgba, size);
        const e = 6 + 16 * i;
        header[e] = size >= 256 ? 0 : size;
        header[e + 1] = size >= 256 ? 0 : size;
        header[e + 2] = 0;  // no palette
        header[e + 3] = 0;
        header.writeUInt16LE(1, e + 4);   // planes
        header.writeUInt16LE(32, e + 6);  // bits per pixel
        header.writeUInt32LE(body.length, e + 8);
        header.writeUInt32LE(offset, e + 12);
        offset += body.length;
        bodies.push(body);
    });
    return Buffer.concat([header, ...bodies]);
}

// ---------------------------------------------------------------------------------------------

function write(relative, bytes) {
    writeFileSync(join(ROOT, relative), bytes);
    console.log(`${relative}: ${bytes.length} bytes`);
}

const mark = renderMark();
for (let y = 0; y < MARK_SIZE; ++y) {
    for (let x = 0; x < MARK_SIZE; ++x) {
        const inside = x >= BOX.x0 && x <= BOX.x1 && y >= BOX.y0 && y <= BOX.y1;
        if (!inside && mark[(y * MARK_SIZE + x) * 4 + 3] !== 0) {
            throw new Error(`mark paints outside its box at ${x},${y}`);
        }
    }
}
write("splash/mark.png", encodePng(mark, MARK_SIZE, MARK_SIZE));

const tiles = new Map();
for (const size of [16, 24, 32, 48, 64, 128, 256]) tiles.set(size, renderTile(size));
write("icons/32x32.png", encodePng(tiles.get(32), 32, 32));
write("icons/128x128.png", encodePng(tiles.get(128), 128, 128));
write("icons/128x128@2x.png", encodePng(tiles.get(256), 256, 256));
write("icons/icon.ico",
      encodeIco([16, 24, 32, 48, 64, 256].map((size) => ({ size, rgba: tiles.get(size) }))));
