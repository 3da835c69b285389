// Start-up of the program window: cold start to the front end's first paint, median of 10 starts,
// and the resident memory of the program and its web processes once the page is up.
//
// The first paint is the page's first-contentful-paint entry where WebKit records one; WebKitGTK
// 2.50 under Xvfb records none, so the figure is then the end of the page's load event (the
// script has run and the page is laid out; the frame follows within one refresh). The first screen
// (the first-run steps on a fresh profile) is reported beside it: the page marks
// "quorel:first-screen" when it leaves its loading splash.
//
// Most of the start is WebKitGTK's own: the program's GTK start (which probes GL) and the web
// context and view (JavaScriptCore and EGL set up), then the web process starting, with its own GL
// set-up (llvmpipe under Xvfb), before the page is asked for; the page's script comes last.
//
//   make build-ui && cmake --build build/release --target quorel
//   xvfb-run -a -s "-screen 0 1280x900x24" node bench/window_start.mjs [path/to/quorel] [runs]
//
// Each start gets a fresh profile (data, runtime, home and cache folders), so every run pays for
// an empty shader cache. The first paint is read from the page's own paint timing after the page
// has come up on its own; WebDriver attaches only afterwards, so it adds nothing to the figure.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { freePort, processTree, sleep } from "./window_support.mjs";

const require = createRequire(resolve(import.meta.dirname, "../ui/package.json"));
const { Builder } = require("selenium-webdriver");

const BIN = resolve(process.argv[2] ?? resolve(import.meta.dirname, "../build/release/application/shell/quorel"));
const RUNS = Number(process.argv[3] ?? 10);


async function oneStart() {
  const root = mkdtempSync(join(tmpdir(), "quorel-bench-"));
  const dirs = {};
  for (const name of ["data", "run", "home", "cache"]) {
    dirs[name] = join(root, name);
    mkdirSync(dirs[name], { mode: 0o700 });
  }
  const inspector = await freePort();
  const start = Date.now();
  const app = spawn(BIN, ["--automation"], {
    env: {
      ...process.env, XDG_DATA_HOME: dirs.data, XDG_RUNTIME_DIR: dirs.run, HOME: dirs.home, XDG_CACHE_HOME: dirs.cache,
      WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`,
    },
    stdio: "ignore",
  });
  await sleep(3000);  // the page comes up on its own
  const port = await freePort();
  const wd = spawn("WebKitWebDriver", [`--port=${port}`, `--target=127.0.0.1:${inspector}`], { stdio: "ignore" });
  try {
    for (let i = 0; i < 100; i++) {
      try { if ((await fetch(`http://127.0.0.1:${port}/status`)).ok) break; } catch {}
      await sleep(30);
    }
    const driver = await new Builder().usingServer(`http://127.0.0.1:${port}`).withCapabilities({ browserName: "quorel" }).build();
    await driver.wait(async () => driver.executeScript(
      "const n = performance.getEntriesByType('navigation')[0]; return !!n && n.loadEventEnd > 0 && document.getElementById('root')?.childElementCount > 0"), 30000);
    const paint = await driver.executeScript(`
      const entry = performance.getEntriesByName('first-contentful-paint')[0] ?? performance.getEntriesByName('first-paint')[0];
      if (entry) return performance.timeOrigin + entry.startTime;
      const nav = performance.getEntriesByType('navigation')[0];
      return nav && nav.loadEventEnd > 0 && document.getElementById('root')?.childElementCount > 0
        ? performance.timeOrigin + nav.loadEventEnd : null;`);
    // The first screen a person can act on (first run or unlock), as the page marks it.
    await driver.wait(async () => driver.executeScript("return performance.getEntriesByName('quorel:first-screen').length > 0"), 30000).catch(() => {});
    const screen = await driver.executeScript(`
      const mark = performance.getEntriesByName('quorel:first-screen')[0];
      return mark ? performance.timeOrigin + mark.startTime : null;`);
    const tree = processTree(app.pid);
    await driver.close().catch(() => {});
    await new Promise((done) => (app.exitCode !== null ? done() : app.once("exit", done)));
    return { firstPaintMs: paint === null ? null : paint - start, firstScreenMs: screen === null ? null : screen - start, tree };
  } finally {
    wd.kill();
    if (app.exitCode === null) app.kill("SIGKILL");
    await sleep(100);
    try {
      rmSync(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 50 });
    } catch {
      // A web process still ending may hold its cache a moment longer: the folder is left to the system.
    }
  }
}

const results = [];
for (let i = 0; i < RUNS; i++) {
  const r = await oneStart();
  results.push(r);
  const ms = (x) => (x === null ? "n/a" : `${Math.round(x)} ms`);
  console.log(`start ${i + 1}: first paint ${ms(r.firstPaintMs)}, first screen ${ms(r.firstScreenMs)}`);
}
const times = results.map((r) => r.firstPaintMs).filter((t) => t !== null).sort((a, b) => a - b);
const median = times.length ? (times[(times.length - 1) >> 1] + times[times.length >> 1]) / 2 : NaN;
console.log(`median cold start to first paint: ${Math.round(median)} ms over ${times.length} starts (target 800 ms)`);
const screens = results.map((r) => r.firstScreenMs).filter((t) => t !== null).sort((a, b) => a - b);
if (screens.length) {
  const m = (screens[(screens.length - 1) >> 1] + screens[screens.length >> 1]) / 2;
  console.log(`median cold start to the first screen (first run or unlock) rendered: ${Math.round(m)} ms over ${screens.length} starts`);
}
const last = results.at(-1).tree;
const mib = (kib) => (kib / 1024).toFixed(1);
for (const p of last) console.log(`  ${p.name.padEnd(20)} ${mib(p.rss).padStart(7)} MiB`);
const program = last.find((p) => p.pid === last[0].pid);
const web = last.filter((p) => /WebProces/.test(p.name)).reduce((s, p) => s + p.rss, 0);
console.log(`resident memory after start: program ${mib(program?.rss ?? 0)} MiB, web process ${mib(web)} MiB, all ${mib(last.reduce((s, p) => s + p.rss, 0))} MiB`);
