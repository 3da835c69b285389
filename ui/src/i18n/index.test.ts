import { afterEach, describe, expect, it, vi } from "vitest";
import { fillText, getTextBundle, makeTextBundle, resolveLanguage, type TextValues } from "./index";

describe("fillText", () => {
  const plural = "{n} {n|item|items}";
  it.each<[string, string, TextValues | undefined, string]>([
    ["number 1 is singular", plural, { n: 1 }, "1 item"],
    ['text "1" is singular', plural, { n: "1" }, "1 item"],
    ['text "01" is plural', plural, { n: "01" }, "01 items"],
    ["1.5 is plural", plural, { n: 1.5 }, "1.5 items"],
    ["0 is plural", plural, { n: 0 }, "0 items"],
    ["21 is plural", plural, { n: 21 }, "21 items"],
    ["no values keeps the text whole", plural, undefined, plural],
    ["a missing value keeps its braces", "{name}: {n|one|many}", { other: 1 }, "{name}: {n|one|many}"],
    ["an undefined value counts as missing", "{name}", { name: undefined }, "{name}"],
    ["an inherited property is not a value", "{toString} {constructor|a|b}", {}, "{toString} {constructor|a|b}"],
    ["inserted values are not filled again", "{a} {b}", { a: "{b}", b: "x" }, "{b} x"],
    ["every occurrence is filled", "{n}/{n} {total}", { n: 2, total: 5 }, "2/2 5"],
  ])("%s", (_name, text, values, expected) => {
    expect(fillText(text, values)).toBe(expected);
  });

  it("picks plural forms from the dictionaries in both languages", () => {
    const itText = makeTextBundle("it");
    const enText = makeTextBundle("en");
    expect(itText.t("duration.hours", { n: 1 })).toBe("1 ora");
    expect(itText.t("duration.hours", { n: 2 })).toBe("2 ore");
    expect(enText.t("duration.seconds", { n: 0 })).toBe("0 seconds");
    expect(enText.t("duration.seconds")).toBe("{n} {n|second|seconds}");
  });
});

describe("t, errorText and strengthHint", () => {
  it("gives no text for a key the dictionary lacks, even one on the object prototype", () => {
    const text = makeTextBundle("en");
    // Each line is also a type check: a key outside the dictionaries must not compile.
    // @ts-expect-error a misspelt key
    expect(text.t("no.such.key")).toBe("");
    // @ts-expect-error a misspelt key
    expect(text.t("no.such.key", { n: 1 })).toBe("");
    // @ts-expect-error not a key
    expect(text.t("constructor")).toBe("");
    // @ts-expect-error not a key
    expect(text.t("__proto__")).toBe("");
    expect(text.t("common.save")).toBe("Save");
  });

  it("shows the text of the code and never the message", () => {
    const text = makeTextBundle("it");
    const shown = text.errorText({ code: "rate_limited", message: "backend detail 42" });
    expect(shown).toBe("Troppi tentativi. Attendi qualche secondo e riprova.");
    expect(shown).not.toContain("42");
  });

  it("falls back to the internal error text for an unknown code", () => {
    const text = makeTextBundle("en");
    expect(text.errorText({ code: "no_such_code" })).toBe(text.t("error.internal"));
    expect(text.errorText({ code: "constructor" })).toBe(text.t("error.internal"));
  });

  it.each([
    ["warning", "dates", "Dates are often easy to guess."],
    ["warning", "something_new", "This password is easy to guess."],
    ["warning", "constructor", "This password is easy to guess."],
    ["suggestion", "avoid_sequences", "Avoid sequences."],
    ["suggestion", "", "Try a phrase of several uncommon words."],
  ] as const)("strength %s %s", (kind, code, expected) => {
    expect(makeTextBundle("en").strengthHint(kind, code)).toBe(expected);
  });
});

