// How calls are answered in the real window when they take long: an answer given after WebKit has
// let go of the JavaScript context the call came in (it does so after 10 s without a message), and
// the quiet after it, must leave the program alive and answering.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { existsSync, rmSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { promisify } from "node:util";
import { bridgeCall, profile, sleep, startProgram } from "./harness.mjs";

const run = promisify(execFile);
const PASSWORD = "Granito-Vespa-Lanterna-Quercia-73";

// WebKit drops its shared JavaScript context for incoming messages after this long without one.
const WEBKIT_CONTEXT_IDLE_MS = 10000;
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
  const created = await bridgeCall(driver, "vault_create", { name: "Lenta", masterPassword: PASSWORD }, 30000);
  assert.equal(created.value?.ok, true, JSON.stringify(created.value?.error));
  const vaultId = created.value.data.vault.id;
  assert.equal((await bridgeCall(driver, "vault_lock")).value?.ok, true);

  // An unlock whose key derivation is held past WebKit's idle limit, with no other call meanwhile.
  writeFileSync(hold, "");
  const unlocking = bridgeCall(driver, "vault_unlock", { vaultId, masterPassword: PASSWORD, secretKey: null, options: UNLOCK_OPTIONS }, 60000);
  await waitForFile(driver, `${hold}.reached`, 30000, "the unlock reached the key derivation");
  await sleep(WEBKIT_CONTEXT_IDLE_MS + 2000);
  rmSync(hold);
  const unlocked = await unlocking;
  assert.notEqual(unlocked, "timeout", "the held unlock was never answered");
  assert.equal(unlocked.value?.ok, true, JSON.stringify(unlocked.value?.error));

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
