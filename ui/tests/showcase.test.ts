import type { ItemDetail } from "../src/api/types";
import { describe, expect, it } from "vitest";
import { createMockBackend, showcaseFromSearch, type MockBackend } from "../src/demo/mock";
import { DEMO_WORLD, SHOWCASE_WORLDS, type SampleWorld } from "../src/demo/sample";
import { DEFAULT_SETTINGS } from "../src/session/defaults";

const DAY = 86_400;
type Lang = "it" | "en";

async function openWorld(demo: MockBackend, world: SampleWorld) {
  const list = (await demo.invoke("vault_list", {})).data as { id: string; name: string }[];
  expect(list.map((v) => v.name)).toEqual([world.vaultName]);
  const reply = await demo.invoke("vault_unlock", {
    vaultId: list[0].id,
    masterPassword: world.masterPassword,
    secretKey: null,
    options: { quickUnlock: false, acceptRollback: false },
  });
  expect(reply.ok).toBe(true);
  return { vaultId: list[0].id, itemCount: (reply.data as { itemCount: number }).itemCount };
}

async function titles(demo: MockBackend, filters: Record<string, unknown>) {
  const rows = (await demo.invoke("items_search", { query: "", filters, sort: "title" })).data as { title: string }[];
  return rows.map((r) => r.title);
}

describe("showcase switches of the page address", () => {
  it.each([
    ["?vetrina=it&tema=chiaro", { lang: "it", theme: "light" }],
    ["?vetrina=it&tema=light", { lang: "it", theme: "light" }],
    ["?vetrina=it&tema=scuro", { lang: "it", theme: "dark" }],
    ["?vetrina=en&tema=light", { lang: "en", theme: "light" }],
    ["?vetrina=en&tema=chiaro", { lang: "en", theme: "light" }],
    ["?vetrina=en&tema=Light", { lang: "en", theme: "dark" }],
    ["?vetrina=en", { lang: "en", theme: "dark" }],
    ["tema=chiaro&vetrina=it", { lang: "it", theme: "light" }],
    ["?vetrina=de&tema=chiaro", undefined],
    ["?vetrina=IT&tema=light", undefined],
    ["?vetrina=&tema=light", undefined],
    ["?tema=chiaro", undefined],
    ["", undefined],
  ])("%s gives %o", (search, expected) => {
    expect(showcaseFromSearch(search)).toEqual(expected);
  });
});

