import { afterEach, describe, expect, it, vi } from "vitest";
import { createMockBackend } from "../src/demo/mock";
import { COMMAND_NAMES } from "../src/demo/context";
import { makeRecoveryCode, makeSecretKey, readRecoveryCode, readSecretKey } from "../src/demo/codes";
import { SAMPLE_MASTER_PASSWORD, SAMPLE_SECRET_KEY } from "../src/demo/sample";
import * as api from "../src/api";
import { getBackend, setBackendForTesting, type Backend } from "../src/api/backend";
import { DEFAULT_SETTINGS } from "../src/session/defaults";
import type { ItemSummary } from "../src/api/types";
import type { NavSelection } from "../src/vault/logic";

afterEach(() => {
  vi.useRealTimers();
});

async function unlocked() {
  const demo = createMockBackend();
  const list = await demo.invoke("vault_list", {});
  const vaultId = (list.data as { id: string }[])[0].id;
  const reply = await demo.invoke("vault_unlock", {
    vaultId,
    masterPassword: SAMPLE_MASTER_PASSWORD,
    secretKey: null,
    options: { quickUnlock: false, acceptRollback: false },
  });
  expect(reply.ok).toBe(true);
  return { demo, vaultId };
}

async function firstLogin(demo: ReturnType<typeof createMockBackend>) {
  const rows = await demo.invoke("items_search", { query: "", filters: { scope: "all" }, sort: "title" });
  return (rows.data as { id: string; kind: string; hasPassword: boolean }[]).find((r) => r.kind === "login" && r.hasPassword)!.id;
}

