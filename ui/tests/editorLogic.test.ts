import { describe, expect, it } from "vitest";
import type { ItemDetail } from "../src/api/types";
import {
  buildItemInput,
  collectCustomFields,
  isValidTotpInput,
  joinTags,
  parseTags,
  readCardInput,
  readIdentityInput,
  sameFieldShape,
  type EditorValues,
  type FieldRow,
} from "../src/vault/editorLogic";

const form = (entries: Record<string, string>) => ({ get: (name: string) => (name in entries ? entries[name] : null) });

describe("2FA key input", () => {
  it.each([
    ["JBSWY3DPEHPK3PX", false], // 15 characters
    ["JBSWY3DPEHPK3PXP", true], // 16
    ["jbsw y3dp-ehpk 3pxp", true], // blanks, hyphens and lower case are dropped or raised
    ["JBSWY3DPEHPK3PXP==", true],
    ["JBSWY3DPEHPK3PX1", false], // 1 is not Base32
    ["otpauth://totp/Site:me?secret=JBSWY3DP&issuer=Site", true],
    ["OTPAUTH://TOTP/Site?issuer=x&SECRET=abc", true],
    ["otpauth://totp/Site?issuer=Site", false],
    ["otpauth://totp/Site?secret=", false],
    ["otpauth://hotp/Site?secret=JBSWY3DPEHPK3PXP", false],
  ])("%s is %s", (text, valid) => {
    expect(isValidTotpInput(text)).toBe(valid);
  });
});

describe("tags", () => {
  it("keeps each tag once, in the order first seen, without empty pieces", () => {
    expect(parseTags(" a, b,, a ,c,")).toEqual(["a", "b", "c"]);
  });
});

describe("card section", () => {
  it.each([
    [{ "card.number": "4111 1111-1111 1111" }, { number: "4111 1111-1111 1111" }],
    [{ "card.number": "" }, { number: null }], // empty keeps the stored number
    [{ "card.number": "", "card.number.remove": "on" }, { number: "" }], // the remove box clears it
    [{ "card.cvv": "", "card.cvv.remove": "on" }, { cvv: "" }],
    [{ "card.cvv": "" }, { cvv: null }],
    [{ "card.pin": " 1234 " }, { pin: "1234" }],
    [{ "card.expYear": "" }, { expYear: null }],
    [
      { "card.expYear": "2199", "card.expMonth": "12" },
      { expYear: 2199, expMonth: 12 },
    ],
    [{ "card.brand": "visa" }, { brand: "visa" }],
    [{ "card.brand": "" }, { brand: null }],
  ])("reads %j", (entries, expected) => {
    const read = readCardInput(form(entries));
    expect(read.ok).toBe(true);
    if (read.ok) expect(read.value).toMatchObject(expected);
  });

  it.each([
    [{ "card.number": "4111 1111 111" }, "card.invalid.number"],
    [{ "card.number": "41111111111111111111" }, "card.invalid.number"],
    [{ "card.cvv": "12" }, "card.invalid.cvv"],
    [{ "card.pin": "123" }, "card.invalid.pin"],
    [{ "card.expYear": "1969" }, "card.invalid.year"],
    [{ "card.expYear": "2200" }, "card.invalid.year"],
    [{ "card.expYear": "29" }, "card.invalid.year"],
  ])("refuses %j with %s", (entries, error) => {
    expect(readCardInput(form(entries))).toEqual({ ok: false, error });
  });
});

describe("identity section", () => {
  it("sends the address and document always, the country upper-cased, secrets by the secret rule", () => {
    const read = readIdentityInput(
      form({ "identity.country": "gb", "identity.taxCode": "", "identity.docNumber": "", "identity.docNumber.remove": "on" }),
    );
    expect(read.ok && read.value.address).toEqual({ street: null, city: null, postalCode: null, region: null, country: "GB" });
    expect(read.ok && read.value.taxCode).toBeNull();
    expect(read.ok && read.value.document).toEqual({ kind: null, number: "", issuer: null, issuedOn: null, expiresOn: null });
  });

  it("refuses an email without a part before or after the @", () => {
    expect(readIdentityInput(form({ "identity.email": "me@" }))).toEqual({ ok: false, error: "identity.invalid.email" });
    expect(readIdentityInput(form({ "identity.email": "a b@c" }))).toEqual({ ok: false, error: "identity.invalid.email" });
    expect(readIdentityInput(form({ "identity.email": "a@b" })).ok).toBe(true);
  });
});

