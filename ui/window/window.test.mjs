// The real program window, driven through WebDriver under a private X server: the page, the
// bridge, events, the navigation guard, the file dialogs, single instance and the exit lock.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, readdirSync } from "node:fs";
import { join } from "node:path";
import { createServer } from "node:http";
import { BIN, bridgeCall, exited, programEnv, screenshot, startProgram, within } from "./harness.mjs";

const RELEASE_POLICY = {
  "base-uri": "'none'",
  "connect-src": "ipc: http://ipc.localhost",
  "default-src": "'self'",
  "font-src": "'self'",
  "form-action": "'none'",
  "frame-ancestors": "'none'",
  "img-src": "'self'",
  "object-src": "'none'",
  "script-src": "'self'",
  "style-src": "'self'",
};
const PASSWORD = "Granito-Vespa-Lanterna-Quercia-73";

let p;
before(async () => {
  // Every setting at its default but the lock on minimise.
  p = await startProgram({
    settings: {
      autoLockMinutes: 5, lockOnSleep: true, lockOnScreenLock: true, lockOnMinimize: true, clipboardClearSeconds: 30,
      screenCaptureProtection: true, language: "it", theme: "dark", breachCheck: false, quickUnlockDays: 14,
      updateChannel: "stable", installationStats: false,
    },
  });
});
after(async () => {
  await p?.stop();
});

const consoleErrors = () => p.appOut.text.split("\n").filter((l) => /^CONSOLE .*ERROR/.test(l));

test("without a display the start fails with status 101 and says so", async () => {
  const env = programEnv(p.dirs);
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  env.XDG_RUNTIME_DIR = `${p.dirs.root}/run-alone`;  // not the running program's: no hand-over
  const alone = spawn(BIN, [], { env, stdio: ["ignore", "pipe", "pipe"] });
  let err = "";
  alone.stderr.on("data", (d) => (err += d));
  assert.equal(await within(15000, exited(alone), "start without display"), 101);
  assert.match(err, /^avvio di Quorel non riuscito: /);
});

