// What another program of the same user can reach of the running window: its processes (ptrace),
// an inspector server, framing of the page, the page's object prototype, the web process's
// hardening and its end, and what a session's log-out signal leaves behind, also with work in flight.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { chmodSync, chownSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, truncateSync, writeFileSync } from "node:fs";
import { connect } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { promisify } from "node:util";
import { Capabilities, WebDriver } from "selenium-webdriver";
import { BIN, bridgeCall, clipboard, exited, freePort, profile, programEnv, removeProfile, sleep, startProgram, until, within } from "./harness.mjs";

const run = promisify(execFile);
const PASSWORD = "Granito-Vespa-Lanterna-Quercia-73";
const SECRET = "Tessera-Ambra-Falco-5519";
const DEFAULT_SETTINGS = {
  autoLockMinutes: 5, lockOnSleep: true, lockOnScreenLock: true, lockOnMinimize: false, clipboardClearSeconds: 30,
  screenCaptureProtection: true, language: "it", theme: "dark", breachCheck: false, quickUnlockDays: 14,
  updateChannel: "stable", installationStats: false,
};

// As root every process may attach to every other; without capabilities (the program and the
// probe alike) root is held to the same rules as an ordinary account.
const CAPLESS = process.getuid() === 0 ? ["setpriv", "--bounding-set=-all", "--inh-caps=-all", "--"] : [];

// The program and all its descendants, by parent id.
function processTree(root) {
  const parents = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      parents.set(Number(name), ppid);
    } catch {}  // gone meanwhile
  }
  const tree = [root];
  for (let i = 0; i < tree.length; i++) for (const [pid, ppid] of parents) if (ppid === tree[i]) tree.push(pid);
  return tree.map((pid) => {
    let name = "?";
    try {
      name = readFileSync(`/proc/${pid}/comm`, "utf8").trim();
    } catch {}
    return { pid, name };
  });
}

// The processes among `pids` whose memory another process of the same user may open, as a
// debugger attaching would. Nothing is read.
async function attachable(pids) {
  const probe = 'for p; do (exec 3</proc/"$p"/mem) 2>/dev/null && echo "$p"; done; exit 0';
  const [cmd, ...args] = [...CAPLESS, "sh", "-c", probe, "probe", ...pids.map(String)];
  const { stdout } = await run(cmd, args, { timeout: 10000 });
  return stdout.split("\n").filter(Boolean).map(Number);
}

// The formats the clipboard's owner offers; the program's copy carries a target of its own.
async function clipboardTargets() {
  try {
    const { stdout } = await run("xclip", ["-o", "-selection", "clipboard", "-t", "TARGETS"], { timeout: 5000 });
    return stdout;
  } catch {
    return "";
  }
}

const consoleErrors = (out) => out.text.split("\n").filter((l) => /^CONSOLE .*(ERROR|TypeError)/.test(l));
const webProcesses = (pid) => processTree(pid).filter((x) => x.name.startsWith("WebKitWebProces"));

let p;
before(async () => {
  p = await startProgram({ launcher: CAPLESS });
});
after(async () => {
  await p?.stop();
});

// Whether the probe can attach where nothing forbids it (some systems refuse every attach).
async function probeAttaches() {
  const control = spawn(...(CAPLESS.length ? [CAPLESS[0], [...CAPLESS.slice(1), "sleep", "30"]] : ["sleep", ["30"]]), { stdio: "ignore" });
  try {
    await until(5000, "the control process", () => processTree(control.pid)[0].name === "sleep");
    return (await attachable([control.pid])).length > 0;
  } finally {
    control.kill();
  }
}

test("no process of the window can be attached to by another program of the same user", async (t) => {
  if (!(await probeAttaches())) {
    t.skip("this system refuses every attach between processes of one user");
    return;
  }
  const tree = processTree(p.app.pid);
  assert.ok(tree.some((x) => x.name.startsWith("WebKitWebProces")), `no web process in ${JSON.stringify(tree)}`);
  // WebKit's network process loads no code of ours, so nothing can close it; it holds no secret:
  // the page is served from the program itself and the page talks to the program directly.
  const open = new Set(await attachable(tree.filter((x) => !x.name.startsWith("WebKitNetworkP")).map((x) => x.pid)));
  assert.deepEqual(tree.filter((x) => open.has(x.pid)), []);
});

