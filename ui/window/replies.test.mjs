// How calls are answered in the real window: an answer given after WebKit has let go of the
// JavaScript context the call came in (it does so after 10 s without a message), and the quiet
// after it, must leave the program alive and answering; every answer reaches its own call, with
// hundreds in flight, and only the page that asked.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, readFileSync, readdirSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { Capabilities, WebDriver } from "selenium-webdriver";
import { bridgeCall, clipboard, profile, sleep, startProgram, until } from "./harness.mjs";

const run = promisify(execFile);
const PASSWORD = "Granito-Vespa-Lanterna-Quercia-73";
const SECRET = "Tessera-Ambra-Falco-5519";

// WebKit drops its shared JavaScript context for incoming messages after this long without one.
const WEBKIT_CONTEXT_IDLE_MS = 10000;
// The clipboard's longest clearing delay, and how soon the end of the page must clear it: a web
// process's end is seen at once (its socket closes), and the clear is one call on the main loop.
const CLEAR_DELAY_S = 90;
const CLEARED_WITHIN_MS = 5000;
const UNLOCK_OPTIONS = { quickUnlock: false, acceptRollback: false, useHardwareKey: false, hardwareKeyPin: null, acceptDowngrade: false };

// Holds every key derivation while the file named by QUOREL_TEST_KDF_HOLD exists, after touching
// "<that name>.reached"; gives up holding after two minutes, so a lost test never hangs the program.
// It takes itself out of the environment, so WebKit's own processes start without it.
const SHIM = String.raw`
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
typedef int (*argon2_ctx_fn)(void*, int);
static char hold[4096];
__attribute__((constructor)) static void take(void) {
  const char* h = getenv("QUOREL_TEST_KDF_HOLD");
  if (h) snprintf(hold, sizeof hold, "%s", h);
  unsetenv("LD_PRELOAD");
}
int argon2_ctx(void* context, int type) {
  static argon2_ctx_fn real;
  if (!real) real = (argon2_ctx_fn)dlsym(RTLD_NEXT, "argon2_ctx");
  if (hold[0] && access(hold, F_OK) == 0) {
    char reached[4200];
    snprintf(reached, sizeof reached, "%s.reached", hold);
    FILE* f = fopen(reached, "w");
    if (f) fclose(f);
    for (int i = 0; i < 1200 && access(hold, F_OK) == 0; i++) usleep(100000);
  }
  return real(context, type);
}
`;

let p;
let hold;

before(async () => {
  const dirs = profile();
  const source = join(dirs.root, "kdf-hold.c");
  const shim = join(dirs.root, "kdf-hold.so");
  writeFileSync(source, SHIM);
  await run("cc", ["-shared", "-fPIC", "-O1", "-o", shim, source, "-ldl"]);
  hold = join(dirs.root, "kdf-hold");
  p = await startProgram({
    dirs,
    // The real key derivation, so the shim has one to hold. WebKit allocates through the sanitizer
    // here, whose freed blocks keep their bytes: they are overwritten on release, so a read of a
    // freed one fails as it does in the release program.
    env: {
      LD_PRELOAD: shim,
      QUOREL_TEST_KDF_HOLD: hold,
      QUOREL_TEST_CHEAP_KDF: "0",
      ASAN_OPTIONS: "detect_leaks=0:max_free_fill_size=65536:free_fill_byte=85",
    },
  });
});

after(async () => {
  if (hold) rmSync(hold, { force: true });
  await p?.stop();
});

async function waitForFile(driver, path, ms, what) {
  await driver.wait(async () => existsSync(path), ms, what);
}

