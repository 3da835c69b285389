// The sample world of the demo page: one personal vault, its entries and three server copies.
import { randomHex32 } from "./codes";

export interface DemoField { label: string; kind: "text" | "hidden"; value: string }
export interface DemoCard { holder: string | null; number: string | null; expMonth: number | null; expYear: number | null; brand: string | null; cvv: string | null; pin: string | null }
export interface DemoIdentity {
  firstName: string | null; lastName: string | null; birthDate: string | null;
  address: { street: string | null; city: string | null; postalCode: string | null; region: string | null; country: string | null } | null;
  phone: string | null; email: string | null; taxCode: string | null;
  document: { kind: string | null; number: string | null; issuer: string | null; issuedOn: string | null; expiresOn: string | null } | null;
}
export interface DemoItem {
  id: string;
  kind: "login" | "note" | "card" | "identity" | "folder";
  title: string;
  urls: string[];
  username: string | null;
  password: string | null;
  totp: string | null;
  notes: string | null;
  folderId: string | null;
  tags: string[];
  favorite: boolean;
  fields: DemoField[];
  history: { value: string; changedAt: number }[];
  card: DemoCard | null;
  identity: DemoIdentity | null;
  createdAt: number;
  modifiedAt: number;
  lastUsedAt: number | null;
  trashedAt: number | null;
}

export const SAMPLE_MASTER_PASSWORD = "pesca-lampione-giallo-42";
export const SAMPLE_SECRET_KEY = "A1-3K7QM-ZP2XD-9VJHT-4BNRC-W8FYA-SG";
export const SAMPLE_VAULT_NAME = "Personale";

const DAY = 86_400;

export function blankItem(kind: DemoItem["kind"], title: string, now: number): DemoItem {
  return {
    id: randomHex32(), kind, title, urls: [], username: null, password: null, totp: null, notes: null,
    folderId: null, tags: [], favorite: false, fields: [], history: [], card: null, identity: null,
    createdAt: now, modifiedAt: now, lastUsedAt: null, trashedAt: null,
  };
}

export function sampleItems(now: number): DemoItem[] {
  const work = blankItem("folder", "Lavoro", now - 200 * DAY);
  const home = blankItem("folder", "Casa", now - 200 * DAY);
  const code = {
    ...blankItem("login", "Codeberg", now - 120 * DAY),
    urls: ["https://codeberg.org/user/login"], username: "giulia.demo", password: "vT9#qLr2!mZx8@wKe4",
    totp: "otpauth://totp/Codeberg:giulia.demo?secret=JBSWY3DPEHPK3PXPJBSWY3DP&issuer=Codeberg",
    folderId: work.id, tags: ["sviluppo", "2fa"], favorite: true,
    fields: [{ label: "Token di accesso", kind: "hidden" as const, value: "cbt_demo_4f8a9c2e1d7b" }],
  };
  const mail = {
    ...blankItem("login", "Posta di lavoro", now - 90 * DAY),
    urls: ["https://mail.example.com"], username: "g.rossi@example.com", password: "Qm7$pW2z!Lx9#Rt5vB", folderId: work.id,
  };
  const bank = {
    ...blankItem("login", "Banca Demo", now - 300 * DAY),
    urls: ["https://www.bancademo.it/accesso"], username: "12345678", password: "Zk4!nP8@rT2#wQ6&yH",
    totp: "otpauth://totp/Banca%20Demo:12345678?secret=KRSXG5CTMVRXEZLUKN2XAZLSKNSWC4TD&issuer=Banca%20Demo",
    folderId: home.id,
    fields: [
      { label: "PIN dispositivo", kind: "hidden" as const, value: "48213" },
      { label: "Filiale", kind: "text" as const, value: "Milano Centro" },
    ],
    history: [{ value: "vecchiaBanca!2019", changedAt: now - 100 * DAY }],
  };
  const shop = {
    ...blankItem("login", "Negozio online", now - 3 * 365 * DAY),
    urls: ["https://www.negozio.example"], username: "giulia", password: "estate2020", folderId: home.id,
  };
  const forum = {
    ...blankItem("login", "Forum di cucina", now - 40 * DAY),
    urls: ["https://forum.cucina.example"], username: "giulia_cuoca", password: "estate2020",
  };
  const wifi = {
    ...blankItem("note", "Wi-Fi di casa", now - 60 * DAY),
    notes: "Rete: CasaRossi-5G\nPassword: tramonto-sul-lago-77", folderId: home.id,
  };
  const card = {
    ...blankItem("card", "Carta prepagata", now - 80 * DAY),
    card: { holder: "Giulia Rossi", number: "4111111111111111", expMonth: 9, expYear: 2028, brand: "visa", cvv: "123", pin: "2468" },
  };
  const person = {
    ...blankItem("identity", "Giulia Rossi", now - 150 * DAY),
    identity: {
      firstName: "Giulia", lastName: "Rossi", birthDate: "1990-04-12",
      address: { street: "Via Roma 10", city: "Milano", postalCode: "20121", region: "MI", country: "Italia" },
      phone: "+39 333 1234567", email: "giulia.rossi@example.com", taxCode: "RSSGLI90D52F205X",
      document: { kind: "id_card", number: "CA12345AB", issuer: "Comune di Milano", issuedOn: "2019-05-02", expiresOn: "2029-04-12" },
    },
  };
  const trashed = {
    ...blankItem("login", "Vecchio account", now - 500 * DAY),
    urls: ["https://old.example"], username: "giulia", password: "123456", trashedAt: now - 5 * DAY,
  };
  return [work, home, code, mail, bank, shop, forum, wifi, card, person, trashed];
}

