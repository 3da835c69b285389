// What the window benchmarks share: waits, a free local port, the processes of a program with
// their processor time and memory, keys through XTEST, the program started on a profile of its own,
// and the vault and KeePassXC database both benchmarks use.
import { spawn } from "node:child_process";
import { mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join, resolve } from "node:path";
import { bridgeCall, freePort, sleep, within } from "../ui/window/harness.mjs";

const requireUi = createRequire(resolve(import.meta.dirname, "../ui/package.json"));

// The window tests' own helpers serve the benchmarks too.
export { bridgeCall, freePort, sleep, within } from "../ui/window/harness.mjs";

// Every process below `root`, with its name and resident memory in KiB.
export function processTree(root) {
  const children = new Map();
  const info = new Map();
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      const status = readFileSync(`/proc/${entry}/status`, "utf8");
      const name = /^Name:\s+(.*)$/m.exec(status)?.[1] ?? "?";
      const rss = Number(/^VmRSS:\s+(\d+)/m.exec(status)?.[1] ?? 0);
      info.set(Number(entry), { name, rss });
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {}
  }
  const out = [];
  const walk = (pid) => {
    if (info.has(pid)) out.push({ pid, ...info.get(pid) });
    for (const child of children.get(pid) ?? []) walk(child);
  };
  walk(root);
  return out;
}

const TICKS = 100;  // USER_HZ: /proc/PID/stat counts processor time in hundredths of a second

// What a program costs, over every process below `root`: processor time (user and system, fields
// 14-15 of /proc/PID/stat of each process, and of the root's ended children, fields 16-17) in
// seconds, and memory as the sum of each process's proportional share (Pss in
// /proc/PID/smaps_rollup), with its anonymous part, in KiB.
export function programCost(root) {
  let cpu = 0;
  let pss = 0;
  let anon = 0;
  const tree = processTree(root);
  for (const p of tree) {
    try {
      const stat = readFileSync(`/proc/${p.pid}/stat`, "utf8");
      const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      // After the name, field 3 is at index 0: utime and stime are fields 14 and 15.
      cpu += (Number(f[11]) + Number(f[12])) / TICKS;
      if (p.pid === root) cpu += (Number(f[13]) + Number(f[14])) / TICKS;
      const rollup = readFileSync(`/proc/${p.pid}/smaps_rollup`, "utf8");
      pss += Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
      anon += Number(/^Pss_Anon:\s+(\d+)/m.exec(rollup)?.[1] ?? 0);
    } catch {}
  }
  return { cpu, pss, anon, processes: tree.length };
}

// A command bound to the processors `cpus` (taskset replaces itself with it: the pid stays the
// program's), or as it is.
export const bound = (cpus, bin, args) => (cpus ? ["taskset", ["-c", cpus, bin, ...args]] : [bin, args]);

// Keys through XTEST, the same way for every program: `xdotool` on the benchmark's display.
export function xdotool(display, ...args) {
  return new Promise((done, fail) => {
    const child = spawn("xdotool", args, { env: { ...process.env, DISPLAY: display }, stdio: ["ignore", "pipe", "ignore"] });
    let out = "";
    child.stdout.on("data", (d) => (out += d));
    child.once("exit", (code) => (code === 0 ? done(out.trim()) : fail(new Error(`xdotool ${args.join(" ")}: status ${code}`))));
  });
}

// A key sender that is already running: the timed keys start when the key goes out, not when a
// new xdotool process has started (20-35 ms here). `send(command)` resolves once xdotool has
// carried the command out (it answers the pointer query written after it).
export function keySender(display) {
  const child = spawn("xdotool", ["-"], { env: { ...process.env, DISPLAY: display }, stdio: ["pipe", "pipe", "ignore"] });
  const waiting = [];
  let out = "";
  child.stdout.on("data", (d) => {
    out += d;
    for (let at = out.indexOf("\n"); at >= 0; at = out.indexOf("\n")) {
      out = out.slice(at + 1);
      waiting.shift()?.();
    }
  });
  return {
    send: (command) =>
      new Promise((done) => {
        waiting.push(done);
        child.stdin.write(`${command}\ngetmouselocation\n`);
      }),
    stop: () => {
      child.stdin.end();
      child.kill();
    },
  };
}

