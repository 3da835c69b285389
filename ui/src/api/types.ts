import type { ErrorCode } from "./envelope";

export type ItemKind = "login" | "note" | "card" | "identity" | "folder";
export type FieldKind = "text" | "hidden";
export type LockReason = "manual" | "idle" | "sleep" | "screen_lock" | "session_change" | "minimize";
export type LanguageSetting = "it" | "en" | "system";
export type ThemeSetting = "dark" | "light" | "system";
export type BackupFrequency = "daily" | "weekly" | "monthly";
export type BackupMode = "primary" | "separate_password";
export type HardwareKeyUnsupportedReason = "os" | "api_missing" | "api_too_old" | "extension" | "transport";
export type QuickUnlockMethod = "windows_hello" | "touch_id";
export type QuickUnlockReason = "os" | "not_implemented" | "not_configured" | "remote_session" | "hardware_key";
export type SyncState = "unlinked" | "linking" | "active" | "paused" | "revoked" | "account_inactive";
export type LinkPollState = "pending" | "approved" | "denied" | "expired";
export type DevicePlatform = "windows" | "macos" | "ios" | "android";
export type DeviceState = "active" | "paused";
export type UpdateInstallState = "not_available" | "ready_to_restart";

export interface Settings {
  autoLockMinutes: number;
  lockOnSleep: boolean;
  lockOnScreenLock: boolean;
  lockOnMinimize: boolean;
  clipboardClearSeconds: number;
  screenCaptureProtection: boolean;
  language: LanguageSetting;
  theme: ThemeSetting;
  breachCheck: boolean;
  quickUnlockDays: number;
  updateChannel: "stable" | "beta";
  installationStats: boolean;
}

export interface VaultInfo {
  id: string;
  name: string;
  path: string;
  quickUnlockEnabled: boolean;
  requiresHardwareKey: boolean;
  external: boolean;
  /** Only on a listed file that cannot be read: why (its id is then empty, never to be sent; an
   * external one is forgotten by its path). */
  error?: string;
}

export interface VaultCreated {
  vault: VaultInfo;
  secretKey: string;
}

export interface UnlockOptions {
  quickUnlock: boolean;
  acceptRollback: boolean;
  acceptDowngrade?: boolean;
  useHardwareKey?: boolean;
  hardwareKeyPin?: string | null;
}

export interface ItemSummary {
  id: string;
  kind: ItemKind;
  title: string;
  site: string | null;
  username: string | null;
  folderId: string | null;
  tags: string[];
  favorite: boolean;
  trashed: boolean;
  hasPassword: boolean;
  hasTotp: boolean;
  modifiedAt: number;
}

export interface FieldView {
  label: string;
  kind: FieldKind;
  value: string | null;
}

export interface CardView {
  holder: string | null;
  numberLast4: string | null;
  hasNumber: boolean;
  expMonth: number | null;
  expYear: number | null;
  brand: string | null;
  hasCvv: boolean;
  hasPin: boolean;
}

export interface AddressDto {
  street: string | null;
  city: string | null;
  postalCode: string | null;
  region: string | null;
  country: string | null;
}

export interface DocumentView {
  kind: string | null;
  hasNumber: boolean;
  issuer: string | null;
  issuedOn: string | null;
  expiresOn: string | null;
}

export interface IdentityView {
  firstName: string | null;
  lastName: string | null;
  birthDate: string | null;
  address: AddressDto | null;
  phone: string | null;
  email: string | null;
  hasTaxCode: boolean;
  document: DocumentView | null;
}

export interface ItemDetail {
  id: string;
  kind: ItemKind;
  title: string;
  urls: string[];
  username: string | null;
  hasPassword: boolean;
  totp: { period: number; digits: number } | null;
  hasNotes: boolean;
  folderId: string | null;
  tags: string[];
  favorite: boolean;
  fields: FieldView[];
  passwordHistoryCount: number;
  passwordHistory: { changedAt: number }[];
  createdAt: number;
  modifiedAt: number;
  lastUsedAt: number | null;
  trashedAt: number | null;
  card: CardView | null;
  identity: IdentityView | null;
}

export interface SearchFilters {
  scope: "all" | "favorites" | "trash";
  kind?: ItemKind | null;
  folderId?: string | null;
  tag?: string | null;
}

/** Which stretch of a search's list, as the list shows it, an `items_window` call asks for. */
export interface ItemWindowOptions {
  from: number;
  count: number;
  favoritesFirst: boolean;
  totpOnly: boolean;
  only?: string[] | null;
  find?: string | null;
}

export interface ItemWindow {
  matched: number;
  total: number;
  favorites: number;
  from: number;
  rows: ItemSummary[];
  found: number | null;
}

export interface ItemCounts {
  all: number;
  favorites: number;
  trash: number;
  kinds: Partial<Record<ItemKind, number>>;
  folders: Record<string, number>;
  tags: Record<string, number>;
}

export interface InstallationInfo {
  enabled: boolean;
  id: string | null;
  pendingDelete: boolean;
}

export interface LockedEvent {
  reason: LockReason;
}

// The replies of the commands, key for key as the back end writes them; absent values are null.

export interface UnlockResult {
  itemCount: number;
  /** A change of the vault's keys went in but its reply never reached the user: the Secret Key on their Emergency Kit no longer opens the vault. Absent when not so. */
  kitStale?: boolean;
  /** The same for the recovery code the user holds. */
  recoveryCodeStale?: boolean;
}

export interface KitSaveResult {
  path: string;
}

export interface RevealedValue {
  value: string;
  /** Seconds left of a one-time code's period; null for any other field. */
  expiresIn: number | null;
}

