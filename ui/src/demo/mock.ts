// In-memory imitation of every command and event, for the page opened outside the window.
import { errReply, okReply, type Envelope, type ErrorCode } from "../api/envelope";
import type { Backend } from "../api/backend";
import type { ItemDetail, ItemSummary, Settings, VaultInfo } from "../api/types";
import { DEFAULT_SETTINGS } from "../session/defaults";
import {
  estimateStrength,
  fakeTotp,
  makeLinkCode,
  makeRecoveryCode,
  makeSecretKey,
  randomBelow,
  randomHex32,
  randomUuid,
  readRecoveryCode,
  readSecretKey,
  readTotpUri,
} from "./codes";
import { BREACH_TABLE, TOTP_SITES, WORDS, blankItem, sampleWorld, type DemoItem, type SampleFile } from "./sample";

export type HardwareKeyState = "present" | "unsupported" | "absent" | "cancel" | "unregistered";
type SyncState = "unlinked" | "linking" | "active" | "paused" | "revoked" | "account_inactive";

export interface MockOptions {
  latencyMs?: number;
  seed?: string;
  showcase?: { lang: "it" | "en"; theme: string };
  quickUnlockAvailable?: boolean;
  quickUnlockReason?: string;
  hardwareKey?: HardwareKeyState;
  hardwareKeyPin?: string | null;
  hardwareKeyActive?: boolean;
  downgrade?: boolean;
  rollback?: boolean;
  newDevice?: boolean;
  lastBackupDaysAgo?: number;
  vaultFileDialog?: "external" | "cancel" | "invalid" | "duplicate";
  importFile?: "chrome" | "unknown_csv" | "encrypted";
  cancelFolderDialog?: boolean;
  cloudBackups?: "demo" | "none";
  sync?: "active" | "paused" | "revoked" | "account_inactive";
  syncPausedBy?: "support";
  syncServer?: "ok" | "offline" | "rate_limited" | "quota" | "too_large" | "too_many_vaults";
  linkOutcome?: string;
  linkPolls?: number;
  update?: { version: string; critical: boolean };
}

interface HwKey {
  slotId: string;
  name: string | null;
  registeredAt: number;
}
interface AutoBackup {
  settings: { enabled: boolean; frequency: "daily" | "weekly" | "monthly"; folder: string | null; keep: number };
  lastBackupAt: number | null;
  lastBackupPath: string | null;
  lastError: string | null;
}
interface VaultRec {
  info: VaultInfo;
  fileName: string;
  forgotten: boolean;
  masterPassword: string;
  secretKey: string;
  secretKeyStored: boolean;
  rollback: boolean;
  items: Map<string, DemoItem>;
  auto: AutoBackup;
  hwKeys: HwKey[];
  recoveryCode: string | null;
  expectKey: boolean;
  quickUnlockUntil: number | null;
  cloud: {
    enabled: boolean;
    lastUploadAt: number | null;
    lastAttemptAt: number | null;
    lastError: string | null;
    lastRevision: number | null;
  };
  revision: number;
}
interface Snapshot {
  check: { path: string; vaultName: string; itemCount: number; createdAt: number; mode: "primary" | "separate_password" };
  vaultId: string;
  vaultName: string;
  masterPassword: string;
  secretKey: string;
  backupPassword: string | null;
  items: DemoItem[];
  hwKeys: HwKey[];
}
interface CloudRec {
  entry: {
    id: string;
    vaultId: string;
    createdAt: number;
    uploadedAt: number;
    sizeBytes: number;
    appVersion: string | null;
    deviceName: string | null;
    weekly: boolean;
  };
  snapshot: Snapshot;
  revision: number;
}
interface Device {
  id: string;
  name: string | null;
  platform: string;
  state: "active" | "paused";
  linkedAt: number;
  lastSeenOn: number | null;
}

type Args = Record<string, any>;
type Reply = Envelope<unknown>;
type Handler = (args: Args) => Reply;

const DAY = 86_400;
const CLOUD_VERSIONS_KEPT = 10;
const COLLATOR = new Intl.Collator("it", { sensitivity: "base" });

const now = () => Math.floor(Date.now() / 1000);
const clone = <T>(value: T): T => structuredClone(value);
const isText = (v: unknown): v is string => typeof v === "string";
const hasControl = (s: string) => /[\u0000-\u001f\u007f]/.test(s);
const stamp = (t: number) => new Date(t * 1000).toISOString().replace(/[-:]/g, "").replace("T", "-").slice(0, 13);
const dashedStamp = (t: number) => {
  const s = new Date(t * 1000).toISOString();
  return `${s.slice(0, 10)}-${s.slice(11, 13)}${s.slice(14, 16)}`;
};
const hostOf = (url: string | undefined): string | null => {
  if (!url) return null;
  try {
    return new URL(url.includes("://") ? url : `https://${url}`).hostname.replace(/^www\./, "") || null;
  } catch {
    return null;
  }
};

