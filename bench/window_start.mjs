// Start-up of the program window beside KeePassXC's, both timed by the screen: cold start to the
// unlock screen painted, the processor time of that start over all the program's processes, and
// the memory once it is up (sum of Pss of every process). The two programs start in turns, each on
// a database of the same 10,000 logins (one generated KeePass XML export, imported by the program
// and by keepassxc-cli), each run with a fresh cache and profile; medians over the runs.
//
// "Painted" is read off the screen: the benchmark's own Xvfb keeps its framebuffer in a file, polled
// every few milliseconds, and the start is shown at the earliest moment after which every frame
// stays within 1 % of the frame the screen settles on (window_screen.mjs). Page marks and the load
// event come well before the pixels do, so they are not used.
//
//   apt-get install -y keepassxc xdotool      # the peer program and the key sender
//   make build-ui && cmake --build build/release --target quorel
//   ui/window/private-session.sh node bench/window_start.mjs [path/to/quorel[@NAME=value...],...] [runs] [items]
//
// The private session gives the program a session bus and a keyring of its own (the vault's Secret
// Key is kept there). Several builds of the program (or one with extra environment after "@",
// e.g. "build/release/application/shell/quorel@WEBKIT_DISABLE_COMPOSITING_MODE=1"), separated by
// commas, take their turns in the same run, so a change is measured under the same load. The least
// WebKitGTK window (bench/floor/webkit_floor.cpp) run as one of them gives the engine's own share.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { keepassStart } from "./window_keepassxc.mjs";
import { screenStart } from "./window_screen.mjs";
import { compareLine, framesLine, interleaved, makeVaults, profileDirs, profileRemove, programCost, programVariants, quorelStart, sleep } from "./window_support.mjs";

const VARIANTS = programVariants(process.argv[2]);
const RUNS = Number(process.argv[3] ?? 8);
const ITEMS = Number(process.argv[4] ?? 10000);
const PASSWORD = "banco-di-prova-sulla-riva-4217";

const root = mkdtempSync(join(tmpdir(), "quorel-bench-start-"));
const screen = await screenStart();
const results = Object.fromEntries([...VARIANTS.map((v) => [v.label, []]), ["keepassxc", []]]);
const loads = [];
try {
  const { kdbx, dirs } = await makeVaults(VARIANTS[0].bin, root, screen.display, ITEMS, PASSWORD);
  console.log(`vault and database made with ${ITEMS} logins; ${RUNS} starts each, taking turns`);

  const measure = async (which, run) => {
    const variant = VARIANTS.find((v) => v.label === which);
    // A fresh cache (and for KeePassXC a fresh profile) each start; the program keeps its vault.
    const fresh = profileDirs(join(root, `${which}-${run}`), ["home", "cache", "run", "data"]);
    await sleep(500);
    const since = await screen.mark();
    const started =
      variant
        ? await quorelStart(variant.bin, { ...dirs, cache: fresh.cache }, screen.display, { env: variant.env })
        : keepassStart(kdbx, fresh, screen.display);
    try {
      const seen = await screen.settle({ since, quietMs: 3000, timeoutMs: 60000 });
      if (process.env.QUOREL_BENCH_SHOTS) screen.shot(join(process.env.QUOREL_BENCH_SHOTS, `${which}-${run}-start.png`));
      const cost = programCost(started.app.pid);
      const r = { startMs: seen.shown === null ? null : seen.shown - since, cpu: cost.cpu, pss: cost.pss, anon: cost.anon };
      results[which].push(r);
      const ms = (x) => (x === null ? "n/a" : `${Math.round(x)} ms`);
      console.log(
        `${which.padEnd(9)} start ${run + 1}: unlock screen painted ${ms(r.startMs)}, processor ${r.cpu.toFixed(2)} s, ` +
          `Pss ${(r.pss / 1024).toFixed(0)} MiB (anonymous ${(r.anon / 1024).toFixed(0)}), ${cost.processes} processes${seen.timedOut ? " (did not settle)" : ""}` +
          framesLine(seen, since),
      );
    } finally {
      await started.stop();
      profileRemove(fresh.root);
    }
  };
  await interleaved(RUNS, [...VARIANTS.map((v) => v.label), "keepassxc"], loads, measure);

  const k = results.keepassxc;
  console.log(`\nmedians over ${RUNS} starts each (load average ${Math.min(...loads).toFixed(1)}-${Math.max(...loads).toFixed(1)}):`);
  for (const v of VARIANTS) {
    const q = results[v.label];
    console.log(`${v.label}: ${v.bin}${Object.keys(v.env).length ? ` with ${JSON.stringify(v.env)}` : ""}`);
    console.log(compareLine("start to the unlock screen painted", q.map((r) => r.startMs), k.map((r) => r.startMs), "ms"));
    console.log(compareLine("processor time of one start, all processes", q.map((r) => r.cpu), k.map((r) => r.cpu), "s", 2));
    console.log(compareLine("memory after start (sum of Pss)", q.map((r) => r.pss / 1024), k.map((r) => r.pss / 1024), "MiB"));
    console.log(compareLine("  its anonymous part", q.map((r) => r.anon / 1024), k.map((r) => r.anon / 1024), "MiB"));
  }
} finally {
  await screen.stop();
  await sleep(200);
  try {
    rmSync(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 50 });
  } catch {
    // A web process still ending may hold its cache a moment longer: the folder is left to the system.
  }
}
process.exit(0);
