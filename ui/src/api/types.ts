export type ItemKind = "login" | "note" | "card" | "identity" | "folder";
export type FieldKind = "text" | "hidden";
export type LockReason = "manual" | "idle" | "sleep" | "screen_lock" | "session_change" | "minimize";
export type LanguageSetting = "it" | "en" | "system";
export type ThemeSetting = "dark" | "light" | "system";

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
