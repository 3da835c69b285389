// How a server copy is labelled: its vault, size, device and weekly mark.
import { LOCALES, type Language, type TextBundle } from "../i18n";
import type { CloudEntry } from "../api/types";

export type { CloudEntry };

const UNITS = ["B", "KB", "MB", "GB"] as const;

/** A byte count in the largest unit that keeps it at 1 or more, with the language's number format. */
export function formatBytes(bytes: number, lang: Language): string {
  let value = Math.max(0, bytes);
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const whole = unit === 0 || value >= 100 || Number.isInteger(value);
  const text = new Intl.NumberFormat(LOCALES[lang], { maximumFractionDigits: whole ? 0 : 1 }).format(value);
  return `${text} ${UNITS[unit]}`;
}

/** A long id as its first and last four characters. */
export function shortVaultId(id: string): string {
  return id.length > 8 ? `${id.slice(0, 4)}…${id.slice(-4)}` : id;
}

export function cloudEntryLabels(entry: CloudEntry, text: Pick<TextBundle, "t" | "lang" | "formatDate">) {
  const { t, lang, formatDate } = text;
  const vault = entry.localVaultName ? entry.localVaultName : t("cloudBackup.vaultUnknown", { id: shortVaultId(entry.vaultId) });
  const parts = [
    formatBytes(entry.sizeBytes, lang),
    entry.deviceName ? t("cloudBackup.fromDevice", { device: entry.deviceName }) : t("cloudBackup.fromUnknown"),
    entry.weekly ? t("cloudBackup.weekly") : "",
  ].filter((part) => part !== "");
  const meta = parts.join(" · ");
  return { vault, meta, details: `${formatDate(entry.createdAt)} · ${meta}` };
}
