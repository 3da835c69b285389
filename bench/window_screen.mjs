// The screen as a person sees it: an Xvfb of the benchmark's own whose framebuffer is a file
// (`-fbdir`), read every few milliseconds on a worker thread. A frame is cut into 16x16 tiles and
// each tile hashed; two frames are "within 1 %" when at most 1 % of their tiles differ (a blinking
// caret touches one or two of 4,600). After a mark, `settle` waits until the screen has stayed
// within 1 % of its latest frame for a quiet spell, and gives "shown": the earliest moment after
// which every frame stayed within 1 % of that settled frame, and the frames since the mark (each
// with the share of its tiles that differ from the settled frame). A still screen is not always
// the one awaited (KeePassXC greys its form at Enter and holds it still for seconds while it
// opens the database): given `like`, the tiles of a frame seen before, `settle` first waits for a
// frame within `likeWithin` of it, so both programs are timed to the frame that shows their list.
//
// A reaction is a frame the screen read after the mark whose tiles show something not on screen
// just before it: each tile is held against every state it took over the `knownMs` before the mark
// (so a blinking caret, on or off, is no change), never against a copy of the frame taken at the
// mark. `settle` gives the first such frame with where it changed (the box of its new tiles), and,
// for each of the `places` it is given (screen rectangles), the first frame new inside it and the
// first from which that place held what it settled on.
// With QUOREL_BENCH_FRAMES=folder every new frame is also kept there raw, as <epoch ms>.xwd
// (`screenPng` turns one into a PNG).
import { spawn } from "node:child_process";
import { closeSync, existsSync, fstatSync, mkdtempSync, openSync, readSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { Worker, isMainThread, parentPort, workerData } from "node:worker_threads";
import { deflateSync } from "node:zlib";

const TILE = 16;
const now = () => performance.timeOrigin + performance.now();

// Tile hashes of the 32-bit pixels in `px` (width x height).
function tiles(px, width, height) {
  const cols = Math.ceil(width / TILE);
  const out = new Uint32Array(cols * Math.ceil(height / TILE));
  for (let y = 0; y < height; y++) {
    const row = y * width;
    const base = (y >> 4) * cols;
    for (let x = 0; x < width; x++) {
      const t = base + (x >> 4);
      out[t] = (Math.imul(out[t], 31) + px[row + x]) | 0;
    }
  }
  return out;
}

function differing(a, b, within = null) {
  let n = 0;
  if (within) {
    for (const i of within) if (a[i] !== b[i]) n++;
    return n / within.length;
  }
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) n++;
  return n / a.length;
}