export function createMockBackend(options: MockOptions = {}) {
  let latencyMs = options.latencyMs ?? 0;
  const seed = options.seed ?? "demo";
  // A showcase in a language without a world of its own is no showcase.
  const showcase = options.showcase && (options.showcase.lang === "it" || options.showcase.lang === "en") ? options.showcase : undefined;
  const world = sampleWorld(showcase);
  const DOCUMENTS = `${world.home}\\Documents`;
  const VAULTS_FOLDER = `${world.home}\\AppData\\Roaming\\Quorel\\vaults`;
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const calls: { cmd: string; args: Args }[] = [];

  let hardwareKey: HardwareKeyState = options.hardwareKey ?? "present";
  let hardwareKeyPin: string | null = options.hardwareKeyPin ?? null;
  let touchableKeys = Number.POSITIVE_INFINITY;
  let quickUnlockOutcome: string | null = null;
  const qrContent: Record<string, string | null> = { clipboard: null, file: null, screen: null };
  let screenCaptures = 0;
  let vaultFileDialog = options.vaultFileDialog ?? "external";
  let syncServer = options.syncServer ?? "ok";
  let linkOutcome = options.linkOutcome ?? "approve";
  const quickUnlockAvailable = options.quickUnlockAvailable ?? true;
  const quickUnlockReason = options.quickUnlockReason ?? "not_configured";

  let settings: Settings = showcase
    ? { ...DEFAULT_SETTINGS, language: showcase.lang, theme: showcase.theme === "light" ? "light" : "dark", breachCheck: true }
    : { ...DEFAULT_SETTINGS };
  let installationId: string | null = settings.installationStats ? randomUuid() : null;

  const vaults = new Map<string, VaultRec>();
  const backups = new Map<string, Snapshot>();
  let latestBackupPath: string | null = null;
  let openId: string | null = null;
  let recoveryId: string | null = null;
  let failures = 0;
  let clipboard: string | null = null;
  let clipboardTimer: ReturnType<typeof setTimeout> | null = null;
  let pendingQr: { token: string; itemId: string | null; uri: string } | null = null;
  let externalAdded = false;

  // Account
  const thisDeviceName = world.thisDevice;
  let sync = {
    state: "unlinked" as SyncState,
    accountEmail: null as string | null,
    deviceId: null as string | null,
    lastContactAt: null as number | null,
  };
  let devices: Device[] = [];
  let linkRequest: { code: string; expiresAt: number; polls: number } | null = null;
  const cloud = new Map<string, CloudRec>();
  const pausedBySupport = options.syncPausedBy === "support";

  function emit(event: string, payload: unknown) {
    for (const handler of [...(listeners.get(event) ?? [])]) handler(payload);
  }

  function newVault(name: string, masterPassword: string, secretKey: string, items: DemoItem[], external = false, path?: string): VaultRec {
    const id = randomHex32();
    const rec: VaultRec = {
      info: {
        id,
        name,
        path: path ?? `${VAULTS_FOLDER}\\${name}.quorel`,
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
    vaults.set(id, rec);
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

  // The sample world
  if (seed === "demo") {
    const t = now();
    const rec = newVault(world.vaultName, world.masterPassword, world.secretKey, world.items(t));
    if (options.hardwareKeyActive) {
      rec.hwKeys.push({ slotId: randomHex32(), name: "YubiKey", registeredAt: t - 30 * DAY });
      rec.recoveryCode = makeRecoveryCode();
      rec.expectKey = true;
    }
    if (options.downgrade) rec.expectKey = true;
    if (options.rollback) rec.rollback = true;
    if (options.newDevice) rec.secretKeyStored = false;
    const daysAgo = options.lastBackupDaysAgo ?? (showcase ? 2 : undefined);
    if (daysAgo !== undefined) {
      rec.auto.lastBackupAt = t - daysAgo * DAY;
      rec.auto.lastBackupPath = `${DOCUMENTS}\\Quorel-${rec.info.name}-${dashedStamp(rec.auto.lastBackupAt)}.quorel-backup`;
    }
    rec.info.requiresHardwareKey = rec.hwKeys.length > 0;
    if ((options.cloudBackups ?? "demo") === "demo") {
      const other = world.otherDevice;
      [1, 2, 6].forEach((days, i) => {
        const created = t - days * DAY;
        const snap = snapshotOf(rec, "", "primary", null);
        snap.check.createdAt = created;
        const entryId = randomUuid();
        cloud.set(entryId, {
          entry: {
            id: entryId,
            vaultId: rec.info.id,
            createdAt: created,
            uploadedAt: created + 5,
            sizeBytes: 40_000 + 2_048 * rec.items.size,
            appVersion: "0.2.0",
            deviceName: i === 2 ? other : thisDeviceName,
            weekly: i === 2,
          },
          snapshot: snap,
          revision: 0,
        });
      });
    }
  } else if ((options.cloudBackups ?? "none") === "demo") {
    // nothing to copy without a vault
  }

  if (options.sync) {
    linkThisDevice();
    sync.state = options.sync;
    if (options.sync === "paused") devices[0].state = "paused";
  }

  function linkThisDevice() {
    const t = now();
    sync = { state: "active", accountEmail: world.accountEmail, deviceId: randomUuid(), lastContactAt: t };
    devices = [
      { id: sync.deviceId!, name: thisDeviceName, platform: "windows", state: "active", linkedAt: t - 3 * DAY, lastSeenOn: t },
      { id: randomUuid(), name: world.otherDevice, platform: "macos", state: "active", linkedAt: t - 40 * DAY, lastSeenOn: t - 2 * DAY },
    ];
  }

  function setSyncState(state: SyncState) {
    const before = `${sync.state}/${sync.deviceId}`;
    if (state === "unlinked") {
      sync = { state: "unlinked", accountEmail: null, deviceId: null, lastContactAt: null };
      devices = [];
    } else {
      if (!sync.deviceId) linkThisDevice();
      sync.state = state;
      const mine = devices.find((d) => d.id === sync.deviceId);
      if (mine) mine.state = state === "paused" ? "paused" : "active";
    }
    if (`${sync.state}/${sync.deviceId}` !== before) emit("sync-state-changed", { ...sync });
  }

  // Helpers shared by the handlers
  const open = (): VaultRec | null => (openId ? (vaults.get(openId) ?? null) : null);
  const LOCKED = () => errReply("locked", "cassaforte bloccata");
  const INVALID = (message = "dati non validi") => errReply("invalid_input", message);
  const listed = () => [...vaults.values()].filter((v) => !v.forgotten);

  function clearClipboard(emitEvent: boolean) {
    if (clipboardTimer) clearTimeout(clipboardTimer);
    clipboardTimer = null;
    const held = clipboard !== null;
    clipboard = null;
    if (held && emitEvent) emit("quorel://clipboard-cleared", { cleared: true });
  }

  function putOnClipboard(value: string) {
    clipboard = value;
    if (clipboardTimer) clearTimeout(clipboardTimer);
    clipboardTimer = setTimeout(() => clearClipboard(true), settings.clipboardClearSeconds * 1000);
    return { clearsInSeconds: settings.clipboardClearSeconds };
  }

  function lock(reason: string) {
    openId = null;
    recoveryId = null;
    pendingQr = null;
    clearClipboard(true);
    emit("quorel://locked", { reason });
  }

  function keyCheck(registering = false, pin?: string | null): Reply | null {
    if (hardwareKey === "unsupported") return errReply("hardware_key_unsupported", "chiave hardware non supportata");
    if (hardwareKey === "absent") return errReply("hardware_key_no_device", "nessuna chiave hardware");
    if (hardwareKey === "cancel") return errReply("hardware_key_cancelled", "tocco annullato");
    if (hardwareKey === "unregistered" && !registering) return errReply("hardware_key_not_registered", "chiave non registrata");
    if (hardwareKeyPin !== null) {
      if (!pin) return errReply("hardware_key_pin_required", "serve il PIN");
      if (pin !== hardwareKeyPin) return errReply("hardware_key_pin_invalid", "PIN errato");
    }
    return null;
  }

  function passwordCheck(rec: VaultRec, password: unknown, pin?: string | null): Reply | null {
    if (failures >= 5) {
      failures = 0;
      return errReply("rate_limited", "troppi tentativi");
    }
    if (rec.hwKeys.length > 0) {
      const key = keyCheck(false, pin);
      if (key) return key;
    }
    if (password !== rec.masterPassword) {
      failures += 1;
      return errReply("unlock_failed", "password errata");
    }
    failures = 0;
    return null;
  }

  function refreshInfo(rec: VaultRec) {
    rec.info.requiresHardwareKey = rec.hwKeys.length > 0;
    rec.info.quickUnlockEnabled = rec.quickUnlockUntil !== null && rec.quickUnlockUntil > now();
    return rec.info;
  }

  function checkName(raw: unknown): string | Reply {
    if (!isText(raw)) return INVALID("nome non valido");
    const name = raw.trim();
    if (name.length > 64 || hasControl(name)) return INVALID("nome non valido");
    return name;
  }

  const liveEntries = (rec: VaultRec) => [...rec.items.values()].filter((i) => i.trashedAt === null && i.kind !== "folder");

  function summary(item: DemoItem): ItemSummary {
    return {
      id: item.id,
      kind: item.kind,
      title: item.title,
      site: hostOf(item.urls[0]),
      username: item.username,
      folderId: item.folderId,
      tags: [...item.tags],
      favorite: item.favorite,
      trashed: item.trashedAt !== null,
      hasPassword: !!item.password,
      hasTotp: !!item.totp,
      modifiedAt: item.modifiedAt,
    };
  }

  function detail(item: DemoItem): ItemDetail {
    const card = item.card;
    const id = item.identity;
    const digits = card?.number?.replace(/\D/g, "") ?? "";
    return {
      id: item.id,
      kind: item.kind,
      title: item.title,
      urls: [...item.urls],
      username: item.username,
      hasPassword: !!item.password,
      totp: item.totp ? { period: 30, digits: 6 } : null,
      hasNotes: !!item.notes,
      folderId: item.folderId,
      tags: [...item.tags],
      favorite: item.favorite,
      fields: item.fields.map((f) => ({ label: f.label, kind: f.kind, value: f.kind === "text" ? f.value : null })),
      passwordHistoryCount: item.history.length,
      passwordHistory: item.history.map((h) => ({ changedAt: h.changedAt })),
      createdAt: item.createdAt,
      modifiedAt: item.modifiedAt,
      lastUsedAt: item.lastUsedAt,
      trashedAt: item.trashedAt,
      card: card
        ? {
            holder: card.holder,
            numberLast4: digits.length >= 12 ? digits.slice(-4) : null,
            hasNumber: !!card.number,
            expMonth: card.expMonth,
            expYear: card.expYear,
            brand: card.brand,
            hasCvv: !!card.cvv,
            hasPin: !!card.pin,
          }
        : null,
      identity: id
        ? {
            firstName: id.firstName,
            lastName: id.lastName,
            birthDate: id.birthDate,
            address: id.address ? { ...id.address } : null,
            phone: id.phone,
            email: id.email,
            hasTaxCode: !!id.taxCode,
            document: id.document
              ? {
                  kind: id.document.kind,
                  hasNumber: !!id.document.number,
                  issuer: id.document.issuer,
                  issuedOn: id.document.issuedOn,
                  expiresOn: id.document.expiresOn,
                }
              : null,
          }
        : null,
    };
  }

  function fieldValue(item: DemoItem, field: string): string | null {
    switch (field) {
      case "password":
        return item.password;
      case "username":
        return item.username;
      case "notes":
        return item.notes;
      case "totp":
        return item.totp ? fakeTotp(item.totp, Math.floor(now() / 30)) : null;
      case "card_number":
        return item.card?.number ?? null;
      case "card_cvv":
        return item.card?.cvv ?? null;
      case "card_pin":
        return item.card?.pin ?? null;
      case "tax_code":
        return item.identity?.taxCode ?? null;
      case "document_number":
        return item.identity?.document?.number ?? null;
    }
    const m = /^(history|field):(\d+)$/.exec(field);
    if (!m) return null;
    const index = Number(m[2]);
    if (m[1] === "history") return item.history[index]?.value ?? null;
    return item.fields[index]?.value || null;
  }

  function findItem(args: Args): DemoItem | Reply {
    const rec = open();
    if (!rec) return LOCKED();
    const item = isText(args.id) ? rec.items.get(args.id) : undefined;
    return item ?? errReply("not_found", "elemento non trovato");
  }
  const isReply = (v: unknown): v is Reply => typeof v === "object" && v !== null && "ok" in v && "error" in v;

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
    backups.set(path, snap);
    latestBackupPath = path;
    return snap;
  }

  function hwStatus(rec: VaultRec) {
    return {
      supported: hardwareKey !== "unsupported",
      reason: hardwareKey === "unsupported" ? "api_too_old" : null,
      active: rec.hwKeys.length > 0,
      keys: rec.hwKeys.map((k) => ({ ...k })),
      maxKeys: 4,
      recoveryCode: rec.recoveryCode !== null,
    };
  }

  function quickStatus(rec: VaultRec) {
    const requiresKey = rec.hwKeys.length > 0;
    const enabled = rec.quickUnlockUntil !== null && rec.quickUnlockUntil > now();
    return {
      available: quickUnlockAvailable && !requiresKey,
      enabled,
      method: quickUnlockAvailable ? "windows_hello" : null,
      reason: requiresKey ? "hardware_key" : quickUnlockAvailable ? null : quickUnlockReason,
      expiresAt: enabled ? rec.quickUnlockUntil : null,
    };
  }

  function accountCheck(): Reply | null {
    if (syncServer === "offline") return errReply("sync_offline", "server non raggiungibile");
    if (syncServer === "rate_limited") return errReply("rate_limited", "troppe richieste");
    if (sync.state === "unlinked" || sync.state === "linking") return errReply("sync_not_linked", "dispositivo non collegato");
    if (sync.state === "revoked") return errReply("sync_device_revoked", "dispositivo scollegato");
    if (sync.state === "account_inactive") return errReply("sync_account_inactive", "account non attivo");
    sync.lastContactAt = now();
    return null;
  }

  function overview() {
    return {
      status: { ...sync },
      devices: devices.map((d) => ({ ...d, isThis: d.id === sync.deviceId })),
      pausedBySupport: sync.state === "paused" && pausedBySupport,
    };
  }

  function cloudEntry(rec: CloudRec) {
    const local = vaults.get(rec.entry.vaultId);
    return { ...rec.entry, localVaultName: local && !local.forgotten ? local.info.name : null };
  }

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
        failures += 1;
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
          const known = vaults.get(snap.vaultId);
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
        ? (vaults.get(snap.vaultId)?.info.name ?? (settings.language === "en" ? "Vault" : "Cassaforte"))
        : snap.vaultName;
      const suffix = serverCopy && settings.language === "en" ? "restored" : "ripristinata";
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
    const file = wanted ? world.files.find((f) => f.path === wanted) : world.files.find((f) => f.kind === (options.importFile ?? "chrome"));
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

  function generate(o: Args): Reply {
    if (o?.mode === "password") {
      const length = o.length;
      if (!Number.isInteger(length) || length < 8 || length > 128) return INVALID("lunghezza non valida");
      const ambiguous = "0Oo1lI|";
      const classes = [
        o.lowercase && "abcdefghijklmnopqrstuvwxyz",
        o.uppercase && "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
        o.digits && "0123456789",
        o.symbols && "!#$%&()*+,-./:;<=>?@[]^_{|}~",
      ]
        .filter((c): c is string => typeof c === "string")
        .map((c) => (o.excludeAmbiguous ? [...c].filter((ch) => !ambiguous.includes(ch)).join("") : c));
      if (classes.length === 0) return INVALID("nessun tipo di carattere");
      const union = classes.join("");
      let password = "";
      do {
        password = "";
        for (let i = 0; i < length; i++) password += union[randomBelow(union.length)];
      } while (!classes.every((c) => [...password].some((ch) => c.includes(ch))));
      return okReply({ password, entropyBits: length * Math.log2(union.length), strength: estimateStrength(password) });
    }
    if (o?.mode === "passphrase") {
      const words = o.words;
      const sep = o.separator;
      if (!Number.isInteger(words) || words < 3 || words > 10) return INVALID("numero di parole non valido");
      if (!isText(sep) || sep.length < 1 || sep.length > 4 || /\p{L}/u.test(sep)) return INVALID("separatore non valido");
      if (o.wordList !== "italian" && o.wordList !== "english") return INVALID("lista di parole non valida");
      const list = o.wordList === "english" ? WORDS.english : WORDS.italian;
      const pool = [...list];
      const picked: string[] = [];
      for (let i = 0; i < words; i++) {
        const index = randomBelow(pool.length);
        picked.push(showcase ? pool.splice(index, 1)[0] : pool[index]);
      }
      let entropy = words * (showcase ? Math.log2(2048) : Math.log2(32));
      const shaped = picked.map((w) => (o.capitalize ? w[0].toUpperCase() + w.slice(1) : w));
      if (o.includeDigit) {
        shaped[randomBelow(words)] += String(randomBelow(10));
        entropy += Math.log2(10 * words);
      }
      const password = shaped.join(sep);
      return okReply({ password, entropyBits: entropy, strength: estimateStrength(password) });
    }
    return INVALID("opzioni non valide");
  }

  function validateSave(rec: VaultRec, input: Args, existing: DemoItem | undefined): Reply | null {
    const title = isText(input.title) ? input.title.trim() : "";
    if (!title || title.length > 256) return INVALID("titolo non valido");
    if (input.folderId != null) {
      const folder = rec.items.get(input.folderId);
      if (!folder || folder.kind !== "folder") return INVALID("cartella non valida");
    }
    if (input.card != null && input.kind !== "card") return INVALID("dati di carta su un altro tipo");
    if (input.identity != null && input.kind !== "identity") return INVALID("dati di identità su un altro tipo");
    if (existing && existing.kind !== input.kind) return INVALID("tipo cambiato");
    if (input.card) {
      const c = input.card;
      const number = isText(c.number) ? c.number.replace(/[\s-]/g, "") : null;
      if (number && !/^\d{12,19}$/.test(number)) return INVALID("numero di carta non valido");
      if (isText(c.cvv) && c.cvv && !/^\d{3,4}$/.test(c.cvv)) return INVALID("CVV non valido");
      if (isText(c.pin) && c.pin && !/^\d{4,12}$/.test(c.pin)) return INVALID("PIN non valido");
      if (c.expMonth != null && !(Number.isInteger(c.expMonth) && c.expMonth >= 1 && c.expMonth <= 12)) return INVALID("mese non valido");
      if (c.expYear != null && !(Number.isInteger(c.expYear) && c.expYear >= 1970 && c.expYear <= 2199)) return INVALID("anno non valido");
    }
    if (input.identity) {
      const id = input.identity;
      const dateOk = (d: unknown) => d == null || d === "" || (isText(d) && /^\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])$/.test(d));
      if (!dateOk(id.birthDate) || !dateOk(id.document?.issuedOn) || !dateOk(id.document?.expiresOn)) return INVALID("data non valida");
      if ((isText(id.taxCode) && id.taxCode.length > 64) || (isText(id.document?.number) && id.document.number.length > 64))
        return INVALID("testo troppo lungo");
    }
    for (const f of Array.isArray(input.fields) ? input.fields : []) {
      const label = isText(f?.label) ? f.label.trim() : "";
      if (!label || label.length > 128 || (f.kind !== "text" && f.kind !== "hidden")) return INVALID("campo non valido");
      if (f.source != null && !(Number.isInteger(f.source) && existing && f.source >= 0 && f.source < existing.fields.length)) {
        return INVALID("campo di origine sconosciuto");
      }
    }
    return null;
  }

  function brandOf(number: string): string {
    const two = Number(number.slice(0, 2));
    if (number.startsWith("4")) return "visa";
    if ((two >= 51 && two <= 55) || (two >= 22 && two <= 27)) return "mastercard";
    if (two === 34 || two === 37) return "amex";
    if (two === 50 || (two >= 56 && two <= 69)) return "maestro";
    return "other";
  }

  const secretUpdate = (stored: string | null, given: unknown): string | null =>
    given === null || given === undefined ? stored : given === "" ? null : String(given);

  // Every search of a large vault would sort it again; the order and the searched text change
  // only with the vault's revision, so they are kept until it moves.
  const orderCache = new Map<string, { revision: number; rows: { item: DemoItem; text: string }[] }>();
  function ordered(rec: VaultRec, sort: "title" | "modified" | "created") {
    const key = `${rec.info.id}/${sort}`;
    const cached = orderCache.get(key);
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
    orderCache.set(key, { revision: rec.revision, rows });
    return rows;
  }

  const handlers: Record<string, Handler> = {
    vault_list: () =>
      okReply(
        listed()
          .map(refreshInfo)
          .map((info) => ({ ...info }))
          .sort((a, b) => COLLATOR.compare(a.name, b.name) || (a.path < b.path ? -1 : a.path > b.path ? 1 : 0)),
      ),

    vault_create: ({ name, masterPassword }) => {
      const trimmed = isText(name) ? name.trim() : "";
      if (trimmed.length < 1 || trimmed.length > 64) return INVALID("nome non valido");
      const lower = trimmed.toLowerCase();
      if (
        [...vaults.values()].some(
          (v) => (!v.info.external && v.fileName.toLowerCase() === lower) || (!v.forgotten && v.info.name.toLowerCase() === lower),
        )
      ) {
        return errReply("already_exists", "esiste già una cassaforte con questo nome");
      }
      if (!isText(masterPassword) || !estimateStrength(masterPassword).acceptableAsPrimary)
        return errReply("weak_password", "password troppo debole");
      const rec = newVault(trimmed, masterPassword, makeSecretKey(), []);
      openId = rec.info.id;
      return okReply({ vault: { ...refreshInfo(rec) }, secretKey: rec.secretKey });
    },

    vault_open_file: ({ path }) => {
      if (isText(path)) {
        const rec = [...vaults.values()].find((v) => v.info.path === path);
        if (!rec) return errReply("not_found", "file non trovato");
        rec.forgotten = false;
        return okReply({ ...refreshInfo(rec) });
      }
      if (vaultFileDialog === "cancel") return errReply("cancelled", "operazione annullata dall'utente");
      if (vaultFileDialog === "invalid") return INVALID("non è un file di cassaforte di Quorel Vedu (.quorel)");
      if (vaultFileDialog === "duplicate") return errReply("already_exists", "cassaforte già nell'elenco");
      const external = world.external;
      let rec = [...vaults.values()].find((v) => v.info.path === external.path);
      if (!rec || !externalAdded) {
        externalAdded = true;
        rec = newVault(
          external.name,
          world.masterPassword,
          makeSecretKey(),
          [blankItem("note", external.noteTitle, now())],
          true,
          external.path,
        );
        rec.secretKeyStored = false;
      }
      rec.forgotten = false;
      return okReply({ ...refreshInfo(rec) });
    },

    vault_rename: ({ vaultId, name }) => {
      const rec = isText(vaultId) ? vaults.get(vaultId) : undefined;
      if (!rec || rec.forgotten) return errReply("not_found", "cassaforte sconosciuta");
      const trimmed = isText(name) ? name.trim() : "";
      if (!trimmed) {
        rec.info.name = rec.fileName;
        return okReply({ ...refreshInfo(rec) });
      }
      if (trimmed.length > 64 || hasControl(trimmed)) return INVALID("nome non valido");
      if (listed().some((v) => v !== rec && v.info.name.toLowerCase() === trimmed.toLowerCase())) {
        return errReply("already_exists", "esiste già una cassaforte con questo nome");
      }
      rec.info.name = trimmed;
      return okReply({ ...refreshInfo(rec) });
    },

    vault_forget: ({ vaultId }) => {
      const rec = isText(vaultId) ? vaults.get(vaultId) : undefined;
      if (!rec || rec.forgotten) return errReply("not_found", "cassaforte sconosciuta");
      if (vaultId === openId || vaultId === recoveryId) return INVALID("cassaforte aperta");
      rec.forgotten = true;
      rec.info.name = rec.fileName;
      return okReply(null);
    },

    vault_unlock: ({ vaultId, masterPassword, secretKey, options: opts }) => {
      const o = (typeof opts === "object" && opts) || {};
      let typedKey: string | null = null;
      if (isText(secretKey) && secretKey.trim() !== "") {
        typedKey = readSecretKey(secretKey);
        if (!typedKey) return errReply("secret_key_invalid", "chiave segreta non valida");
      }
      if (failures >= 5) {
        failures = 0;
        return errReply("rate_limited", "troppi tentativi");
      }
      const rec = isText(vaultId) ? vaults.get(vaultId) : undefined;
      if (!rec || rec.forgotten) return errReply("not_found", "cassaforte sconosciuta");
      if (!typedKey && !rec.secretKeyStored && !o.quickUnlock) return errReply("secret_key_missing", "chiave segreta non salvata");
      const requiresKey = rec.hwKeys.length > 0;
      if (o.quickUnlock) {
        if (o.acceptRollback || o.acceptDowngrade) return INVALID("conferme non ammesse");
        if (requiresKey || !(rec.quickUnlockUntil !== null && rec.quickUnlockUntil > now())) {
          return errReply("quick_unlock_password_required", "serve la password principale");
        }
        if (quickUnlockOutcome !== null) {
          const code = quickUnlockOutcome as ErrorCode;
          quickUnlockOutcome = null;
          if (code === "quick_unlock_password_required") rec.quickUnlockUntil = null;
          return errReply(code, "Windows Hello non riuscito");
        }
      } else {
        if (requiresKey) {
          if (!o.useHardwareKey) return errReply("hardware_key_required", "serve la chiave hardware");
          const key = keyCheck(false, o.hardwareKeyPin);
          if (key) return key;
        }
        if (masterPassword !== rec.masterPassword || (typedKey !== null && typedKey !== rec.secretKey)) {
          failures += 1;
          return errReply("unlock_failed", "password o chiave segreta errata");
        }
        if (rec.expectKey && !requiresKey && !o.acceptDowngrade)
          return errReply("hardware_key_downgrade", "il file non richiede più la chiave");
      }
      if (rec.rollback && !o.acceptRollback) return errReply("rollback", "copia più vecchia");
      rec.expectKey = requiresKey;
      rec.rollback = false;
      if (typedKey) rec.secretKeyStored = true;
      failures = 0;
      openId = rec.info.id;
      recoveryId = null;
      return okReply({ itemCount: liveEntries(rec).length });
    },

    vault_lock: () => {
      lock("manual");
      return okReply(null);
    },

    emergency_kit_save: ({ vaultId }) => {
      const rec = open();
      if (!rec || rec.info.id !== vaultId) return LOCKED();
      return okReply({ path: `${DOCUMENTS}\\Quorel-Kit-${rec.info.name}.pdf` });
    },

    quick_unlock_status: () => {
      const rec = open();
      return rec ? okReply(quickStatus(rec)) : LOCKED();
    },

    quick_unlock_set: ({ enabled, masterPassword }) => {
      const rec = open();
      if (!rec) return LOCKED();
      if (!enabled) {
        rec.quickUnlockUntil = null;
        return okReply(quickStatus(rec));
      }
      if (rec.hwKeys.length > 0) return errReply("unsupported", "non disponibile con la chiave hardware");
      if (!quickUnlockAvailable) return errReply("quick_unlock_unavailable", "sblocco rapido non disponibile");
      if (!isText(masterPassword) || !masterPassword) return INVALID("password mancante");
      if (masterPassword !== rec.masterPassword) {
        failures += 1;
        return errReply("unlock_failed", "password errata");
      }
      if (quickUnlockOutcome === "cancelled") {
        quickUnlockOutcome = null;
        return errReply("cancelled", "operazione annullata dall'utente");
      }
      rec.quickUnlockUntil = now() + settings.quickUnlockDays * DAY;
      return okReply(quickStatus(rec));
    },

    items_search: ({ query, filters, sort }) => {
      const rec = open();
      if (!rec) return LOCKED();
      const q = isText(query) ? query : "";
      if (Array.from(q).length > 256) return INVALID("ricerca troppo lunga");
      const f = (typeof filters === "object" && filters) || {};
      const terms = q.trim().toLowerCase().split(/\s+/).filter(Boolean);
      const rows = ordered(rec, sort === "modified" || sort === "created" ? sort : "title")
        .filter(({ item, text }) => {
          if (f.scope === "trash" ? item.trashedAt === null : item.trashedAt !== null) return false;
          if (f.scope === "favorites" && !item.favorite) return false;
          if (f.kind ? item.kind !== f.kind : item.kind === "folder") return false;
          if (f.folderId && item.folderId !== f.folderId) return false;
          if (f.tag && !item.tags.includes(f.tag)) return false;
          return terms.every((term) => text.includes(term));
        })
        .map(({ item }) => item);
      return okReply(rows.map(summary));
    },

    item_get: (args) => {
      const item = findItem(args);
      return isReply(item) ? item : okReply(detail(item));
    },

    item_reveal: (args) => {
      const item = findItem(args);
      if (isReply(item)) return item;
      const value = isText(args.field) ? fieldValue(item, args.field) : null;
      if (!value) return errReply("not_found", "campo vuoto");
      return okReply({ value, expiresIn: args.field === "totp" ? 30 - (now() % 30) : null });
    },

    item_copy: (args) => {
      const item = findItem(args);
      if (isReply(item)) return item;
      const value = isText(args.field) ? fieldValue(item, args.field) : null;
      if (!value) return errReply("not_found", "campo vuoto");
      item.lastUsedAt = now();
      return okReply(putOnClipboard(value));
    },

    totp_code: (args) => {
      const item = findItem(args);
      if (isReply(item)) return item;
      if (!item.totp) return errReply("not_found", "nessun codice");
      const t = now();
      return okReply({ code: fakeTotp(item.totp, Math.floor(t / 30)), remaining: 30 - (t % 30), period: 30 });
    },

    totp_qr_scan: ({ source, itemId }) => {
      const rec = open();
      if (!rec) return LOCKED();
      if (itemId != null) {
        const item = rec.items.get(itemId);
        if (!item) return errReply("not_found", "elemento non trovato");
        if (item.kind !== "login") return INVALID("non è un login");
      }
      if (!["clipboard", "file", "screen"].includes(source)) return INVALID("origine non valida");
      if (source === "screen") screenCaptures += 1;
      const content = qrContent[source];
      if (content === "unsupported") return errReply("unsupported", "non disponibile");
      if (content === null) {
        if (source === "clipboard") return errReply("qr_no_image", "nessuna immagine negli appunti");
        if (source === "file") return errReply("cancelled", "operazione annullata dall'utente");
        return errReply("qr_not_found", "nessun codice QR");
      }
      if (content === "") return errReply("qr_not_found", "nessun codice QR");
      const params = readTotpUri(content);
      if (!params) return errReply("qr_not_totp", "non è un codice a tempo");
      pendingQr = { token: randomHex32(), itemId: itemId ?? null, uri: content };
      return okReply({ token: pendingQr.token, ...params });
    },

    totp_qr_discard: ({ token }) => {
      if (!open()) return LOCKED();
      if (pendingQr && pendingQr.token === token) pendingQr = null;
      return okReply(null);
    },

    item_save: ({ item: input }) => {
      const rec = open();
      if (!rec) return LOCKED();
      if (typeof input !== "object" || input === null) return INVALID();
      let qrUri: string | null = null;
      if (input.totpToken != null) {
        if (isText(input.totp) && input.totp !== "") return INVALID("codice e token insieme");
        if (!pendingQr || pendingQr.token !== input.totpToken) return INVALID("token sconosciuto");
        if (pendingQr.itemId !== null && pendingQr.itemId !== (input.id ?? null)) return INVALID("token di un altro elemento");
        qrUri = pendingQr.uri;
      }
      const existing = input.id != null ? rec.items.get(input.id) : undefined;
      if (input.id != null && !existing) return errReply("not_found", "elemento non trovato");
      if (!["login", "note", "card", "identity", "folder"].includes(input.kind)) return INVALID("tipo non valido");
      const invalid = validateSave(rec, input, existing);
      if (invalid) return invalid;
      const t = now();
      const item: DemoItem = existing ? clone(existing) : blankItem(input.kind, "", t);
      item.title = input.title.trim();
      item.urls = Array.isArray(input.urls) ? input.urls.filter(isText) : [];
      item.username = isText(input.username) && input.username !== "" ? input.username : null;
      const newPassword = secretUpdate(item.password, input.password);
      if (item.password && newPassword !== item.password) item.history.unshift({ value: item.password, changedAt: t });
      item.password = newPassword;
      item.totp = qrUri ?? secretUpdate(item.totp, input.totp);
      if (item.totp && !qrUri && !readTotpUri(item.totp) && !/^[A-Z2-7 ]{16,}=*$/i.test(item.totp))
        return INVALID("chiave TOTP non valida");
      item.notes = secretUpdate(item.notes, input.notes);
      item.folderId = input.folderId ?? null;
      item.tags = Array.isArray(input.tags) ? input.tags.filter(isText) : [];
      item.favorite = input.favorite === true;
      if (Array.isArray(input.fields)) {
        item.fields = input.fields.map((f: Args) => {
          let value = isText(f.value) ? f.value : "";
          if (f.kind === "hidden" && (f.value === null || f.value === undefined) && Number.isInteger(f.source)) {
            value = existing?.fields[f.source]?.value ?? "";
          }
          return { label: f.label.trim(), kind: f.kind, value };
        });
      }
      if (input.card) {
        const c = input.card;
        const old = item.card ?? { holder: null, number: null, expMonth: null, expYear: null, brand: null, cvv: null, pin: null };
        const number = secretUpdate(old.number, isText(c.number) ? c.number.replace(/[\s-]/g, "") : c.number);
        item.card = {
          holder: c.holder ?? null,
          number,
          expMonth: c.expMonth ?? null,
          expYear: c.expYear ?? null,
          brand: c.brand ?? (number ? brandOf(number) : null),
          cvv: secretUpdate(old.cvv, c.cvv),
          pin: secretUpdate(old.pin, c.pin),
        };
      }
      if (input.identity) {
        const id = input.identity;
        const old = item.identity;
        // Empty parts are stored as none, and a part-less address or document as none at all.
        const part = (v: unknown): string | null => (isText(v) && v !== "" ? v : null);
        const a = typeof id.address === "object" && id.address ? id.address : {};
        const lines = {
          street: part(a.street),
          city: part(a.city),
          postalCode: part(a.postalCode),
          region: part(a.region),
          country: part(a.country),
        };
        const address = Object.values(lines).some((v) => v !== null) ? lines : null;
        const docIn = typeof id.document === "object" && id.document ? id.document : {};
        const docNumber = secretUpdate(old?.document?.number ?? null, id.document ? docIn.number : undefined);
        const docParts = {
          kind: part(docIn.kind),
          issuer: part(docIn.issuer),
          issuedOn: part(docIn.issuedOn),
          expiresOn: part(docIn.expiresOn),
        };
        const document =
          id.document && (Object.values(docParts).some((v) => v !== null) || docNumber)
            ? {
                kind: docParts.kind,
                number: docNumber,
                issuer: docParts.issuer,
                issuedOn: docParts.issuedOn,
                expiresOn: docParts.expiresOn,
              }
            : null;
        item.identity = {
          firstName: id.firstName ?? null,
          lastName: id.lastName ?? null,
          birthDate: id.birthDate || null,
          address,
          phone: id.phone ?? null,
          email: id.email ?? null,
          taxCode: secretUpdate(old?.taxCode ?? null, id.taxCode),
          document,
        };
      }
      item.modifiedAt = t;
      rec.items.set(item.id, item);
      rec.revision += 1;
      if (qrUri) pendingQr = null;
      return okReply(detail(item));
    },

    item_trash: (args) => {
      const item = findItem(args);
      if (isReply(item)) return item;
      item.trashedAt = now();
      open()!.revision += 1;
      return okReply(detail(item));
    },

    item_restore: (args) => {
      const item = findItem(args);
      if (isReply(item)) return item;
      item.trashedAt = null;
      open()!.revision += 1;
      return okReply(detail(item));
    },

    item_delete: (args) => {
      const item = findItem(args);
      if (isReply(item)) return item;
      if (item.trashedAt === null) return INVALID("elemento non nel cestino");
      const rec = open()!;
      rec.items.delete(item.id);
      if (item.kind === "folder") for (const other of rec.items.values()) if (other.folderId === item.id) other.folderId = null;
      rec.revision += 1;
      return okReply(null);
    },

    trash_empty: () => {
      const rec = open();
      if (!rec) return LOCKED();
      let deleted = 0;
      for (const item of [...rec.items.values()]) {
        if (item.trashedAt !== null) {
          rec.items.delete(item.id);
          deleted += 1;
        }
      }
      rec.revision += 1;
      return okReply({ deleted });
    },

    clipboard_copy: ({ value }) => {
      if (!isText(value) || value.length < 1 || value.length > 4096) return INVALID("testo non valido");
      return okReply(putOnClipboard(value));
    },

    session_touch: () => okReply(null),
    hardware_key_cancel: () => okReply(null),

    generator_generate: ({ options: o }) => generate(o),
    strength_estimate: ({ password }) => (isText(password) ? okReply(estimateStrength(password)) : INVALID()),

    settings_get: () => okReply({ ...settings }),

    settings_set: ({ settings: s }) => {
      if (typeof s !== "object" || s === null) return INVALID();
      const whole = (v: unknown, lo: number, hi: number) => Number.isInteger(v) && (v as number) >= lo && (v as number) <= hi;
      const bool = (v: unknown) => typeof v === "boolean";
      if (!whole(s.autoLockMinutes, 0, 240) || !whole(s.clipboardClearSeconds, 10, 90)) return INVALID("valore fuori intervallo");
      if (!["it", "en", "system"].includes(s.language) || !["dark", "light", "system"].includes(s.theme))
        return INVALID("valore non valido");
      for (const key of ["lockOnSleep", "lockOnScreenLock", "lockOnMinimize", "screenCaptureProtection"])
        if (!bool(s[key])) return INVALID();
      if ("breachCheck" in s && !bool(s.breachCheck)) return INVALID();
      if ("quickUnlockDays" in s && !whole(s.quickUnlockDays, 1, 30)) return INVALID();
      if ("updateChannel" in s && !["stable", "beta"].includes(s.updateChannel)) return INVALID();
      if ("installationStats" in s && !bool(s.installationStats)) return INVALID();
      const next: Settings = {
        autoLockMinutes: s.autoLockMinutes,
        lockOnSleep: s.lockOnSleep,
        lockOnScreenLock: s.lockOnScreenLock,
        lockOnMinimize: s.lockOnMinimize,
        clipboardClearSeconds: s.clipboardClearSeconds,
        screenCaptureProtection: s.screenCaptureProtection,
        language: s.language,
        theme: s.theme,
        breachCheck: s.breachCheck ?? settings.breachCheck,
        quickUnlockDays: s.quickUnlockDays ?? settings.quickUnlockDays,
        updateChannel: s.updateChannel ?? settings.updateChannel,
        installationStats: s.installationStats ?? settings.installationStats,
      };
      if (!next.installationStats) installationId = null;
      else if (!settings.installationStats) installationId = randomUuid();
      settings = next;
      return okReply({ ...settings });
    },

    backup_create: ({ path, mode, backupPassword, pin, masterPassword }) => {
      const rec = open();
      if (!rec) return LOCKED();
      const separate = mode === "separate_password";
      if (!separate && mode !== "primary") return INVALID("modalità non valida");
      if (separate) {
        if (!isText(backupPassword) || !backupPassword) return INVALID("password di backup mancante");
        if (!estimateStrength(backupPassword).acceptableAsPrimary) return errReply("weak_password", "password troppo debole");
        if (!isText(masterPassword) || !masterPassword) return INVALID("password principale mancante");
        const denied = passwordCheck(rec, masterPassword, pin);
        if (denied) return denied;
      }
      const t = now();
      const target = isText(path) && path ? path : `${DOCUMENTS}\\Quorel-${rec.info.name}-${dashedStamp(t)}.quorel-backup`;
      const snap = writeBackup(rec, target, separate ? "separate_password" : "primary", separate ? backupPassword : null);
      rec.auto.lastBackupAt = t;
      rec.auto.lastBackupPath = target;
      return okReply({ path: target, itemCount: snap.items.length, createdAt: snap.check.createdAt, verified: true });
    },

    backup_verify: ({ path }) => {
      const target = isText(path) ? path : latestBackupPath;
      if (!target) return errReply("cancelled", "operazione annullata dall'utente");
      const snap = backups.get(target);
      if (!snap) return errReply("backup_invalid", "backup non valido");
      const verified = snap.check.mode === "primary" && snap.vaultId === openId;
      return okReply({ ...snap.check, itemCount: verified ? snap.items.length : snap.check.itemCount, verified });
    },

    backup_restore: (args) => {
      const target = isText(args.path) ? args.path : latestBackupPath;
      if (!target) return errReply("cancelled", "operazione annullata dall'utente");
      const snap = backups.get(target);
      if (!snap) return errReply("backup_invalid", "backup non valido");
      return restore(snap, args, false);
    },

    backup_auto_get: () => {
      const rec = open();
      return rec ? okReply(autoStatus(rec)) : LOCKED();
    },

    backup_auto_set: ({ settings: s, chooseFolder }) => {
      const rec = open();
      if (!rec) return LOCKED();
      let folder = s?.folder ?? null;
      if (chooseFolder) {
        if (options.cancelFolderDialog) return errReply("cancelled", "operazione annullata dall'utente");
        folder = `${DOCUMENTS}\\Backup Quorel`;
      }
      if (typeof s !== "object" || s === null) return INVALID();
      if (!Number.isInteger(s.keep) || s.keep < 1 || s.keep > 100) return INVALID("numero di copie non valido");
      if (!["daily", "weekly", "monthly"].includes(s.frequency)) return INVALID("frequenza non valida");
      if (s.enabled && !folder) return INVALID("cartella mancante");
      rec.auto.settings = { enabled: s.enabled === true, frequency: s.frequency, folder, keep: s.keep };
      return okReply(autoStatus(rec));
    },

    backup_auto_run_now: () => {
      const rec = open();
      if (!rec) return LOCKED();
      if (!rec.auto.settings.folder) return INVALID("cartella mancante");
      const t = now();
      const target = `${rec.auto.settings.folder}\\${rec.info.name}-${stamp(t)}.quorel-backup`;
      const snap = writeBackup(rec, target, "primary", null);
      rec.auto.lastBackupAt = t;
      rec.auto.lastBackupPath = target;
      rec.auto.lastError = null;
      return okReply({ path: target, itemCount: snap.items.length, createdAt: t, verified: true });
    },

    password_health: () => {
      const rec = open();
      if (!rec) return LOCKED();
      const t = now();
      const logins = liveEntries(rec).filter((i) => i.kind === "login" && i.password);
      const weak = logins.filter((i) => estimateStrength(i.password!).score < 3).map((i) => i.id);
      const byPassword = new Map<string, string[]>();
      for (const i of logins) byPassword.set(i.password!, [...(byPassword.get(i.password!) ?? []), i.id]);
      const reused = [...byPassword.values()].filter((g) => g.length >= 2);
      const old = logins.filter((i) => t - (i.history[0]?.changedAt ?? i.createdAt) > 365 * DAY).map((i) => i.id);
      const missingTotp = logins.filter((i) => !i.totp && TOTP_SITES.includes(hostOf(i.urls[0]) ?? "")).map((i) => i.id);
      return okReply({
        checked: logins.length,
        checkedAt: t,
        summary: { weak: weak.length, reused: reused.reduce((n, g) => n + g.length, 0), old: old.length, missingTotp: missingTotp.length },
        weak,
        reused,
        old,
        missingTotp,
      });
    },

    breach_check: () => {
      const rec = open();
      if (!rec) return LOCKED();
      if (!settings.breachCheck) return errReply("unsupported", "controllo disattivato");
      const logins = liveEntries(rec).filter((i) => i.kind === "login" && i.password);
      const breached = logins
        .filter((i) => BREACH_TABLE[i.password!] !== undefined)
        .map((i) => ({ id: i.id, count: BREACH_TABLE[i.password!] }));
      return okReply({ checked: logins.length, breached });
    },

    import_preview: ({ path, options: o }) => {
      const found = importFile({ path });
      if (isReply(found)) return found;
      const file = found.file;
      const csv =
        file.kind === "unknown_csv" || o?.format === "generic"
          ? {
              delimiter: file.delimiter,
              columns: file.headers?.length ?? 0,
              headers: file.headers,
              suggested: {
                delimiter: file.delimiter,
                hasHeader: true,
                title: 0,
                url: 1,
                username: 2,
                password: 3,
                notes: null,
                totp: null,
                folder: null,
                tags: null,
                favorite: null,
              },
            }
          : null;
      if (file.kind === "unknown_csv" && o?.format !== "generic") return okReply({ path: file.path, format: null, counts: null, csv });
      const plan = importPlan(file, o ?? {});
      if (isReply(plan)) return plan;
      return okReply({ path: file.path, format: o?.format === "generic" ? "generic" : "chrome", counts: plan.counts, csv });
    },

    import_commit: ({ path, options: o }) => {
      const found = importFile({ path });
      if (isReply(found)) return found;
      if (found.file.kind === "unknown_csv" && o?.format !== "generic") return INVALID("formato non riconosciuto");
      const plan = importPlan(found.file, o ?? {});
      if (isReply(plan)) return plan;
      const rec = open()!;
      const t = now();
      for (const row of plan.rows) {
        const url = plan.map.url !== null ? row[plan.map.url] : "";
        const title = (plan.map.title !== null ? row[plan.map.title] : "") || hostOf(url) || "Senza titolo";
        const item = blankItem("login", title, t);
        item.urls = url ? [url] : [];
        item.username = plan.map.username !== null ? row[plan.map.username] || null : null;
        item.password = plan.map.password !== null ? row[plan.map.password] || null : null;
        rec.items.set(item.id, item);
      }
      rec.revision += 1;
      const counts = plan.counts as { skipped: number; duplicates: number };
      return okReply({
        imported: plan.rows.length,
        foldersCreated: 0,
        foldersReused: 0,
        skipped: counts.skipped,
        duplicates: counts.duplicates,
      });
    },

    export_file: ({ format, path, masterPassword, pin }) => {
      const rec = open();
      if (!rec) return LOCKED();
      if (!["chrome_csv", "bitwarden_csv", "quorel_json"].includes(format)) return INVALID("formato non valido");
      const denied = passwordCheck(rec, masterPassword, pin);
      if (denied) return denied;
      const live = [...rec.items.values()].filter((i) => i.trashedAt === null);
      const json = format === "quorel_json";
      const exported = json ? live.length : live.filter((i) => i.kind === "login").length;
      return okReply({
        path: isText(path) && path ? path : `${DOCUMENTS}\\quorel-export.${json ? "json" : "csv"}`,
        exported,
        skipped: live.length - exported,
        warning: "plaintext_file",
      });
    },

    hardware_key_status: () => {
      const rec = open();
      return rec ? okReply(hwStatus(rec)) : LOCKED();
    },

    hardware_key_enable: ({ masterPassword, name, pin }) => {
      const rec = open();
      if (!rec) return LOCKED();
      const keyName = checkName(name);
      if (isReply(keyName)) return keyName;
      if (rec.hwKeys.length > 0) return INVALID("chiave già attiva");
      if (hardwareKey === "unsupported") return errReply("hardware_key_unsupported", "chiave hardware non supportata");
      const denied = passwordCheck(rec, masterPassword) ?? keyCheck(true, pin);
      if (denied) return denied;
      rec.hwKeys.push({ slotId: randomHex32(), name: keyName || null, registeredAt: now() });
      rec.recoveryCode = makeRecoveryCode();
      rec.expectKey = true;
      rec.quickUnlockUntil = null;
      refreshInfo(rec);
      return okReply({ status: hwStatus(rec), recoveryCode: rec.recoveryCode });
    },

    hardware_key_add: ({ masterPassword, name, pin }) => {
      const rec = open();
      if (!rec) return LOCKED();
      const keyName = checkName(name);
      if (isReply(keyName)) return keyName;
      if (rec.hwKeys.length === 0 || rec.hwKeys.length >= 4) return INVALID("impossibile aggiungere");
      const denied = passwordCheck(rec, masterPassword, pin);
      if (denied) return denied;
      rec.hwKeys.push({ slotId: randomHex32(), name: keyName || null, registeredAt: now() });
      return okReply(hwStatus(rec));
    },

    hardware_key_remove: ({ slotId, masterPassword, pin }) => {
      const rec = open();
      if (!rec) return LOCKED();
      const index = rec.hwKeys.findIndex((k) => k.slotId === slotId);
      if (index < 0) return errReply("not_found", "chiave sconosciuta");
      if (rec.hwKeys.length === 1) return INVALID("ultima chiave");
      const denied = passwordCheck(rec, masterPassword, pin);
      if (denied) return denied;
      rec.hwKeys.splice(index, 1);
      return okReply(hwStatus(rec));
    },

    hardware_key_disable: ({ masterPassword, pin }) => {
      const rec = open();
      if (!rec) return LOCKED();
      if (rec.hwKeys.length === 0) return INVALID("chiave non attiva");
      const denied = passwordCheck(rec, masterPassword, pin);
      if (denied) return denied;
      rec.hwKeys = [];
      rec.recoveryCode = null;
      rec.expectKey = false;
      refreshInfo(rec);
      return okReply(hwStatus(rec));
    },

    master_password_change: ({ currentPassword, newPassword, dropMissingKeys, rotate, pin }) => {
      const rec = open();
      if (!rec) return LOCKED();
      if (!isText(newPassword) || !estimateStrength(newPassword).acceptableAsPrimary)
        return errReply("weak_password", "password troppo debole");
      const denied = passwordCheck(rec, currentPassword, pin);
      if (denied) return denied;
      const touched = Math.min(rec.hwKeys.length, touchableKeys);
      const missing = rec.hwKeys.length - touched;
      if (missing > 0 && !dropMissingKeys) return errReply("hardware_key_missing", "chiavi non toccate");
      rec.hwKeys = rec.hwKeys.slice(0, touched);
      rec.masterPassword = newPassword;
      let recoveryCode: string | null = null;
      if (rotate) recoveryCode = rec.recoveryCode = makeRecoveryCode();
      refreshInfo(rec);
      return okReply({ keysKept: touched, keysRemoved: missing, recoveryCode });
    },

    recovery_code_create: ({ masterPassword, pin }) => {
      const rec = open();
      if (!rec) return LOCKED();
      const denied = passwordCheck(rec, masterPassword, pin);
      if (denied) return denied;
      rec.recoveryCode = makeRecoveryCode();
      return okReply({ recoveryCode: rec.recoveryCode });
    },

    vault_unlock_recovery: ({ vaultId, recoveryCode }) => {
      const code = isText(recoveryCode) ? readRecoveryCode(recoveryCode) : null;
      if (!code) return errReply("recovery_code_invalid", "codice di recupero non valido");
      if (failures >= 5) {
        failures = 0;
        return errReply("rate_limited", "troppi tentativi");
      }
      const rec = isText(vaultId) ? vaults.get(vaultId) : undefined;
      if (!rec || rec.forgotten) return errReply("not_found", "cassaforte sconosciuta");
      if (!rec.recoveryCode) return errReply("unsupported", "nessun codice di recupero");
      if (rec.recoveryCode !== code) {
        failures += 1;
        return errReply("unlock_failed", "codice errato");
      }
      failures = 0;
      openId = null;
      recoveryId = rec.info.id;
      return okReply({ vault: { ...refreshInfo(rec) }, hardwareKeyActive: rec.hwKeys.length > 0 });
    },

    recovery_finish: ({ newMasterPassword, mode, name, pin }) => {
      const rec = recoveryId ? vaults.get(recoveryId) : undefined;
      if (!rec) return LOCKED();
      if (!isText(newMasterPassword) || !estimateStrength(newMasterPassword).acceptableAsPrimary)
        return errReply("weak_password", "password troppo debole");
      const keyName = checkName(name ?? "");
      if (isReply(keyName)) return keyName;
      if (mode === "new_hardware_key") {
        const denied = keyCheck(true, pin);
        if (denied) return denied;
        rec.hwKeys = [{ slotId: randomHex32(), name: keyName || null, registeredAt: now() }];
      } else {
        rec.hwKeys = [];
      }
      rec.expectKey = rec.hwKeys.length > 0;
      rec.masterPassword = newMasterPassword;
      rec.recoveryCode = makeRecoveryCode();
      let secretKey: string | null = null;
      if (!rec.secretKeyStored) {
        secretKey = rec.secretKey = makeSecretKey();
        rec.secretKeyStored = true;
      }
      recoveryId = null;
      openId = rec.info.id;
      refreshInfo(rec);
      return okReply({ itemCount: liveEntries(rec).length, recoveryCode: rec.recoveryCode, secretKey });
    },

    update_check: () =>
      okReply({
        currentVersion: "0.1.0",
        available: !!options.update,
        version: options.update?.version ?? null,
        notes: null,
        critical: options.update?.critical ?? false,
      }),
    update_install: () => okReply({ state: "not_available" }),

    installation_info: () => okReply({ enabled: settings.installationStats, id: installationId, pendingDelete: false }),

    account_open: ({ page, lang }) => (page === "devices" && (lang === "it" || lang === "en") ? okReply(null) : INVALID()),

    sync_status: () => okReply({ ...sync }),

    sync_link_start: ({ lang }) => {
      if (lang !== "it" && lang !== "en") return INVALID("lingua non valida");
      if (syncServer === "offline") return errReply("sync_offline", "server non raggiungibile");
      if (syncServer === "rate_limited") return errReply("rate_limited", "troppe richieste");
      linkRequest = { code: makeLinkCode(), expiresAt: now() + 900, polls: 0 };
      if (sync.state === "unlinked" || sync.state === "revoked") {
        sync = { ...sync, state: "linking" };
        emit("sync-state-changed", { ...sync });
      }
      const url = `https://account.quorel.example${lang === "it" ? "/it/collega/" : "/en/link/"}${linkRequest.code}`;
      return okReply({ code: linkRequest.code, expiresAt: linkRequest.expiresAt, url });
    },

    sync_link_open: ({ lang }) => {
      if (lang !== "it" && lang !== "en") return INVALID("lingua non valida");
      if (!linkRequest || linkRequest.expiresAt <= now()) return errReply("sync_link_expired", "richiesta scaduta");
      return okReply(null);
    },

    sync_link_poll: () => {
      if (!linkRequest || linkRequest.expiresAt <= now()) return errReply("sync_link_expired", "richiesta scaduta");
      if (syncServer === "offline") return errReply("sync_offline", "server non raggiungibile");
      if (syncServer === "rate_limited") return errReply("rate_limited", "troppe richieste");
      linkRequest.polls += 1;
      if (linkRequest.polls <= (options.linkPolls ?? 2)) return okReply({ state: "pending", accountEmail: null });
      linkRequest = null;
      if (linkOutcome === "approve") {
        linkThisDevice();
        emit("sync-state-changed", { ...sync });
        return okReply({ state: "approved", accountEmail: sync.accountEmail });
      }
      if (sync.state === "linking") setSyncState("unlinked");
      return okReply({ state: linkOutcome === "deny" ? "denied" : "expired", accountEmail: null });
    },

    sync_link_cancel: () => {
      linkRequest = null;
      if (sync.state === "linking") setSyncState("unlinked");
      return okReply(null);
    },

    sync_refresh: () => accountCheck() ?? okReply(overview()),

    sync_device_rename: ({ deviceId, name }) => {
      const denied = accountCheck();
      if (denied) return denied;
      const device = devices.find((d) => d.id === deviceId);
      if (!device) return errReply("not_found", "dispositivo sconosciuto");
      const trimmed = isText(name) ? name.trim() : "";
      if (trimmed.length > 60 || hasControl(trimmed)) return INVALID("nome non valido");
      device.name = trimmed || null;
      return okReply({ ...device, isThis: device.id === sync.deviceId });
    },

    sync_device_revoke: ({ deviceId, reason }) => {
      const denied = accountCheck();
      if (denied) return denied;
      if (!["replaced", "lost", "other"].includes(reason)) return INVALID("motivo non valido");
      const device = devices.find((d) => d.id === deviceId);
      if (!device) return errReply("not_found", "dispositivo sconosciuto");
      if (device.id === sync.deviceId) {
        setSyncState("unlinked");
        return okReply(overview());
      }
      devices = devices.filter((d) => d !== device);
      return okReply(overview());
    },

    sync_unlink_local: () => {
      const denied = accountCheck();
      if (denied) return denied;
      setSyncState("unlinked");
      return okReply({ ...sync });
    },

    cloud_backup_status: () => {
      const rec = open();
      if (!rec) return LOCKED();
      return okReply({
        enabled: rec.cloud.enabled,
        lastUploadAt: rec.cloud.lastUploadAt,
        lastAttemptAt: rec.cloud.lastAttemptAt,
        lastError: rec.cloud.lastError,
        available: sync.state === "active",
      });
    },

    cloud_backup_set: ({ enabled }) => {
      const rec = open();
      if (!rec) return LOCKED();
      if (typeof enabled !== "boolean") return INVALID();
      rec.cloud.enabled = enabled;
      return handlers.cloud_backup_status({});
    },

    cloud_backup_run_now: () => {
      const rec = open();
      if (!rec) return LOCKED();
      const t = now();
      rec.cloud.lastAttemptAt = t;
      const fail = (code: ErrorCode, message: string) => {
        rec.cloud.lastError = code;
        return errReply(code, message);
      };
      const denied = accountCheck();
      if (denied) return fail(denied.error!.code, denied.error!.message);
      if (sync.state === "paused") return fail("sync_device_paused", "dispositivo in pausa");
      if (syncServer === "quota") return fail("sync_quota_exceeded", "spazio esaurito");
      if (syncServer === "too_large") return fail("sync_backup_too_large", "backup troppo grande");
      if (syncServer === "too_many_vaults") return fail("sync_too_many_vaults", "troppe casseforti");
      rec.cloud.lastError = null;
      const mine = [...cloud.values()].filter((c) => c.entry.vaultId === rec.info.id).sort((a, b) => b.entry.createdAt - a.entry.createdAt);
      if (rec.cloud.lastRevision === rec.revision && mine[0]) return okReply({ entry: cloudEntry(mine[0]), unchanged: true });
      const entryId = randomUuid();
      const created: CloudRec = {
        entry: {
          id: entryId,
          vaultId: rec.info.id,
          createdAt: t,
          uploadedAt: t,
          sizeBytes: 40_000 + 2_048 * rec.items.size,
          appVersion: "0.2.0",
          deviceName: devices.find((d) => d.id === sync.deviceId)?.name ?? thisDeviceName,
          weekly: false,
        },
        snapshot: snapshotOf(rec, "", "primary", null),
        revision: rec.revision,
      };
      cloud.set(entryId, created);
      for (const stale of [created, ...mine].slice(CLOUD_VERSIONS_KEPT)) cloud.delete(stale.entry.id);
      rec.cloud.lastRevision = rec.revision;
      rec.cloud.lastUploadAt = t;
      return okReply({ entry: cloudEntry(created), unchanged: false });
    },

    cloud_backup_list: () => {
      const denied = accountCheck();
      if (denied) return denied;
      const entries = [...cloud.values()]
        .sort((a, b) =>
          a.entry.vaultId < b.entry.vaultId ? -1 : a.entry.vaultId > b.entry.vaultId ? 1 : b.entry.createdAt - a.entry.createdAt,
        )
        .map(cloudEntry);
      return okReply(entries);
    },

    cloud_backup_restore: (args) => {
      const denied = accountCheck();
      if (denied) return denied;
      const rec = isText(args.backupId) ? cloud.get(args.backupId) : undefined;
      if (!rec) return errReply("not_found", "backup sconosciuto");
      return restore(rec.snapshot, args, true);
    },

    cloud_backup_delete: ({ backupId }) => {
      const denied = accountCheck();
      if (denied) return denied;
      if (!isText(backupId) || !cloud.delete(backupId)) return errReply("not_found", "backup sconosciuto");
      return okReply(null);
    },

    cloud_backup_delete_all: () => {
      const denied = accountCheck();
      if (denied) return denied;
      cloud.clear();
      return okReply(null);
    },
  };

  const backend = {
    kind: "mock" as const,
    calls,
    get clipboard() {
      return clipboard;
    },
    async invoke(cmd: string, args: Record<string, unknown> = {}): Promise<Reply> {
      calls.push({ cmd, args: clone(args ?? {}) });
      if (latencyMs > 0) await new Promise((resolve) => setTimeout(resolve, latencyMs));
      const handler = Object.prototype.hasOwnProperty.call(handlers, cmd) ? handlers[cmd] : undefined;
      if (!handler) return errReply("unsupported", "comando sconosciuto");
      return handler((args ?? {}) as Args);
    },
    async listen(event: string, handler: (payload: any) => void): Promise<() => void> {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = (payload: unknown) => handler(payload);
      set.add(entry);
      return () => {
        set!.delete(entry);
      };
    },
    /** The wait before every answer; the benchmark sets 0 to time the page alone. */
    setLatency(ms: number) {
      latencyMs = ms;
    },
    simulateLock(reason = "idle") {
      lock(reason);
    },
    setHardwareKey(state: HardwareKeyState) {
      hardwareKey = state;
    },
    setHardwareKeyPin(pin: string | null) {
      hardwareKeyPin = pin;
    },
    setTouchableKeys(count: number) {
      touchableKeys = count;
    },
    setQuickUnlockOutcome(code: string | null) {
      quickUnlockOutcome = code;
    },
    setQrContent(source: "clipboard" | "file" | "screen", content: string | null) {
      qrContent[source] = content;
    },
    get screenCaptures() {
      return screenCaptures;
    },
    setVaultFileDialog(outcome: typeof vaultFileDialog) {
      vaultFileDialog = outcome;
    },
    setSyncServer(mode: typeof syncServer) {
      syncServer = mode;
    },
    setLinkOutcome(outcome: string) {
      linkOutcome = outcome;
    },
    simulateSyncState(state: SyncState) {
      setSyncState(state);
    },
  };
  return backend satisfies Backend;
}

export type MockBackend = ReturnType<typeof createMockBackend>;

/** Reads the showcase switches of a query string; nothing when no showcase is asked for. */
export function showcaseFromSearch(search: string): { lang: "it" | "en"; theme: "dark" | "light" } | undefined {
  const params = new URLSearchParams(search);
  const lang = params.get("vetrina");
  if (lang !== "it" && lang !== "en") return undefined;
  const tema = params.get("tema");
  return { lang, theme: tema === "chiaro" || tema === "light" ? "light" : "dark" };
}
