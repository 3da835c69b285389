// Random draws and the text forms the demo makes and reads (Secret Key, recovery code, link code).
export const ALPHABET = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

/** A uniform integer below `bound`, drawing again in the biased top range. */
export function randomBelow(bound: number): number {
  const limit = Math.floor(0x1_0000_0000 / bound) * bound;
  const cell = new Uint32Array(1);
  for (;;) {
    crypto.getRandomValues(cell);
    if (cell[0] < limit) return cell[0] % bound;
  }
}

export function randomHex32(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
}

export function randomUuid(): string {
  const bytes = new Uint8Array(16);
  crypto.getRandomValues(bytes);
  bytes[6] = (bytes[6] & 0x0f) | 0x40;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

function groups(symbols: string): string {
  return symbols.match(/.{1,5}/g)!.join("-");
}

function clean(text: string): string {
  return text.toUpperCase().replace(/[-\s]/g, "").replace(/O/g, "0").replace(/[IL]/g, "1");
}

function values(symbols: string): number[] | null {
  const out: number[] = [];
  for (const ch of symbols) {
    const v = ALPHABET.indexOf(ch);
    if (v < 0) return null;
    out.push(v);
  }
  return out;
}

function secretKeyCheck(v: number[]): number {
  return v.reduce((sum, value, i) => sum + (i + 1) * value, 0) % 31;
}

function recoveryCheck(v: number[]): number {
  return v.reduce((sum, value, i) => sum + ((i % 30) + 1) * value, 0) % 31;
}

export function makeSecretKey(): string {
  const v = [randomBelow(8)];
  while (v.length < 26) v.push(randomBelow(32));
  v.push(secretKeyCheck(v));
  return `A1-${groups(v.map((x) => ALPHABET[x]).join(""))}`;
}

/** The normalised Secret Key, or null when the text does not read as one. */
export function readSecretKey(text: string): string | null {
  const c = clean(text);
  if (!c.startsWith("A1")) return null;
  const body = c.slice(2);
  const v = body.length === 27 ? values(body) : null;
  if (!v || v[0] >= 8 || secretKeyCheck(v.slice(0, 26)) !== v[26]) return null;
  return `A1-${groups(body)}`;
}

export function makeRecoveryCode(): string {
  const v = [randomBelow(2)];
  while (v.length < 52) v.push(randomBelow(32));
  v.push(recoveryCheck(v));
  return `R1-${groups(v.map((x) => ALPHABET[x]).join(""))}`;
}

export function readRecoveryCode(text: string): string | null {
  const c = clean(text);
  if (!c.startsWith("R1")) return null;
  const body = c.slice(2);
  if (body.length !== 53 || !values(body)) return null;
  return `R1-${groups(body)}`;
}

export function makeLinkCode(): string {
  let s = "";
  for (let i = 0; i < 8; i++) s += ALPHABET[randomBelow(32)];
  return `${s.slice(0, 4)}-${s.slice(4)}`;
}

const COMMON_FRAGMENTS = ["password", "123456", "qwerty", "admin", "letmein", "welcome", "iloveyou"];

export interface DemoStrength {
  score: number;
  label: string;
  guessesLog10: number;
  crackTimeOfflineSlow: { seconds: number; display: string };
  crackTimeOfflineFast: { seconds: number; display: string };
  warningCode: string | null;
  suggestionCodes: string[];
  acceptableAsPrimary: boolean;
}

export function estimateStrength(password: string): DemoStrength {
  const chars = Array.from(password).slice(0, 100);
  const text = chars.join("");
  let pool = 0;
  if (/[a-z]/.test(text)) pool += 26;
  if (/[A-Z]/.test(text)) pool += 26;
  if (/[0-9]/.test(text)) pool += 10;
  if (/[^a-zA-Z0-9]/.test(text)) pool += 33;
  const length = chars.length;
  let guesses = pool > 0 ? length * Math.log10(pool) : 0;
  const lower = text.toLowerCase();
  if (COMMON_FRAGMENTS.some((f) => lower.includes(f))) guesses = Math.min(guesses, 2 + (length - 8) * 0.5);
  if (/(.)\1\1/u.test(text)) guesses -= 2;
  guesses = Math.max(0, guesses);
  const score = guesses < 3 ? 0 : guesses < 6 ? 1 : guesses < 8 ? 2 : guesses < 10 ? 3 : 4;
  const suggestions: string[] = [];
  if (length < 12) suggestions.push("min_length");
  if (score < 3) suggestions.push("add_another_word");
  return {
    score,
    label: ["pessima", "debole", "discreta", "buona", "ottima"][score],
    guessesLog10: guesses,
    crackTimeOfflineSlow: { seconds: 10 ** guesses / 1e4, display: "" },
    crackTimeOfflineFast: { seconds: 10 ** guesses / 1e10, display: "" },
    warningCode: score < 2 ? "common_password" : null,
    suggestionCodes: suggestions,
    acceptableAsPrimary: length >= 12 && score >= 3,
  };
}

/** A stand-in for a one-time code: a hash of the key and the time step, not a real TOTP. */
export function fakeTotp(uri: string, step: number): string {
  let hash = 0x811c9dc5;
  for (const byte of new TextEncoder().encode(`${uri}:${step}`)) {
    hash ^= byte;
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return String(hash % 1_000_000).padStart(6, "0");
}

export interface TotpParams {
  issuer: string | null;
  account: string | null;
  algorithm: string;
  digits: number;
  period: number;
}

export function readTotpUri(text: string): TotpParams | null {
  if (!/^otpauth:\/\/totp\//i.test(text)) return null;
  const rest = text.slice("otpauth://totp/".length);
  const q = rest.indexOf("?");
  if (q < 0) return null;
  let label: string;
  try {
    label = decodeURIComponent(rest.slice(0, q));
  } catch {
    return null;
  }
  const params = new URLSearchParams(rest.slice(q + 1));
  const secret = (params.get("secret") ?? "").replace(/[\s-]/g, "").toUpperCase();
  if (!/^[A-Z2-7]{16,}=*$/.test(secret)) return null;
  const digits = params.has("digits") ? Number(params.get("digits")) : 6;
  const period = params.has("period") ? Number(params.get("period")) : 30;
  const algorithm = (params.get("algorithm") ?? "SHA1").toUpperCase();
  if (!Number.isInteger(digits) || digits < 6 || digits > 8) return null;
  if (!Number.isInteger(period) || period < 1 || period > 300) return null;
  if (!["SHA1", "SHA256", "SHA512"].includes(algorithm)) return null;
  const colon = label.indexOf(":");
  let issuer: string | null = colon >= 0 ? label.slice(0, colon).trim() : null;
  const account = (colon >= 0 ? label.slice(colon + 1) : label).trim() || null;
  if (params.get("issuer")) issuer = params.get("issuer");
  return { issuer: issuer || null, account, algorithm, digits, period };
}