test("the page's object prototype is frozen and the front end runs", async () => {
  const { driver } = p;
  await driver.wait(async () => driver.executeScript("return document.getElementById('root')?.childElementCount > 0"), 10000);
  assert.equal(await driver.executeScript("return Object.isFrozen(Object.prototype)"), true);
  assert.equal(await driver.executeScript("try { Object.prototype.polluted = 1; } catch {} return ({}).polluted === undefined"), true);
  assert.deepEqual(consoleErrors(p.appOut), []);
});

// The "no console error" checks of the window tests look for these lines: an error the page makes
// must reach the program's output, or every such check passes whatever the page does.
test("a console error of the page reaches the program's output", async () => {
  const { driver } = p;
  await driver.executeScript("console.error('quorel-console-probe ' + 1); return true;");
  await until(10000, "the console line on the program's output", () => consoleErrors(p.appOut).some((l) => l.includes("quorel-console-probe 1")));
  p.appOut.text = p.appOut.text.replace(/^CONSOLE .*quorel-console-probe.*$/gm, "");
});

test("the page refuses to be shown in a frame", async () => {
  const { driver } = p;
  // Read once the frame's load is over: its load or error event, or, as a page that stops itself
  // at its start fires neither (it stays "loading"), its own document begun, read a frame later
  // (the parser takes our small page whole, so by then a page not stopped has its root).
  const framed = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    const frame = document.createElement('iframe');
    let over = false;
    const deadline = setTimeout(() => settle('nothing'), 20000);
    function ours() {
      try {
        const doc = frame.contentDocument;
        return !!doc && doc.URL.startsWith('quorel://app/') && doc.documentElement !== null;
      } catch {
        return false;
      }
    }
    function settle(event) {
      if (over) return;
      over = true;
      clearTimeout(deadline);
      let shown = false;
      try {
        const doc = frame.contentDocument;
        // Any of the page's own parts: its root element, or a script or style it fetched.
        shown = !!doc && doc.URL.startsWith('quorel://app/') &&
          (doc.getElementById('root') !== null || frame.contentWindow.performance.getEntriesByType('resource').length > 0);
      } catch {}
      frame.remove();
      done({ event, shown });
    }
    function look() {
      if (over) return;
      if (ours()) return requestAnimationFrame(() => settle('stopped'));
      requestAnimationFrame(look);
    }
    frame.addEventListener('load', () => settle('load'), { once: true });
    frame.addEventListener('error', () => settle('error'), { once: true });
    frame.src = 'quorel://app/index.html';
    document.body.appendChild(frame);
    requestAnimationFrame(look);`);
  assert.notEqual(framed.event, "nothing", "the frame's load over within 20 s");
  assert.equal(framed.shown, false, `the page was shown in the frame (${framed.event})`);
  p.appOut.text = p.appOut.text.replace(/^CONSOLE .*$/gm, "");  // the provoked refusal above
});

test("a log-out signal locks the vault, empties the clipboard and ends with status 0", async () => {
  const { driver, app } = p;
  const created = await bridgeCall(driver, "vault_create", { name: "Prova", masterPassword: PASSWORD }, 30000);
  assert.equal(created.value?.ok, true, JSON.stringify(created.value?.error));
  const list = (await bridgeCall(driver, "vault_list")).value.data;
  const wal = `${list[0].path}-wal`;
  assert.ok(existsSync(wal), "an open vault has its log");

  const copied = await bridgeCall(driver, "clipboard_copy", { value: SECRET });
  assert.equal(copied.value?.ok, true, JSON.stringify(copied.value?.error));
  await driver.wait(async () => (await clipboard()) === SECRET, 5000, "the clipboard does not hold the copy");
  // A clipboard manager takes the text over, as many desktops run one: the copy then outlives a
  // program that just ends, and only the program's own clearing removes it.
  const manager = spawn("xclip", ["-i", "-selection", "clipboard", "-quiet"], { stdio: ["pipe", "ignore", "ignore"] });
  manager.stdin.end(SECRET);
  try {
    await driver.wait(async () => (await clipboard()) === SECRET && manager.exitCode === null, 5000, "the manager holds no copy");
    await until(5000, "the manager owning the clipboard (the program's own target gone from it)", async () => !(await clipboardTargets()).includes("x-kde-passwordManagerHint"));

    app.kill("SIGTERM");
    await within(15000, exited(app), "exit after SIGTERM");
    const held = await clipboard();
    assert.ok(held === null || held === "", "the clipboard still holds the copy");
    assert.ok(!existsSync(wal) && !existsSync(`${list[0].path}-shm`), "the vault was left open at exit");
    assert.equal(app.signalCode, null, "ended by the signal itself");
    assert.equal(app.exitCode, 0);
  } finally {
    if (manager.exitCode === null) manager.kill();
  }
});

test("without the automation flag an inspector address in the environment opens nothing", async () => {
  const dirs = profile();
  const ports = [await freePort(), await freePort()];
  const env = programEnv(dirs, {
    WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${ports[0]}`,
    WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${ports[1]}`,
  });
  const app = spawn(BIN, [], { env, stdio: ["ignore", "ignore", "ignore"] });
  const listening = (port) =>
    new Promise((done) => {
      const socket = connect(port, "127.0.0.1");
      socket.once("connect", () => (socket.destroy(), done(true)));
      socket.once("error", () => done(false));
    });
  try {
    // The page is loading once a web process runs; WebKit opens its servers before that.
    await within(30000, (async () => {
      while (!processTree(app.pid).some((x) => x.name.startsWith("WebKitWebProces"))) {
        if (app.exitCode !== null) throw new Error(`the program ended with status ${app.exitCode}`);
        await sleep(100);
      }
    })(), "web process");
    for (let i = 0; i < 10; i++) {
      for (const port of ports) assert.equal(await listening(port), false, `something listens on the inspector port ${port}`);
      await sleep(200);
    }
  } finally {
    app.kill("SIGKILL");
    await exited(app);
    removeProfile(dirs);
  }
});

// A copy of the program in a folder of its own, with the extension folder `extensions` fills (none
// when null): WebKit looks for extensions beside the program it runs. With `above`, the program's
// folder is one further down, and `above(root, folder)` then changes the folders above the
// extension folder (false when this account cannot).
function programCopy(extensions, above = null) {
  const root = mkdtempSync(join(tmpdir(), "quorel-copy-"));
  const folder = above ? join(root, "programma") : root;
  if (above) mkdirSync(folder, { mode: 0o755 });
  const bin = join(folder, "quorel");
  copyFileSync(BIN, bin);
  chmodSync(bin, 0o755);
  let made = true;
  if (extensions) {
    mkdirSync(join(folder, "webkit-extensions"));
    made = extensions(join(folder, "webkit-extensions")) !== false;
  }
  if (above) made = above(root, folder) !== false && made;
  // The harness starts the launcher with the program's path and arguments: the copy runs instead.
  return { root, folder, made, launcher: ["sh", "-c", 'shift; exec "$0" "$@"', bin] };
}
const OURS = join(dirname(BIN), "webkit-extensions", "libquorel-harden.so");

// Another account on this system, for a module or folder that must not be taken as ours.
const OTHER_UID = 65534;

// Gives `path` to another account; false where this account may not (only root may give files away).
function giveAway(path) {
  try {
    chownSync(path, OTHER_UID, OTHER_UID);
    return true;
  } catch (e) {
    if (e.code === "EPERM") return false;
    throw e;
  }
}

// A copy of our module cut short, as a half-written update leaves it: the web process dies as it
// loads it.
function truncatedModule(dir) {
  copyFileSync(OURS, join(dir, "libquorel-harden.so"));
  truncateSync(join(dir, "libquorel-harden.so"), 8 * 1024);
}

// Our module, whole, in a folder elsewhere beside the copy: the target of the links below.
function elsewhere(dir) {
  const away = join(dirname(dir), "elsewhere");
  mkdirSync(away, { recursive: true });
  copyFileSync(OURS, join(away, "libquorel-harden.so"));
  return away;
}

// Our module, whole, alone in the extension folder.
const oursAlone = (dir) => copyFileSync(OURS, join(dir, "libquorel-harden.so"));

// The page's text colour, light in a dark theme: the canvas takes the scheme's colour too.
const TEXT_COLOUR = "return getComputedStyle(document.body).color";
const light = (colour) => colour.match(/\d+/g).slice(0, 3).map(Number).reduce((a, b) => a + b, 0) > 3 * 128;

// Without our extension in its web process, or with a module there that others could have put
// or changed, or with a folder above it that another account could swap, the page would run open
// to other programs: the window shows a page that says why and names what is at fault instead, in
// the theme the front end would show, the bridge answers nothing, and a line says why.
test("without its hardening extension the window shows no page of ours and says why", async (t) => {
  const folderWrong = /la cartella webkit-extensions/;
  const cases = [
    { name: "no extension folder", extensions: null, why: folderWrong, named: (c) => join(c.folder, "webkit-extensions") },
    {
      name: "another module beside ours",
      extensions: (dir) => {
        oursAlone(dir);
        copyFileSync(OURS, join(dir, "libaltro.so"));
      },
      why: folderWrong,
      named: (c) => join(c.folder, "webkit-extensions", "libaltro.so"),
      look: { theme: "light", dark: false },
    },
    {
      name: "our module does not load",
      extensions: (dir) => writeFileSync(join(dir, "libquorel-harden.so"), "not a module"),
      why: /l'estensione che protegge il processo web non si è caricata/,
    },
    {
      name: "the folder is a link",
      extensions: (dir) => {
        const away = elsewhere(dir);
        rmSync(dir, { recursive: true });
        symlinkSync(away, dir);
      },
      why: folderWrong,
      named: (c) => join(c.folder, "webkit-extensions"),
    },
    {
      name: "our module is a link",
      extensions: (dir) => symlinkSync(join(elsewhere(dir), "libquorel-harden.so"), join(dir, "libquorel-harden.so")),
      why: folderWrong,
      named: (c) => join(c.folder, "webkit-extensions", "libquorel-harden.so"),
    },
    {
      name: "the folder is writable by others",
      extensions: (dir) => {
        oursAlone(dir);
        chmodSync(dir, 0o757);
      },
      why: folderWrong,
      named: (c) => join(c.folder, "webkit-extensions"),
    },
    {
      name: "our module is writable by its group",
      look: { theme: "dark", gtk: "Adwaita", dark: true },
      extensions: (dir) => {
        oursAlone(dir);
        chmodSync(join(dir, "libquorel-harden.so"), 0o775);
      },
      why: folderWrong,
      named: (c) => join(c.folder, "webkit-extensions", "libquorel-harden.so"),
    },
    {
      name: "our module belongs to another account",
      extensions: (dir) => {
        oursAlone(dir);
        return giveAway(join(dir, "libquorel-harden.so"));
      },
      why: folderWrong,
      named: (c) => join(c.folder, "webkit-extensions", "libquorel-harden.so"),
    },
    {
      name: "the folder belongs to another account",
      extensions: (dir) => {
        oursAlone(dir);
        return giveAway(dir);
      },
      why: folderWrong,
      named: (c) => join(c.folder, "webkit-extensions"),
    },
    {
      name: "the program's folder is writable by others",
      extensions: oursAlone,
      above: (root, folder) => chmodSync(folder, 0o757),
      why: folderWrong,
      named: (c) => c.folder,
      look: { theme: "system", gtk: "Adwaita:dark", dark: true },
    },
    {
      name: "a folder above the program's is writable by its group",
      extensions: oursAlone,
      above: (root) => chmodSync(root, 0o775),
      why: folderWrong,
      named: (c) => c.root,
      look: { theme: "system", gtk: "Adwaita", dark: false },
    },
    {
      name: "a folder above the program's belongs to another account",
      extensions: oursAlone,
      above: (root) => giveAway(root),
      why: folderWrong,
      named: (c) => c.root,
    },
  ];
  for (const c of cases) {
    const copy = programCopy(c.extensions, c.above);
    if (!copy.made) {
      t.diagnostic(`${c.name}: skipped, this account cannot give a file to another`);
      rmSync(copy.root, { recursive: true, force: true });
      continue;
    }
    let q;
    try {
      // The saved theme and the system's (none: the front end's default, dark, on a light system).
      const look = c.look ?? { gtk: "Adwaita", dark: true };
      q = await startProgram({
        launcher: copy.launcher,
        settings: look.theme ? { ...DEFAULT_SETTINGS, theme: look.theme } : undefined,
        env: { GTK_THEME: look.gtk },
      });
      const { driver } = q;
      const shown = await driver.executeScript(
        "return { refused: document.getElementById('quorel-refused')?.textContent ?? null, named: [...document.querySelectorAll('.quorel-refused-path')].map((e) => e.textContent), root: document.getElementById('root') !== null }",
      );
      assert.equal(shown.root, false, `${c.name}: the front end was served`);
      assert.match(shown.refused ?? "", c.why, `${c.name}: the page does not say why`);
      const line = q.appOut.text.split("\n").find((l) => l.startsWith("quorel: la finestra non mostra la pagina: ")) ?? "";
      assert.match(line, c.why, `${c.name}: no log line`);
      if (c.named) {
        // Named in both languages, and on the log line.
        assert.deepEqual(shown.named, [c.named(copy), c.named(copy)], `${c.name}: the page does not name what is at fault`);
        assert.ok(line.includes(` (${c.named(copy)}: `), `${c.name}: the log line does not name what is at fault: ${line}`);
      }
      const text = await driver.executeScript(TEXT_COLOUR);
      assert.equal(light(text), look.dark, `${c.name}: the page is not in the ${look.dark ? "dark" : "light"} theme (text ${text})`);
      assert.equal(await bridgeCall(driver, "vault_list", {}, 2000), "timeout", `${c.name}: the bridge answered`);
    } finally {
      await q?.stop();
      rmSync(copy.root, { recursive: true, force: true });
    }
  }
});

// A module cut short, as a half-written update leaves it, kills each web process as it loads: after
// a few such ends in a row the window stops reloading and shows why, in a web process given no
// module, which lives on.
test("a module that kills its web process as it loads ends on the refusal page, with no more reloads", async () => {
  const copy = programCopy(truncatedModule);
  const silent = /quorel: la finestra non mostra la pagina: l'estensione che protegge il processo web non si è caricata/;
  let q;
  try {
    q = await startProgram({
      launcher: copy.launcher,
      ready: { pattern: silent, what: "the line saying the window gave up on its web processes" },
      bridge: false,
    });
    const ends = (q.appOut.text.match(/^quorel: processo web /gm) ?? []).length;
    assert.ok(ends >= 2, `only ${ends} web processes ended before the window gave up`);
    const { driver } = q;
    await driver.wait(async () => driver.executeScript("return document.getElementById('quorel-refused') !== null"), 30000, "the refusal page");
    const shown = await driver.executeScript("return { refused: document.getElementById('quorel-refused').textContent, root: document.getElementById('root') !== null }");
    assert.equal(shown.root, false, "the front end was served");
    assert.match(shown.refused, /l'estensione che protegge il processo web non si è caricata/);
    assert.equal(await bridgeCall(driver, "vault_list", {}, 2000), "timeout", "the bridge answered");
    // The page stands in a process that loaded no module: no web process ended meanwhile.
    assert.equal((q.appOut.text.match(/^quorel: processo web /gm) ?? []).length, ends, "a web process ended after the window gave up");
    assert.equal(webProcesses(q.app.pid).length, 1);
  } finally {
    await q?.stop();
    rmSync(copy.root, { recursive: true, force: true });
  }
});

// Each new web process loads the extension folder anew: a module put there while the program runs
// keeps the page out of the next one.
test("a module added to the extension folder while the program runs keeps the page out of the next web process", async () => {
  const copy = programCopy((dir) => copyFileSync(OURS, join(dir, "libquorel-harden.so")));
  let q;
  try {
    q = await startProgram({ launcher: copy.launcher });
    assert.equal(await q.driver.executeScript("return document.getElementById('quorel-refused') === null"), true);
    copyFileSync(OURS, join(copy.root, "webkit-extensions", "libaltro.so"));
    const again = await afterCrash(q);
    await until(15000, "the refusal page in the new web process", async () =>
      /la cartella webkit-extensions/.test(await again.executeScript("return document.getElementById('quorel-refused')?.textContent ?? ''").catch(() => "")),
    );
    assert.equal(await again.executeScript("return document.getElementById('root') !== null"), false);
  } finally {
    await q?.stop();
    rmSync(copy.root, { recursive: true, force: true });
  }
});

// WEBKIT_INJECTED_BUNDLE_PATH names a folder whose bundle replaces WebKit's, the one that loads
// our extension: here a folder with none, so no extension would load at all.
test("a bundle path in the environment does not keep the hardening out", async () => {
  const bundles = mkdtempSync(join(tmpdir(), "quorel-bundle-"));
  const q = await startProgram({ launcher: CAPLESS, env: { WEBKIT_INJECTED_BUNDLE_PATH: bundles } });
  try {
    await q.driver.wait(async () => q.driver.executeScript("return document.getElementById('root')?.childElementCount > 0"), 15000, "the front end");
    assert.equal(await q.driver.executeScript("return document.getElementById('quorel-refused') !== null"), false);
  } finally {
    await q.stop();
    rmSync(bundles, { recursive: true, force: true });
  }
});

// Kills the program's web process and waits for the program to replace it. WebDriver ends a
// session whose page crashed: the new session the test goes on in.
async function afterCrash(q) {
  const [web] = webProcesses(q.app.pid);
  assert.ok(web, "no web process");
  process.kill(web.pid, "SIGKILL");
  await until(15000, "the program's line on the ended web process", () => /quorel: processo web .*: cassaforte bloccata, pagina ricaricata/.test(q.appOut.text));
  await q.driver.quit().catch(() => {});
  let again = null;
  await until(30000, "a new session", async () => {
    const made = WebDriver.createSession(q.driver.getExecutor(), new Capabilities({ browserName: "quorel" }));
    again = (await made.getSession().then(() => true, () => false)) ? made : null;
    return again !== null;
  });
  return again;
}

// The page held the open vault's secrets: a web process that ends (a crash, the memory limit) is
// replaced by a fresh one showing the unlock screen, the vault locked and the reason said.
test("a web process that ends is replaced: the vault is locked and the unlock screen says why", async (t) => {
  const q = await startProgram({ launcher: CAPLESS });
  try {
    const { driver } = q;
    const created = await bridgeCall(driver, "vault_create", { name: "Prova", masterPassword: PASSWORD }, 30000);
    assert.equal(created.value?.ok, true, JSON.stringify(created.value?.error));
    assert.equal((await bridgeCall(driver, "items_counts")).value?.ok, true, "the new vault is not open");
    const [first] = webProcesses(q.app.pid);
    const again = await afterCrash(q);
    const notices = ["La finestra si è riavviata dopo un errore: cassaforte bloccata per sicurezza.", "The window restarted after an error: the vault was locked to be safe."];
    await until(30000, "the unlock screen with the reason in a new web process", async () =>
      notices.includes(await again.executeScript("return document.querySelector('.unlock__reason')?.textContent ?? null").catch(() => null)),
    );
    const counts = await bridgeCall(again, "items_counts");
    assert.equal(counts.value?.error?.code, "locked", JSON.stringify(counts.value));
    const [second] = webProcesses(q.app.pid);
    assert.ok(second && second.pid !== first.pid, "no new web process");
    if (await probeAttaches()) {
      assert.deepEqual(await attachable([second.pid]), [], "the new web process is open to other programs");
    } else {
      t.diagnostic("this system refuses every attach: the new web process's hardening is not checked");
    }
    assert.deepEqual(consoleErrors(q.appOut), []);
  } finally {
    await q.stop();
  }
});

// The calls of `calls` sent at once through the page's bridge events, not awaited: their answers
// are counted in window.__answered.
function fire(driver, calls) {
  return driver.executeScript(
    `window.__answered = 0;
     document.addEventListener('quorel:reply', (e) => { if (JSON.parse(e.detail).id >= 5e8) window.__answered++; });
     arguments[0].forEach((c, i) => document.dispatchEvent(new CustomEvent('quorel:invoke', { detail: JSON.stringify({ id: 5e8 + i, cmd: c.cmd, args: c.args }) })));`,
    calls,
  );
}

// Log-out with saves in flight: the copied secret goes at once, the queued saves are dropped, the
// vault is closed and the program ends.
test("a log-out signal with many saves queued empties the clipboard at once and closes the vault", async () => {
  const q = await startProgram();
  const manager = spawn("xclip", ["-i", "-selection", "clipboard", "-quiet"], { stdio: ["pipe", "ignore", "ignore"] });
  try {
    const { driver, app } = q;
    const created = await bridgeCall(driver, "vault_create", { name: "Prova", masterPassword: PASSWORD }, 30000);
    assert.equal(created.value?.ok, true, JSON.stringify(created.value?.error));
    const { path } = (await bridgeCall(driver, "vault_list")).value.data[0];
    const copied = await bridgeCall(driver, "clipboard_copy", { value: SECRET });
    assert.equal(copied.value?.ok, true, JSON.stringify(copied.value?.error));
    await driver.wait(async () => (await clipboard()) === SECRET, 5000, "the clipboard does not hold the copy");
    // A clipboard manager holds the copy, so only the program's own clearing removes it.
    manager.stdin.end(SECRET);
    await driver.wait(async () => (await clipboard()) === SECRET && manager.exitCode === null, 5000, "the manager holds no copy");

    const item = (i) => ({
      id: null, kind: "login", title: `Voce ${i}`, urls: [], username: `utente${i}`, password: `Pw-${i}-Lampada-Vento`,
      totp: null, totpToken: null, notes: null, folderId: null, tags: [], favorite: false, fields: [],
    });
    await fire(driver, Array.from({ length: 200 }, (_, i) => ({ cmd: "item_save", args: { item: item(i) } })));
    await driver.wait(async () => (await driver.executeScript("return window.__answered")) > 0, 15000, "no save answered");
    app.kill("SIGTERM");
    await until(3000, "the clipboard emptied after the log-out signal", async () => ["", null].includes(await clipboard()));
    await within(20000, exited(app), "exit after SIGTERM");
    assert.equal(app.exitCode, 0);
    assert.ok(!existsSync(`${path}-wal`) && !existsSync(`${path}-shm`), "the vault was left open at exit");
  } finally {
    if (manager.exitCode === null) manager.kill();
    await q.stop();
  }
});

// Log-out while an unlock derives its key: the unlock runs to its end and installs nothing, and
// the program ends with the vault file closed (no log beside it).
test("a log-out signal during an unlock lets it end and leaves the vault file closed", async () => {
  // The real key derivation, so the unlock lasts long enough for the signal to land inside it.
  const q = await startProgram({ env: { QUOREL_TEST_CHEAP_KDF: "0" } });
  try {
    const { driver, app } = q;
    const created = await bridgeCall(driver, "vault_create", { name: "Prova", masterPassword: PASSWORD }, 60000);
    assert.equal(created.value?.ok, true, JSON.stringify(created.value?.error));
    const { id, path } = (await bridgeCall(driver, "vault_list")).value.data[0];
    assert.equal((await bridgeCall(driver, "vault_lock")).value?.ok, true);
    const wal = `${path}-wal`;
    await until(5000, "the locked vault's log removed", () => !existsSync(wal));
    await fire(driver, [{ cmd: "vault_unlock", args: { vaultId: id, masterPassword: PASSWORD, secretKey: null, options: { quickUnlock: false, acceptRollback: false } } }]);
    await until(10000, "the unlock opening the vault file", () => existsSync(wal));
    app.kill("SIGTERM");
    await within(30000, exited(app), "exit after SIGTERM");
    assert.equal(app.exitCode, 0);
    assert.ok(!existsSync(wal) && !existsSync(`${path}-shm`), "the vault file was left open at exit");
  } finally {
    await q.stop();
  }
});