export interface CopyResult {
  clearsInSeconds: number;
}

export interface TrashEmptied {
  deleted: number;
}

export interface TotpCode {
  code: string;
  remaining: number;
  period: number;
}

export interface TotpScanResult {
  token: string;
  issuer: string | null;
  account: string | null;
  algorithm: string;
  digits: number;
  period: number;
}

export interface CrackTime {
  seconds: number;
  display: string;
}

export interface StrengthReply {
  score: number;
  label: string;
  guessesLog10: number;
  crackTimeOfflineSlow: CrackTime;
  crackTimeOfflineFast: CrackTime;
  warningCode: string | null;
  suggestionCodes: string[];
  acceptableAsPrimary: boolean;
}

export interface GeneratedPassword {
  password: string;
  entropyBits: number;
  strength: StrengthReply;
}

export interface HealthReport {
  checked: number;
  checkedAt: number;
  summary: { weak: number; reused: number; old: number; missingTotp: number };
  weak: string[];
  reused: string[][];
  old: string[];
  missingTotp: string[];
}

export interface BreachHit {
  id: string;
  count: number;
}

export interface BreachReport {
  checked: number;
  breached: BreachHit[];
}

export interface BackupResult {
  path: string;
  itemCount: number;
  createdAt: number;
  verified: boolean;
}

export interface BackupCheck {
  path: string;
  vaultName: string;
  itemCount: number;
  createdAt: number;
  mode: BackupMode;
  verified: boolean;
}

export interface RestoreResult {
  itemCount: number;
  vault: VaultInfo | null;
  newSecretKey: string | null;
}

export interface AutoBackupSettings {
  enabled: boolean;
  frequency: BackupFrequency;
  folder: string | null;
  keep: number;
}

export interface AutoBackupStatus {
  settings: AutoBackupSettings;
  lastBackupAt: number | null;
  lastBackupPath: string | null;
  lastError: ErrorCode | null;
  nextDueAt: number | null;
  reminderDue: boolean;
}

/** Column numbers from 0; null where no column holds the field. */
export type ColumnMapping = {
  delimiter: string | null;
  hasHeader: boolean;
  title: number | null;
  url: number | null;
  username: number | null;
  password: number | null;
  notes: number | null;
  totp: number | null;
  folder: number | null;
  tags: number | null;
  favorite: number | null;
};

export interface ImportWarning {
  record: number;
  code: string;
}

export interface ImportCounts {
  logins: number;
  notes: number;
  cards: number;
  identities: number;
  folders: number;
  skipped: number;
  duplicates: number;
  warnings: ImportWarning[];
  warningsOmitted: number;
}

export interface CsvInfo {
  delimiter: string;
  columns: number;
  headers: string[] | null;
  suggested: ColumnMapping;
}

export interface ImportPreview {
  path: string;
  format: string | null;
  counts: ImportCounts | null;
  csv: CsvInfo | null;
}

export interface ImportResult {
  imported: number;
  foldersCreated: number;
  foldersReused: number;
  skipped: number;
  duplicates: number;
}

export interface ExportResult {
  path: string;
  exported: number;
  skipped: number;
  warning: "plaintext_file";
}

export interface HardwareKeyInfo {
  slotId: string;
  name: string | null;
  registeredAt: number | null;
}

export interface HardwareKeyStatus {
  supported: boolean;
  reason: HardwareKeyUnsupportedReason | null;
  active: boolean;
  keys: HardwareKeyInfo[];
  maxKeys: number;
  recoveryCode: boolean;
}

export interface HardwareKeyEnableResult {
  status: HardwareKeyStatus;
  recoveryCode: string;
}

export interface RecoveryCodeResult {
  recoveryCode: string;
}

export interface RecoveryUnlockResult {
  vault: VaultInfo;
  hardwareKeyActive: boolean;
}

export interface RecoveryFinishResult {
  itemCount: number;
  recoveryCode: string;
  secretKey: string | null;
}

export interface PasswordChangeResult {
  keysKept: number;
  keysRemoved: number;
  recoveryCode: string | null;
}

export interface QuickUnlockStatus {
  available: boolean;
  enabled: boolean;
  method: QuickUnlockMethod | null;
  reason: QuickUnlockReason | null;
  expiresAt: number | null;
}

export interface SyncStatus {
  state: SyncState;
  accountEmail: string | null;
  deviceId: string | null;
  lastContactAt: number | null;
}

export interface LinkTicket {
  code: string;
  expiresAt: number;
  url: string;
}

export interface LinkPollResult {
  state: LinkPollState;
  accountEmail: string | null;
}

export interface SyncDevice {
  id: string;
  name: string | null;
  platform: DevicePlatform;
  state: DeviceState;
  linkedAt: number;
  lastSeenOn: number | null;
  isThis: boolean;
}

export interface SyncOverview {
  status: SyncStatus;
  devices: SyncDevice[];
  pausedBySupport: boolean;
}

export interface CloudBackupStatus {
  enabled: boolean;
  lastUploadAt: number | null;
  lastAttemptAt: number | null;
  lastError: ErrorCode | null;
  available: boolean;
}

export interface CloudEntry {
  id: string;
  vaultId: string;
  localVaultName: string | null;
  createdAt: number;
  uploadedAt: number;
  sizeBytes: number;
  appVersion: string | null;
  deviceName: string | null;
  weekly: boolean;
}

export interface CloudBackupRunResult {
  entry: CloudEntry;
  unchanged: boolean;
}

export interface UpdateCheckResult {
  currentVersion: string;
  available: boolean;
  version: string | null;
  notes: string | null;
  critical: boolean;
}

export interface UpdateInstallResult {
  state: UpdateInstallState;
}
