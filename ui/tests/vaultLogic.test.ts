import { describe, expect, it } from "vitest";
import type { ItemSummary } from "../src/api/types";
import { shownGroups } from "../src/vault/ItemList";
import {
  avatarInitials,
  cardExpiryText,
  groupCode,
  healthScore,
  isCardExpired,
  isDocumentExpired,
  itemHealthIssues,
  navFilters,
  shortcutLabel,
  tagTone,
  type HealthReport,
} from "../src/vault/logic";

const row = (id: string, favorite = false, hasTotp = false): ItemSummary => ({
  id,
  kind: "login",
  title: id,
  site: null,
  username: null,
  folderId: null,
  tags: [],
  favorite,
  trashed: false,
  hasPassword: true,
  hasTotp,
  modifiedAt: 0,
});

describe("code grouping", () => {
  it.each([
    ["12345", "12345"],
    ["123456", "123 456"],
    ["1234567", "1234 567"],
    ["12345678", "1234 5678"],
  ])("%s reads as %s", (code, shown) => {
    expect(groupCode(code)).toBe(shown);
  });
});

describe("card expiry", () => {
  // Valid through the whole expiry month, in local time.
  const may2027 = new Date(2027, 4, 15);
  it.each([
    [5, 2027, may2027, false],
    [5, 2027, new Date(2027, 5, 1), true],
    [4, 2027, may2027, true],
    [null, 2027, new Date(2027, 11, 31), false],
    [null, 2026, may2027, true],
    [12, 2026, new Date(2027, 0, 1), true],
    [1, 2028, may2027, false],
    [5, null, may2027, false],
  ])("month %s of %s on %s: expired %s", (month, year, today, expired) => {
    expect(isCardExpired(month, year, today)).toBe(expired);
  });

  it("writes the missing parts as dashes and nothing when both are missing", () => {
    expect(cardExpiryText(3, 2029)).toBe("03/2029");
    expect(cardExpiryText(null, 2029)).toBe("--/2029");
    expect(cardExpiryText(7, null)).toBe("07/----");
    expect(cardExpiryText(null, null)).toBeNull();
  });

  it("counts a document expired only from the day after its expiry date", () => {
    const today = new Date(2027, 4, 15);
    expect(isDocumentExpired("2027-05-15", today)).toBe(false);
    expect(isDocumentExpired("2027-05-14", today)).toBe(true);
    expect(isDocumentExpired(null, today)).toBe(false);
  });
});

describe("avatars, tags and shortcuts", () => {
  it.each([
    ["login", "  posta   di lavoro ", "P"],
    ["identity", "  giulia   maria rossi ", "GR"],
    ["identity", "giulia", "G"],
    ["login", "   ", "?"],
    ["login", "𝒳yz", "𝒳"],
  ] as const)("%s %j gives %s", (kind, title, initials) => {
    expect(avatarInitials(kind, title)).toBe(initials);
  });

  it("tones a tag by its code points", () => {
    // h("a") = 97 → 1; h("b") = 98 → 2; h("c") = 99 → 3; h("ab") = 97 × 31 + 98 = 3105 → 1.
    expect(["", "a", "b", "c", "ab"].map(tagTone)).toEqual(["ok", "identity", "login", "note", "identity"]);
    // Wraps at 2^32: the tone of a long tag still follows the formula.
    const long = "z".repeat(40);
    let h = 0;
    for (const ch of long) h = (h * 31 + ch.codePointAt(0)!) % 2 ** 32;
    expect(tagTone(long)).toBe(["ok", "identity", "login", "note"][h % 4]);
  });

  it("labels shortcuts for each platform", () => {
    expect(shortcutLabel("K", false, false)).toBe("Ctrl+K");
    expect(shortcutLabel("C", true, false)).toBe("Ctrl+Shift+C");
    expect(shortcutLabel("C", true, true)).toBe("⇧⌘C");
  });
});

describe("health", () => {
  const report = (over: Partial<HealthReport>): HealthReport => ({
    checked: 4,
    checkedAt: 0,
    summary: { weak: 0, reused: 0, old: 0, missingTotp: 0 },
    weak: [],
    reused: [],
    old: [],
    missingTotp: [],
    ...over,
  });

  it("weighs each item once, by its heaviest finding", () => {
    expect(healthScore(report({ weak: ["a"], reused: [["a", "b"]], old: ["c"] }))).toBe(38); // 100 × (1 − 2.5/4) = 37.5 → 38
    expect(healthScore(report({ old: ["a"], missingTotp: ["a"] }))).toBe(88); // 87.5 → 88
    expect(healthScore(report({ checked: 0 }))).toBeNull();
  });

  it("gives each reused item the size of its largest group minus one", () => {
    const issues = itemHealthIssues(
      report({
        reused: [
          ["a", "b"],
          ["a", "c", "d"],
        ],
        weak: ["b"],
      }),
    );
    expect(issues.get("a")?.reusedWith).toBe(2);
    expect(issues.get("b")).toEqual({ weak: true, reusedWith: 1, old: false, missingTotp: false });
    expect(issues.has("e")).toBe(false);
    expect(itemHealthIssues(null).size).toBe(0);
  });
});

describe("the shown list", () => {
  const results = [row("fav", true, true), row("a"), row("b", false, true)];
  const base = { nav: { kind: "all" as const }, sort: "title" as const, results, quickFilter: "all" as const, issues: new Map() };

  it("puts favourites in a group of their own only when sorted by title and mixed", () => {
    expect(shownGroups(base).map((g) => [g.key, g.items.map((i) => i.id)])).toEqual([
      ["favorites", ["fav"]],
      ["az", ["a", "b"]],
    ]);
    for (const sort of ["modified", "created"] as const) expect(shownGroups({ ...base, sort }).map((g) => g.key)).toEqual([null]);
    expect(shownGroups({ ...base, nav: { kind: "favorites" } }).map((g) => g.key)).toEqual([null]);
    expect(shownGroups({ ...base, results: [row("x", true), row("y", true)] }).map((g) => g.key)).toEqual([null]);
  });

  it("applies the quick filters, except in the trash", () => {
    expect(shownGroups({ ...base, quickFilter: "totp" }).flatMap((g) => g.items.map((i) => i.id))).toEqual(["fav", "b"]);
    const issues = new Map([["a", { weak: true, reusedWith: 0, old: false, missingTotp: false }]]);
    expect(shownGroups({ ...base, quickFilter: "fix", issues }).flatMap((g) => g.items.map((i) => i.id))).toEqual(["a"]);
    expect(shownGroups({ ...base, quickFilter: "fix" }).flatMap((g) => g.items)).toEqual([]);
    expect(shownGroups({ ...base, nav: { kind: "trash" }, quickFilter: "totp" }).flatMap((g) => g.items)).toHaveLength(3);
  });

  it("turns each sidebar entry into its filters", () => {
    expect(navFilters({ kind: "type", itemKind: "note" })).toEqual({ scope: "all", kind: "note" });
    expect(navFilters({ kind: "folder", id: "f" })).toEqual({ scope: "all", folderId: "f" });
    expect(navFilters({ kind: "tag", tag: "x" })).toEqual({ scope: "all", tag: "x" });
    expect(navFilters({ kind: "trash" })).toEqual({ scope: "trash" });
  });
});
