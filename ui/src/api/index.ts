import { callCommand } from "./backend";
import type {
  AutoBackupStatus,
  BackupCheck,
  BackupResult,
  BreachReport,
  CloudBackupRunResult,
  CloudBackupStatus,
  CloudEntry,
  CopyResult,
  ExportResult,
  GeneratedPassword,
  HardwareKeyEnableResult,
  HardwareKeyStatus,
  HealthReport,
  ImportPreview,
  ImportResult,
  InstallationInfo,
  ItemCounts,
  ItemDetail,
  ItemSummary,
  ItemWindow,
  ItemWindowOptions,
  KitSaveResult,
  LinkPollResult,
  LinkTicket,
  PasswordChangeResult,
  QuickUnlockStatus,
  RecoveryCodeResult,
  RecoveryFinishResult,
  RecoveryUnlockResult,
  RestoreResult,
  RevealedValue,
  SearchFilters,
  Settings,
  StrengthReply,
  SyncDevice,
  SyncOverview,
  SyncStatus,
  TotpCode,
  TotpScanResult,
  TrashEmptied,
  UnlockOptions,
  UnlockResult,
  UpdateCheckResult,
  UpdateInstallResult,
  VaultCreated,
  VaultInfo,
} from "./types";

export * from "./envelope";
export * from "./backend";
export * from "./commands";
export type * from "./types";

type Json = Record<string, unknown>;

const EMPTY_WINDOW: ItemWindowOptions = { from: 0, count: 0, favoritesFirst: false, totpOnly: false };
const DEFAULT_UNLOCK_OPTIONS: UnlockOptions = { quickUnlock: false, acceptRollback: false };

// Every method sends its keys in the order the back end documents for the command.
export const vaultApi = {
  list: () => callCommand<VaultInfo[]>("vault_list", {}),
  create: (name: string, masterPassword: string) => callCommand<VaultCreated>("vault_create", { name, masterPassword }),
  openFile: (path: string | null = null) => callCommand<VaultInfo>("vault_open_file", { path }),
  rename: (vaultId: string, name: string | null) => callCommand<VaultInfo>("vault_rename", { vaultId, name }),
  forget: (vaultId: string) => callCommand<null>("vault_forget", { vaultId }),
  /** A listed file that cannot be read has no id: its external entry goes by its path. */
  forgetPath: (path: string) => callCommand<null>("vault_forget", { path }),
  unlock: (
    vaultId: string,
    masterPassword: string | null,
    options: UnlockOptions = DEFAULT_UNLOCK_OPTIONS,
    secretKey: string | null = null,
  ) => callCommand<UnlockResult>("vault_unlock", { vaultId, masterPassword, secretKey, options }),
  lock: () => callCommand<null>("vault_lock", {}),
  saveEmergencyKit: (vaultId: string) => callCommand<KitSaveResult>("emergency_kit_save", { vaultId }),
  quickUnlockStatus: () => callCommand<QuickUnlockStatus>("quick_unlock_status", {}),
  setQuickUnlock: (enabled: boolean, masterPassword: string | null = null) =>
    callCommand<QuickUnlockStatus>("quick_unlock_set", { enabled, masterPassword }),
};

export const itemApi = {
  search: (query: string, filters: SearchFilters, sort: "title" | "modified" | "created" = "title") =>
    callCommand<ItemSummary[]>("items_search", { query, filters, sort }),
  window: (
    query: string,
    filters: SearchFilters,
    sort: "title" | "modified" | "created",
    { from, count, favoritesFirst, totpOnly, only = null, find = null }: ItemWindowOptions = EMPTY_WINDOW,
  ) => callCommand<ItemWindow>("items_window", { query, filters, sort, from, count, favoritesFirst, totpOnly, only, find }),
  counts: () => callCommand<ItemCounts>("items_counts", {}),
  get: (id: string) => callCommand<ItemDetail>("item_get", { id }),
  reveal: (id: string, field: string) => callCommand<RevealedValue>("item_reveal", { id, field }),
  copy: (id: string, field: string) => callCommand<CopyResult>("item_copy", { id, field }),
  totp: (id: string) => callCommand<TotpCode>("totp_code", { id }),
  scanTotpQr: (source: "clipboard" | "file" | "screen", itemId: string | null) =>
    callCommand<TotpScanResult>("totp_qr_scan", { source, itemId }),
  discardTotpQr: (token: string) => callCommand<null>("totp_qr_discard", { token }),
  save: (item: Json) => callCommand<ItemDetail>("item_save", { item }),
  trash: (id: string) => callCommand<ItemDetail>("item_trash", { id }),
  restore: (id: string) => callCommand<ItemDetail>("item_restore", { id }),
  delete: (id: string) => callCommand<null>("item_delete", { id }),
  emptyTrash: () => callCommand<TrashEmptied>("trash_empty", {}),
};

export const sessionApi = {
  copyText: (value: string) => callCommand<CopyResult>("clipboard_copy", { value }),
  touch: () => callCommand<null>("session_touch", {}),
};

export const generatorApi = {
  generate: (options: Json) => callCommand<GeneratedPassword>("generator_generate", { options }),
  strength: (password: string) => callCommand<StrengthReply>("strength_estimate", { password }),
};

export const settingsApi = {
  get: () => callCommand<Settings>("settings_get", {}),
  set: (settings: Settings) => callCommand<Settings>("settings_set", { settings }),
};

