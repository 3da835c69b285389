// The demo's pure item records: what the page sees of an item, and the checks of what it sends.
import { errReply, okReply } from "../api/envelope";
import type { ItemDetail, ItemSummary } from "../api/types";
import { estimateStrength, fakeTotp, randomBelow } from "./codes";
import { WORDS, type DemoItem } from "./sample";
import { hostOf, isText, now, type Args, type MockOptions, type Reply, type VaultRec } from "./base";

export const INVALID = (message = "dati non validi") => errReply("invalid_input", message);

export function summary(item: DemoItem): ItemSummary {
  return {
    id: item.id,
    kind: item.kind,
    title: item.title,
    site: hostOf(item.urls[0]),
    username: item.username,
    folderId: item.folderId,
    tags: [...item.tags],
    favorite: item.favorite,
    trashed: item.trashedAt !== null,
    hasPassword: !!item.password,
    hasTotp: !!item.totp,
    modifiedAt: item.modifiedAt,
  };
}

export function detail(item: DemoItem): ItemDetail {
  const card = item.card;
  const id = item.identity;
  const digits = card?.number?.replace(/\D/g, "") ?? "";
  return {
    id: item.id,
    kind: item.kind,
    title: item.title,
    urls: [...item.urls],
    username: item.username,
    hasPassword: !!item.password,
    totp: item.totp ? { period: 30, digits: 6 } : null,
    hasNotes: !!item.notes,
    folderId: item.folderId,
    tags: [...item.tags],
    favorite: item.favorite,
    fields: item.fields.map((f) => ({ label: f.label, kind: f.kind, value: f.kind === "text" ? f.value : null })),
    passwordHistoryCount: item.history.length,
    passwordHistory: item.history.map((h) => ({ changedAt: h.changedAt })),
    createdAt: item.createdAt,
    modifiedAt: item.modifiedAt,
    lastUsedAt: item.lastUsedAt,
    trashedAt: item.trashedAt,
    card: card
      ? {
          holder: card.holder,
          numberLast4: digits.length >= 12 ? digits.slice(-4) : null,
          hasNumber: !!card.number,
          expMonth: card.expMonth,
          expYear: card.expYear,
          brand: card.brand,
          hasCvv: !!card.cvv,
          hasPin: !!card.pin,
        }
      : null,
    identity: id
      ? {
          firstName: id.firstName,
          lastName: id.lastName,
          birthDate: id.birthDate,
          address: id.address ? { ...id.address } : null,
          phone: id.phone,
          email: id.email,
          hasTaxCode: !!id.taxCode,
          document: id.document
            ? {
                kind: id.document.kind,
                hasNumber: !!id.document.number,
                issuer: id.document.issuer,
                issuedOn: id.document.issuedOn,
                expiresOn: id.document.expiresOn,
              }
            : null,
        }
      : null,
  };
}

export function fieldValue(item: DemoItem, field: string): string | null {
  switch (field) {
    case "password":
      return item.password;
    case "username":
      return item.username;
    case "notes":
      return item.notes;
    case "totp":
      return item.totp ? fakeTotp(item.totp, Math.floor(now() / 30)) : null;
    case "card_number":
      return item.card?.number ?? null;
    case "card_cvv":
      return item.card?.cvv ?? null;
    case "card_pin":
      return item.card?.pin ?? null;
    case "tax_code":
      return item.identity?.taxCode ?? null;
    case "document_number":
      return item.identity?.document?.number ?? null;
  }
  const m = /^(history|field):(\d+)$/.exec(field);
  if (!m) return null;
  const index = Number(m[2]);
  if (m[1] === "history") return item.history[index]?.value ?? null;
  return item.fields[index]?.value || null;
}

export const isReply = (v: unknown): v is Reply => typeof v === "object" && v !== null && "ok" in v && "error" in v;

