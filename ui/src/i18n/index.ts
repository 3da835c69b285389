// Texts and languages: the two dictionaries, the text function with its
// placeholders and plural groups, the choice of language and the formatting of
// dates, days and durations. Plain TypeScript, no user-interface library.

import { en } from "./en";
import { it, type Dictionary, type TextKey } from "./it";

export type { Dictionary, TextKey };

/** A language of the interface. */
export type Language = "it" | "en";

/** The stored language setting: a language or "system" (follow the browser view). */
export type LanguageSetting = Language | "system";

/** Values for the placeholders and plural groups of a text; an undefined value counts as not given. */
export type TextValues = Readonly<Record<string, string | number | undefined>>;

/** An error as the call layer hands it on; only the code is ever shown. */
export interface TextError {
  readonly code: string;
  readonly message?: string;
}

/** The two kinds of hint of the strength estimate. */
export type StrengthHintKind = "warning" | "suggestion";

/** The value of the text context for one language. */
export interface TextBundle {
  readonly lang: Language;
  /** The dictionary text of the key, filled with the values; "" for an unknown key. */
  t(key: TextKey, values?: TextValues): string;
  /** The text of "error." followed by the code; the message is never used. */
  errorText(error: TextError): string;
  /** The text of a warning or suggestion code of the strength estimate. */
  strengthHint(kind: StrengthHintKind, code: string): string;
  /** Date and time of a Unix time in seconds, local time zone. */
  formatDate(unixSeconds: number): string;
  /** A calendar day written YYYY-MM-DD; any other text comes back unchanged. */
  formatDay(day: string): string;
  /** A rounded duration in words. */
  formatDuration(seconds: number): string;
}

export const dictionaries: { readonly it: Dictionary; readonly en: Dictionary } = { it, en };

/** The locale used for the formatting of each language. */
export const LOCALES: { readonly [L in Language]: string } = { it: "it-IT", en: "en-GB" };

const hasOwn = (object: object, name: string): boolean => Object.prototype.hasOwnProperty.call(object, name);

function givenValue(values: TextValues, name: string): string | undefined {
  if (!hasOwn(values, name)) return undefined;
  const value = values[name];
  return value === undefined ? undefined : String(value);
}

const PLURAL_GROUP = /\{([A-Za-z0-9_]+)\|([^{}|]*)\|([^{}|]*)\}/g;
const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

/**
 * Fills a text: plural groups {name|singular|plural} first, then placeholders {name}.
 * Only the value text "1" selects the singular. Without values the text is returned as it is;
 * a group or placeholder without a value keeps its braces. Inserted values are not scanned again.
 */
export function fillText(text: string, values?: TextValues): string {
  if (values === undefined || values === null) return text;
  const withPlurals = text.replace(PLURAL_GROUP, (group: string, name: string, one: string, other: string) => {
    const value = givenValue(values, name);
    if (value === undefined) return group;
    return value === "1" ? one : other;
  });
  return withPlurals.replace(PLACEHOLDER, (placeholder: string, name: string) => {
    const value = givenValue(values, name);
    return value === undefined ? placeholder : value;
  });
}

function browserLanguageTag(): string | undefined {
  const nav = (globalThis as { navigator?: { language?: unknown } }).navigator;
  const tag = nav?.language;
  return typeof tag === "string" ? tag : undefined;
}

/**
 * The language of a setting: "it" and "en" as they are, anything else follows the
 * browser view's language tag (Italian, else English, else Italian).
 */
export function resolveLanguage(setting: string | null | undefined, browserTag: string | undefined = browserLanguageTag()): Language {
  if (setting === "it" || setting === "en") return setting;
  const tag = (browserTag ?? "").toLowerCase();
  if (tag.startsWith("it")) return "it";
  if (tag.startsWith("en")) return "en";
  return "it";
}

/** One hundred years of 365.25 days. */
const CENTURY_SECONDS = 3_155_760_000;

const DURATION_UNITS: ReadonlyArray<readonly [number, TextKey]> = [
  [31_557_600, "duration.years"],
  [86_400, "duration.days"],
  [3_600, "duration.hours"],
  [60, "duration.minutes"],
];

const DAY_TEXT = /^(\d{4})-(\d{2})-(\d{2})$/;

function once<T>(make: () => T): () => T {
  let made: { value: T } | null = null;
  return () => (made ??= { value: make() }).value;
}

/** Makes the bundle of a language, with its formatters made once. */
export function makeTextBundle(lang: Language): TextBundle {
  const dictionary: Dictionary = dictionaries[lang];
  const locale = LOCALES[lang];
  // Made at their first use: each date formatter takes milliseconds to make, and the first screen shows no date.
  const dateTimeFormat = once(() => new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" }));
  const dayFormat = once(() => new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeZone: "UTC" }));
  const numberFormat = once(() => new Intl.NumberFormat(locale, { maximumFractionDigits: 0 }));

  const has = (key: string): boolean => hasOwn(dictionary, key);
  const lookup = (key: string): string | undefined => (has(key) ? (dictionary as Readonly<Record<string, string>>)[key] : undefined);

  const t = (key: string, values?: TextValues): string => {
    const text = lookup(key);
    return text === undefined ? "" : fillText(text, values);
  };

  const errorText = (error: TextError): string =>
    // The call layer already maps unknown codes to "internal"; keep a text even if one slips through.
    lookup(`error.${error.code}`) ?? t("error.internal");

  const strengthHint = (kind: StrengthHintKind, code: string): string => {
    const own = `strength.${kind}.${code}`;
    return has(own) ? t(own) : t(`strength.${kind}.other`);
  };

  const formatDate = (unixSeconds: number): string => {
    const date = new Date(unixSeconds * 1000);
    // Intl refuses an invalid date; show nothing rather than break the screen.
    return Number.isNaN(date.getTime()) ? "" : dateTimeFormat().format(date);
  };

  const formatDay = (day: string): string => {
    const match = DAY_TEXT.exec(day);
    if (match === null) return day;
    const date = new Date(0);
    // setUTCFullYear keeps years 0-99 as written (Date.UTC would move them to 19xx);
    // a month or day out of range carries over like ordinary calendar arithmetic.
    date.setUTCFullYear(Number(match[1]), Number(match[2]) - 1, Number(match[3]));
    return Number.isNaN(date.getTime()) ? day : dayFormat().format(date);
  };

  const formatDuration = (seconds: number): string => {
    if (!Number.isFinite(seconds) || seconds >= CENTURY_SECONDS) return t("duration.centuries");
    if (seconds < 1) return t("duration.instant");
    // The unit is chosen before rounding: 3,599 s are 60 minutes, not 1 hour.
    for (const [unit, key] of DURATION_UNITS) {
      if (seconds >= unit) return t(key, { n: numberFormat().format(Math.round(seconds / unit)) });
    }
    return t("duration.seconds", { n: numberFormat().format(Math.round(seconds)) });
  };

  return { lang, t, errorText, strengthHint, formatDate, formatDay, formatDuration };
}

const bundles: Partial<Record<Language, TextBundle>> = {};

/** The shared bundle of a language, made on first use. */
export function getTextBundle(lang: Language): TextBundle {
  return (bundles[lang] ??= makeTextBundle(lang));
}
export { TextProvider, useText } from "./context";
