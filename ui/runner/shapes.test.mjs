// The demo backend answers as the real command runner does: the same calls to both, and every
// reply compared by shape (its keys and JSON types, all the way down; the values may differ).
// The runner is the test build's, or the one QUOREL_COMMANDS_BIN names.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "vite";

const RUNNER = process.env.QUOREL_COMMANDS_BIN ?? resolve(import.meta.dirname, "../../build/test/application/commands/quorel-commands");
const MASTER = "cavallo batteria graffetta 2026";
const FILES = mkdtempSync(join(tmpdir(), "quorel-shapes-files-"));

/** The runner under a data folder of its own: one call at a time, answered in order. */
function startRunner() {
  const home = mkdtempSync(join(tmpdir(), "quorel-shapes-"));
  const child = spawn(RUNNER, ["--fast-kdf"], {
    env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, "data"), XDG_CONFIG_HOME: join(home, "config") },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const waiting = [];
  createInterface({ input: child.stdout }).on("line", (line) => {
    const message = JSON.parse(line);
    if (!("cmd" in message)) return; // events
    waiting.shift()?.(message);
  });
  return {
    call(cmd, args) {
      return new Promise((done) => {
        waiting.push((message) => {
          assert.equal(message.cmd, cmd);
          done(message.reply);
        });
        child.stdin.write(`${JSON.stringify({ cmd, args })}\n`);
      });
    },
    stop() {
      child.stdin.end();
      return new Promise((done) => child.once("exit", done)).finally(() => rmSync(home, { recursive: true, force: true }));
    },
  };
}

/** The shape of a JSON value: its type, an object's keys with their shapes, an array's first element's. */
function shape(value) {
  if (value === null) return "null";
  if (Array.isArray(value)) return value.length === 0 ? ["empty"] : [shape(value[0])];
  if (typeof value === "object") return Object.fromEntries(Object.keys(value).map((key) => [key, shape(value[key])]));
  return typeof value;
}

/** Where two shapes part, as "path: ours / theirs"; an empty list when they agree. */
function differences(a, b, path = "data") {
  if (Array.isArray(a) && Array.isArray(b)) {
    if (a[0] === "empty" || b[0] === "empty") return [];
    return differences(a[0], b[0], `${path}[0]`);
  }
  if (typeof a === "object" && typeof b === "object" && !Array.isArray(a) && !Array.isArray(b)) {
    const keys = [...new Set([...Object.keys(a), ...Object.keys(b)])];
    return keys.flatMap((key) =>
      key in a && key in b ? differences(a[key], b[key], `${path}.${key}`) : [`${path}.${key}: ${key in a ? "runner only" : "demo only"}`],
    );
  }
  return JSON.stringify(a) === JSON.stringify(b) ? [] : [`${path}: ${JSON.stringify(a)} / ${JSON.stringify(b)}`];
}

let vite;
let runner;
let demo;

before(async () => {
  vite = await createServer({
    root: resolve(import.meta.dirname, ".."),
    configFile: false,
    logLevel: "silent",
    server: { middlewareMode: true },
  });
  const { createMockBackend } = await vite.ssrLoadModule("/src/demo/mock.ts");
  demo = createMockBackend({ latencyMs: 0 });
  runner = startRunner();
});

after(async () => {
  await runner?.stop();
  await vite?.close();
  rmSync(FILES, { recursive: true, force: true });
});

const item = {
  id: null,
  kind: "login",
  title: "Forgejo",
  urls: ["https://forgejo.example"],
  username: "giulia",
  password: "Tre!Parole#Lunghe2026",
  totp: "JBSWY3DPEHPK3PXP",
  notes: "note",
  folderId: null,
  tags: ["lavoro"],
  favorite: true,
  fields: [{ kind: "hidden", label: "Token", value: "tok_123", source: null }],
};

