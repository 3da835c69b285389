// The vault screens' rules that need no component: navigation filters, counts, health
// findings, shortcuts, avatars, code grouping, card and document expiry.
import type { HealthReport, ItemKind, ItemSummary, SearchFilters } from "../api/types";
import type { TextKey } from "../i18n";

/** The dictionary key of each kind's name. */
export const KIND_NAMES: Record<ItemKind, TextKey> = {
  login: "kind.login",
  note: "kind.note",
  card: "kind.card",
  identity: "kind.identity",
  folder: "kind.folder",
};

export type NavSelection =
  | { kind: "all" }
  | { kind: "favorites" }
  | { kind: "trash" }
  | { kind: "type"; itemKind: ItemKind }
  | { kind: "folder"; id: string }
  | { kind: "tag"; tag: string };

export type AppView = "items" | "generator" | "health" | "transfer" | "backup" | "updates" | "settings";
export type SearchSort = "title" | "modified" | "created";
export type QuickFilter = "all" | "totp" | "fix";

export function sameNav(a: NavSelection, b: NavSelection): boolean {
  if (a.kind !== b.kind) return false;
  if (a.kind === "type" && b.kind === "type") return a.itemKind === b.itemKind;
  if (a.kind === "folder" && b.kind === "folder") return a.id === b.id;
  if (a.kind === "tag" && b.kind === "tag") return a.tag === b.tag;
  return true;
}

export function navFilters(nav: NavSelection): SearchFilters {
  switch (nav.kind) {
    case "all":
      return { scope: "all" };
    case "favorites":
      return { scope: "favorites" };
    case "trash":
      return { scope: "trash" };
    case "type":
      return { scope: "all", kind: nav.itemKind };
    case "folder":
      return { scope: "all", folderId: nav.id };
    case "tag":
      return { scope: "all", tag: nav.tag };
  }
}

export interface SidebarCounts {
  all: number;
  favorites: number;
  kinds: Partial<Record<ItemKind, number>>;
  folders: Record<string, number>;
  tags: Record<string, number>;
  trash: number;
  ids: ReadonlySet<string>;
}

export function countItems(live: ItemSummary[], trash: number): SidebarCounts {
  const counts: SidebarCounts = {
    all: live.length,
    favorites: 0,
    kinds: {},
    folders: {},
    tags: {},
    trash,
    ids: new Set(live.map((i) => i.id)),
  };
  for (const item of live) {
    if (item.favorite) counts.favorites += 1;
    counts.kinds[item.kind] = (counts.kinds[item.kind] ?? 0) + 1;
    if (item.folderId) counts.folders[item.folderId] = (counts.folders[item.folderId] ?? 0) + 1;
    for (const tag of item.tags) counts.tags[tag] = (counts.tags[tag] ?? 0) + 1;
  }
  return counts;
}

export type { HealthReport };

export interface ItemHealthIssues {
  weak: boolean;
  reusedWith: number;
  old: boolean;
  missingTotp: boolean;
}

export function itemHealthIssues(report: HealthReport | null): Map<string, ItemHealthIssues> {
  const map = new Map<string, ItemHealthIssues>();
  if (!report) return map;
  const entry = (id: string) => {
    let found = map.get(id);
    if (!found) map.set(id, (found = { weak: false, reusedWith: 0, old: false, missingTotp: false }));
    return found;
  };
  for (const id of report.weak) entry(id).weak = true;
  for (const group of report.reused) for (const id of group) entry(id).reusedWith = Math.max(entry(id).reusedWith, group.length - 1);
  for (const id of report.old) entry(id).old = true;
  for (const id of report.missingTotp) entry(id).missingTotp = true;
  return map;
}

/** The 0..100 health score of a report; null when nothing was checked. */
export function healthScore(report: HealthReport): number | null {
  if (report.checked === 0) return null;
  const weights = new Map<string, number>();
  const weigh = (id: string, w: number) => weights.set(id, Math.max(weights.get(id) ?? 0, w));
  for (const id of report.weak) weigh(id, 1);
  for (const group of report.reused) for (const id of group) weigh(id, 1);
  for (const id of report.old) weigh(id, 0.5);
  for (const id of report.missingTotp) weigh(id, 0.5);
  let sum = 0;
  for (const w of weights.values()) sum += w;
  return Math.min(100, Math.max(0, Math.floor(100 * (1 - sum / report.checked) + 0.5)));
}

export function isApplePlatform(platform?: string, userAgent?: string): boolean {
  const nav = typeof navigator === "undefined" ? undefined : navigator;
  const text = (platform ?? nav?.platform ?? "") || (userAgent ?? nav?.userAgent ?? "");
  return /Mac|iPhone|iPad/.test(text);
}

export function hasShortcutModifier(event: { ctrlKey: boolean; metaKey: boolean }, apple = isApplePlatform()): boolean {
  return apple ? event.metaKey : event.ctrlKey;
}

// Shift changes what a key types, and WebKitGTK gives the shifted sign ("<" for the comma on US
// and Dvorak, "?" on French), with no layout map to look the key up in: the sign the key types
// without Shift is taken from the layout map where the engine has one, else from the place last
// seen typing a comma without Shift, else from the signs Shift gives the comma's key on the
// common layouts.
const SHIFTED_COMMA = new Set(["Comma <", "Comma ;", "KeyW <", "KeyM ?"]);
let commaPlace: string | null = null;
let layoutMap: { get(code: string): string | undefined } | null = null;
let layoutAsked = false;