export const BREACH_TABLE: Record<string, number> = { estate2020: 1842, "123456": 37_359_195 };

export interface SampleFile {
  path: string;
  kind: "chrome" | "unknown_csv" | "encrypted";
  delimiter: string;
  headers: string[] | null;
  rows: string[][];
  malformed: number[];
}

export const SAMPLE_FILES: SampleFile[] = [
  {
    path: "C:\\Users\\Demo\\Downloads\\Chrome Passwords.csv",
    kind: "chrome",
    delimiter: ",",
    headers: ["name", "url", "username", "password", "note"],
    rows: [
      ["Cinema", "https://www.cinema.example", "giulia", "Popcorn!2024rossi", ""],
      ["Palestra", "https://palestra.example", "g.rossi", "Sollevo#Pesi88", ""],
      ["Cinema", "https://www.cinema.example", "giulia", "Popcorn!2024rossi", ""],
      ["Biblioteca", "https://biblio.example", "rossi.g", "Leggo-Molto-77", ""],
    ],
    malformed: [5],
  },
  {
    path: "C:\\Users\\Demo\\Downloads\\password.csv",
    kind: "unknown_csv",
    delimiter: ";",
    headers: ["Sito", "Indirizzo", "Utente", "Parola"],
    rows: [
      ["Teatro", "https://teatro.example", "giulia", "Sipario!Rosso9"],
      ["Museo", "https://museo.example", "g.rossi", "Quadri#Antichi5"],
    ],
    malformed: [],
  },
  {
    path: "C:\\Users\\Demo\\Downloads\\export-cifrato.json",
    kind: "encrypted",
    delimiter: ",",
    headers: null,
    rows: [],
    malformed: [],
  },
];

export const TOTP_SITES = ["github.com", "gitlab.com", "codeberg.org", "google.com", "amazon.it", "paypal.com", "dropbox.com", "mail.example.com", "negozio.example"];

export const WORDS = {
  italian: ["albero", "fiume", "monte", "nuvola", "sole", "luna", "vento", "mare", "pietra", "fiore", "gatto", "lupo", "ponte", "strada", "casa", "porta", "libro", "carta", "tempo", "fuoco", "neve", "isola", "bosco", "campo", "torre", "vela", "sasso", "prato", "stella", "onda", "lago", "grano"],
  english: ["apple", "river", "mountain", "cloud", "sun", "moon", "wind", "sea", "stone", "flower", "cat", "wolf", "bridge", "road", "house", "door", "book", "paper", "time", "fire", "snow", "island", "forest", "field", "tower", "sail", "pebble", "meadow", "star", "wave", "lake", "grain"],
};
