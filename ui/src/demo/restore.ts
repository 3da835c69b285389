// The demo's restores of backups and cloud copies, and the plans of imports.
import { errReply, okReply } from "../api/envelope";
import { estimateStrength, makeSecretKey, readSecretKey } from "./codes";
import type { SampleFile } from "./sample";
import { clone, hostOf, isText, type Args, type Reply, type Snapshot } from "./base";
import { INVALID } from "./records";
import type { DemoState } from "./state";
import type { StoreHelpers } from "./store";
import type { GuardHelpers } from "./guards";

export function transferHelpers(s: DemoState & StoreHelpers & GuardHelpers) {
  const { open, LOCKED, keyCheck, newVault, refreshInfo, lock, liveEntries } = s;
  function restore(snap: Snapshot, args: Args, serverCopy: boolean): Reply {
    const strategy = args.strategy;
    const cred = (typeof args.credentials === "object" && args.credentials) || {};
    const rec = open();
    if (!["merge", "replace", "new_vault"].includes(strategy)) return INVALID("strategia non valida");
    if (!rec && strategy !== "new_vault") return LOCKED();
    const primary = snap.backupPassword === null;
    if (strategy === "replace" && rec) {
      if (!isText(cred.currentPassword)) return INVALID("password principale attuale mancante");
      if (cred.currentPassword !== rec.masterPassword) {
        s.failures += 1;
        return errReply("unlock_failed", "password errata");
      }
      if (rec.hwKeys.length > 0) {
        const key = keyCheck(false, args.pin);
        if (key) return key;
      }
    }
    const sameVault = rec !== null && snap.vaultId === rec.info.id;
    if (primary && snap.hwKeys.length > 0 && !(strategy === "merge" && sameVault && !cred.password)) {
      const key = keyCheck(false, args.pin);
      if (key) return key;
    }
    if (!primary) {
      if (cred.password !== snap.backupPassword) return errReply("unlock_failed", "password del backup errata");
    } else if (!sameVault || strategy === "new_vault") {
      const given = strategy === "replace" ? (cred.password ?? cred.currentPassword) : cred.password;
      if (strategy !== "new_vault" || isText(given)) {
        if (!isText(given)) return errReply("unlock_failed", "password mancante");
        let key: string | null;
        if (isText(cred.secretKey) && cred.secretKey.trim() !== "") {
          key = readSecretKey(cred.secretKey);
          if (!key) return errReply("secret_key_invalid", "chiave segreta non valida");
        } else {
          const known = s.vaults.get(snap.vaultId);
          if (!known || !known.secretKeyStored) return errReply("secret_key_missing", "chiave segreta mancante");
          key = known.secretKey;
        }
        if (given !== snap.masterPassword || key !== snap.secretKey) return errReply("unlock_failed", "credenziali errate");
      } else {
        return errReply("unlock_failed", "password mancante");
      }
    }
    if (primary && strategy === "replace" && isText(cred.password) && cred.password !== snap.masterPassword) {
      return errReply("unlock_failed", "password errata");
    }
    if (strategy === "new_vault") {
      let master = snap.masterPassword;
      let secretKey = snap.secretKey;
      let newSecretKey: string | null = null;
      if (!primary) {
        if (!isText(cred.newMasterPassword) || !estimateStrength(cred.newMasterPassword).acceptableAsPrimary) {
          return errReply("weak_password", "password troppo debole");
        }
        master = cred.newMasterPassword;
        secretKey = newSecretKey = makeSecretKey();
      }
      const base = serverCopy
        ? (s.vaults.get(snap.vaultId)?.info.name ?? (s.settings.language === "en" ? "Vault" : "Cassaforte"))
        : snap.vaultName;
      const suffix = serverCopy && s.settings.language === "en" ? "restored" : "ripristinata";
      const created = newVault(`${base} (${suffix})`, master, secretKey, clone(snap.items));
      return okReply({ itemCount: snap.items.length, vault: refreshInfo(created), newSecretKey });
    }
    if (strategy === "replace") {
      rec!.items = new Map(clone(snap.items).map((i) => [i.id, i]));
      rec!.revision += 1;
      lock("manual");
      return okReply({ itemCount: snap.items.length, vault: null, newSecretKey: null });
    }
    for (const item of clone(snap.items)) {
      const mine = rec!.items.get(item.id);
      if (!mine || mine.modifiedAt < item.modifiedAt) rec!.items.set(item.id, item);
    }
    rec!.revision += 1;
    return okReply({ itemCount: snap.items.length, vault: null, newSecretKey: null });
  }

  function importFile(args: Args): { file: SampleFile } | Reply {
    if (!open()) return LOCKED();
    const wanted = isText(args.path) ? args.path : null;
    const file = wanted
      ? s.world.files.find((f) => f.path === wanted)
      : s.world.files.find((f) => f.kind === (s.options.importFile ?? "chrome"));
    if (!file) return errReply("io", "file non leggibile");
    if (file.kind === "encrypted") return errReply("unsupported", "esportazione cifrata");
    return { file };
  }

  function importPlan(
    file: SampleFile,
    opts: Args,
  ): Reply | { rows: string[][]; counts: Record<string, unknown>; map: Record<string, number | null> } {
    const rec = open()!;
    const format = opts.format ?? null;
    let map: Record<string, number | null>;
    const columns = file.headers?.length ?? 0;
    if (format === "generic") {
      const m = opts.mapping ?? {};
      const used = new Set<number>();
      map = {};
      for (const key of ["title", "url", "username", "password", "notes", "totp", "folder", "tags", "favorite"]) {
        const v = m[key];
        if (v === null || v === undefined) {
          map[key] = null;
          continue;
        }
        if (!Number.isInteger(v) || v < 0 || v >= columns || used.has(v)) return INVALID("colonne non valide");
        used.add(v);
        map[key] = v;
      }
      if (map.password === null || (map.title === null && map.url === null)) return INVALID("mappatura incompleta");
    } else {
      if (file.kind !== "chrome") return INVALID("formato non riconosciuto");
      if (format !== null && format !== "chrome") return INVALID("formato diverso");
      map = { title: 0, url: 1, username: 2, password: 3, notes: 4 };
    }
    const warnings: { record: number; code: string }[] = file.malformed.map((record) => ({ record, code: "malformed" }));
    let skipped = file.malformed.length;
    let duplicates = 0;
    const seen = new Set<string>();
    const rows: string[][] = [];
    file.rows.forEach((row, index) => {
      const key = `${hostOf(row[map.url ?? -1])}|${row[map.username ?? -1]}|${row[map.password ?? -1]}`;
      if (opts.deduplicate !== false && seen.has(key)) {
        duplicates += 1;
        // Record numbers are line numbers, the header being line 1.
        warnings.push({ record: index + 2, code: "duplicate" });
        return;
      }
      seen.add(key);
      if (opts.skipExisting !== false) {
        const exists = liveEntries(rec).some(
          (i) => i.kind === "login" && hostOf(i.urls[0]) === hostOf(row[map.url ?? -1]) && i.username === row[map.username ?? -1],
        );
        if (exists) {
          skipped += 1;
          return;
        }
      }
      rows.push(row);
    });
    return {
      rows,
      map,
      counts: { logins: rows.length, notes: 0, cards: 0, identities: 0, folders: 0, skipped, duplicates, warnings, warningsOmitted: 0 },
    };
  }

  return { restore, importFile, importPlan };
}