test("the page loads under the release policy with no console error", async () => {
  const { driver } = p;
  await driver.wait(async () => driver.executeScript("return document.getElementById('root')?.childElementCount > 0"), 15000, "the page drawn in #root");
  assert.equal(await driver.getCurrentUrl(), "quorel://app/index.html");
  assert.equal(await driver.getTitle(), "Quorel® Vedu");
  await screenshot(driver, "window-start.png");
  assert.deepEqual(consoleErrors(), []);

  // No policy in the page itself: what an inline script runs into is the response header.
  const violation = await driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    document.addEventListener('securitypolicyviolation', (e) => done({ policy: e.originalPolicy, directive: e.effectiveDirective }), { once: true });
    const s = document.createElement('script');
    s.textContent = 'window.__inlineRan = true';
    document.head.appendChild(s);
    setTimeout(() => done(null), 3000);`);
  assert.ok(violation, "an inline script was not refused");
  assert.equal(await driver.executeScript("return document.querySelector('meta[http-equiv]')"), null);
  assert.equal(await driver.executeScript("return window.__inlineRan === true"), false);
  const sent = Object.fromEntries(
    violation.policy.split(";").map((d) => d.trim()).filter(Boolean).map((d) => {
      const [name, ...sources] = d.split(/\s+/);
      return [name, sources.join(" ")];
    }),
  );
  assert.deepEqual(sent, RELEASE_POLICY);
  p.appOut.text = p.appOut.text.replace(/^CONSOLE .*$/gm, "");  // the provoked refusal above
});

test("calls go through the bridge; a name outside the table is refused at once", async () => {
  const { driver } = p;
  const list = await bridgeCall(driver, "vault_list");
  assert.deepEqual(list.value, { ok: true, data: [], error: null });

  for (const cmd of ["plugin:dialog|open", "plugin:event|emit", "__quorel_rifiutato__"]) {
    const refused = await bridgeCall(driver, cmd, {}, 2000);
    assert.notEqual(refused, "timeout", cmd);
    assert.equal(refused.ok, false, cmd);
  }
  // Past the page-side filter, as a hostile page script would go: the C++ check alone refuses.
  const raw = await bridgeCall(driver, "test:raw", { cmd: "plugin:dialog|open", args: {} }, 2000);
  assert.equal(raw.ok, false);
  assert.match(raw.error, /plugin:dialog\|open.*not allowed/);
  const rawAllowed = await bridgeCall(driver, "test:raw", { cmd: "vault_list", args: {} }, 2000);
  assert.equal(rawAllowed.ok, true);
});

test("events sent by the service reach the page; minimising locks", async () => {
  const { driver } = p;
  const created = await bridgeCall(driver, "vault_create", { name: "Prova", masterPassword: PASSWORD }, 30000);
  assert.equal(created.value?.ok, true, JSON.stringify(created.value?.error));
  const listened = await bridgeCall(driver, "plugin:event|listen", { event: "quorel://locked", target: { kind: "Any" }, handler: 777001 });
  assert.equal(listened.ok, true);
  // The page keeps every delivery from here on, so an event that comes before the test looks is
  // not missed.
  await driver.executeScript(`
    window.__locked = [];
    document.addEventListener('quorel:event', (e) => {
      const d = JSON.parse(e.detail);
      if (d.handler === 777001) window.__locked.push(d);
    });`);
  const nextLocked = async () => {
    await driver.wait(async () => (await driver.executeScript("return window.__locked.length")) > 0, 15000, "a quorel://locked event in the page");
    return driver.executeScript("return window.__locked.shift()");
  };

  // The vault is open; with lockOnMinimize on, minimising the window locks it.
  assert.equal((await bridgeCall(driver, "items_search", { query: "", filters: { scope: "all" }, sort: "title" })).value?.ok, true);
  assert.equal((await bridgeCall(driver, "test:minimise")).value, true);
  assert.deepEqual(await nextLocked(), { handler: 777001, event: "quorel://locked", payload: { reason: "minimize" } });
  const search = await bridgeCall(driver, "items_search", { query: "", filters: { scope: "all" }, sort: "title" });
  assert.equal(search.value?.error?.code, "locked");

  const locked = await bridgeCall(driver, "vault_lock");
  assert.equal(locked.value?.ok, true);
  assert.deepEqual(await nextLocked(), { handler: 777001, event: "quorel://locked", payload: { reason: "manual" } });

  const unlisten = await bridgeCall(driver, "plugin:event|unlisten", { event: "quorel://locked", eventId: listened.value });
  assert.equal(unlisten.ok, true);
});

test("no navigation away from the program's own pages and no new window", async () => {
  const { driver } = p;
  // A page that would load if the navigation were let through: served here, on 127.0.0.1.
  const served = [];
  const server = createServer((req, res) => {
    served.push(req.url);
    res.setHeader("content-type", "text/html");
    res.end("<!doctype html><title>fuori</title><p>fuori</p>");
  });
  await new Promise((done) => server.listen(0, "127.0.0.1", done));
  const outside = `http://127.0.0.1:${server.address().port}/pagina`;
  const refusals = (refused) => p.appOut.text.split("\n").filter((l) => refused.test(l)).length;
  try {
    // Each with the line its refusal writes: the program's own guard, or the engine's, which
    // refuses a local file to any page before the program is asked.
    for (const [target, refused] of [
      [outside, /^quorel: navigazione rifiutata \(http\)$/],
      ["file:///etc/hostname", /^(quorel: navigazione rifiutata \(file\)|CONSOLE ERROR Not allowed to load local resource: file:.*)$/],
      ["data:text/html,<p>x</p>", /^quorel: navigazione rifiutata \(data\)$/],
    ]) {
      const before = refusals(refused);
      await driver.executeScript("location.href = arguments[0]", target);
      // The decision: the refusal's line, or the page asked for from the server.
      await driver.wait(() => refusals(refused) > before || served.length > 0, 15000, `the refusal of a navigation to ${target.slice(0, 30)}`);
      assert.deepEqual(served, [], target);
      assert.equal(refusals(refused), before + 1, target);
      assert.equal(await driver.getCurrentUrl(), "quorel://app/index.html", target);
    }
  } finally {
    server.closeAllConnections();
    server.close();
  }
  assert.equal(await driver.executeScript("return window.open('https://example.com/') === null"), true);
  assert.equal(await driver.executeScript("return window.open('quorel://app/index.html') === null"), true);
  // The program refuses a new view at once (window.open is answered by then): no window can follow.
  assert.equal((await driver.getAllWindowHandles()).length, 1);
  assert.equal((await bridgeCall(driver, "vault_list")).ok, true);  // the page and its bridge are still there
  p.appOut.text = p.appOut.text.replace(/^CONSOLE ERROR Not allowed to load local resource: file:.*$/gm, "");  // the provoked refusal above
});

// The file dialogs open now, each closed as a cancel, once at least one has opened.
async function closedDialogs(driver, what) {
  let open = [];
  await driver.wait(async () => (open = (await bridgeCall(driver, "test:dialogs_close")).value).length > 0, 15000, what);
  return open;
}