export const backupApi = {
  // A backup with its own password opens without the vault's credentials, so it asks for the master password.
  create: (
    path: string | null,
    mode: string,
    backupPassword: string | null = null,
    pin: string | null = null,
    masterPassword: string | null = null,
  ) => callCommand<BackupResult>("backup_create", { path, mode, backupPassword, pin, masterPassword }),
  verify: (path: string | null) => callCommand<BackupCheck>("backup_verify", { path }),
  restore: (path: string | null, strategy: string, credentials: Json, pin: string | null = null) =>
    callCommand<RestoreResult>("backup_restore", { path, strategy, credentials, pin }),
  autoGet: () => callCommand<AutoBackupStatus>("backup_auto_get", {}),
  autoSet: (settings: Json, chooseFolder = false) => callCommand<AutoBackupStatus>("backup_auto_set", { settings, chooseFolder }),
  autoRunNow: () => callCommand<BackupResult>("backup_auto_run_now", {}),
};

export const healthApi = {
  report: () => callCommand<HealthReport>("password_health", {}),
  breachCheck: () => callCommand<BreachReport>("breach_check", {}),
};

export const transferApi = {
  preview: (path: string | null, options: Json) => callCommand<ImportPreview>("import_preview", { path, options }),
  commit: (path: string | null, options: Json) => callCommand<ImportResult>("import_commit", { path, options }),
  exportFile: (format: string, masterPassword: string, path: string | null = null, pin: string | null = null) =>
    callCommand<ExportResult>("export_file", { format, path, masterPassword, pin }),
};

export const securityApi = {
  status: () => callCommand<HardwareKeyStatus>("hardware_key_status", {}),
  enable: (masterPassword: string, name: string | null, pin: string | null = null) =>
    callCommand<HardwareKeyEnableResult>("hardware_key_enable", { masterPassword, name, pin }),
  add: (masterPassword: string, name: string | null, pin: string | null = null) =>
    callCommand<HardwareKeyStatus>("hardware_key_add", { masterPassword, name, pin }),
  remove: (slotId: string, masterPassword: string, pin: string | null = null) =>
    callCommand<HardwareKeyStatus>("hardware_key_remove", { slotId, masterPassword, pin }),
  cancel: () => callCommand<null>("hardware_key_cancel", {}),
  disable: (masterPassword: string, pin: string | null = null) =>
    callCommand<HardwareKeyStatus>("hardware_key_disable", { masterPassword, pin }),
  changeMasterPassword: (
    currentPassword: string,
    newPassword: string,
    dropMissingKeys = false,
    rotate = false,
    pin: string | null = null,
  ) => callCommand<PasswordChangeResult>("master_password_change", { currentPassword, newPassword, dropMissingKeys, rotate, pin }),
  createRecoveryCode: (masterPassword: string, pin: string | null = null) =>
    callCommand<RecoveryCodeResult>("recovery_code_create", { masterPassword, pin }),
  unlockWithRecoveryCode: (vaultId: string, recoveryCode: string) =>
    callCommand<RecoveryUnlockResult>("vault_unlock_recovery", { vaultId, recoveryCode }),
  finishRecovery: (newMasterPassword: string, mode: string, name: string | null, pin: string | null = null) =>
    callCommand<RecoveryFinishResult>("recovery_finish", { newMasterPassword, mode, name, pin }),
};

export const updateApi = {
  check: (lang: string) => callCommand<UpdateCheckResult>("update_check", { lang }),
  install: () => callCommand<UpdateInstallResult>("update_install", {}),
};

export const accountApi = {
  open: (page: string, lang: string) => callCommand<null>("account_open", { page, lang }),
};

export const syncApi = {
  status: () => callCommand<SyncStatus>("sync_status", {}),
  linkStart: (lang: string, openBrowser = true) => callCommand<LinkTicket>("sync_link_start", { lang, openBrowser }),
  linkOpen: (lang: string) => callCommand<null>("sync_link_open", { lang }),
  linkPoll: () => callCommand<LinkPollResult>("sync_link_poll", {}),
  linkCancel: () => callCommand<null>("sync_link_cancel", {}),
  refresh: () => callCommand<SyncOverview>("sync_refresh", {}),
  renameDevice: (deviceId: string, name: string) => callCommand<SyncDevice>("sync_device_rename", { deviceId, name }),
  revokeDevice: (deviceId: string, reason: string) => callCommand<SyncOverview>("sync_device_revoke", { deviceId, reason }),
  unlinkLocal: () => callCommand<SyncStatus>("sync_unlink_local", {}),
};

export const cloudBackupApi = {
  status: () => callCommand<CloudBackupStatus>("cloud_backup_status", {}),
  set: (enabled: boolean) => callCommand<CloudBackupStatus>("cloud_backup_set", { enabled }),
  runNow: () => callCommand<CloudBackupRunResult>("cloud_backup_run_now", {}),
  list: () => callCommand<CloudEntry[]>("cloud_backup_list", {}),
  restore: (backupId: string, strategy: string, credentials: Json, pin: string | null = null) =>
    callCommand<RestoreResult>("cloud_backup_restore", { backupId, strategy, credentials, pin }),
  delete: (backupId: string) => callCommand<null>("cloud_backup_delete", { backupId }),
  deleteAll: () => callCommand<null>("cloud_backup_delete_all", {}),
};

export const installationApi = {
  info: () => callCommand<InstallationInfo>("installation_info", {}),
};
