import type { Settings } from "../api/types";

export const DEFAULT_SETTINGS: Settings = {
  autoLockMinutes: 5,
  lockOnSleep: true,
  lockOnScreenLock: true,
  lockOnMinimize: false,
  clipboardClearSeconds: 30,
  screenCaptureProtection: true,
  language: "it",
  theme: "dark",
  breachCheck: false,
  quickUnlockDays: 14,
  updateChannel: "stable",
  installationStats: true,
};

export interface ImportOptions {
  format: string | null;
  mapping: Record<string, number | null> | null;
  deduplicate: boolean;
  skipExisting: boolean;
}

export const DEFAULT_IMPORT_OPTIONS: ImportOptions = {
  format: null,
  mapping: null,
  deduplicate: true,
  skipExisting: true,
};

export const ACTIVITY_PING_MS = 15_000;

// Language names are shown in their own language, never translated.
export const LANGUAGE_NAMES = { it: "Italiano", en: "English" } as const;