interface KeyboardLayoutApi {
  getLayoutMap?: () => Promise<{ get(code: string): string | undefined }>;
}

/** Learns the layout from a key pressed; called for every key, with or without a modifier. */
export function noteTyped(event: { key: string; code: string; shiftKey: boolean; altKey: boolean }) {
  if (!layoutAsked) {
    layoutAsked = true;
    const keyboard = (typeof navigator === "undefined" ? undefined : (navigator as { keyboard?: KeyboardLayoutApi }).keyboard) ?? undefined;
    void keyboard
      ?.getLayoutMap?.()
      .then((map) => (layoutMap = map))
      .catch(() => undefined);
  }
  if (event.shiftKey || event.altKey || event.code === "") return;
  if (event.key === ",") commaPlace = event.code;
  else if (event.code === commaPlace) commaPlace = null;
}

/** Forgets what was learnt of the layout, as a new page starts. */
export function forgetKeyboardLayout() {
  commaPlace = null;
  layoutMap = null;
  layoutAsked = false;
}

function withoutShift(key: string, code: string): string {
  const mapped = layoutMap?.get(code);
  if (mapped) return mapped;
  if (/^[a-z]$/i.test(key)) return key.toLowerCase();
  if (code === commaPlace || SHIFTED_COMMA.has(`${code} ${key}`)) return ",";
  return key;
}

// The key a shortcut means, whatever the layout: a Latin letter or a sign as the key types it
// without Shift (Ctrl+C stays on the key printed C, also where Dvorak puts it); a layout without
// Latin letters falls back to the key's place. A sign typed on a letter's place (Dvorak's ' , . ;)
// is no letter.
export function shortcutKey(event: { key: string; code: string; shiftKey?: boolean }): string {
  const key = event.shiftKey === true ? withoutShift(event.key, event.code) : event.key;
  if (/^[a-z]$/i.test(key)) return key.toLowerCase();
  const letter = /^Key([A-Z])$/.exec(event.code);
  if (letter?.[1] !== undefined && !/^[!-~]$/.test(key)) return letter[1].toLowerCase();
  return key.toLowerCase();
}

export function shortcutLabel(key: string, shift = false, apple = isApplePlatform()): string {
  if (apple) return `${shift ? "⇧" : ""}⌘${key}`;
  return `Ctrl+${shift ? "Shift+" : ""}${key}`;
}

export function avatarInitials(kind: ItemKind, title: string): string {
  const words = title.trim().split(/\s+/).filter(Boolean);
  if (words.length === 0) return "?";
  const first = (word: string) => (Array.from(word)[0] ?? "").toUpperCase();
  if (kind === "identity" && words.length > 1) return first(words[0]) + first(words[words.length - 1]);
  return first(words[0]);
}

const TAG_TONES = ["ok", "identity", "login", "note"] as const;
export function tagTone(tag: string): (typeof TAG_TONES)[number] {
  let h = 0;
  for (const ch of tag) h = (Math.imul(h, 31) + (ch.codePointAt(0) ?? 0)) >>> 0;
  return TAG_TONES[h % 4];
}

/** A code split for reading: the first half rounded up, a space, the rest. */
export function groupCode(code: string): string {
  if (code.length < 6) return code;
  const cut = Math.ceil(code.length / 2);
  return `${code.slice(0, cut)} ${code.slice(cut)}`;
}

export function siteText(url: string): string {
  try {
    const parsed = new URL(url);
    return parsed.host || url;
  } catch {
    return url;
  }
}

export function cardExpiryText(month: number | null, year: number | null): string | null {
  if (month === null && year === null) return null;
  return `${month === null ? "--" : String(month).padStart(2, "0")}/${year === null ? "----" : year}`;
}

/** Valid through the whole expiry month; months 1..12, local time. */
export function isCardExpired(month: number | null, year: number | null, today = new Date()): boolean {
  if (year === null) return false;
  const thisYear = today.getFullYear();
  const thisMonth = today.getMonth() + 1;
  return year < thisYear || (year === thisYear && (month ?? 12) < thisMonth);
}

export function localDayText(today = new Date()): string {
  const pad = (n: number) => String(n).padStart(2, "0");
  return `${today.getFullYear()}-${pad(today.getMonth() + 1)}-${pad(today.getDate())}`;
}

export function isDocumentExpired(expiresOn: string | null, today = new Date()): boolean {
  return expiresOn !== null && expiresOn < localDayText(today);
}

export function identityName(first: string | null, last: string | null): string {
  return [first, last].filter((p): p is string => !!p).join(" ");
}

export function addressLines(a: {
  street: string | null;
  city: string | null;
  postalCode: string | null;
  region: string | null;
  country: string | null;
}): string[] {
  const middle = [a.postalCode, a.city, a.region ? `(${a.region})` : null].filter((p): p is string => !!p).join(" ");
  return [a.street ?? "", middle, a.country ?? ""].filter((line) => line.trim() !== "");
}