test("a call answered after WebKit dropped the context it came in leaves the program alive and answering", async () => {
  const { driver, app } = p;
  // The real derivation in the sanitized build, beside every other window test: a minute and more.
  const created = await bridgeCall(driver, "vault_create", { name: "Lenta", masterPassword: PASSWORD }, 180000);
  assert.equal(created.value?.ok, true, JSON.stringify(created.value?.error));
  const vaultId = created.value.data.vault.id;
  assert.equal((await bridgeCall(driver, "vault_lock")).value?.ok, true);

  // An unlock whose key derivation is held past WebKit's idle limit, and a file dialog opened from
  // the pool and left open as long, with no other call meanwhile.
  writeFileSync(hold, "");
  const unlocking = bridgeCall(driver, "vault_unlock", { vaultId, masterPassword: PASSWORD, secretKey: null, options: UNLOCK_OPTIONS }, 180000);
  const dialog = bridgeCall(driver, "test:dialog", { slot: 1 }, 180000);
  await waitForFile(driver, `${hold}.reached`, 30000, "the unlock reached the key derivation");
  await sleep(WEBKIT_CONTEXT_IDLE_MS + 2000);
  const closed = (await bridgeCall(driver, "test:dialogs_close")).value;
  assert.equal(closed.length, 1, `the held dialog was not open: ${JSON.stringify(closed)}`);
  rmSync(hold);
  const unlocked = await unlocking;
  assert.notEqual(unlocked, "timeout", "the held unlock was never answered");
  assert.equal(unlocked.value?.ok, true, JSON.stringify(unlocked.value?.error));
  const dialogAnswer = await dialog;
  assert.notEqual(dialogAnswer, "timeout", "the held dialog call was never answered");
  assert.deepEqual(dialogAnswer.value, { path: null });
  // Both went back as reply events: a message reply kept past its handler is what brings WebKit down.
  assert.equal((await bridgeCall(driver, "test:replies", { id: 0 })).value?.late, 0, "an answer went back through a message reply kept past its handler");

  // The calls a page makes on an unlock, then the quiet: WebKit drops the context they used in it.
  for (const cmd of ["items_counts", "vault_list", "settings_get"]) {
    const reply = await bridgeCall(driver, cmd, {}, 15000);
    assert.equal(reply.value?.ok, true, `${cmd}: ${JSON.stringify(reply.value?.error)}`);
  }
  await sleep(WEBKIT_CONTEXT_IDLE_MS + 5000);
  assert.equal(app.signalCode, null, `the program died after the late answer\n${p.appOut.text.slice(-4000)}`);
  assert.equal(app.exitCode, null, "the program ended after the late answer");
  const counts = await bridgeCall(driver, "items_counts", {}, 15000);
  assert.equal(counts.value?.ok, true, JSON.stringify(counts.value?.error));
  assert.equal(app.signalCode, null, "the program died answering the call after the quiet");
});

// Calls fired at once, not awaited, each with its own id from `base`; every reply event for those ids
// is kept in window.__replies.
function fire(driver, base, calls) {
  return driver.executeScript(
    `const [base, calls] = arguments;
     window.__replies = [];
     document.addEventListener('quorel:reply', (e) => {
       const reply = JSON.parse(e.detail);
       if (reply.id >= base && reply.id < base + calls.length) window.__replies.push(reply);
     });
     calls.forEach((c, i) => document.dispatchEvent(new CustomEvent('quorel:invoke', { detail: JSON.stringify({ id: base + i, cmd: c.cmd, args: c.args }) })));`,
    base,
    calls,
  );
}

