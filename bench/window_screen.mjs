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

function differing(a, b) {
  let n = 0;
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
  let keptHeader = null;
  if (workerData.keepIn) {
    keptHeader = Buffer.alloc(offset);
    readSync(fd, keptHeader, 0, offset, 0);
  }
  let current = Buffer.alloc(size);
  let previous = Buffer.alloc(size);
  readSync(fd, previous, 0, size, offset);
  let frames = [{ t: now(), sig: tiles(new Uint32Array(previous.buffer, previous.byteOffset, size / 4), pixelWidth, height) }];
  let waiting = null;
  const pause = new Int32Array(new SharedArrayBuffer(4));

  const judge = () => {
    const last = frames.at(-1);
    const t = now();
    // Something must have come on screen first (a program's window, a new list), or the frame
    // awaited.
    if (waiting.needChange && differing(frames[0].sig, last.sig) <= 0.01 && t < waiting.deadline) return;
    if (waiting.like && differing(waiting.like, last.sig) > waiting.likeWithin && t < waiting.deadline) return;
    // Still settling: the latest frame has not yet held for the quiet spell.
    let quietSince = last.t;
    for (let i = frames.length - 2; i >= 0 && differing(frames[i].sig, last.sig) <= 0.01; i--) quietSince = frames[i].t;
    if (t - quietSince < waiting.quietMs && t < waiting.deadline) return;
    let shown = null;
    let i = frames.length - 1;
    while (i > 0 && differing(frames[i - 1].sig, last.sig) <= 0.01) i--;
    if (i > 0 || frames[0].t > waiting.since) shown = frames[i].t;
    // The longest spell without a new frame between the mark and the shown frame.
    let gap = 0;
    let prev = waiting.since;
    for (const f of frames) {
      if (f.t < waiting.since || (shown !== null && f.t > shown)) continue;
      gap = Math.max(gap, f.t - prev);
      prev = f.t;
    }
    const sequence = frames.filter((f) => f.t > waiting.since).map((f) => ({ t: f.t, differs: differing(f.sig, last.sig) }));
    const like = waiting.like ? differing(waiting.like, last.sig) : null;
    parentPort.postMessage({ shown, settled: t, frames: frames.length - 1, gap, sequence, timedOut: t >= waiting.deadline, sig: last.sig, like });
    waiting = null;
  };

  parentPort.on("message", (m) => {
    if (m.cmd === "mark") {
      frames = [{ t: now(), sig: frames.at(-1).sig }];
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
      frames.push({ t: now(), sig: tiles(new Uint32Array(current.buffer, current.byteOffset, size / 4), pixelWidth, height) });
      if (keptHeader) writeFileSync(join(workerData.keepIn, `${Math.round(frames.at(-1).t)}.xwd`), Buffer.concat([keptHeader, current]));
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
    mark: () => worker.postMessage({ cmd: "mark" }),
    // Waits for the screen to hold still (within 1 %) for `quietMs`; times are epoch milliseconds.
    // With `needChange` the screen must first differ by more than 1 % from the mark's frame; with
    // `like` (the `sig` of an earlier result) it must first come within `likeWithin` of that frame.
    settle: ({ since, quietMs = 1500, timeoutMs = 60000, needChange = true, like = null, likeWithin = 0.05 }) =>
      new Promise((done) => {
        worker.once("message", done);
        worker.postMessage({ cmd: "settle", since, quietMs, timeoutMs, needChange, like, likeWithin });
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