// Gives the keyboard to the first visible window of process `pid`, with the pointer over it; its id
// and where it is on screen.
export async function focusWindow(display, pid) {
  const ids = await xdotool(display, "search", "--sync", "--onlyvisible", "--pid", String(pid));
  const id = ids.split("\n").at(-1);
  await xdotool(display, "windowfocus", "--sync", id);
  const geometry = await xdotool(display, "getwindowgeometry", "--shell", id);
  const v = Object.fromEntries(geometry.split("\n").map((l) => l.split("=")));
  await xdotool(display, "mousemove", String(Number(v.X) + (Number(v.WIDTH) >> 1)), String(Number(v.Y) + (Number(v.HEIGHT) >> 1)));
  return { id, x: Number(v.X), y: Number(v.Y), width: Number(v.WIDTH), height: Number(v.HEIGHT) };
}

export const median = (values) => {
  const v = values.filter((x) => typeof x === "number" && !Number.isNaN(x)).sort((a, b) => a - b);
  return v.length ? (v[(v.length - 1) >> 1] + v[v.length >> 1]) / 2 : NaN;
};

// The machine's load average over the last minute.
export const load = () => Number(readFileSync("/proc/loadavg", "utf8").split(" ")[0]);

// One line of a side-by-side table: each program's median and Quorel's over KeePassXC's.
/** A settled screen's frames since `since`, when QUOREL_BENCH_FRAMES asks for them: "+ms differing%" each. */
export function framesLine(seen, since) {
  if (!process.env.QUOREL_BENCH_FRAMES) return "";
  const frames = seen.sequence.map((f) => `+${Math.round(f.t - since)} ${(f.differs * 100).toFixed(1)}%`);
  return `\n    frames (ms from the mark, share differing from the settled frame; kept as <epoch ms>.xwd): ${frames.join(", ")}`;
}

export function compareLine(what, quorel, keepass, unit, digits = 0) {
  const q = median(quorel);
  const k = median(keepass);
  const f = (x) => (Number.isNaN(x) ? "n/a" : `${x.toFixed(digits)} ${unit}`);
  const ratio = Number.isNaN(q) || Number.isNaN(k) || k === 0 ? "n/a" : (q / k).toFixed(2);
  return `${what.padEnd(48)} Quorel ${f(q).padStart(12)}   KeePassXC ${f(k).padStart(12)}   ratio ${ratio}`;
}