// Hundreds of calls in flight at once, answered by the pool in any order, with refusals among them:
// those the command refuses (answered from the pool like the rest) and those the program refuses
// before any command runs (answered at once, in the message's own reply). Each call gets one
// answer, and it is its own: every password generated has the length its call asked for.
test("with hundreds of calls in flight and refusals among them, each answer reaches its own call", async () => {
  const { driver } = p;
  const options = (length) => ({ mode: "password", length, lowercase: true, uppercase: true, digits: true, symbols: true, excludeAmbiguous: false });
  const calls = Array.from({ length: 300 }, (_, i) => {
    switch (i % 3) {
      case 0:
        return { cmd: "generator_generate", args: { options: options(8 + ((i / 3) % 121)) }, expect: { length: 8 + ((i / 3) % 121) } };
      case 1:
        return { cmd: "generator_generate", args: { options: options(129 + i) }, expect: { code: "invalid_input" } };
      default:
        return { cmd: "test:raw", args: { cmd: "plugin:dialog|open", args: {} }, expect: { refused: /not allowed/ } };
    }
  });
  const base = 6e8;
  await fire(driver, base, calls);
  await driver.wait(
    async () => (await driver.executeScript("return window.__replies.length")) >= calls.length,
    60000,
    `an answer to each of the ${calls.length} calls`,
  );
  const replies = await driver.executeScript("return window.__replies");
  const byCall = new Map();
  for (const reply of replies) byCall.set(reply.id - base, [...(byCall.get(reply.id - base) ?? []), reply]);
  for (const [i, call] of calls.entries()) {
    const got = byCall.get(i) ?? [];
    assert.equal(got.length, 1, `call ${i} (${call.cmd}) got ${got.length} answers`);
    const [reply] = got;
    if (call.expect.refused) {
      assert.equal(reply.ok, false, `call ${i}: ${JSON.stringify(reply)}`);
      assert.match(reply.error, call.expect.refused, `call ${i}`);
    } else if (call.expect.code) {
      assert.equal(reply.value?.error?.code, call.expect.code, `call ${i}: ${JSON.stringify(reply)}`);
    } else {
      assert.equal(reply.value?.ok, true, `call ${i}: ${JSON.stringify(reply.value?.error)}`);
      assert.equal(reply.value.data.password.length, call.expect.length, `call ${i}: the answer of another call`);
    }
  }
});

// A call still under way when its page is replaced (a reload) is answered into nothing: the new page,
// which may have given out the same ids, never sees it.
test("an answer that comes after its page was replaced stays out of the page loaded since", async () => {
  const { driver } = p;
  const id = 7e8 + Math.floor(Math.random() * 1e8);
  // A real command that waits on a file dialog on the pool until the test closes it.
  await driver.executeScript(
    "document.dispatchEvent(new CustomEvent('quorel:invoke', { detail: JSON.stringify({ id: arguments[0], cmd: 'vault_open_file', args: { path: null } }) }))",
    id,
  );
  await until(15000, "the open-vault dialog open", async () => (await bridgeCall(driver, "test:dialogs_open")).value?.length === 1);
  await driver.navigate().refresh();
  await driver.wait(
    async () => driver.executeScript("return document.documentElement.hasAttribute('data-quorel-bridge') && document.readyState === 'complete'"),
    30000,
    "the page loaded anew with its bridge",
  );
  await driver.executeScript(
    `window.__late = [];
     document.addEventListener('quorel:reply', (e) => { if (JSON.parse(e.detail).id === arguments[0]) window.__late.push(e.detail); });`,
    id,
  );
  assert.equal((await bridgeCall(driver, "test:dialogs_close")).value?.length, 1, "the dialog did not outlive the page");
  await until(15000, "the held call's answer handed to the delivery", async () => (await bridgeCall(driver, "test:replies", { id })).value?.handled === true);
  // A call answered after it: its answer reaches the page behind the held one's, had that one gone on.
  assert.equal((await bridgeCall(driver, "vault_list")).value?.ok, true);
  assert.deepEqual(await driver.executeScript("return window.__late"), [], "the answer reached the page loaded since");
});