// Each step gives its call from what the earlier replies of the same side held.
const steps = [
  ["vault_create", () => ({ name: "Forme", masterPassword: MASTER })],
  ["vault_list", () => ({})],
  [
    "vault_unlock",
    (r) => ({
      vaultId: r.vault_create.vault.id,
      masterPassword: MASTER,
      secretKey: r.vault_create.secretKey,
      options: { quickUnlock: false, acceptRollback: false },
    }),
  ],
  ["item_save", () => ({ item })],
  ["items_search", () => ({ query: "forgejo", filters: { scope: "all" }, sort: "title" })],
  [
    "items_window",
    (r) => ({
      query: "",
      filters: { scope: "all" },
      sort: "title",
      from: 0,
      count: 100,
      favoritesFirst: true,
      totpOnly: false,
      only: null,
      find: r.item_save.id,
    }),
  ],
  ["items_counts", () => ({})],
  ["item_get", (r) => ({ id: r.item_save.id })],
  ["item_reveal", (r) => ({ id: r.item_save.id, field: "password" })],
  ["totp_code", (r) => ({ id: r.item_save.id })],
  ["settings_get", () => ({})],
  [
    "generator_generate",
    () => ({
      options: { mode: "password", length: 20, lowercase: true, uppercase: true, digits: true, symbols: true, excludeAmbiguous: false },
    }),
  ],
  ["strength_estimate", () => ({ password: "Tre!Parole#Lunghe2026" })],
  ["password_health", () => ({})],
  ["backup_auto_get", () => ({})],
  ["quick_unlock_status", () => ({})],
  ["hardware_key_status", () => ({})],
  ["sync_status", () => ({})],
  ["cloud_backup_status", () => ({})],
  ["installation_info", () => ({})],
  ["item_copy", (r) => ({ id: r.item_save.id, field: "username" })],
  ["clipboard_copy", () => ({ value: "testo" })],
  ["vault_rename", (r) => ({ vaultId: r.vault_create.vault.id, name: "Forme nuove" })],
  ["settings_set", (r) => ({ settings: { ...r.settings_get, autoLockMinutes: 10 } })],
  ["backup_auto_set", (r) => ({ settings: { ...r.backup_auto_get.settings, enabled: false, keep: 5 }, chooseFolder: false })],
  ["backup_create", () => ({ path: FILES, mode: "primary", backupPassword: null, pin: null, masterPassword: null })],
  ["backup_verify", (r) => ({ path: r.backup_create.path })],
  ["export_file", () => ({ format: "quorel_json", path: join(FILES, "esportate.json"), masterPassword: MASTER, pin: null })],
  ["hardware_key_enable", () => ({ masterPassword: MASTER, name: "Chiave", pin: null })],
  ["recovery_code_create", () => ({ masterPassword: MASTER, pin: null })],
  ["hardware_key_disable", () => ({ masterPassword: MASTER, pin: null })],
  [
    "master_password_change",
    () => ({ currentPassword: MASTER, newPassword: `${MASTER}!`, dropMissingKeys: false, rotate: false, pin: null }),
  ],
  ["quick_unlock_set", () => ({ enabled: false, masterPassword: null })],
  ["item_trash", (r) => ({ id: r.item_save.id })],
  ["item_restore", (r) => ({ id: r.item_save.id })],
  ["item_trash", (r) => ({ id: r.item_save.id })],
  // The item's tag is in the trash with it: neither side counts it, so the tags' keys agree.
  ["items_counts", () => ({})],
  ["trash_empty", () => ({})],
];

test("the demo backend's replies have the runner's shapes", async () => {
  const ours = {};
  const theirs = {};
  const found = [];
  for (const [cmd, args] of steps) {
    const real = await runner.call(cmd, args(ours));
    const imitation = await demo.invoke(cmd, args(theirs));
    assert.equal(real.ok, true, `${cmd} on the runner: ${JSON.stringify(real.error)}`);
    assert.equal(imitation.ok, true, `${cmd} on the demo: ${JSON.stringify(imitation.error)}`);
    ours[cmd] = real.data;
    theirs[cmd] = imitation.data;
    found.push(...differences(shape(real.data), shape(imitation.data)).map((where) => `${cmd} ${where}`));
  }
  assert.deepEqual(found, []);
});