test("the seven file dialogs open from pool threads and a cancel answers none", async () => {
  const { driver } = p;
  const expected = [
    { title: "Salva il Kit di emergenza", kind: "save", filter: { name: "PDF", patterns: ["*.[pP][dD][fF]"] }, name: "prova" },
    { title: "Cartella del backup", kind: "folder", filter: null, name: null },
    { title: "Apri un backup di Quorel", kind: "open", filter: { name: "Backup di Quorel", patterns: ["*.[qQ][uU][oO][rR][eE][lL]-[bB][aA][cC][kK][uU][pP]"] }, name: null },
    { title: "Importa da un altro gestore di password", kind: "open", filter: { name: "Esportazioni (CSV, JSON, XML)", patterns: ["*.[cC][sS][vV]", "*.[jJ][sS][oO][nN]", "*.[xX][mM][lL]"] }, name: null },
    { title: "Esporta in chiaro", kind: "save", filter: { name: "JSON", patterns: ["*.[jJ][sS][oO][nN]"] }, name: "prova" },
    { title: "Leggi il QR del codice 2FA", kind: "open", filter: { name: "Immagini (PNG, JPEG, BMP)", patterns: ["*.[pP][nN][gG]", "*.[jJ][pP][gG]", "*.[jJ][pP][eE][gG]", "*.[bB][mM][pP]"] }, name: null },
    { title: "Apri una cassaforte", kind: "open", filter: { name: "Cassaforte di Quorel Vedu", patterns: ["*.[qQ][uU][oO][rR][eE][lL]"] }, name: null },
  ];
  for (let slot = 0; slot < 7; slot++) {
    const answer = bridgeCall(driver, "test:dialog", { slot }, 20000);
    const open = await closedDialogs(driver, `the dialog of slot ${slot}`);
    assert.deepEqual(open, [{ ...expected[slot], visible: true }], `slot ${slot}`);
    assert.deepEqual((await answer).value, { path: null }, `slot ${slot}`);
  }
  // Asked on the main thread, a dialog is refused rather than awaited for ever.
  assert.equal((await bridgeCall(driver, "test:dialog_main")).value, true);

  // Through a real command: the open-vault dialog, cancelled, answers "cancelled".
  const opened = bridgeCall(driver, "vault_open_file", { path: null }, 20000);
  const open = await closedDialogs(driver, "the open-vault dialog");
  assert.equal(open[0]?.title, "Apri una cassaforte");
  assert.equal((await opened).value?.error?.code, "cancelled");
});

test("a second launch hands over and exits 0; the first window comes forward", async () => {
  const { driver, dirs } = p;
  await bridgeCall(driver, "test:hide");
  await driver.wait(async () => driver.executeScript("return document.visibilityState === 'hidden'"), 15000, "the window hidden");
  const second = spawn(BIN, ["--qualcosa", "file.quorel"], { env: programEnv(dirs), stdio: ["ignore", "pipe", "pipe"] });
  let out = "";
  second.stdout.on("data", (d) => (out += d));
  second.stderr.on("data", (d) => (out += d));
  const code = await within(15000, exited(second), "second launch");
  assert.equal(code, 0, out);
  assert.equal(out, "");
  await driver.wait(async () => driver.executeScript("return document.visibilityState === 'visible' && document.hasFocus()"), 15000, "the first window visible and focused");
  assert.equal((await bridgeCall(driver, "vault_list")).ok, true);
});

test("closing the window locks the open vault and ends the program", async () => {
  const { driver, dirs, app } = p;
  const list = (await bridgeCall(driver, "vault_list")).value.data;
  const unlocked = await bridgeCall(driver, "vault_unlock", {
    vaultId: list[0].id, masterPassword: PASSWORD, secretKey: null, options: { quickUnlock: false, acceptRollback: false },
  }, 30000);
  assert.equal(unlocked.value?.ok, true, JSON.stringify(unlocked.value?.error));
  // An open vault keeps its write-ahead log beside the file; the lock closes the vault, which
  // removes it. A process that merely ended would leave it behind.
  const wal = `${list[0].path}-wal`;
  assert.ok(existsSync(wal), "an open vault has its log");
  await driver.close();
  const code = await within(15000, exited(app), "exit after close");
  assert.equal(code, 0, p.appOut.text);
  assert.ok(!existsSync(wal) && !existsSync(`${list[0].path}-shm`), "the vault was left open at exit");
  assert.deepEqual(consoleErrors(), []);
  assert.deepEqual(readdirSync(join(dirs.data, "Quorel", "vaults")).filter((n) => n.startsWith(".quorel-tmp-")), []);
});