describe("showcase worlds", () => {
  it.each([
    ["it", "dark"],
    ["it", "light"],
    ["en", "dark"],
    ["en", "light"],
  ] as const)("%s in the %s theme starts from its language and theme with the breach check on", async (lang, theme) => {
    const demo = createMockBackend({ showcase: { lang, theme } });
    const settings = (await demo.invoke("settings_get", {})).data;
    expect(settings).toEqual({ ...DEFAULT_SETTINGS, language: lang, theme, breachCheck: true });
    // The same record, key for key, as the everyday settings.
    expect(Object.keys(settings as object)).toEqual(Object.keys(DEFAULT_SETTINGS));
  });

  it.each(["it", "en"] as const)("%s shows a backup two days old unless another age is asked for", async (lang) => {
    const demo = createMockBackend({ showcase: { lang, theme: "dark" } });
    await openWorld(demo, SHOWCASE_WORLDS[lang]);
    const status = (await demo.invoke("backup_auto_get", {})).data as {
      lastBackupAt: number;
      lastBackupPath: string;
      reminderDue: boolean;
    };
    expect(Math.floor(Date.now() / 1000) - status.lastBackupAt).toBeGreaterThanOrEqual(2 * DAY);
    expect(Math.floor(Date.now() / 1000) - status.lastBackupAt).toBeLessThan(2 * DAY + 60);
    expect(status.lastBackupPath.startsWith(`${SHOWCASE_WORLDS[lang].home}\\Documents\\Quorel-${SHOWCASE_WORLDS[lang].vaultName}-`)).toBe(
      true,
    );
    expect(status.reminderDue).toBe(false);

    const stale = createMockBackend({ showcase: { lang, theme: "dark" }, lastBackupDaysAgo: 40 });
    await openWorld(stale, SHOWCASE_WORLDS[lang]);
    expect(((await stale.invoke("backup_auto_get", {})).data as { reminderDue: boolean }).reminderDue).toBe(true);
  });

  it("leaves the everyday sample without a backup and with its own settings", async () => {
    const demo = createMockBackend();
    await openWorld(demo, DEMO_WORLD);
    expect((await demo.invoke("backup_auto_get", {})).data).toMatchObject({ lastBackupAt: null, lastBackupPath: null, reminderDue: true });
    expect((await demo.invoke("settings_get", {})).data).toEqual(DEFAULT_SETTINGS);
    expect((await demo.invoke("breach_check", {})).error?.code).toBe("unsupported");
  });

  it("opens only with its own world's master password", async () => {
    const demo = createMockBackend({ showcase: { lang: "en", theme: "light" } });
    const vaultId = ((await demo.invoke("vault_list", {})).data as { id: string }[])[0].id;
    const options = { quickUnlock: false, acceptRollback: false };
    const everyday = await demo.invoke("vault_unlock", { vaultId, masterPassword: DEMO_WORLD.masterPassword, secretKey: null, options });
    expect(everyday.error?.code).toBe("unlock_failed");
    const typed = await demo.invoke("vault_unlock", {
      vaultId,
      masterPassword: SHOWCASE_WORLDS.en.masterPassword,
      secretKey: SHOWCASE_WORLDS.en.secretKey,
      options,
    });
    expect(typed.ok).toBe(true);
  });

  it("holds a different person's entries in each language, with the same shape", async () => {
    const seen: Record<Lang, { titles: string[]; folders: string[]; kinds: string[]; trash: string[]; itemCount: number }> = {} as never;
    for (const lang of ["it", "en"] as const) {
      const demo = createMockBackend({ showcase: { lang, theme: "dark" } });
      const { itemCount } = await openWorld(demo, SHOWCASE_WORLDS[lang]);
      const rows = (await demo.invoke("items_search", { query: "", filters: { scope: "all" }, sort: "title" })).data as {
        kind: string;
        title: string;
      }[];
      seen[lang] = {
        titles: rows.map((r) => r.title),
        folders: await titles(demo, { scope: "all", kind: "folder" }),
        kinds: rows.map((r) => r.kind).sort(),
        trash: await titles(demo, { scope: "trash" }),
        itemCount,
      };
    }
    const everyday = createMockBackend();
    await openWorld(everyday, DEMO_WORLD);
    const everydayTitles = await titles(everyday, { scope: "all" });

    expect(seen.it.folders).toEqual(["Casa", "Lavoro", "Viaggi"]);
    expect(seen.en.folders).toEqual(["Home", "Travel", "Work"]);
    expect(seen.it.titles).toContain("Elena Marchetti");
    expect(seen.en.titles).toContain("Emma Clarke");
    expect(seen.en.titles.filter((t) => seen.it.titles.includes(t))).toEqual(["Codeberg", "Wikipedia"]);
    expect(seen.it.titles.filter((t) => everydayTitles.includes(t))).toEqual(["Codeberg", "Wi-Fi di casa"]);
    expect(seen.it.kinds).toEqual(seen.en.kinds);
    expect(seen.it.kinds.filter((k) => k === "card")).toHaveLength(2);
    expect(seen.it.kinds.filter((k) => k === "identity")).toHaveLength(1);
    expect(seen.it.itemCount).toBe(seen.it.titles.length);
    expect(seen.it.trash).toEqual(["Vecchio forum"]);
    expect(seen.en.trash).toEqual(["Old forum"]);
  });

  it.each(["it", "en"] as const)("%s gives the health and breach screens something to show", async (lang) => {
    const demo = createMockBackend({ showcase: { lang, theme: "dark" } });
    await openWorld(demo, SHOWCASE_WORLDS[lang]);
    const health = (await demo.invoke("password_health", {})).data as { summary: Record<string, number>; reused: string[][] };
    expect(health.summary).toEqual({ weak: 2, reused: 2, old: 2, missingTotp: 1 });
    const breach = (await demo.invoke("breach_check", {})).data as { checked: number; breached: { id: string; count: number }[] };
    expect(breach.breached.map((b) => b.id).sort()).toEqual([...health.reused[0]].sort());
  });

  it.each(["it", "en"] as const)("%s names the account, this computer and the other device after its person", async (lang) => {
    const world = SHOWCASE_WORLDS[lang];
    const demo = createMockBackend({ showcase: { lang, theme: "dark" }, sync: "active" });
    const overview = (await demo.invoke("sync_refresh", {})).data as {
      status: { accountEmail: string };
      devices: { name: string; isThis: boolean }[];
    };
    expect(overview.status.accountEmail).toBe(world.accountEmail);
    expect(overview.devices.map((d) => [d.name, d.isThis])).toEqual([
      [world.thisDevice, true],
      [world.otherDevice, false],
    ]);
    const copies = (await demo.invoke("cloud_backup_list", {})).data as { deviceName: string; localVaultName: string }[];
    expect(copies.map((c) => c.deviceName)).toEqual([world.thisDevice, world.thisDevice, world.otherDevice]);
    expect(new Set(copies.map((c) => c.localVaultName))).toEqual(new Set([world.vaultName]));
  });

  it.each(["it", "en"] as const)("%s finds its own vault on the removable drive and its own import files", async (lang) => {
    const world = SHOWCASE_WORLDS[lang];
    const demo = createMockBackend({ showcase: { lang, theme: "dark" }, importFile: "unknown_csv" });
    await openWorld(demo, world);
    expect((await demo.invoke("vault_open_file", {})).data).toMatchObject({
      name: world.external.name,
      path: world.external.path,
      external: true,
    });
    const preview = (await demo.invoke("import_preview", { path: null, options: {} })).data as { path: string; csv: { headers: string[] } };
    expect(preview.path.startsWith(`${world.home}\\Downloads\\`)).toBe(true);
    expect(preview.csv.headers[0]).toBe(lang === "en" ? "Site" : "Sito");
  });

  it("draws passphrase words without repeating them and counts them as from a long list", async () => {
    const options = { mode: "passphrase", words: 10, separator: "-", capitalize: false, includeDigit: false, wordList: "english" };
    const showcase = createMockBackend({ showcase: { lang: "en", theme: "dark" } });
    for (let i = 0; i < 20; i++) {
      const reply = (await showcase.invoke("generator_generate", { options })).data as { password: string; entropyBits: number };
      const words = reply.password.split("-");
      expect(new Set(words).size).toBe(10);
      expect(reply.entropyBits).toBeCloseTo(110);
    }
    const everyday = createMockBackend();
    const reply = (await everyday.invoke("generator_generate", { options })).data as { entropyBits: number };
    expect(reply.entropyBits).toBeCloseTo(50);
  });
});