describe("demo backend", () => {
  it("answers every command of the API table", async () => {
    const names: string[] = [];
    const recorder: Backend = {
      kind: "desktop",
      invoke: async (cmd) => (names.push(cmd), api.okReply(null)),
      listen: async () => () => undefined,
    };
    setBackendForTesting(recorder);
    const groups = [
      api.vaultApi,
      api.itemApi,
      api.sessionApi,
      api.generatorApi,
      api.settingsApi,
      api.backupApi,
      api.healthApi,
      api.transferApi,
      api.securityApi,
      api.updateApi,
      api.accountApi,
      api.syncApi,
      api.cloudBackupApi,
      api.installationApi,
    ];
    for (const group of groups) for (const method of Object.values(group)) await (method as (...a: unknown[]) => unknown)();
    expect(new Set(names).size).toBe(71);
    // The demo's handler table is typed by this list: every command of the API table, no other.
    expect([...new Set(names)].sort()).toEqual([...COMMAND_NAMES].sort());

    const demo = createMockBackend();
    for (const name of names) {
      const reply = await demo.invoke(name, {});
      expect(reply.error?.message ?? "", name).not.toBe("comando sconosciuto");
      expect(Object.keys(reply)).toEqual(["ok", "data", "error"]);
    }
  });

  it("answers every command with an envelope, whatever the arguments, and never throws", async () => {
    const names: string[] = [];
    const recorder: Backend = {
      kind: "desktop",
      invoke: async (cmd) => (names.push(cmd), api.okReply(null)),
      listen: async () => () => undefined,
    };
    setBackendForTesting(recorder);
    const groups = [
      api.vaultApi,
      api.itemApi,
      api.sessionApi,
      api.generatorApi,
      api.settingsApi,
      api.backupApi,
      api.healthApi,
      api.transferApi,
      api.securityApi,
      api.updateApi,
      api.accountApi,
      api.syncApi,
      api.cloudBackupApi,
      api.installationApi,
    ];
    for (const group of groups) for (const method of Object.values(group)) await (method as (...a: unknown[]) => unknown)();
    // No catch-all in the demo: a handler that throws rejects here and fails the test.
    const shapes: Record<string, unknown>[] = [
      {},
      { item: {}, settings: {}, options: {}, filters: null, credentials: null, id: 7, field: 3, query: 5, path: 9 },
      { item: { kind: "card", title: "x", card: { number: 5 }, fields: [{ label: 3 }], urls: "x", tags: "y" } },
      { item: { kind: "identity", title: "x", identity: { address: "x", document: 5 }, fields: null } },
      {
        item: { kind: "login", title: "x", fields: [null] },
        options: { mode: "passphrase", words: 3, separator: "-", wordList: "english" },
      },
    ];
    for (const state of ["locked", "unlocked"] as const) {
      const demo = state === "unlocked" ? (await unlocked()).demo : createMockBackend();
      for (const name of names) {
        for (const args of shapes) {
          const reply = await demo.invoke(name, structuredClone(args));
          expect(Object.keys(reply), `${name} ${JSON.stringify(args)}`).toEqual(["ok", "data", "error"]);
        }
      }
    }
  });

  it("lists one sample vault, answers five wrong passwords with unlock_failed, then rate_limited once", async () => {
    const demo = createMockBackend();
    const list = await demo.invoke("vault_list", {});
    expect(list.data).toHaveLength(1);
    const vaultId = (list.data as { id: string }[])[0].id;
    const attempt = () =>
      demo.invoke("vault_unlock", {
        vaultId,
        masterPassword: "sbagliata",
        secretKey: null,
        options: { quickUnlock: false, acceptRollback: false },
      });
    const codes: string[] = [];
    for (let i = 0; i < 7; i++) codes.push((await attempt()).error!.code);
    expect(codes).toEqual([
      "unlock_failed",
      "unlock_failed",
      "unlock_failed",
      "unlock_failed",
      "unlock_failed",
      "rate_limited",
      "unlock_failed",
    ]);
  });

  it("unlocks with the typed sample Secret Key and refuses one that does not read", async () => {
    const demo = createMockBackend();
    const vaultId = ((await demo.invoke("vault_list", {})).data as { id: string }[])[0].id;
    const options = { quickUnlock: false, acceptRollback: false };
    const typo = await demo.invoke("vault_unlock", {
      vaultId,
      masterPassword: SAMPLE_MASTER_PASSWORD,
      secretKey: "A1-3K7QM-ZP2XD-9VJHT-4BNRC-W8FYA-SH",
      options,
    });
    expect(typo.error?.code).toBe("secret_key_invalid");
    const typed = await demo.invoke("vault_unlock", {
      vaultId,
      masterPassword: SAMPLE_MASTER_PASSWORD,
      secretKey: SAMPLE_SECRET_KEY.toLowerCase(),
      options,
    });
    expect(typed).toEqual({ ok: true, data: { itemCount: 8 }, error: null });
  });

  it("tries the Secret Key kept here even when a wrong one is typed, and keeps only a typed key that opens", async () => {
    const demo = createMockBackend();
    const vaultId = ((await demo.invoke("vault_list", {})).data as { id: string }[])[0].id;
    const options = { quickUnlock: false, acceptRollback: false };
    const unlock = (secretKey: string | null) =>
      demo.invoke("vault_unlock", { vaultId, masterPassword: SAMPLE_MASTER_PASSWORD, secretKey, options });
    const other = makeSecretKey();
    expect((await unlock(other)).ok).toBe(true);
    demo.forgetStoredSecretKeys();
    expect((await unlock(other)).error?.code).toBe("unlock_failed");
    expect((await unlock(null)).error?.code).toBe("secret_key_missing");
    expect((await unlock(SAMPLE_SECRET_KEY)).ok).toBe(true);
    expect((await unlock(null)).ok).toBe(true);
  });

  it("clears a copied value after the clearing delay, restarting the timer on a second copy", async () => {
    vi.useFakeTimers();
    const { demo } = await unlocked();
    const id = await firstLogin(demo);
    const cleared = vi.fn();
    await demo.listen("quorel://clipboard-cleared", cleared);
    expect((await demo.invoke("item_copy", { id, field: "password" })).data).toEqual({ clearsInSeconds: 30 });
    vi.advanceTimersByTime(20_000);
    await demo.invoke("item_copy", { id, field: "username" });
    vi.advanceTimersByTime(29_999);
    expect(cleared).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(cleared).toHaveBeenCalledWith({ cleared: true });
    expect(demo.clipboard).toBeNull();
  });

  it("locking with a value on the clipboard emits the clearing before the lock", async () => {
    const { demo } = await unlocked();
    const id = await firstLogin(demo);
    const order: string[] = [];
    await demo.listen("quorel://clipboard-cleared", () => order.push("cleared"));
    await demo.listen("quorel://locked", (payload) => order.push(`locked:${(payload as { reason: string }).reason}`));
    await demo.invoke("item_copy", { id, field: "password" });
    demo.simulateLock();
    expect(order).toEqual(["cleared", "locked:idle"]);
    expect((await demo.invoke("item_get", { id })).error?.code).toBe("locked");
  });

  it.each([
    ["item_delete of a live entry", "item_delete", "live"],
    ["a query of 257 characters", "items_search", "x".repeat(257)],
  ])("refuses %s with invalid_input", async (_name, cmd, value) => {
    const { demo } = await unlocked();
    const id = await firstLogin(demo);
    const args = cmd === "item_delete" ? { id } : { query: value, filters: { scope: "all" }, sort: "title" };
    expect((await demo.invoke(cmd, args)).error?.code).toBe("invalid_input");
  });

  it("accepts a query of 256 characters", async () => {
    const { demo } = await unlocked();
    const reply = await demo.invoke("items_search", { query: "x".repeat(256), filters: { scope: "all" }, sort: "title" });
    expect(reply).toEqual({ ok: true, data: [], error: null });
  });

  it("keeps its settings when a change is out of bounds", async () => {
    const demo = createMockBackend();
    const refused = await demo.invoke("settings_set", { settings: { ...DEFAULT_SETTINGS, clipboardClearSeconds: 5 } });
    expect(refused.error?.code).toBe("invalid_input");
    expect((await demo.invoke("settings_get", {})).data).toEqual(DEFAULT_SETTINGS);
  });
});

