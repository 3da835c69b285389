// What every part of the demo backend shares: its types, constants and small pure helpers.
import type { Envelope } from "../api/envelope";
import type { VaultInfo } from "../api/types";
import type { DemoItem } from "./sample";

export type HardwareKeyState = "present" | "unsupported" | "absent" | "cancel" | "unregistered";
export type SyncState = "unlinked" | "linking" | "active" | "paused" | "revoked" | "account_inactive";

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

export interface HwKey {
  slotId: string;
  name: string | null;
  registeredAt: number;
}
export interface AutoBackup {
  settings: { enabled: boolean; frequency: "daily" | "weekly" | "monthly"; folder: string | null; keep: number };
  lastBackupAt: number | null;
  lastBackupPath: string | null;
  lastError: string | null;
}
export interface VaultRec {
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
export interface Snapshot {
  check: { path: string; vaultName: string; itemCount: number; createdAt: number; mode: "primary" | "separate_password" };
  vaultId: string;
  vaultName: string;
  masterPassword: string;
  secretKey: string;
  backupPassword: string | null;
  items: DemoItem[];
  hwKeys: HwKey[];
}
export interface CloudRec {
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
export interface Device {
  id: string;
  name: string | null;
  platform: string;
  state: "active" | "paused";
  linkedAt: number;
  lastSeenOn: number | null;
}

// Arguments arrive as whatever JSON the page sent; every handler checks what it reads before use.
// eslint-disable-next-line @typescript-eslint/no-explicit-any
export type Args = Record<string, any>;
export type Reply = Envelope<unknown>;
export type Handler = (args: Args) => Reply;

export const DAY = 86_400;
export const CLOUD_VERSIONS_KEPT = 10;
export const COLLATOR = new Intl.Collator("it", { sensitivity: "base" });

export const now = () => Math.floor(Date.now() / 1000);
export const clone = <T>(value: T): T => structuredClone(value);
export const isText = (v: unknown): v is string => typeof v === "string";
// The control characters a name may not hold: C0 and DEL.
// eslint-disable-next-line no-control-regex
export const hasControl = (s: string) => /[\u0000-\u001f\u007f]/.test(s);
export const stamp = (t: number) => new Date(t * 1000).toISOString().replace(/[-:]/g, "").replace("T", "-").slice(0, 13);
export const dashedStamp = (t: number) => {
  const s = new Date(t * 1000).toISOString();
  return `${s.slice(0, 10)}-${s.slice(11, 13)}${s.slice(14, 16)}`;
};
export const hostOf = (url: string | undefined): string | null => {
  if (!url) return null;
  try {
    return new URL(url.includes("://") ? url : `https://${url}`).hostname.replace(/^www\./, "") || null;
  } catch {
    return null;
  }
};