describe("sample worlds against the entry rules", () => {
  it.each([
    ["everyday", undefined],
    ["Italian showcase", { lang: "it", theme: "dark" }],
    ["English showcase", { lang: "en", theme: "light" }],
  ] as const)("every %s entry saves back unchanged with its secrets kept", async (_name, showcase) => {
    const demo = createMockBackend(showcase ? { showcase } : {});
    const world = showcase ? SHOWCASE_WORLDS[showcase.lang] : DEMO_WORLD;
    await openWorld(demo, world);
    const rows = (await demo.invoke("items_search", { query: "", filters: { scope: "all" }, sort: "title" })).data as { id: string }[];
    expect(rows.length).toBeGreaterThan(5);
    for (const { id } of rows) {
      const before = (await demo.invoke("item_get", { id })).data as ItemDetail;
      const secrets = await Promise.all(
        ["password", "totp", "notes", "card_number", "card_cvv", "card_pin", "tax_code", "document_number"].map(
          async (field) => (await demo.invoke("item_reveal", { id, field })).ok,
        ),
      );
      const card = before.card && {
        holder: before.card.holder,
        number: null,
        expMonth: before.card.expMonth,
        expYear: before.card.expYear,
        brand: before.card.brand,
        cvv: null,
        pin: null,
      };
      const doc = before.identity?.document;
      const identity = before.identity && {
        ...before.identity,
        hasTaxCode: undefined,
        taxCode: null,
        document: doc && { kind: doc.kind, number: null, issuer: doc.issuer, issuedOn: doc.issuedOn, expiresOn: doc.expiresOn },
      };
      const saved = await demo.invoke("item_save", {
        item: {
          id,
          kind: before.kind,
          title: before.title,
          urls: before.urls,
          username: before.username,
          password: null,
          totp: null,
          notes: null,
          folderId: before.folderId,
          tags: before.tags,
          favorite: before.favorite,
          fields: before.fields.map((f: { label: string; kind: string; value: string | null }, source: number) => ({ ...f, source })),
          card,
          identity,
        },
      });
      expect(saved.error, before.title).toBeNull();
      expect({ ...(saved.data as object), modifiedAt: 0 }, before.title).toEqual({ ...before, modifiedAt: 0 });
      for (const [i, field] of [
        "password",
        "totp",
        "notes",
        "card_number",
        "card_cvv",
        "card_pin",
        "tax_code",
        "document_number",
      ].entries()) {
        expect((await demo.invoke("item_reveal", { id, field })).ok, `${before.title} ${field}`).toBe(secrets[i]);
      }
    }
  });
});

describe("showcase option out of range", () => {
  it("a language without a world gives the everyday sample and settings", async () => {
    const demo = createMockBackend({ showcase: { lang: "de" as Lang, theme: "light" } });
    expect((await demo.invoke("settings_get", {})).data).toEqual(DEFAULT_SETTINGS);
    await openWorld(demo, DEMO_WORLD);
  });
});
