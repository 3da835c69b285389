import { describe, expect, it } from "vitest";
import { dictionaries } from "./index";
import { KEY_GROUPS } from "./keyList";

// Every placeholder or plural group name the texts may use.
const NAMES = new Set(
  (
    "algorithm bits checked code columns count created current date delimiter device digits duplicates email field " +
    "format hours id last last4 max n name next path period query reason record reused score shortcut skipped strength " +
    "time title total touches used version"
  ).split(" "),
);

const TOKEN = /\{([^{}|]*)(?:\|([^{}|]*)\|([^{}|]*))?\}/g;

interface Tokens {
  readonly names: string[];
  readonly groups: string[];
  readonly rest: string;
}

function tokens(text: string): Tokens {
  const names: string[] = [];
  const groups: string[] = [];
  const rest = text.replace(TOKEN, (_token: string, name: string, one: string | undefined) => {
    names.push(name);
    if (one !== undefined) groups.push(name);
    return "";
  });
  return { names: [...new Set(names)].sort(), groups: [...new Set(groups)].sort(), rest };
}

const italian: Readonly<Record<string, string>> = dictionaries.it;
const english: Readonly<Record<string, string>> = dictionaries.en;
const listedKeys = KEY_GROUPS.flatMap(([prefix, parts]) => parts.split(" ").map((part) => `${prefix}.${part}`));

describe("dictionaries", () => {
  it("hold the listed keys, in the listed order, in both languages", () => {
    expect(new Set(listedKeys).size).toBe(listedKeys.length);
    expect(Object.keys(italian)).toEqual(listedKeys);
    expect(Object.keys(english)).toEqual(listedKeys);
  });

  it("give every key a plain, non-empty text", () => {
    for (const dictionary of [italian, english]) {
      for (const [key, text] of Object.entries(dictionary)) {
        expect(text.trim(), key).not.toBe("");
        expect(text, key).toBe(text.trim());
        expect(text, key).not.toMatch(/[<>]/);
      }
    }
  });

  it("use the same placeholders and plural groups per key, from the known names", () => {
    for (const key of listedKeys) {
      const it = tokens(italian[key] ?? "");
      const en = tokens(english[key] ?? "");
      expect(it.names, key).toEqual(en.names);
      expect(it.groups, key).toEqual(en.groups);
      for (const name of en.names) expect(NAMES.has(name), `${key}: ${name}`).toBe(true);
    }
  });

  it("write every plural group and placeholder well-formed", () => {
    for (const dictionary of [italian, english]) {
      for (const [key, text] of Object.entries(dictionary)) {
        // Removing the well-formed tokens must leave no brace behind.
        expect(tokens(text).rest, key).not.toMatch(/[{}]/);
        for (const match of text.matchAll(TOKEN)) {
          expect(match[1], key).toMatch(/^[A-Za-z0-9_]+$/);
          if (match[2] !== undefined) {
            expect(match[2].trim(), key).not.toBe("");
            expect(match[3]?.trim(), key).not.toBe("");
          }
        }
      }
    }
  });

  it("name the product with the right article", () => {
    expect(english["vaults.error.notVault"]).toBe("The chosen file is not a Quorel Vedu vault, or it is damaged.");
    for (const text of Object.values(english)) expect(text).not.toMatch(/\ban Quorel\b/);
  });

  it("speak of this system only, never of another one's tools", () => {
    // A user on Linux has no Windows Hello, no Win+ keys and no webauthn.dll to look for.
    const foreign = /\bWindows\b|\bHello\b|webauthn|\.dll\b|\bWin\s*\+|\bmacOS\b|Touch ID|Desktop remoto|Remote Desktop/i;
    for (const dictionary of [italian, english]) {
      for (const [key, text] of Object.entries(dictionary)) expect(text, key).not.toMatch(foreign);
    }
  });
});