describe("demo text forms", () => {
  it("reads back what it makes, forgiving case, blanks and look-alike letters", () => {
    for (let i = 0; i < 20; i++) {
      const key = makeSecretKey();
      expect(key).toMatch(/^A1-[0-9A-Z]{5}(-[0-9A-Z]{5}){4}-[0-9A-Z]{2}$/);
      expect(readSecretKey(key)).toBe(key);
      expect(readSecretKey(` ${key.toLowerCase().replace(/-/g, " ")}\n`)).toBe(key);
      const code = makeRecoveryCode();
      expect(readRecoveryCode(code)).toBe(code);
    }
    expect(readSecretKey(SAMPLE_SECRET_KEY.replace(/0/g, "O"))).toBe(readSecretKey(SAMPLE_SECRET_KEY));
    expect(readSecretKey("A1-3K7QM")).toBeNull();
    expect(readSecretKey(SAMPLE_SECRET_KEY.replace(/^A1/, "A2"))).toBeNull();
    expect(readRecoveryCode("R1-00000")).toBeNull();
  });
});

describe("call layer in a browser page", () => {
  it("uses one demo instance for every call and answers after its latency", async () => {
    expect(getBackend().kind).toBe("mock");
    const started = performance.now();
    const first = await api.settingsApi.get();
    expect(performance.now() - started).toBeGreaterThanOrEqual(115);
    expect(first.data).toEqual(DEFAULT_SETTINGS);
    await api.vaultApi.list();
    const demo = (window as unknown as { quorelDemo: { calls: { cmd: string }[] } }).quorelDemo;
    expect(demo.calls.map((c) => c.cmd)).toEqual(["settings_get", "vault_list"]);
  });
});

