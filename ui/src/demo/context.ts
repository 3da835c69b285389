// The demo world and what every command family shares: state, records and checks.
import { errReply, okReply } from "../api/envelope";
import type { Settings } from "../api/types";
import type { CommandName } from "../api/commands";
import { DEFAULT_SETTINGS } from "../session/defaults";
import { estimateStrength, makeRecoveryCode, makeSecretKey, randomHex32, randomUuid, readSecretKey } from "./codes";
import { sampleWorld, type DemoItem, type SampleFile } from "./sample";
import {
  COLLATOR,
  DAY,
  clone,
  dashedStamp,
  hasControl,
  hostOf,
  isText,
  now,
  type Args,
  type CloudRec,
  type Device,
  type Handler,
  type HardwareKeyState,
  type MockOptions,
  type Reply,
  type Snapshot,
  type SyncState,
  type VaultRec,
} from "./base";
import { INVALID, brandOf, detail, fieldValue, generate, isReply, secretUpdate, summary, validateSave } from "./records";

export * from "./base";

export function createDemoContext(options: MockOptions = {}) {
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

  // A key's optional name: null (what the form sends for an empty field) and blanks mean none.
  function checkName(raw: unknown): string | Reply {
    if (raw === null) return "";
    if (!isText(raw)) return INVALID("nome non valido");
    const name = raw.trim();
    if (name.length > 64 || hasControl(name)) return INVALID("nome non valido");
    return name;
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

  return {
    seed,
    showcase,
    world,
    DOCUMENTS,
    VAULTS_FOLDER,
    listeners,
    calls,
    qrContent,
    quickUnlockAvailable,
    quickUnlockReason,
    vaults,
    backups,
    thisDeviceName,
    cloud,
    pausedBySupport,
    emit,
    newVault,
    snapshotOf,
    linkThisDevice,
    setSyncState,
    open,
    LOCKED,
    INVALID,
    listed,
    clearClipboard,
    putOnClipboard,
    lock,
    keyCheck,
    passwordCheck,
    refreshInfo,
    checkName,
    liveEntries,
    summary,
    detail,
    fieldValue,
    findItem,
    isReply,
    autoStatus,
    writeBackup,
    hwStatus,
    quickStatus,
    accountCheck,
    overview,
    cloudEntry,
    restore,
    importFile,
    importPlan,
    generate: (o: Args) => generate(o, showcase),
    validateSave,
    brandOf,
    secretUpdate,
    orderCache,
    ordered,
    options,
    get latencyMs() {
      return latencyMs;
    },
    set latencyMs(value: typeof latencyMs) {
      latencyMs = value;
    },
    get hardwareKey() {
      return hardwareKey;
    },
    set hardwareKey(value: typeof hardwareKey) {
      hardwareKey = value;
    },
    get hardwareKeyPin() {
      return hardwareKeyPin;
    },
    set hardwareKeyPin(value: typeof hardwareKeyPin) {
      hardwareKeyPin = value;
    },
    get touchableKeys() {
      return touchableKeys;
    },
    set touchableKeys(value: typeof touchableKeys) {
      touchableKeys = value;
    },
    get quickUnlockOutcome() {
      return quickUnlockOutcome;
    },
    set quickUnlockOutcome(value: typeof quickUnlockOutcome) {
      quickUnlockOutcome = value;
    },
    get screenCaptures() {
      return screenCaptures;
    },
    set screenCaptures(value: typeof screenCaptures) {
      screenCaptures = value;
    },
    get vaultFileDialog() {
      return vaultFileDialog;
    },
    set vaultFileDialog(value: typeof vaultFileDialog) {
      vaultFileDialog = value;
    },
    get syncServer() {
      return syncServer;
    },
    set syncServer(value: typeof syncServer) {
      syncServer = value;
    },
    get linkOutcome() {
      return linkOutcome;
    },
    set linkOutcome(value: typeof linkOutcome) {
      linkOutcome = value;
    },
    get settings() {
      return settings;
    },
    set settings(value: typeof settings) {
      settings = value;
    },
    get installationId() {
      return installationId;
    },
    set installationId(value: typeof installationId) {
      installationId = value;
    },
    get latestBackupPath() {
      return latestBackupPath;
    },
    set latestBackupPath(value: typeof latestBackupPath) {
      latestBackupPath = value;
    },
    get openId() {
      return openId;
    },
    set openId(value: typeof openId) {
      openId = value;
    },
    get recoveryId() {
      return recoveryId;
    },
    set recoveryId(value: typeof recoveryId) {
      recoveryId = value;
    },
    get failures() {
      return failures;
    },
    set failures(value: typeof failures) {
      failures = value;
    },
    get clipboard() {
      return clipboard;
    },
    set clipboard(value: typeof clipboard) {
      clipboard = value;
    },
    get clipboardTimer() {
      return clipboardTimer;
    },
    set clipboardTimer(value: typeof clipboardTimer) {
      clipboardTimer = value;
    },
    get pendingQr() {
      return pendingQr;
    },
    set pendingQr(value: typeof pendingQr) {
      pendingQr = value;
    },
    get externalAdded() {
      return externalAdded;
    },
    set externalAdded(value: typeof externalAdded) {
      externalAdded = value;
    },
    get sync() {
      return sync;
    },
    set sync(value: typeof sync) {
      sync = value;
    },
    get devices() {
      return devices;
    },
    set devices(value: typeof devices) {
      devices = value;
    },
    get linkRequest() {
      return linkRequest;
    },
    set linkRequest(value: typeof linkRequest) {
      linkRequest = value;
    },
  };
}

export type DemoContext = ReturnType<typeof createDemoContext>;

/** Every command of the API table; the handler table must hold exactly these. */
export { COMMAND_NAMES, type CommandName } from "../api/commands";
/** One handler per command; a command without one does not compile. */
export type Handlers = { [K in CommandName]: Handler };
