// The demo's vault store: records, snapshots, the open vault and the search order.
import { errReply } from "../api/envelope";
import { randomHex32 } from "./codes";
import type { DemoItem } from "./sample";
import { COLLATOR, DAY, clone, hostOf, isText, now, type Args, type Reply, type Snapshot, type VaultRec } from "./base";
import type { DemoState } from "./state";

export function storeHelpers(s: DemoState) {
  function emit(event: string, payload: unknown) {
    for (const handler of [...(s.listeners.get(event) ?? [])]) handler(payload);
  }

  function newVault(name: string, masterPassword: string, secretKey: string, items: DemoItem[], external = false, path?: string): VaultRec {
    const id = randomHex32();
    const rec: VaultRec = {
      info: {
        id,
        name,
        path: path ?? `${s.VAULTS_FOLDER}\\${name}.quorel`,
        quickUnlockEnabled: false,
        requiresHardwareKey: false,
        external,
      },
      fileName: name,
      forgotten: false,
      masterPassword,
      secretKey,
      secretKeyStored: true,
      rollback: false,
      items: new Map(items.map((item) => [item.id, item])),
      auto: {
        settings: { enabled: false, frequency: "weekly", folder: null, keep: 10 },
        lastBackupAt: null,
        lastBackupPath: null,
        lastError: null,
      },
      hwKeys: [],
      recoveryCode: null,
      expectKey: false,
      quickUnlockUntil: null,
      cloud: { enabled: true, lastUploadAt: null, lastAttemptAt: null, lastError: null, lastRevision: null },
      revision: 1,
    };
    s.vaults.set(id, rec);
    return rec;
  }

  function snapshotOf(rec: VaultRec, path: string, mode: "primary" | "separate_password", backupPassword: string | null): Snapshot {
    const items = [...rec.items.values()];
    return {
      check: { path, vaultName: rec.info.name, itemCount: items.length, createdAt: now(), mode },
      vaultId: rec.info.id,
      vaultName: rec.info.name,
      masterPassword: rec.masterPassword,
      secretKey: rec.secretKey,
      backupPassword,
      items: clone(items),
      hwKeys: clone(rec.hwKeys),
    };
  }

  const open = (): VaultRec | null => (s.openId ? (s.vaults.get(s.openId) ?? null) : null);
  const LOCKED = () => errReply("locked", "cassaforte bloccata");
  const listed = () => [...s.vaults.values()].filter((v) => !v.forgotten);

  function refreshInfo(rec: VaultRec) {
    rec.info.requiresHardwareKey = rec.hwKeys.length > 0;
    rec.info.quickUnlockEnabled = rec.quickUnlockUntil !== null && rec.quickUnlockUntil > now();
    return rec.info;
  }

  const liveEntries = (rec: VaultRec) => [...rec.items.values()].filter((i) => i.trashedAt === null && i.kind !== "folder");

  function findItem(args: Args): DemoItem | Reply {
    const rec = open();
    if (!rec) return LOCKED();
    const item = isText(args.id) ? rec.items.get(args.id) : undefined;
    return item ?? errReply("not_found", "elemento non trovato");
  }

  function autoStatus(rec: VaultRec) {
    const spans = { daily: DAY, weekly: 7 * DAY, monthly: 30 * DAY };
    const a = rec.auto;
    return {
      settings: { ...a.settings },
      lastBackupAt: a.lastBackupAt,
      lastBackupPath: a.lastBackupPath,
      lastError: a.lastError,
      nextDueAt: a.settings.enabled ? (a.lastBackupAt ?? now()) + spans[a.settings.frequency] : null,
      reminderDue: a.lastBackupAt === null || now() - a.lastBackupAt > 30 * DAY,
    };
  }

  function writeBackup(rec: VaultRec, path: string, mode: "primary" | "separate_password", backupPassword: string | null) {
    const snap = snapshotOf(rec, path, mode, backupPassword);
    s.backups.set(path, snap);
    s.latestBackupPath = path;
    return snap;
  }

  function ordered(rec: VaultRec, sort: "title" | "modified" | "created") {
    const key = `${rec.info.id}/${sort}`;
    const cached = s.orderCache.get(key);
    if (cached && cached.revision === rec.revision) return cached.rows;
    const byTitle = (a: DemoItem, b: DemoItem) => COLLATOR.compare(a.title, b.title);
    const items = [...rec.items.values()].sort(
      sort === "modified"
        ? (a, b) => b.modifiedAt - a.modifiedAt || byTitle(a, b)
        : sort === "created"
          ? (a, b) => b.createdAt - a.createdAt || byTitle(a, b)
          : byTitle,
    );
    const rows = items.map((item) => ({
      item,
      text: [item.title, item.username ?? "", hostOf(item.urls[0]) ?? "", ...item.urls, ...item.tags].join(" ").toLowerCase(),
    }));
    s.orderCache.set(key, { revision: rec.revision, rows });
    return rows;
  }

  return { emit, newVault, snapshotOf, open, LOCKED, listed, refreshInfo, liveEntries, findItem, autoStatus, writeBackup, ordered };
}

export type StoreHelpers = ReturnType<typeof storeHelpers>;