describe("demo item saving", () => {
  it("keeps a hidden field's value through its source index and moves a replaced password into the history", async () => {
    const { demo } = await unlocked();
    const rows = await demo.invoke("items_search", { query: "codeberg", filters: { scope: "all" }, sort: "title" });
    const id = (rows.data as { id: string }[])[0].id;
    const saved = await demo.invoke("item_save", {
      item: {
        id,
        kind: "login",
        title: "Codeberg",
        urls: ["https://codeberg.org"],
        username: "giulia.demo",
        password: "Nuova!Password#2026x",
        totp: null,
        notes: null,
        folderId: null,
        tags: [],
        favorite: false,
        fields: [{ kind: "hidden", label: "Token rinominato", value: null, source: 0 }],
      },
    });
    expect(saved.ok).toBe(true);
    expect((saved.data as { passwordHistoryCount: number }).passwordHistoryCount).toBe(1);
    expect((await demo.invoke("item_reveal", { id, field: "field:0" })).data).toEqual({ value: "cbt_demo_4f8a9c2e1d7b", expiresIn: null });
    expect((await demo.invoke("item_reveal", { id, field: "history:0" })).data).toEqual({ value: "vT9#qLr2!mZx8@wKe4", expiresIn: null });

    const badSource = await demo.invoke("item_save", {
      item: { id, kind: "login", title: "Codeberg", fields: [{ kind: "hidden", label: "x", value: null, source: 4 }] },
    });
    expect(badSource.error?.code).toBe("invalid_input");
  });
});

describe("demo identity and generator input", () => {
  it("stores empty address and document parts as none, and an all-empty address as no address", async () => {
    const { demo } = await unlocked();
    const identity = (address: Record<string, string>, document: Record<string, string | null>) => ({
      item: {
        id: null,
        kind: "identity",
        title: "Mario",
        urls: [],
        username: null,
        password: null,
        totp: null,
        notes: null,
        folderId: null,
        tags: [],
        favorite: false,
        fields: [],
        identity: { firstName: "Mario", lastName: "Bianchi", birthDate: "", address, phone: null, email: null, taxCode: null, document },
      },
    });
    const blank = { street: "", city: "", postalCode: "", region: "", country: "" };
    const partial = await demo.invoke(
      "item_save",
      identity({ ...blank, city: "Torino" }, { kind: "passport", number: "", issuer: "", issuedOn: "", expiresOn: "" }),
    );
    expect((partial.data as { identity: unknown }).identity).toMatchObject({
      birthDate: null,
      address: { street: null, city: "Torino", postalCode: null, region: null, country: null },
      document: { kind: "passport", hasNumber: false, issuer: null, issuedOn: null, expiresOn: null },
    });
    const empty = await demo.invoke("item_save", identity(blank, { kind: "", number: "", issuer: "", issuedOn: "", expiresOn: "" }));
    expect((empty.data as { identity: unknown }).identity).toMatchObject({ address: null, document: null });
  });

  it.each([
    ["a word list it does not have", { wordList: "german" }],
    ["no word list", { wordList: undefined }],
    ["a separator with a letter", { separator: "x" }],
    ["two words", { words: 2 }],
  ])("refuses a passphrase with %s", async (_name, change) => {
    const demo = createMockBackend();
    const options = {
      mode: "passphrase",
      words: 5,
      separator: "-",
      capitalize: false,
      includeDigit: false,
      wordList: "italian",
      ...change,
    };
    expect((await demo.invoke("generator_generate", { options })).error?.code).toBe("invalid_input");
  });
});

