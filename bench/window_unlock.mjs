// Unlock of a large vault in the program window: from the unlock form's submit to the painted item
// list, median of several unlocks of the running program, and the resident memory of the program
// and its web processes with the vault open.
//
//   make build-ui && cmake --build build/release --target quorel
//   ui/window/private-session.sh xvfb-run -a -s "-screen 0 1280x900x24" \
//     node bench/window_unlock.mjs [path/to/quorel] [runs] [items]
//
// The private session gives the program a session bus and a keyring of its own, where the new
// vault's Secret Key is kept, so the later start unlocks with the password alone. The vault is made
// with the smallest key-derivation cost (--fast-kdf) and filled by importing a generated CSV of
// `items` logins (10,000 by default). The program is then started again on it, and each run types
// the password, submits the form and waits for the list to show its rows and count, then for two
// animation frames (the frame with the list has been painted). The key derivation is the fast one;
// the figure from the unlock reply to the painted list leaves it out altogether. Between runs the
// vault is locked through the bridge and the unlock screen comes back: every run after the first
// is a warm unlock (file and program already in memory).
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { bridgeCall, freePort, processTree, sleep, within } from "./window_support.mjs";

const require = createRequire(resolve(import.meta.dirname, "../ui/package.json"));
const { Builder, By } = require("selenium-webdriver");

const BIN = resolve(process.argv[2] ?? resolve(import.meta.dirname, "../build/release/application/shell/quorel"));
const RUNS = Number(process.argv[3] ?? 7);
const ITEMS = Number(process.argv[4] ?? 10000);
const PASSWORD = "banco-di-prova-sulla-riva-4217";


// A Bitwarden-style CSV export of `count` logins with distinct names, users and passwords.
function csvExport(count) {
  const lines = ["folder,favorite,type,name,notes,fields,reprompt,login_uri,login_username,login_password,login_totp"];
  const words = ["alba", "brina", "cedro", "duna", "eco", "faro", "gelso", "isola", "lago", "monte", "noce", "onda"];
  for (let i = 0; i < count; i++) {
    const word = words[i % words.length];
    lines.push(`,,login,${word} ${i},,,0,https://${word}${i}.example.org/,utente${i}@example.org,pw-${i}-${(i * 7919) % 100003},`);
  }
  return lines.join("\n") + "\n";
}

