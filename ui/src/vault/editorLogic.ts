// What the item editor reads from its form and sends: the card, identity and custom-field
// sections, the 2FA key check, the tags, and the ItemInput of a save.
import type { FieldKind, FieldView, ItemDetail, ItemKind } from "../api/types";
import type { TextKey } from "../i18n";

export type Checked<T> = { ok: true; value: T } | { ok: false; error: TextKey };

export const CARD_BRANDS = ["visa", "mastercard", "amex", "maestro", "discover", "diners", "jcb", "unionpay", "other"] as const;
export const DOCUMENT_KINDS = ["id_card", "passport", "driving_license", "other"] as const;
export const MAX_CUSTOM_FIELDS = 32;

export interface FieldRow {
  row: number;
  label: string;
  kind: FieldKind;
  text: string;
  source: number | null;
}

export interface CustomFieldInput {
  label: string;
  kind: FieldKind;
  value: string | null;
  source: number | null;
}

export interface CardInput {
  holder: string | null;
  number: string | null;
  expMonth: number | null;
  expYear: number | null;
  cvv: string | null;
  pin: string | null;
  brand: string | null;
}

export interface AddressInput {
  street: string | null;
  city: string | null;
  postalCode: string | null;
  region: string | null;
  country: string | null;
}

export interface IdentityInput {
  firstName: string | null;
  lastName: string | null;
  birthDate: string | null;
  address: AddressInput;
  phone: string | null;
  email: string | null;
  taxCode: string | null;
  document: { kind: string | null; number: string | null; issuer: string | null; issuedOn: string | null; expiresOn: string | null };
}

export interface ItemInput {
  id: string | null;
  kind: ItemKind;
  title: string;
  urls: string[];
  username: string | null;
  password: string | null;
  totp: string | null;
  totpToken: string | null;
  notes: string | null;
  folderId: string | null;
  tags: string[];
  favorite: boolean;
  fields: CustomFieldInput[];
  card?: CardInput;
  identity?: IdentityInput;
}

/** The form's values by input name; only what the sections read. */
export interface FormReader {
  get(name: string): FormDataEntryValue | null;
}

const text = (form: FormReader, name: string): string => {
  const value = form.get(name);
  return typeof value === "string" ? value : "";
};

/** A plain input: trimmed, or null when empty. */
export function plain(form: FormReader, name: string): string | null {
  const value = text(form, name).trim();
  return value === "" ? null : value;
}

/** A secret input: "" when its remove box is ticked, else trimmed, null when empty (keeps the stored value). */
export function secret(form: FormReader, name: string): string | null {
  if (form.get(`${name}.remove`) !== null) return "";
  return plain(form, name);
}

export function readCardInput(form: FormReader): Checked<CardInput> {
  const number = secret(form, "card.number");
  const cvv = secret(form, "card.cvv");
  const pin = secret(form, "card.pin");
  const month = plain(form, "card.expMonth");
  const year = plain(form, "card.expYear");
  const brand = plain(form, "card.brand");
  if (number && !/^\d{12,19}$/.test(number.replace(/[\s-]/g, ""))) return { ok: false, error: "card.invalid.number" };
  if (cvv && !/^\d{3,4}$/.test(cvv)) return { ok: false, error: "card.invalid.cvv" };
  if (pin && !/^\d{4,12}$/.test(pin)) return { ok: false, error: "card.invalid.pin" };
  let expYear: number | null = null;
  if (year !== null) {
    if (!/^\d+$/.test(year) || Number(year) < 1970 || Number(year) > 2199) return { ok: false, error: "card.invalid.year" };
    expYear = Number(year);
  }
  const expMonth = month !== null && /^\d+$/.test(month) && Number(month) >= 1 && Number(month) <= 12 ? Number(month) : null;
  return {
    ok: true,
    value: {
      holder: plain(form, "card.holder"),
      number,
      expMonth,
      expYear,
      cvv,
      pin,
      brand: brand !== null && (CARD_BRANDS as readonly string[]).includes(brand) ? brand : null,
    },
  };
}

export function readIdentityInput(form: FormReader): Checked<IdentityInput> {
  const email = plain(form, "identity.email");
  if (email !== null && !/^[^\s@]+@[^\s@]+$/.test(email)) return { ok: false, error: "identity.invalid.email" };
  const kind = plain(form, "identity.docKind");
  const country = plain(form, "identity.country");
  return {
    ok: true,
    value: {
      firstName: plain(form, "identity.firstName"),
      lastName: plain(form, "identity.lastName"),
      birthDate: plain(form, "identity.birthDate"),
      address: {
        street: plain(form, "identity.street"),
        city: plain(form, "identity.city"),
        postalCode: plain(form, "identity.postalCode"),
        region: plain(form, "identity.region"),
        country: country === null ? null : country.toUpperCase(),
      },
      phone: plain(form, "identity.phone"),
      email,
      taxCode: secret(form, "identity.taxCode"),
      document: {
        kind: kind !== null && (DOCUMENT_KINDS as readonly string[]).includes(kind) ? kind : null,
        number: secret(form, "identity.docNumber"),
        issuer: plain(form, "identity.issuer"),
        issuedOn: plain(form, "identity.issuedOn"),
        expiresOn: plain(form, "identity.expiresOn"),
      },
    },
  };
}