describe("demo backups, keys, import and link", () => {
  it("restores its own backup by merge, as a new vault, and by replace", async () => {
    const { demo } = await unlocked();
    const made = await demo.invoke("backup_create", { path: null, mode: "primary", backupPassword: null, pin: null });
    expect(made.ok).toBe(true);
    const path = (made.data as { path: string }).path;
    expect(path).toMatch(/Quorel-Personale-\d{4}-\d{2}-\d{2}-\d{4}\.quorel-backup$/);
    expect((await demo.invoke("backup_verify", { path })).data).toMatchObject({ verified: true, mode: "primary", itemCount: 11 });

    const merge = await demo.invoke("backup_restore", { path, strategy: "merge", credentials: {}, pin: null });
    expect(merge.data).toEqual({ itemCount: 11, vault: null, newSecretKey: null });

    const wrong = await demo.invoke("backup_restore", { path, strategy: "new_vault", credentials: { password: "no" }, pin: null });
    expect(wrong.error?.code).toBe("unlock_failed");
    const copy = await demo.invoke("backup_restore", {
      path,
      strategy: "new_vault",
      credentials: { password: SAMPLE_MASTER_PASSWORD },
      pin: null,
    });
    expect((copy.data as { vault: { name: string } }).vault.name).toBe("Personale (ripristinata)");

    expect((await demo.invoke("backup_restore", { path, strategy: "replace", credentials: {}, pin: null })).error?.code).toBe(
      "invalid_input",
    );
    const locks: unknown[] = [];
    await demo.listen("quorel://locked", (p) => locks.push(p));
    const replaced = await demo.invoke("backup_restore", {
      path,
      strategy: "replace",
      credentials: { currentPassword: SAMPLE_MASTER_PASSWORD },
      pin: null,
    });
    expect(replaced.ok).toBe(true);
    expect(locks).toEqual([{ reason: "manual" }]);
  });

  it("asks for the master password before a backup with its own password", async () => {
    const { demo } = await unlocked();
    const call = (masterPassword: string | null) =>
      demo.invoke("backup_create", {
        path: null,
        mode: "separate_password",
        backupPassword: "Corda-Vela-Ramo-Nido-42",
        pin: null,
        masterPassword,
      });
    expect((await call(null)).error).toEqual({ code: "invalid_input", message: "password principale mancante" });
    expect((await call("sbagliata")).error?.code).toBe("unlock_failed");
    const made = await call(SAMPLE_MASTER_PASSWORD);
    expect(made.ok).toBe(true);
    expect((await demo.invoke("backup_verify", { path: (made.data as { path: string }).path })).data).toMatchObject({
      mode: "separate_password",
    });
  });

  it.each([
    ["unsupported", null, null, "hardware_key_unsupported"],
    ["absent", null, null, "hardware_key_no_device"],
    ["cancel", null, null, "hardware_key_cancelled"],
    ["present", "1234", null, "hardware_key_pin_required"],
    ["present", "1234", "9999", "hardware_key_pin_invalid"],
  ] as const)("adding a key with the key %s (PIN %s, given %s) answers %s", async (state, keyPin, given, code) => {
    const { demo } = await unlocked();
    const enabled = await demo.invoke("hardware_key_enable", { masterPassword: SAMPLE_MASTER_PASSWORD, name: "Prima", pin: null });
    expect((enabled.data as { recoveryCode: string }).recoveryCode).toMatch(/^R1-/);
    demo.setHardwareKey(state);
    demo.setHardwareKeyPin(keyPin);
    const added = await demo.invoke("hardware_key_add", { masterPassword: SAMPLE_MASTER_PASSWORD, name: "Seconda", pin: given });
    expect(added.error?.code).toBe(code);
  });

  // The key form sends null for an empty name; the command takes it, and blanks, as no name.
  it.each([
    ["null", null, null],
    ["blank", "   ", null],
    ["trimmed", "  Blu ", "Blu"],
  ] as const)("turns a key on and adds a backup key with a %s name", async (_case, name, stored) => {
    const { demo } = await unlocked();
    const enabled = await demo.invoke("hardware_key_enable", { masterPassword: SAMPLE_MASTER_PASSWORD, name, pin: null });
    expect(enabled.error).toBeNull();
    const added = await demo.invoke("hardware_key_add", { masterPassword: SAMPLE_MASTER_PASSWORD, name, pin: null });
    expect(added.error).toBeNull();
    expect((added.data as { keys: { name: string | null }[] }).keys.map((k) => k.name)).toEqual([stored, stored]);
  });

  it.each([
    ["hardware_key_enable", "x".repeat(65)],
    ["hardware_key_enable", "a\u0007b"],
    ["hardware_key_enable", 7],
    ["hardware_key_add", "x".repeat(65)],
  ])("%s still refuses the name %j", async (cmd, name) => {
    const { demo } = await unlocked();
    if (cmd === "hardware_key_add")
      await demo.invoke("hardware_key_enable", { masterPassword: SAMPLE_MASTER_PASSWORD, name: null, pin: null });
    expect((await demo.invoke(cmd, { masterPassword: SAMPLE_MASTER_PASSWORD, name, pin: null })).error?.code).toBe("invalid_input");
  });

  it("previews the sample browser export with its duplicate and its malformed record", async () => {
    const { demo } = await unlocked();
    const options = { format: null, mapping: null, deduplicate: true, skipExisting: true };
    const preview = await demo.invoke("import_preview", { path: null, options });
    expect(preview.data).toMatchObject({
      format: "chrome",
      // Record numbers are line numbers: header 1, rows 2 to 5, the broken record 6.
      counts: {
        logins: 3,
        skipped: 1,
        duplicates: 1,
        warnings: [
          { record: 6, code: "malformed" },
          { record: 4, code: "duplicate" },
        ],
      },
    });
    const done = await demo.invoke("import_commit", { path: null, options });
    expect(done.data).toEqual({ imported: 3, foldersCreated: 0, foldersReused: 0, skipped: 1, duplicates: 1 });
  });

  it("links the computer after two pending polls and reports the new state", async () => {
    const demo = createMockBackend();
    const states: string[] = [];
    await demo.listen("sync-state-changed", (s) => states.push((s as { state: string }).state));
    const ticket = await demo.invoke("sync_link_start", { lang: "en", openBrowser: true });
    expect((ticket.data as { url: string }).url).toContain("/en/link/");
    const polls: string[] = [];
    for (let i = 0; i < 3; i++) polls.push(((await demo.invoke("sync_link_poll", {})).data as { state: string }).state);
    expect(polls).toEqual(["pending", "pending", "approved"]);
    expect(states).toEqual(["linking", "active"]);
    expect((await demo.invoke("sync_link_poll", {})).error?.code).toBe("sync_link_expired");
  });
});