// The program's web processes, by parent id from the program down.
function webProcesses(root) {
  const parents = new Map();
  for (const name of readdirSync("/proc")) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, "utf8");
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]));
    } catch {}  // gone meanwhile
  }
  const tree = [root];
  for (let i = 0; i < tree.length; i++) for (const [pid, ppid] of parents) if (ppid === tree[i]) tree.push(pid);
  return tree.filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/comm`, "utf8").startsWith("WebKitWebProces");
    } catch {
      return false;
    }
  });
}

// A web process that ends with many saves waiting: the copied secret goes and the unlock screen
// comes back without the saves running first; the saves that were waiting find the vault locked.
test("a web process that ends with saves queued empties the clipboard and locks without running them", async () => {
  const q = await startProgram();
  try {
    const { driver } = q;
    const created = await bridgeCall(driver, "vault_create", { name: "Affollata", masterPassword: PASSWORD }, 30000);
    assert.equal(created.value?.ok, true, JSON.stringify(created.value?.error));
    const vaultId = created.value.data.vault.id;
    // The longest clearing delay: only a clear made at once by the end of the page comes within the
    // test's deadline.
    const settings = (await bridgeCall(driver, "settings_get")).value.data;
    assert.equal((await bridgeCall(driver, "settings_set", { settings: { ...settings, clipboardClearSeconds: CLEAR_DELAY_S } })).value?.ok, true);
    const copied = await bridgeCall(driver, "clipboard_copy", { value: SECRET });
    assert.equal(copied.value?.data?.clearsInSeconds, CLEAR_DELAY_S, JSON.stringify(copied.value?.error));
    const copiedAt = Date.now();
    await driver.wait(async () => (await clipboard()) === SECRET, 5000, "the clipboard holding the copy");
    const item = (i) => ({
      id: null, kind: "login", title: `Voce ${i}`, urls: [], username: `utente${i}`, password: `Pw-${i}-Lampada-Vento`,
      totp: null, totpToken: null, notes: null, folderId: null, tags: [], favorite: false, fields: [],
    });
    await driver.executeScript(
      `window.__answered = 0;
       document.addEventListener('quorel:reply', (e) => { if (JSON.parse(e.detail).id >= 5e8) window.__answered++; });
       arguments[0].forEach((item, i) => document.dispatchEvent(new CustomEvent('quorel:invoke', { detail: JSON.stringify({ id: 5e8 + i, cmd: 'item_save', args: { item } }) })));`,
      Array.from({ length: 200 }, (_, i) => item(i)),
    );
    await driver.wait(async () => (await driver.executeScript("return window.__answered")) > 0, 15000, "a first save answered");
    const answered = await driver.executeScript("return window.__answered");
    assert.ok(answered < 200, "every save had run before the web process ended: nothing was queued");
    const [web] = webProcesses(q.app.pid);
    assert.ok(web, "no web process");
    assert.ok(Date.now() - copiedAt + CLEARED_WITHIN_MS < CLEAR_DELAY_S * 1000, "too slow to tell a clear at once from the delayed one");
    process.kill(web, "SIGKILL");

    await until(CLEARED_WITHIN_MS, "the clipboard emptied at once after the web process ended", async () => ["", null].includes(await clipboard()));
    await until(15000, "the program's line on the ended web process", () => /quorel: processo web .*: cassaforte bloccata/.test(q.appOut.text));
    await driver.quit().catch(() => {});
    let again = null;
    await until(30000, "a new session on the new page", async () => {
      const made = WebDriver.createSession(driver.getExecutor(), new Capabilities({ browserName: "quorel" }));
      again = (await made.getSession().then(() => true, () => false)) ? made : null;
      return again !== null;
    });
    await until(30000, "the unlock screen in the new page", async () =>
      Boolean(await again.executeScript("return document.querySelector('.unlock__reason') !== null").catch(() => false)),
    );
    const locked = await bridgeCall(again, "items_counts");
    assert.equal(locked.value?.error?.code, "locked", JSON.stringify(locked.value));

    // The saves that were still waiting when the page ended did not run.
    const unlocked = await bridgeCall(again, "vault_unlock", { vaultId, masterPassword: PASSWORD, secretKey: null, options: UNLOCK_OPTIONS }, 30000);
    assert.equal(unlocked.value?.ok, true, JSON.stringify(unlocked.value?.error));
    const counts = await bridgeCall(again, "items_counts");
    assert.equal(counts.value?.ok, true, JSON.stringify(counts.value?.error));
    assert.ok(counts.value.data.all >= answered, `saves answered before the end were lost (${counts.value.data.all} of ${answered})`);
    assert.ok(counts.value.data.all < 200, "every queued save ran after the page had ended");
  } finally {
    await q.stop();
  }
});