describe("resolveLanguage", () => {
  afterEach(() => {
    vi.unstubAllGlobals();
  });

  it.each<[string, string, "it" | "en"]>([
    ["system", "it-CH", "it"],
    ["system", "EN-us", "en"],
    ["system", "de-DE", "it"],
    ["system", "", "it"],
    ["it", "en-GB", "it"],
    ["en", "it-IT", "en"],
    ["fr", "en-US", "en"],
  ])("%s with browser tag %s gives %s", (setting, tag, expected) => {
    expect(resolveLanguage(setting, tag)).toBe(expected);
  });

  it("reads the browser view language when no tag is passed", () => {
    vi.stubGlobal("navigator", { language: "EN-us" });
    expect(resolveLanguage("system")).toBe("en");
    vi.stubGlobal("navigator", { language: "de-DE" });
    expect(resolveLanguage("system")).toBe("it");
    vi.stubGlobal("navigator", {});
    expect(resolveLanguage("system")).toBe("it");
    vi.stubGlobal("navigator", undefined);
    expect(resolveLanguage("system")).toBe("it");
  });
});

describe("formatDuration", () => {
  it.each<[number, string, string]>([
    [0.4, "less than a second", "meno di un secondo"],
    [-5, "less than a second", "meno di un secondo"],
    [1, "1 second", "1 secondo"],
    [59.6, "60 seconds", "60 secondi"],
    [60, "1 minute", "1 minuto"],
    [3_599, "60 minutes", "60 minuti"],
    [3_600, "1 hour", "1 ora"],
    [86_399, "24 hours", "24 ore"],
    [86_400 * 3, "3 days", "3 giorni"],
    [31_557_600, "1 year", "1 anno"],
    [3_155_759_999, "100 years", "100 anni"],
    [3_155_760_000, "centuries", "secoli"],
    [4e9, "centuries", "secoli"],
    [Infinity, "centuries", "secoli"],
    [NaN, "centuries", "secoli"],
  ])("%s s", (seconds, english, italian) => {
    expect(makeTextBundle("en").formatDuration(seconds)).toBe(english);
    expect(makeTextBundle("it").formatDuration(seconds)).toBe(italian);
  });
});

describe("formatDay and formatDate", () => {
  const dayFormat = (locale: string) => new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeZone: "UTC" });

  it("carries an out-of-range day over into the next month", () => {
    const firstOfMarch = new Date(Date.UTC(2024, 2, 1));
    expect(makeTextBundle("en").formatDay("2024-02-30")).toBe(dayFormat("en-GB").format(firstOfMarch));
    expect(makeTextBundle("it").formatDay("2024-02-30")).toBe(dayFormat("it-IT").format(firstOfMarch));
  });

  it("keeps a two-digit year as written", () => {
    const day = new Date(0);
    day.setUTCFullYear(50, 5, 1);
    const shown = makeTextBundle("en").formatDay("0050-06-01");
    expect(shown).toBe(dayFormat("en-GB").format(day));
    expect(shown).not.toBe(dayFormat("en-GB").format(new Date(Date.UTC(1950, 5, 1))));
  });

  it.each(["30/02/2024", "2024-2-30", "2024-02-30 ", "x2024-02-30", ""])("returns %j unchanged", (text) => {
    expect(makeTextBundle("it").formatDay(text)).toBe(text);
  });

  it("formats Unix seconds with date and time in the language style", () => {
    const seconds = 1_700_000_000;
    for (const [lang, locale] of [
      ["it", "it-IT"],
      ["en", "en-GB"],
    ] as const) {
      const expected = new Intl.DateTimeFormat(locale, { dateStyle: "medium", timeStyle: "short" }).format(new Date(seconds * 1000));
      expect(makeTextBundle(lang).formatDate(seconds)).toBe(expected);
    }
  });

  it("shows nothing for a time that is no date", () => {
    expect(makeTextBundle("en").formatDate(NaN)).toBe("");
    expect(makeTextBundle("en").formatDate(1e16)).toBe("");
  });
});

describe("bundles", () => {
  it("keeps one shared bundle per language", () => {
    expect(getTextBundle("en")).toBe(getTextBundle("en"));
    expect(getTextBundle("it").lang).toBe("it");
    expect(getTextBundle("en").t("common.cancel")).toBe("Cancel");
    expect(getTextBundle("it").t("common.cancel")).toBe("Annulla");
  });
});