// The program with a profile of its own (`dirs`: data, run, home, cache) on `display`. With
// `automation` WebKitWebDriver attaches once the page is up and `driver` drives it. With `cpus`
// (a taskset list) the program and every process it starts run on those processors alone.
export async function quorelStart(bin, dirs, display, { automation = false, args = [], env = {}, cpus = null } = {}) {
  const { Builder } = requireUi("selenium-webdriver");
  const inspector = await freePort();
  const app = spawn(...bound(cpus, bin, [...(automation ? ["--automation"] : []), ...args]), {
    env: {
      ...process.env, DISPLAY: display, XDG_DATA_HOME: dirs.data, XDG_RUNTIME_DIR: dirs.run, HOME: dirs.home,
      XDG_CACHE_HOME: dirs.cache, ...env, ...(automation ? { WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}` } : {}),
    },
    stdio: "ignore",
  });
  const gone = new Promise((done) => (app.exitCode !== null || app.signalCode !== null ? done() : app.once("exit", done)));
  let wd = null;
  let driver = null;
  const attach = async () => {
    const port = await freePort();
    wd = spawn("WebKitWebDriver", [`--port=${port}`, `--target=127.0.0.1:${inspector}`], { stdio: "ignore" });
    for (let i = 0; i < 1000; i++) {
      try { if ((await fetch(`http://127.0.0.1:${port}/status`)).ok) break; } catch {}
      await sleep(30);
    }
    for (let attempt = 0; !driver; attempt++) {
      try {
        driver = await within(
          30000,
          new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities({ browserName: "quorel" }).build(),
          "new session",
        );
      } catch (e) {
        if (attempt > 30 || app.exitCode !== null) throw e;
        await sleep(200);
      }
    }
    return driver;
  };
  const stop = async () => {
    if (driver) await driver.close().catch(() => {});
    wd?.kill();
    if (!driver) app.kill("SIGTERM");
    // The exit lock runs as the window closes; the next start must find the instance gone.
    await Promise.race([gone, sleep(5000)]);
    if (app.exitCode === null && app.signalCode === null) {
      app.kill("SIGKILL");
      await gone;
    }
  };
  return { app, attach, stop, get driver() { return driver; } };
}

export async function phase(driver, wanted, timeoutMs = 60000) {
  await driver.wait(async () => {
    try {
      return (await driver.executeScript("return document.querySelector('.app')?.dataset.phase")) === wanted;
    } catch {
      return false;  // the page may not be there yet
    }
  }, timeoutMs);
}

// A folder with the profile folders a program run needs.
export function profileDirs(root, names = ["data", "run", "home", "cache"]) {
  const dirs = { root };
  for (const name of names) {
    dirs[name] = join(root, name);
    mkdirSync(dirs[name], { recursive: true, mode: 0o700 });
  }
  return dirs;
}

// The program's vault and KeePassXC's database, both from one generated KeePass XML export of
// `items` logins, under `root`. The vault is made with the smallest key-derivation cost; its Secret
// Key goes to the session's keyring, so later starts unlock with the password alone.
const IMPORT_SLICE = 25000;

export async function makeVaults(bin, root, display, items, password) {
  const { keepassXml, keepassDatabase } = await import("./window_keepassxc.mjs");
  const xml = join(root, "export.xml");
  writeFileSync(xml, keepassXml(items), { mode: 0o600 });
  const kdbx = join(root, "banco.kdbx");
  await keepassDatabase(xml, kdbx, password, profileDirs(join(root, "kp-make"), ["home"]).home);
  const dirs = profileDirs(join(root, "quorel"));
  const first = await quorelStart(bin, dirs, display, { automation: true, args: ["--fast-kdf"] });
  try {
    const driver = await first.attach();
    await phase(driver, "setup");
    const created = await bridgeCall(driver, "vault_create", { name: "Banco", masterPassword: password }, 60000);
    if (!created.ok) throw new Error(`vault not made: ${JSON.stringify(created.error ?? created)}`);
    // The import takes files up to 50 MiB (about 99,000 of these entries): a larger vault comes in
    // slices, and each slice must be taken whole.
    for (let from = 0; from < items; from += IMPORT_SLICE) {
      const part = join(root, `import-${from}.xml`);
      writeFileSync(part, keepassXml(Math.min(IMPORT_SLICE, items - from), from), { mode: 0o600 });
      const imported = await bridgeCall(driver, "import_commit", { path: part, options: {} }, 600000);
      rmSync(part, { force: true });
      // The bridge's reply carries the command's own, which may be a refusal (a file too large).
      const reply = imported.value;
      if (!imported.ok || reply?.ok === false) throw new Error(`import failed: ${JSON.stringify(imported.error ?? reply?.error ?? imported)}`);
      const taken = reply?.data?.imported ?? reply?.imported;
      const wanted = Math.min(IMPORT_SLICE, items - from);
      if (taken !== wanted) throw new Error(`import took ${taken} of ${wanted} entries`);
    }
  } finally {
    await first.stop();
  }
  return { kdbx, dirs };
}

// The programs to compare, from a comma-separated list: each a path, optionally followed by
// "@NAME=value ..." for its environment; by default the release build alone.
export function programVariants(list) {
  return (list ?? resolve(import.meta.dirname, "../build/release/application/shell/quorel")).split(",").map((entry, i) => {
    const [path, ...env] = entry.split("@");
    return { label: `quorel${i === 0 ? "" : i + 1}`, bin: resolve(path), env: Object.fromEntries(env.join(" ").split(/\s+/).filter(Boolean).map((kv) => kv.split("="))) };
  });
}

// Removes a run's profile folder; a web process still ending may write its cache a moment longer,
// and then the folder goes with the bench's root.
export function profileRemove(root) {
  try {
    rmSync(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 50 });
  } catch {
    // Left for the root's removal.
  }
}

// Each run measures every program once, starting with a different one each run, and notes the load.
export async function interleaved(runs, labels, loads, measure) {
  for (let run = 0; run < runs; run++) {
    loads.push(load());
    for (let i = 0; i < labels.length; i++) await measure(labels[(i + run) % labels.length], run);
  }
}