describe("custom fields", () => {
  const rows: FieldRow[] = [
    { row: 0, label: " PIN ", kind: "hidden", text: "", source: 0 },
    { row: 3, label: "Branch", kind: "text", text: " Milan ", source: null },
  ];

  it("keeps a stored hidden value left empty and sends a text value as typed", () => {
    expect(collectCustomFields(rows, form({ "customField.0": "" }))).toEqual({
      ok: true,
      value: [
        { label: "PIN", kind: "hidden", value: null, source: 0 },
        { label: "Branch", kind: "text", value: " Milan ", source: null },
      ],
    });
  });

  it("refuses a new hidden field without a value, and a field without a label", () => {
    const fresh: FieldRow = { row: 4, label: "New", kind: "hidden", text: "", source: null };
    expect(collectCustomFields([fresh], form({ "customField.4": "" }))).toEqual({ ok: false, error: "fields.valueRequired" });
    expect(collectCustomFields([fresh], form({ "customField.4": "x" })).ok).toBe(true);
    expect(collectCustomFields([{ ...fresh, label: "  " }], form({}))).toEqual({ ok: false, error: "fields.labelRequired" });
  });

  it("compares field shapes by label and kind", () => {
    expect(sameFieldShape([{ label: "a", kind: "text" }], [{ label: "a", kind: "text" }])).toBe(true);
    expect(sameFieldShape([{ label: "a", kind: "text" }], [])).toBe(false);
    expect(sameFieldShape([{ label: "a", kind: "text" }], [{ label: "a", kind: "hidden" }])).toBe(false);
  });
});

function stored(over: Partial<ItemDetail>): ItemDetail {
  return {
    id: "i1",
    kind: "note",
    title: "T",
    urls: [],
    username: null,
    hasPassword: false,
    totp: null,
    hasNotes: false,
    folderId: null,
    tags: [],
    favorite: false,
    fields: [],
    passwordHistoryCount: 0,
    passwordHistory: [],
    createdAt: 0,
    modifiedAt: 0,
    lastUsedAt: null,
    trashedAt: null,
    card: null,
    identity: null,
    ...over,
  };
}

const values = (over: Partial<EditorValues>): EditorValues => ({
  title: "T",
  url: "",
  username: "",
  password: "",
  totpText: "",
  removeTotp: false,
  token: null,
  notesOpen: false,
  notes: "",
  folder: "",
  tagsText: "",
  favorite: false,
  fields: [],
  ...over,
});

describe("the saved item", () => {
  it.each(["note", "card", "identity"] as const)("a %s keeps every stored URL and its username", (kind) => {
    const initial = stored({ kind, urls: ["https://a.example", "https://b.example"], username: "imported" });
    const input = buildItemInput(kind, initial, values({ tagsText: joinTags(initial.tags) }));
    expect(input.urls).toEqual(["https://a.example", "https://b.example"]);
    expect(input.username).toBe("imported");
  });

  it("a login sends the typed website before the stored URLs after the first", () => {
    const initial = stored({ kind: "login", urls: ["https://old.example", "https://b.example"], username: "u" });
    expect(buildItemInput("login", initial, values({ url: " https://new.example ", username: "" })).urls).toEqual([
      "https://new.example",
      "https://b.example",
    ]);
    expect(buildItemInput("login", initial, values({ url: "", username: "" })).urls).toEqual(["https://b.example"]);
    expect(buildItemInput("login", initial, values({ username: " " })).username).toBeNull();
  });

  it("keeps a stored tag holding a comma while the tags text is untouched, and splits an edited text", () => {
    const initial = stored({ tags: ["a,b", "c"] });
    expect(buildItemInput("note", initial, values({ tagsText: joinTags(initial.tags) })).tags).toEqual(["a,b", "c"]);
    expect(buildItemInput("note", initial, values({ tagsText: "a,b, c, d" })).tags).toEqual(["a", "b", "c", "d"]);
  });

  it.each([
    [{ password: "" }, { password: null }],
    [{ password: " p " }, { password: " p " }],
    [
      { removeTotp: true, totpText: "JBSWY3DPEHPK3PXP" },
      { totp: "", totpToken: null },
    ],
    [{ token: "tok" }, { totp: null, totpToken: "tok" }],
    [{ totpText: "" }, { totp: null }],
    [{ notesOpen: true, notes: "" }, { notes: "" }],
    [{ notesOpen: false, notes: "x" }, { notes: null }],
  ])("a login saved with %j sends %j", (over, expected) => {
    expect(buildItemInput("login", stored({ kind: "login" }), values(over))).toMatchObject(expected);
  });

  it("a new item sends no empty notes and no stored sections", () => {
    const input = buildItemInput("note", null, values({ notesOpen: true, notes: "" }));
    expect(input.notes).toBeNull();
    expect(input.id).toBeNull();
    expect("card" in input || "identity" in input).toBe(false);
  });
});