export function collectCustomFields(rows: FieldRow[], form: FormReader): Checked<CustomFieldInput[]> {
  const out: CustomFieldInput[] = [];
  for (const row of rows) {
    const label = row.label.trim();
    if (label === "") return { ok: false, error: "fields.labelRequired" };
    if (row.kind === "text") {
      out.push({ label, kind: "text", value: row.text, source: row.source });
      continue;
    }
    const typed = text(form, `customField.${row.row}`);
    const value = typed === "" ? null : typed;
    if (value === null && row.source === null) return { ok: false, error: "fields.valueRequired" };
    out.push({ label, kind: "hidden", value, source: row.source });
  }
  return { ok: true, value: out };
}

export function rowsFromFields(fields: FieldView[]): FieldRow[] {
  return fields.map((f, i) => ({ row: i, label: f.label, kind: f.kind, text: f.kind === "text" ? (f.value ?? "") : "", source: i }));
}

export function nextRowNumber(rows: FieldRow[]): number {
  return rows.reduce((max, r) => Math.max(max, r.row), -1) + 1;
}

export function sameFieldShape(a: { label: string; kind: string }[], b: { label: string; kind: string }[]): boolean {
  return a.length === b.length && a.every((f, i) => f.label === b[i].label && f.kind === b[i].kind);
}

export function parseTags(textValue: string): string[] {
  const seen: string[] = [];
  for (const piece of textValue.split(",")) {
    const tag = piece.trim();
    if (tag !== "" && !seen.includes(tag)) seen.push(tag);
  }
  return seen;
}

export function joinTags(tags: string[]): string {
  return tags.join(", ");
}

/**
 * The tags to send: the stored list as it is while the text still reads as it was shown,
 * so a stored tag holding a comma survives a save that did not touch the tags.
 */
export function tagsToSend(textValue: string, stored: string[] | null): string[] {
  if (stored !== null && textValue === joinTags(stored)) return [...stored];
  return parseTags(textValue);
}

export function isValidTotpInput(raw: string): boolean {
  const value = raw.trim();
  if (/^otpauth:\/\//i.test(value)) {
    if (!/^otpauth:\/\/totp\//i.test(value)) return false;
    return /[?&]secret=[^&]+/i.test(value);
  }
  const compact = value.replace(/[\s-]/g, "").toUpperCase();
  const match = /^([A-Z2-7]*)=*$/.exec(compact);
  return match !== null && match[1].length >= 16;
}

export interface EditorValues {
  title: string;
  url: string;
  username: string;
  password: string;
  totpText: string;
  removeTotp: boolean;
  token: string | null;
  notesOpen: boolean;
  notes: string;
  folder: string;
  tagsText: string;
  favorite: boolean;
  fields: CustomFieldInput[];
  card?: CardInput;
  identity?: IdentityInput;
}

/**
 * The ItemInput of a save. What the form does not show is sent as stored: for the kinds other
 * than login every stored URL and the stored username (an imported note may carry both).
 */
export function buildItemInput(kind: ItemKind, initial: ItemDetail | null, v: EditorValues): ItemInput {
  const stored = initial?.urls ?? [];
  const login = kind === "login";
  const website = v.url.trim();
  const urls = login ? (website !== "" ? [website, ...stored.slice(1)] : stored.slice(1)) : [...stored];
  const input: ItemInput = {
    id: initial?.id ?? null,
    kind,
    title: v.title.trim(),
    urls,
    username: login ? (v.username.trim() === "" ? null : v.username.trim()) : (initial?.username ?? null),
    password: login && v.password !== "" ? v.password : null,
    totp: login ? (v.removeTotp ? "" : v.token !== null ? null : v.totpText === "" ? null : v.totpText) : null,
    totpToken: login && !v.removeTotp ? v.token : null,
    notes: v.notesOpen ? (initial === null && v.notes === "" ? null : v.notes) : null,
    folderId: v.folder === "" ? null : v.folder,
    tags: tagsToSend(v.tagsText, initial?.tags ?? null),
    favorite: v.favorite,
    fields: v.fields,
  };
  if (kind === "card" && v.card) input.card = v.card;
  if (kind === "identity" && v.identity) input.identity = v.identity;
  return input;
}