async function startProgram(dirs) {
  const inspector = await freePort();
  const app = spawn(BIN, ["--automation", "--fast-kdf"], {
    env: {
      ...process.env, XDG_DATA_HOME: dirs.data, XDG_RUNTIME_DIR: dirs.run, HOME: dirs.home, XDG_CACHE_HOME: dirs.cache,
      WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${inspector}`,
    },
    stdio: "ignore",
  });
  const port = await freePort();
  const wd = spawn("WebKitWebDriver", [`--port=${port}`, `--target=127.0.0.1:${inspector}`], { stdio: "ignore" });
  for (let i = 0; i < 1000; i++) {
    try { if ((await fetch(`http://127.0.0.1:${port}/status`)).ok) break; } catch {}
    await sleep(30);
  }
  let driver;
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
  const stop = async () => {
    await driver.close().catch(() => {});
    wd.kill();
    // The exit lock runs as the window closes; the next start must find the instance gone.
    const gone = new Promise((done) => (app.exitCode !== null || app.signalCode !== null ? done() : app.once("exit", done)));
    await Promise.race([gone, sleep(5000)]);
    if (app.exitCode === null && app.signalCode === null) {
      app.kill("SIGKILL");
      await gone;
    }
  };
  return { app, driver, stop };
}

async function phase(driver, wanted, timeoutMs = 60000) {
  await driver.wait(async () => {
    try {
      return (await driver.executeScript("return document.querySelector('.app')?.dataset.phase")) === wanted;
    } catch {
      return false;  // the page may not be there yet
    }
  }, timeoutMs);
}

// Submits the filled unlock form and times it in the page: the unlock reply, and the first frame
// after the list shows `count` items with its rows.
const UNLOCK_TIMING = `
  const [count, done] = arguments;
  const sent = new Map();
  let replyAt = null;
  const onInvoke = (e) => { try { const c = JSON.parse(e.detail); sent.set(c.id, c.cmd); } catch {} };
  const onReply = (e) => { try { const r = JSON.parse(e.detail); if (sent.get(r.id) === 'vault_unlock' && replyAt === null) replyAt = performance.now(); } catch {} };
  document.addEventListener('quorel:invoke', onInvoke, true);
  document.addEventListener('quorel:reply', onReply, true);
  const finish = (value) => {
    document.removeEventListener('quorel:invoke', onInvoke, true);
    document.removeEventListener('quorel:reply', onReply, true);
    done(value);
  };
  const listed = () => {
    const shown = document.querySelector('.list__count')?.textContent ?? '';
    return document.querySelectorAll('.list__rows .item-row').length > 0 && shown.replace(/\\D/g, '') === String(count);
  };
  const start = performance.now();
  document.querySelector('.unlock form button[type=submit]').click();
  const limit = setTimeout(() => finish({ error: 'the list did not come within 60 s' }), 60000);
  const look = () => {
    if (!listed()) return requestAnimationFrame(look);
    requestAnimationFrame(() => requestAnimationFrame(() => {
      clearTimeout(limit);
      const painted = performance.now();
      finish({ submitToPainted: painted - start, replyToPainted: replyAt === null ? null : painted - replyAt,
               submitToReply: replyAt === null ? null : replyAt - start });
    }));
  };
  requestAnimationFrame(look);`;

const median = (values) => {
  const v = values.filter((x) => typeof x === "number").sort((a, b) => a - b);
  return v.length ? (v[(v.length - 1) >> 1] + v[v.length >> 1]) / 2 : NaN;
};

const root = mkdtempSync(join(tmpdir(), "quorel-bench-unlock-"));
const dirs = {};
for (const name of ["data", "run", "home", "cache"]) {
  dirs[name] = join(root, name);
  mkdirSync(dirs[name], { mode: 0o700 });
}
const csv = join(root, "export.csv");
writeFileSync(csv, csvExport(ITEMS), { mode: 0o600 });

try {
  // The vault, made and filled once.
  {
    const first = await startProgram(dirs);
    try {
      await phase(first.driver, "setup");
      const created = await bridgeCall(first.driver, "vault_create", { name: "Banco", masterPassword: PASSWORD }, 60000);
      if (!created.ok) throw new Error(`vault not made: ${JSON.stringify(created.error ?? created)}`);
      const imported = await bridgeCall(first.driver, "import_commit", { path: csv, options: {} }, 600000);
      if (!imported.ok) throw new Error(`import failed: ${JSON.stringify(imported.error ?? imported)}`);
      console.log(`vault made with ${ITEMS} imported items`);
    } finally {
      await first.stop();
    }
  }

  const program = await startProgram(dirs);
  const results = [];
  let tree = [];
  try {
    const { driver } = program;
    for (let i = 0; i < RUNS; i++) {
      await phase(driver, "locked");
      const field = await driver.findElement(By.css(".unlock form input[type=password]"));
      await field.clear();
      await field.sendKeys(PASSWORD);
      const r = await driver.executeAsyncScript(UNLOCK_TIMING, ITEMS);
      if (r.error) throw new Error(r.error);
      results.push(r);
      const ms = (x) => (x === null ? "n/a" : `${Math.round(x)} ms`);
      console.log(`unlock ${i + 1}: submit to painted list ${ms(r.submitToPainted)} (unlock reply ${ms(r.submitToReply)}, reply to painted list ${ms(r.replyToPainted)})`);
      if (i === RUNS - 1) {
        await sleep(1000);  // the list's later parts (health marks) come in
        tree = processTree(program.app.pid);
      } else {
        await bridgeCall(driver, "vault_lock", {}, 30000);
      }
    }
  } finally {
    await program.stop();
  }

  const warm = results.slice(1);
  console.log(`median warm unlock of ${ITEMS} items, submit to painted list: ${Math.round(median(warm.map((r) => r.submitToPainted)))} ms over ${warm.length} unlocks`);
  console.log(`median warm unlock of ${ITEMS} items, unlock reply to painted list: ${Math.round(median(warm.map((r) => r.replyToPainted)))} ms (target 150 ms)`);
  const mib = (kib) => (kib / 1024).toFixed(1);
  for (const p of tree) console.log(`  ${p.name.padEnd(20)} ${mib(p.rss).padStart(7)} MiB`);
  const programRss = tree[0]?.rss ?? 0;
  const web = tree.filter((p) => /WebProces/.test(p.name)).reduce((s, p) => s + p.rss, 0);
  console.log(`resident memory with ${ITEMS} items open: program ${mib(programRss)} MiB, web process ${mib(web)} MiB, program and web process ${mib(programRss + web)} MiB, all ${mib(tree.reduce((s, p) => s + p.rss, 0))} MiB`);
} finally {
  await sleep(200);
  try {
    rmSync(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 50 });
  } catch {
    // A web process still ending may hold its cache a moment longer: the folder is left to the system.
  }
}
process.exit(0);