if (!isMainThread && workerData?.screenFile) {
  // The XWD header (big-endian): its size, the pixmap's width and height, the bytes of a line and
  // the colour map's entries, after which the pixels start.
  const fd = openSync(workerData.screenFile, "r");
  const head = Buffer.alloc(100);
  readSync(fd, head, 0, 100, 0);
  const headerSize = head.readUInt32BE(0);
  const width = head.readUInt32BE(16);
  const height = head.readUInt32BE(20);
  const lineBytes = head.readUInt32BE(48);
  const colours = head.readUInt32BE(76);
  const offset = headerSize + colours * 12;
  const size = lineBytes * height;
  const pixelWidth = lineBytes / 4;
  const cols = Math.ceil(pixelWidth / TILE);
  let keptHeader = null;
  if (workerData.keepIn) {
    keptHeader = Buffer.alloc(offset);
    readSync(fd, keptHeader, 0, offset, 0);
  }
  let current = Buffer.alloc(size);
  let previous = Buffer.alloc(size);
  readSync(fd, previous, 0, size, offset);
  // Every frame read over the last few seconds, whatever the marks (the states each tile took
  // before a mark), and the frames read since the last mark.
  const HISTORY_MS = 5000;
  let history = [{ t: now(), sig: tiles(new Uint32Array(previous.buffer, previous.byteOffset, size / 4), pixelWidth, height) }];
  let base = { t: history[0].t, sig: history[0].sig, known: null };
  let frames = [];
  let waiting = null;
  const pause = new Int32Array(new SharedArrayBuffer(4));

  // The tiles inside a screen rectangle {x, y, w, h}.
  const tilesOf = ({ x, y, w, h }) => {
    const out = [];
    for (let r = Math.max(0, Math.floor(y / TILE)); r <= Math.floor((y + h - 1) / TILE) && r < base.sig.length / cols; r++)
      for (let c = Math.max(0, Math.floor(x / TILE)); c <= Math.floor((x + w - 1) / TILE) && c < cols; c++) out.push(r * cols + c);
    return out;
  };
  // The tiles of `sig` in a state none of them took before the mark.
  const fresh = (sig) => {
    const out = [];
    for (let i = 0; i < sig.length; i++) if (!base.known[i].has(sig[i])) out.push(i);
    return out;
  };
  const box = (list) => {
    let x0 = Infinity, y0 = Infinity, x1 = -1, y1 = -1;
    for (const i of list) {
      const c = i % cols, r = Math.floor(i / cols);
      x0 = Math.min(x0, c); y0 = Math.min(y0, r); x1 = Math.max(x1, c); y1 = Math.max(y1, r);
    }
    return { x: x0 * TILE, y: y0 * TILE, w: (x1 - x0 + 1) * TILE, h: (y1 - y0 + 1) * TILE, tiles: list.length };
  };

  const judge = () => {
    const all = [base, ...frames];
    const last = all.at(-1);
    const t = now();
    // Something must have come on screen first (a program's window, a new list), or the frame
    // awaited.
    if (waiting.needChange && differing(base.sig, last.sig) <= 0.01 && t < waiting.deadline) return;
    if (waiting.like && differing(waiting.like, last.sig) > waiting.likeWithin && t < waiting.deadline) return;
    // Still settling: the latest frame has not yet held for the quiet spell.
    let quietSince = last.t;
    for (let i = all.length - 2; i >= 0 && differing(all[i].sig, last.sig) <= 0.01; i--) quietSince = all[i].t;
    if (t - quietSince < waiting.quietMs && t < waiting.deadline) return;
    // Shown: the first frame read after the mark from which the screen stayed within 1 % of the
    // settled frame; none when the screen never left it.
    let i = all.length - 1;
    while (i > 0 && differing(all[i - 1].sig, last.sig) <= 0.01) i--;
    const shown = i > 0 ? all[i].t : null;
    // The longest spell without a new frame between the mark and the shown frame.
    let gap = 0;
    let prev = waiting.since;
    for (const f of frames) {
      if (f.t < waiting.since || (shown !== null && f.t > shown)) continue;
      gap = Math.max(gap, f.t - prev);
      prev = f.t;
    }
    const after = frames.filter((f) => f.t > waiting.since);
    let first = null;
    for (const f of after) {
      const changed = fresh(f.sig);
      if (changed.length) {
        first = { t: f.t, ...box(changed) };
        break;
      }
    }
    const places = {};
    for (const [name, rect] of Object.entries(waiting.places ?? {})) {
      const inside = tilesOf(rect);
      const mine = new Set(inside);
      const changed = after.find((f) => fresh(f.sig).some((tile) => mine.has(tile)));
      // Held: the first frame from which the place stayed within `placeWithin` of what it settled
      // on; none when it showed that before the mark already.
      let held = null;
      if (after.length && differing(base.sig, last.sig, inside) > waiting.placeWithin) {
        let k = after.length;
        while (k > 0 && differing(after[k - 1].sig, last.sig, inside) <= waiting.placeWithin) k--;
        held = after[Math.min(k, after.length - 1)].t;
      }
      places[name] = { changed: changed?.t ?? null, held };
    }
    const sequence = after.map((f) => ({ t: f.t, differs: differing(f.sig, last.sig), fresh: fresh(f.sig).length / f.sig.length }));
    const like = waiting.like ? differing(waiting.like, last.sig) : null;
    parentPort.postMessage({ kind: "settled", shown, settled: t, frames: frames.length, gap, sequence, first, places, timedOut: t >= waiting.deadline, sig: last.sig, like });
    waiting = null;
  };

  parentPort.on("message", (m) => {
    if (m.cmd === "mark") {
      // The frame on screen now, and every state each tile took over `knownMs` before it.
      const t = now();
      const last = history.at(-1);
      const known = Array.from(last.sig, (h) => new Set([h]));
      for (const f of history) if (f.t >= t - m.knownMs) for (let j = 0; j < f.sig.length; j++) known[j].add(f.sig[j]);
      base = { t, sig: last.sig, known };
      frames = [];
      parentPort.postMessage({ kind: "marked", t });
    } else if (m.cmd === "settle") {
      waiting = { ...m, deadline: now() + m.timeoutMs };
    } else if (m.cmd === "stop") {
      closeSync(fd);
      process.exit(0);
    }
  });
  const loop = () => {
    readSync(fd, current, 0, size, offset);
    if (!current.equals(previous)) {
      const frame = { t: now(), sig: tiles(new Uint32Array(current.buffer, current.byteOffset, size / 4), pixelWidth, height) };
      frames.push(frame);
      history.push(frame);
      while (history.length > 1 && history[0].t < frame.t - HISTORY_MS) history.shift();
      if (keptHeader) writeFileSync(join(workerData.keepIn, `${Math.round(frame.t)}.xwd`), Buffer.concat([keptHeader, current]));
      [current, previous] = [previous, current];
    }
    if (waiting) judge();
    Atomics.wait(pause, 0, 0, workerData.pollMs);
    setImmediate(loop);  // lets messages in between polls
  };
  loop();
}