export function validateSave(rec: VaultRec, input: Args, existing: DemoItem | undefined): Reply | null {
  const title = isText(input.title) ? input.title.trim() : "";
  if (!title || title.length > 256) return INVALID("titolo non valido");
  if (input.folderId != null) {
    const folder = rec.items.get(input.folderId);
    if (!folder || folder.kind !== "folder") return INVALID("cartella non valida");
  }
  if (input.card != null && input.kind !== "card") return INVALID("dati di carta su un altro tipo");
  if (input.identity != null && input.kind !== "identity") return INVALID("dati di identità su un altro tipo");
  if (existing && existing.kind !== input.kind) return INVALID("tipo cambiato");
  if (input.card) {
    const c = input.card;
    const number = isText(c.number) ? c.number.replace(/[\s-]/g, "") : null;
    if (number && !/^\d{12,19}$/.test(number)) return INVALID("numero di carta non valido");
    if (isText(c.cvv) && c.cvv && !/^\d{3,4}$/.test(c.cvv)) return INVALID("CVV non valido");
    if (isText(c.pin) && c.pin && !/^\d{4,12}$/.test(c.pin)) return INVALID("PIN non valido");
    if (c.expMonth != null && !(Number.isInteger(c.expMonth) && c.expMonth >= 1 && c.expMonth <= 12)) return INVALID("mese non valido");
    if (c.expYear != null && !(Number.isInteger(c.expYear) && c.expYear >= 1970 && c.expYear <= 2199)) return INVALID("anno non valido");
  }
  if (input.identity) {
    const id = input.identity;
    const dateOk = (d: unknown) => d == null || d === "" || (isText(d) && /^\d{4}-(0[1-9]|1[0-2])-(0[1-9]|[12]\d|3[01])$/.test(d));
    if (!dateOk(id.birthDate) || !dateOk(id.document?.issuedOn) || !dateOk(id.document?.expiresOn)) return INVALID("data non valida");
    if ((isText(id.taxCode) && id.taxCode.length > 64) || (isText(id.document?.number) && id.document.number.length > 64))
      return INVALID("testo troppo lungo");
  }
  for (const f of Array.isArray(input.fields) ? input.fields : []) {
    const label = isText(f?.label) ? f.label.trim() : "";
    if (!label || label.length > 128 || (f.kind !== "text" && f.kind !== "hidden")) return INVALID("campo non valido");
    if (f.source != null && !(Number.isInteger(f.source) && existing && f.source >= 0 && f.source < existing.fields.length)) {
      return INVALID("campo di origine sconosciuto");
    }
  }
  return null;
}

export function brandOf(number: string): string {
  const two = Number(number.slice(0, 2));
  if (number.startsWith("4")) return "visa";
  if ((two >= 51 && two <= 55) || (two >= 22 && two <= 27)) return "mastercard";
  if (two === 34 || two === 37) return "amex";
  if (two === 50 || (two >= 56 && two <= 69)) return "maestro";
  return "other";
}

export const secretUpdate = (stored: string | null, given: unknown): string | null =>
  given === null || given === undefined ? stored : given === "" ? null : String(given);

export function generate(o: Args, showcase: MockOptions["showcase"]): Reply {
  if (o?.mode === "password") {
    const length = o.length;
    if (!Number.isInteger(length) || length < 8 || length > 128) return INVALID("lunghezza non valida");
    const ambiguous = "0Oo1lI|";
    const classes = [
      o.lowercase && "abcdefghijklmnopqrstuvwxyz",
      o.uppercase && "ABCDEFGHIJKLMNOPQRSTUVWXYZ",
      o.digits && "0123456789",
      o.symbols && "!#$%&()*+,-./:;<=>?@[]^_{|}~",
    ]
      .filter((c): c is string => typeof c === "string")
      .map((c) => (o.excludeAmbiguous ? [...c].filter((ch) => !ambiguous.includes(ch)).join("") : c));
    if (classes.length === 0) return INVALID("nessun tipo di carattere");
    const union = classes.join("");
    let password = "";
    do {
      password = "";
      for (let i = 0; i < length; i++) password += union[randomBelow(union.length)];
    } while (!classes.every((c) => [...password].some((ch) => c.includes(ch))));
    return okReply({ password, entropyBits: length * Math.log2(union.length), strength: estimateStrength(password) });
  }
  if (o?.mode === "passphrase") {
    const words = o.words;
    const sep = o.separator;
    if (!Number.isInteger(words) || words < 3 || words > 10) return INVALID("numero di parole non valido");
    if (!isText(sep) || sep.length < 1 || sep.length > 4 || /\p{L}/u.test(sep)) return INVALID("separatore non valido");
    if (o.wordList !== "italian" && o.wordList !== "english") return INVALID("lista di parole non valida");
    const list = o.wordList === "english" ? WORDS.english : WORDS.italian;
    const pool = [...list];
    const picked: string[] = [];
    for (let i = 0; i < words; i++) {
      const index = randomBelow(pool.length);
      picked.push(showcase ? pool.splice(index, 1)[0] : pool[index]);
    }
    let entropy = words * (showcase ? Math.log2(2048) : Math.log2(32));
    const shaped = picked.map((w) => (o.capitalize ? w[0].toUpperCase() + w.slice(1) : w));
    if (o.includeDigit) {
      shaped[randomBelow(words)] += String(randomBelow(10));
      entropy += Math.log2(10 * words);
    }
    const password = shaped.join(sep);
    return okReply({ password, entropyBits: entropy, strength: estimateStrength(password) });
  }
  return INVALID("opzioni non valide");
}
