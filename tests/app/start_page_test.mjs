// The start page: its inline script run against a fake browser with a fake clock, its fixed
// texts and colours, and the artwork it shows.
//
//   node tests/app/start_page_test.mjs [<source dir>]

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import vm from "node:vm";
import { inflateSync } from "node:zlib";

const SOURCE_DIR = process.argv[2] ?? join(dirname(fileURLToPath(import.meta.url)), "..", "..");
const HTML = readFileSync(join(SOURCE_DIR, "splash", "index.html"), "utf8");

const STARTING = "Startar lokal tjänst\u2026";
const noAnswer = (port) =>
    `Tjänsten svarar inte på port ${port}. Starta om Quorvane.AI; hjälper inte det, starta om datorn.`;

function inlineScript() {
    const scripts = [...HTML.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    assert.equal(scripts.length, 1, "one script");
    assert.equal(scripts[0][1].trim(), "", "the script is inline");
    return scripts[0][2];
}

// A browser of one page: every fetch and timer waits until the test settles or fires it.
class FakePage {
    constructor({ startMs = 1_700_000_000_000, port } = {}) {
        this.now = startMs;
        this.fetches = [];
        this.timers = [];
        this.replaced = [];
        this.status = { textContent: STARTING };
        const window = {};
        if (port !== undefined) window.__QUORVANE_PORT__ = port;
        this.window = window;
        const page = this;
        const context = {
            window,
            document: {
                getElementById: (id) => (id === "status" ? page.status : null),
            },
            location: { replace: (url) => page.replaced.push(url) },
            fetch: (url, options) =>
                new Promise((resolve, reject) =>
                    page.fetches.push({ url, options: { ...options }, resolve, reject })),
            setTimeout: (fn, delay) => page.timers.push({ fn, delay }),
            Date: { now: () => page.now },
        };
        // Scripts see the page's globals both bare and through `window`.
        Object.setPrototypeOf(window, context);
        this.context = vm.createContext(context);
    }

    run() {
        vm.runInContext(inlineScript(), this.context);
    }

    set port(value) {
        this.window.__QUORVANE_PORT__ = value;
    }

    lastFetch() {
        return this.fetches.at(-1);
    }

    // Lets the page's promise handlers run.
    async settle() {
        await new Promise((resolve) => setImmediate(resolve));
    }

    async failAt(ms) {
        this.now = ms;
        this.lastFetch().reject(new TypeError("Failed to fetch"));
        await this.settle();
    }

    fireTimer() {
        assert.equal(this.timers.length, 1, "one pending timer");
        const timer = this.timers.shift();
        timer.fn();
        return timer.delay;
    }
}

const T0 = 1_700_000_000_000;

test("script: first attempt at once, to 5180 while the global is unset or false", async () => {
    for (const port of [undefined, 0, "", null, false]) {
        const page = new FakePage({ port });
        page.run();
        assert.equal(page.fetches.length, 1, `port ${port}`);
        assert.equal(page.lastFetch().url, "http://127.0.0.1:5180/");
    }
    const page = new FakePage({ port: 5183 });
    page.run();
    assert.equal(page.lastFetch().url, "http://127.0.0.1:5183/");
});

test("script: fetch options are no-cors and no-store", () => {
    const page = new FakePage();
    page.run();
    assert.deepEqual(JSON.parse(JSON.stringify(page.lastFetch().options)),
                     { mode: "no-cors", cache: "no-store" });
});

test("script: next attempt 400 ms after each failure, reading the port anew", async () => {
    const page = new FakePage({ startMs: T0 });
    page.run();
    await page.failAt(T0 + 50);
    assert.equal(page.fetches.length, 1, "no attempt before the timer");
    assert.equal(page.fireTimer(), 400);
    assert.equal(page.fetches.length, 2);
    assert.equal(page.lastFetch().url, "http://127.0.0.1:5180/");

    page.port = 5184;
    await page.failAt(T0 + 900);
    assert.equal(page.fireTimer(), 400);
    assert.equal(page.lastFetch().url, "http://127.0.0.1:5184/");
    assert.equal(page.status.textContent, STARTING);
});

test("script: the no-answer text shows the port read at the failure", async () => {
    const page = new FakePage({ startMs: T0 });
    page.run();
    page.port = 5187;  // published while the first request was under way
    await page.failAt(T0 + 25_000);
    assert.equal(page.lastFetch().url, "http://127.0.0.1:5180/");
    assert.equal(page.status.textContent, noAnswer(5187));
    assert.equal(page.fireTimer(), 400);
    assert.equal(page.lastFetch().url, "http://127.0.0.1:5187/");
});

test("script: elapsed seconds are rounded, halves up, and must exceed 20", async () => {
    const cases = [
        [19_900, STARTING],
        [20_000, STARTING],
        [20_400, STARTING],
        [20_499, STARTING],
        [20_500, noAnswer(5180)],
        [21_000, noAnswer(5180)],
        [600_000, noAnswer(5180)],
    ];
    for (const [elapsed, expected] of cases) {
        const page = new FakePage({ startMs: T0 });
        page.run();
        await page.failAt(T0 + elapsed);
        assert.equal(page.status.textContent, expected, `failure at ${elapsed} ms`);
    }
});

test("script: the text goes back while the start time stays fixed", async () => {
    // Later attempts measure from the script's start, not from the attempt.
    const page = new FakePage({ startMs: T0 });
    page.run();
    await page.failAt(T0 + 20_400);
    assert.equal(page.status.textContent, STARTING);
    page.fireTimer();
    await page.failAt(T0 + 20_600);
    assert.equal(page.status.textContent, noAnswer(5180));
});

test("script: any answer hands over with a history-replacing navigation", async () => {
    for (const answer of [{ status: 200 }, { status: 404 }, { status: 0, type: "opaque" }]) {
        const page = new FakePage({ startMs: T0, port: 5181 });
        page.run();
        await page.failAt(T0 + 22_000);
        page.fireTimer();
        page.lastFetch().resolve(answer);
        await page.settle();
        assert.deepEqual(page.replaced, ["http://127.0.0.1:5181/"]);
        assert.equal(page.timers.length, 0, "no further attempt");
        assert.equal(page.fetches.length, 2);
    }
});

test("script: the address is the one of the answered request", async () => {
    const page = new FakePage({ port: 5182 });
    page.run();
    page.port = 5185;
    page.lastFetch().resolve({ status: 200 });
    await page.settle();
    assert.deepEqual(page.replaced, ["http://127.0.0.1:5182/"]);
});

test("html: fixed texts, colours and structure", () => {
    assert.match(HTML, /^<!doctype html>/i);
    assert.match(HTML, /<html lang="sv">/);
    assert.match(HTML, /<meta charset="utf-8">/);
    assert.match(HTML, /<title>Quorvane\.AI<\/title>/);
    assert.ok(HTML.includes('<div id="status">Startar lokal tjänst\u2026</div>'));
    assert.ok(!HTML.includes("..."), "an ellipsis character, not three dots");
    assert.ok(HTML.includes('font-family: "Segoe UI Variable Text", "Segoe UI", system-ui, sans-serif;'));
    assert.ok(HTML.includes("radial-gradient(ellipse 600px 400px at 50% 42%, rgba(155, 77, 255, 0.14), transparent 70%), #09080f"));
    assert.match(HTML, /<img src="mark\.png" width="44" height="44" alt="">/);
    assert.match(HTML, /Quorvane<span>\.AI<\/span>/);
    assert.match(HTML, /\.logo span \{ color: #c78bff; \}/);
    assert.match(HTML, /animation: sweep 1\.1s ease-in-out infinite;/);
    assert.match(HTML, /from \{ transform: translateX\(-100%\); \}\s*to \{ transform: translateX\(260%\); \}/);
    assert.match(HTML, /#status \{ font-size: 12\.5px; color: #9d95ab; min-height: 18px; \}/);
    for (const colour of ["#f7f5fa", "#9b4dff", "#6b6378", "rgba(199, 139, 255, 0.12)"]) {
        assert.ok(HTML.includes(colour), colour);
    }
    assert.match(HTML, /<footer>© 2026 Quorvane AB<\/footer>/);
    // Nothing is loaded from elsewhere: the logo is the only resource.
    const references = [...HTML.matchAll(/\b(?:src|href)="([^"]*)"/g)].map((m) => m[1]);
    assert.deepEqual(references, ["mark.png"]);
    assert.ok(!/@import|url\(/.test(HTML));
});

// ---------------------------------------------------------------------------------------------
// The artwork.

function decodePng(path) {
    const bytes = readFileSync(path);
    assert.deepEqual([...bytes.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    const chunks = [];
    const idat = [];
    let header;
    for (let at = 8; at < bytes.length;) {
        const length = bytes.readUInt32BE(at);
        const type = bytes.toString("ascii", at + 4, at + 8);
        const data = bytes.subarray(at + 8, at + 8 + length);
        chunks.push(type);
        if (type === "IHDR") header = data;
        if (type === "IDAT") idat.push(data);
        at += 12 + length;
    }
    const width = header.readUInt32BE(0);
    const height = header.readUInt32BE(4);
    const [depth, colourType, , , interlace] = header.subarray(8);
    const raw = inflateSync(Buffer.concat(idat));
    const stride = width * 4;
    assert.equal(raw.length, (stride + 1) * height);
    const rgba = new Uint8Array(stride * height);
    for (let y = 0; y < height; ++y) {
        const filter = raw[y * (stride + 1)];
        for (let i = 0; i < stride; ++i) {
            const x = raw[y * (stride + 1) + 1 + i];
            const a = i >= 4 ? rgba[y * stride + i - 4] : 0;
            const b = y > 0 ? rgba[(y - 1) * stride + i] : 0;
            const c = i >= 4 && y > 0 ? rgba[(y - 1) * stride + i - 4] : 0;
            const p = a + b - c;
            const paeth = Math.abs(p - a) <= Math.abs(p - b) && Math.abs(p - a) <= Math.abs(p - c)
                ? a : Math.abs(p - b) <= Math.abs(p - c) ? b : c;
            const pred = [0, a, b, (a + b) >> 1, paeth][filter];
            assert.ok(pred !== undefined, `filter ${filter}`);
            rgba[y * stride + i] = (x + pred) & 0xff;
        }
    }
    return { chunks, width, height, depth, colourType, interlace, rgba };
}

test("mark: 563 x 563 RGBA, only IHDR, IDAT and IEND, nothing outside its box", () => {
    const png = decodePng(join(SOURCE_DIR, "splash", "mark.png"));
    assert.equal(png.width, 563);
    assert.equal(png.height, 563);
    assert.equal(png.depth, 8);
    assert.equal(png.colourType, 6);
    assert.equal(png.interlace, 0);
    assert.equal(png.chunks[0], "IHDR");
    assert.equal(png.chunks.at(-1), "IEND");
    assert.ok(png.chunks.slice(1, -1).every((c) => c === "IDAT"), png.chunks.join());

    let opaque = 0;
    let partial = 0;
    let lightest = null;
    let darkest = null;
    for (let y = 0; y < 563; ++y) {
        for (let x = 0; x < 563; ++x) {
            const p = png.rgba.subarray((y * 563 + x) * 4, (y * 563 + x) * 4 + 4);
            const inside = x >= 59 && x <= 502 && y >= 30 && y <= 532;
            if (!inside) {
                assert.equal(p[3], 0, `alpha at ${x},${y}`);
                continue;
            }
            if (p[3] > 0 && p[3] < 255) ++partial;
            if (p[3] !== 255) continue;
            ++opaque;
            const sum = p[0] + p[1] + p[2];
            if (!lightest || sum > lightest.sum) lightest = { sum, p: [...p], x, y };
            if (!darkest || sum < darkest.sum) darkest = { sum, p: [...p], x, y };
        }
    }
    assert.ok(opaque > 50_000, `${opaque} opaque pixels`);
    assert.ok(partial > 2_000, `${partial} partly transparent pixels`);
    const near = (p, hex) => [0, 1, 2].every(
        (k) => Math.abs(p[k] - parseInt(hex.slice(1 + 2 * k, 3 + 2 * k), 16)) <= 24);
    assert.ok(near(lightest.p, "#fdbeff"), `lightest ${lightest.p}`);
    assert.ok(near(darkest.p, "#2d0683"), `darkest ${darkest.p}`);
    assert.ok(lightest.x < 281 && lightest.y < 281, "lightest towards the top left");
    assert.ok(darkest.y > 281, "darkest towards the bottom");
});

test("icons: PNG tiles of 32, 128 and 256 px with curved corners", () => {
    for (const [name, size] of [["32x32.png", 32], ["128x128.png", 128], ["128x128@2x.png", 256]]) {
        const png = decodePng(join(SOURCE_DIR, "icons", name));
        assert.equal(png.width, size, name);
        assert.equal(png.height, size, name);
        assert.equal(png.colourType, 6, name);
        const pixel = (x, y) => png.rgba.subarray((y * size + x) * 4, (y * size + x) * 4 + 4);
        for (const [x, y] of [[0, 0], [size - 1, 0], [0, size - 1], [size - 1, size - 1]]) {
            assert.equal(pixel(x, y)[3], 0, `${name} corner ${x},${y}`);
        }
        // The tile's edge by the middle of a side is opaque and dark.
        const edge = pixel(1, size >> 1);
        assert.equal(edge[3], 255, name);
        assert.ok(edge[0] < 0x20 && edge[1] < 0x20 && edge[2] < 0x30, `${name} tile ${edge}`);
    }
});