// Starts Xvfb on a free display with its framebuffer in a file, and a watcher of that file.
export async function screenStart({ width = 1280, height = 900, pollMs = 4 } = {}) {
  const dir = mkdtempSync(join(tmpdir(), "quorel-bench-fb-"));
  const xvfb = spawn("Xvfb", ["-displayfd", "1", "-screen", "0", `${width}x${height}x24`, "-fbdir", dir, "-nolisten", "tcp"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  const display = await new Promise((done, fail) => {
    let out = "";
    xvfb.stdout.on("data", (d) => {
      out += d;
      if (out.includes("\n")) done(`:${out.trim()}`);
    });
    xvfb.once("exit", () => fail(new Error("Xvfb ended at start")));
  });
  const file = join(dir, "Xvfb_screen0");
  while (!existsSync(file) || fstatSync(openSync(file, "r")).size === 0) await new Promise((r) => setTimeout(r, 10));
  const worker = new Worker(new URL(import.meta.url), { workerData: { screenFile: file, pollMs, keepIn: process.env.QUOREL_BENCH_FRAMES } });
  return {
    display,
    file,
    shot: (path) => screenPng({ file }, path),
    // The frame on screen now becomes the one later frames are held against, with every state its
    // tiles took over the `knownMs` before (the screen should have held still that long). Resolves
    // with the moment the watcher took it: a key sent after that is timed from then.
    mark: ({ knownMs = 1500 } = {}) =>
      new Promise((done) => {
        worker.once("message", (m) => done(m.t));
        worker.postMessage({ cmd: "mark", knownMs });
      }),
    // Waits for the screen to hold still (within 1 %) for `quietMs`; times are epoch milliseconds.
    // With `needChange` the screen must first differ by more than 1 % from the mark's frame; with
    // `like` (the `sig` of an earlier result) it must first come within `likeWithin` of that frame.
    // `places` names screen rectangles ({x, y, w, h}) to time on their own; a place has held once
    // at most `placeWithin` of its tiles differ from the settled frame.
    settle: ({ since, quietMs = 1500, timeoutMs = 60000, needChange = true, like = null, likeWithin = 0.05, places = {}, placeWithin = 0.03 }) =>
      new Promise((done) => {
        worker.once("message", done);
        worker.postMessage({ cmd: "settle", since, quietMs, timeoutMs, needChange, like, likeWithin, places, placeWithin });
      }),
    stop: async () => {
      worker.postMessage({ cmd: "stop" });
      await new Promise((r) => worker.once("exit", r));
      xvfb.kill();
      await new Promise((r) => (xvfb.exitCode !== null || xvfb.signalCode !== null ? r() : xvfb.once("exit", r)));
      rmSync(dir, { recursive: true, force: true });
    },
  };
}

export { now };

// The screen as a PNG file, to look at what a run measured (QUOREL_BENCH_SHOTS=folder).
export function screenPng({ file }, path) {
  const fd = openSync(file, "r");
  const head = Buffer.alloc(100);
  readSync(fd, head, 0, 100, 0);
  const width = head.readUInt32BE(16);
  const height = head.readUInt32BE(20);
  const lineBytes = head.readUInt32BE(48);
  const offset = head.readUInt32BE(0) + head.readUInt32BE(76) * 12;
  const px = Buffer.alloc(lineBytes * height);
  readSync(fd, px, 0, px.length, offset);
  closeSync(fd);
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++)
    for (let x = 0; x < width; x++) {
      const s = y * lineBytes + x * 4;
      const d = y * (width * 3 + 1) + 1 + x * 3;
      raw[d] = px[s + 2];
      raw[d + 1] = px[s + 1];
      raw[d + 2] = px[s];
    }
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (b) => {
    let c = 0xffffffff;
    for (const v of b) c = crcTable[(c ^ v) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  writeFileSync(path, Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", ihdr), chunk("IDAT", deflateSync(raw, { level: 1 })), chunk("IEND", Buffer.alloc(0))]));
}