describe("demo item list stretches", () => {
  type Row = { id: string; favorite: boolean; hasTotp: boolean; folderId: string | null; kind: string; tags: string[] };
  it("answers each stretch as the slice of the whole list shown the same way, and the side bar's counts", async () => {
    const { demo } = await unlocked();
    const whole = async (query: string, filters: Record<string, unknown>, sort: string) =>
      (await demo.invoke("items_search", { query, filters, sort })).data as Row[];
    const all = await whole("", { scope: "all" }, "title");
    const folder = (await whole("", { scope: "all", kind: "folder" }, "title"))[0]?.id ?? null;
    const searches: [string, Record<string, unknown>][] = [
      ["", { scope: "all" }],
      ["a", { scope: "all" }],
      ["", { scope: "favorites" }],
      ["", { scope: "trash" }],
      ["", { scope: "all", kind: "login" }],
      ["", { scope: "all", folderId: folder }],
      ["nessuno", { scope: "all" }],
    ];
    const some = all.filter((_, i) => i % 2 === 0).map((r) => r.id);
    for (const [query, filters] of searches)
      for (const sort of ["title", "modified", "created"])
        for (const favoritesFirst of [false, true])
          for (const totpOnly of [false, true])
            for (const only of [null, some])
              for (const [from, count] of [
                [0, 100],
                [1, 2],
                [3, 50],
                [99, 5],
              ]) {
                const rows = await whole(query, filters, sort);
                let shown = rows.filter((r) => !(totpOnly && !r.hasTotp) && !(only && !only.includes(r.id)));
                if (favoritesFirst) shown = [...shown.filter((r) => r.favorite), ...shown.filter((r) => !r.favorite)];
                const find = shown[1]?.id ?? null;
                const reply = await demo.invoke("items_window", {
                  query,
                  filters,
                  sort,
                  from,
                  count,
                  favoritesFirst,
                  totpOnly,
                  only,
                  find,
                });
                const what = JSON.stringify({ query, filters, sort, favoritesFirst, totpOnly, only: only !== null, from, count });
                expect(reply.data, what).toEqual({
                  matched: rows.length,
                  total: shown.length,
                  favorites: favoritesFirst ? shown.filter((r) => r.favorite).length : 0,
                  from,
                  rows: shown.slice(from, from + count),
                  found: find === null ? null : 1,
                });
              }
    const trash = await whole("", { scope: "trash" }, "title");
    const counts = (await demo.invoke("items_counts", {})).data as Record<string, unknown>;
    const tally = (pick: (r: Row) => string[]) => {
      const out: Record<string, number> = {};
      for (const r of all) for (const key of pick(r)) out[key] = (out[key] ?? 0) + 1;
      return out;
    };
    expect(counts).toEqual({
      all: all.length,
      favorites: all.filter((r) => r.favorite).length,
      trash: trash.length,
      kinds: tally((r) => [r.kind]),
      folders: tally((r) => (r.folderId ? [r.folderId] : [])),
      tags: tally((r) => r.tags),
    });
  });
});

describe("item list as asked of the back end", () => {
  it("tells requests apart by the items to fix", async () => {
    const { listRequest, listRequestKey } = await import("../src/vault/listWindow");
    const issue = { weak: true, reusedWith: 0, old: false, missingTotp: false };
    const one = new Map([
      ["b", issue],
      ["a", issue],
    ]);
    const other = new Map([["c", issue]]);
    const ask = (issues: Map<string, typeof issue>, quickFilter: "all" | "fix" = "fix") =>
      listRequest({ kind: "all" }, "", "title", quickFilter, issues);
    expect(ask(one).only).toEqual(["a", "b"]);
    expect(listRequestKey(ask(one))).toBe(listRequestKey(ask(one)));
    expect(listRequestKey(ask(one))).not.toBe(listRequestKey(ask(other)));
    expect(listRequestKey(ask(one))).not.toBe(listRequestKey(ask(one, "all")));
    expect(listRequestKey(ask(other, "all"))).toBe(listRequestKey(ask(one, "all")));
  });

  it("shows the same rows and groups as the whole list would, for each view, sort and quick filter", async () => {
    const { shownGroups } = await import("../src/vault/ItemList");
    const { listGrouped, listRequest } = await import("../src/vault/listWindow");
    const { demo } = await unlocked();
    const all = (await demo.invoke("items_search", { query: "", filters: { scope: "all" }, sort: "title" })).data as ItemSummary[];
    const folder = (
      (await demo.invoke("items_search", { query: "", filters: { scope: "all", kind: "folder" }, sort: "title" })).data as ItemSummary[]
    )[0];
    const issues = new Map(
      all.filter((_, i) => i % 3 === 0).map((r) => [r.id, { weak: true, reusedWith: 0, old: false, missingTotp: false }]),
    );
    const navs: NavSelection[] = [{ kind: "all" }, { kind: "favorites" }, { kind: "trash" }, { kind: "type", itemKind: "login" }];
    if (folder) navs.push({ kind: "folder", id: folder.id });
    for (const nav of navs)
      for (const sort of ["title", "modified", "created"] as const)
        for (const quickFilter of ["all", "totp", "fix"] as const)
          for (const query of ["", "a"]) {
            const request = listRequest(nav, query, sort, quickFilter, issues);
            const results = (await demo.invoke("items_search", { query, filters: request.filters, sort })).data as ItemSummary[];
            const groups = shownGroups({ nav, sort, results, quickFilter, issues });
            const reply = (await demo.invoke("items_window", { ...request, from: 0, count: 1000, find: null })).data as {
              total: number;
              favorites: number;
              rows: ItemSummary[];
            };
            const what = JSON.stringify({ nav, sort, quickFilter, query });
            expect(
              reply.rows.map((r) => r.id),
              what,
            ).toEqual(groups.flatMap((g) => g.items.map((i) => i.id)));
            expect(listGrouped(reply), what).toBe(groups.length === 2);
            if (groups.length === 2) expect(reply.favorites, what).toBe(groups[0].items.length);
          }
  });
});
