// The sample worlds of the demo page: the everyday one, and one per language for the showcase.
import { randomHex32 } from "./codes";

export interface DemoField {
  label: string;
  kind: "text" | "hidden";
  value: string;
}
export interface DemoCard {
  holder: string | null;
  number: string | null;
  expMonth: number | null;
  expYear: number | null;
  brand: string | null;
  cvv: string | null;
  pin: string | null;
}
export interface DemoIdentity {
  firstName: string | null;
  lastName: string | null;
  birthDate: string | null;
  address: { street: string | null; city: string | null; postalCode: string | null; region: string | null; country: string | null } | null;
  phone: string | null;
  email: string | null;
  taxCode: string | null;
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
    id: randomHex32(),
    kind,
    title,
    urls: [],
    username: null,
    password: null,
    totp: null,
    notes: null,
    folderId: null,
    tags: [],
    favorite: false,
    fields: [],
    history: [],
    card: null,
    identity: null,
    createdAt: now,
    modifiedAt: now,
    lastUsedAt: null,
    trashedAt: null,
  };
}

export function sampleItems(now: number): DemoItem[] {
  const work = blankItem("folder", "Lavoro", now - 200 * DAY);
  const home = blankItem("folder", "Casa", now - 200 * DAY);
  const code = {
    ...blankItem("login", "Codeberg", now - 120 * DAY),
    urls: ["https://codeberg.org/user/login"],
    username: "giulia.demo",
    password: "vT9#qLr2!mZx8@wKe4",
    totp: "otpauth://totp/Codeberg:giulia.demo?secret=JBSWY3DPEHPK3PXPJBSWY3DP&issuer=Codeberg",
    folderId: work.id,
    tags: ["sviluppo", "2fa"],
    favorite: true,
    fields: [{ label: "Token di accesso", kind: "hidden" as const, value: "cbt_demo_4f8a9c2e1d7b" }],
  };
  const mail = {
    ...blankItem("login", "Posta di lavoro", now - 90 * DAY),
    urls: ["https://mail.example.com"],
    username: "g.rossi@example.com",
    password: "Qm7$pW2z!Lx9#Rt5vB",
    folderId: work.id,
  };
  const bank = {
    ...blankItem("login", "Banca Demo", now - 300 * DAY),
    urls: ["https://www.bancademo.it/accesso"],
    username: "12345678",
    password: "Zk4!nP8@rT2#wQ6&yH",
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
    urls: ["https://www.negozio.example"],
    username: "giulia",
    password: "qwerty2020",
    folderId: home.id,
  };
  const forum = {
    ...blankItem("login", "Forum di cucina", now - 40 * DAY),
    urls: ["https://forum.cucina.example"],
    username: "giulia_cuoca",
    password: "qwerty2020",
  };
  const wifi = {
    ...blankItem("note", "Wi-Fi di casa", now - 60 * DAY),
    notes: "Rete: CasaRossi-5G\nPassword: tramonto-sul-lago-77",
    folderId: home.id,
  };
  const card = {
    ...blankItem("card", "Carta prepagata", now - 80 * DAY),
    card: { holder: "Giulia Rossi", number: "4111111111111111", expMonth: 9, expYear: 2028, brand: "visa", cvv: "123", pin: "2468" },
  };
  const person = {
    ...blankItem("identity", "Giulia Rossi", now - 150 * DAY),
    identity: {
      firstName: "Giulia",
      lastName: "Rossi",
      birthDate: "1990-04-12",
      address: { street: "Via Roma 10", city: "Milano", postalCode: "20121", region: "MI", country: "Italia" },
      phone: "+39 333 1234567",
      email: "giulia.rossi@example.com",
      taxCode: "RSSGLI90D52F205X",
      document: { kind: "id_card", number: "CA12345AB", issuer: "Comune di Milano", issuedOn: "2019-05-02", expiresOn: "2029-04-12" },
    },
  };
  const trashed = {
    ...blankItem("login", "Vecchio account", now - 500 * DAY),
    urls: ["https://old.example"],
    username: "giulia",
    password: "123456",
    trashedAt: now - 5 * DAY,
  };
  return [work, home, code, mail, bank, shop, forum, wifi, card, person, trashed];
}

export const BREACH_TABLE: Record<string, number> = {
  qwerty2020: 1842,
  "123456": 37_359_195,
  iloveyou2019: 2_317,
  welcome2019: 3_046,
  qwerty123: 1_294_520,
};

export interface SampleFile {
  path: string;
  kind: "chrome" | "unknown_csv" | "encrypted";
  delimiter: string;
  headers: string[] | null;
  rows: string[][];
  /** Line numbers of the records that do not read (the header is line 1). */
  malformed: number[];
}

function sampleFiles(home: string, lang: "it" | "en", rows: { chrome: string[][]; other: string[][] }): SampleFile[] {
  const downloads = `${home}\\Downloads`;
  return [
    {
      path: `${downloads}\\Chrome Passwords.csv`,
      kind: "chrome",
      delimiter: ",",
      headers: ["name", "url", "username", "password", "note"],
      rows: rows.chrome,
      // The broken record follows the four good rows.
      malformed: [rows.chrome.length + 2],
    },
    {
      path: `${downloads}\\${lang === "en" ? "passwords.csv" : "password.csv"}`,
      kind: "unknown_csv",
      delimiter: ";",
      headers: lang === "en" ? ["Site", "Address", "User", "Secret"] : ["Sito", "Indirizzo", "Utente", "Parola"],
      rows: rows.other,
      malformed: [],
    },
    {
      path: `${downloads}\\${lang === "en" ? "encrypted-export.json" : "export-cifrato.json"}`,
      kind: "encrypted",
      delimiter: ",",
      headers: null,
      rows: [],
      malformed: [],
    },
  ];
}

export const SAMPLE_FILES: SampleFile[] = sampleFiles("C:\\Users\\Demo", "it", {
  chrome: [
    ["Cinema", "https://www.cinema.example", "giulia", "Popcorn!2024rossi", ""],
    ["Palestra", "https://palestra.example", "g.rossi", "Sollevo#Pesi88", ""],
    ["Cinema", "https://www.cinema.example", "giulia", "Popcorn!2024rossi", ""],
    ["Biblioteca", "https://biblio.example", "rossi.g", "Leggo-Molto-77", ""],
  ],
  other: [
    ["Teatro", "https://teatro.example", "giulia", "Sipario!Rosso9"],
    ["Museo", "https://museo.example", "g.rossi", "Quadri#Antichi5"],
  ],
});

export const TOTP_SITES = [
  "github.com",
  "gitlab.com",
  "codeberg.org",
  "google.com",
  "amazon.it",
  "paypal.com",
  "dropbox.com",
  "mail.example.com",
  "negozio.example",
  "fotonuvola.example",
  "cloudphotos.example",
];

export const WORDS = {
  italian: [
    "albero",
    "fiume",
    "monte",
    "nuvola",
    "sole",
    "luna",
    "vento",
    "mare",
    "pietra",
    "fiore",
    "gatto",
    "lupo",
    "ponte",
    "strada",
    "casa",
    "porta",
    "libro",
    "carta",
    "tempo",
    "fuoco",
    "neve",
    "isola",
    "bosco",
    "campo",
    "torre",
    "vela",
    "sasso",
    "prato",
    "stella",
    "onda",
    "lago",
    "grano",
  ],
  english: [
    "apple",
    "river",
    "mountain",
    "cloud",
    "sun",
    "moon",
    "wind",
    "sea",
    "stone",
    "flower",
    "cat",
    "wolf",
    "bridge",
    "road",
    "house",
    "door",
    "book",
    "paper",
    "time",
    "fire",
    "snow",
    "island",
    "forest",
    "field",
    "tower",
    "sail",
    "pebble",
    "meadow",
    "star",
    "wave",
    "lake",
    "grain",
  ],
};

/** One sample world: the person, their computer, their account and what their vault holds. */
export interface SampleWorld {
  vaultName: string;
  masterPassword: string;
  secretKey: string;
  /** The user's folder on the sample computer. */
  home: string;
  thisDevice: string;
  otherDevice: string;
  /** The account's address as the account server shows it, masked. */
  accountEmail: string;
  /** The vault the open-vault dialog finds on a removable drive. */
  external: { name: string; path: string; noteTitle: string };
  items(now: number): DemoItem[];
  files: SampleFile[];
}

export const DEMO_WORLD: SampleWorld = {
  vaultName: SAMPLE_VAULT_NAME,
  masterPassword: SAMPLE_MASTER_PASSWORD,
  secretKey: SAMPLE_SECRET_KEY,
  home: "C:\\Users\\Demo",
  thisDevice: "PC di Giulia",
  otherDevice: "Portatile di Giulia",
  accountEmail: "g***a@example.com",
  external: { name: "Famiglia", path: "E:\\Chiavetta\\Famiglia.quorel", noteTitle: "Codici del cancello" },
  items: sampleItems,
  files: SAMPLE_FILES,
};

// The words of a showcase world that differ between its two languages.
interface ShowcaseWords {
  folders: [string, string, string];
  first: string;
  last: string;
  login: string;
  mailHost: string;
  mail: string;
  workMail: string;
  bank: string;
  bankHost: string;
  bankPin: string;
  branch: string;
  branchName: string;
  oldBankPassword: string;
  rail: string;
  railHost: string;
  airline: string;
  airlineHost: string;
  shop: string;
  shopHost: string;
  reused: string;
  wiki: string;
  photos: string;
  photosHost: string;
  tags: { dev: string; travel: string; twoStep: string };
  wifi: string;
  wifiNotes: string;
  credit: string;
  debit: string;
  birthDate: string;
  address: NonNullable<DemoIdentity["address"]>;
  phone: string;
  taxCode: string;
  document: NonNullable<DemoIdentity["document"]>;
  oldForum: string;
}

function showcaseItems(w: ShowcaseWords) {
  return (now: number): DemoItem[] => {
    const [workName, homeName, travelName] = w.folders;
    const work = blankItem("folder", workName, now - 400 * DAY);
    const home = blankItem("folder", homeName, now - 400 * DAY);
    const travel = blankItem("folder", travelName, now - 200 * DAY);
    const holder = `${w.first} ${w.last}`;
    const login = (title: string, days: number, rest: Partial<DemoItem>): DemoItem => ({
      ...blankItem("login", title, now - days * DAY),
      ...rest,
    });
    const code = login("Codeberg", 150, {
      urls: ["https://codeberg.org/user/login"],
      username: w.login,
      password: "r8&Tq!vM3zK#p2Lw9x",
      totp: `otpauth://totp/Codeberg:${w.login}?secret=GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ&issuer=Codeberg`,
      folderId: work.id,
      tags: [w.tags.dev, w.tags.twoStep],
      favorite: true,
      lastUsedAt: now - 2 * 3_600,
    });
    const mail = login(w.workMail, 220, {
      urls: [`https://${w.mailHost}`],
      username: w.mail,
      password: "Hx4!bN7#sQ2@mV9zKt",
      folderId: work.id,
      favorite: true,
      lastUsedAt: now - DAY,
    });
    const bank = login(w.bank, 330, {
      urls: [`https://www.${w.bankHost}/login`],
      username: "70451298",
      password: "Wp6@cR3!yL8#dF2&hJ",
      totp: `otpauth://totp/${encodeURIComponent(w.bank)}:70451298?secret=MFRGGZDFMZTWQ2LKNNWG23TPOBYXE43U&issuer=${encodeURIComponent(w.bank)}`,
      folderId: home.id,
      fields: [
        { label: w.bankPin, kind: "hidden", value: "730164" },
        { label: w.branch, kind: "text", value: w.branchName },
      ],
      history: [{ value: w.oldBankPassword, changedAt: now - 45 * DAY }],
    });
    const rail = login(w.rail, 75, {
      urls: [`https://www.${w.railHost}`],
      username: w.mail,
      password: "Binario-Nove&Tre-34",
      folderId: travel.id,
      tags: [w.tags.travel],
    });
    const airline = login(w.airline, 2 * 365, {
      urls: [`https://www.${w.airlineHost}/account`],
      username: w.mail,
      password: w.reused,
      folderId: travel.id,
      tags: [w.tags.travel],
    });
    const shop = login(w.shop, 90, { urls: [`https://${w.shopHost}`], username: w.login, password: w.reused });
    const wiki = login("Wikipedia", 500, {
      urls: [`https://${w.wiki}.wikipedia.org`],
      username: `${w.first}${w.last[0]}`,
      password: "Enciclo!pedia7",
      lastUsedAt: now - 6 * DAY,
    });
    const photos = login(w.photos, 60, {
      urls: [`https://www.${w.photosHost}`],
      username: w.mail,
      password: "Nt5#gK8!wB2@qZ7$rE",
      folderId: home.id,
    });
    const wifi = { ...blankItem("note", w.wifi, now - 100 * DAY), notes: w.wifiNotes, folderId: home.id };
    const credit = {
      ...blankItem("card", w.credit, now - 180 * DAY),
      favorite: true,
      card: { holder, number: "5555555555554444", expMonth: 11, expYear: 2029, brand: "mastercard", cvv: "318", pin: null },
    };
    const debit = {
      ...blankItem("card", w.debit, now - 240 * DAY),
      card: { holder, number: "4000056655665556", expMonth: 3, expYear: 2028, brand: "visa", cvv: "642", pin: "50917" },
    };
    const person = {
      ...blankItem("identity", holder, now - 300 * DAY),
      identity: {
        firstName: w.first,
        lastName: w.last,
        birthDate: w.birthDate,
        address: { ...w.address },
        phone: w.phone,
        email: w.mail,
        taxCode: w.taxCode,
        document: { ...w.document },
      },
    };
    const trashed = login(w.oldForum, 900, {
      urls: ["https://forum.example"],
      username: w.login,
      password: "qwerty123",
      trashedAt: now - 3 * DAY,
    });
    return [work, home, travel, code, mail, bank, rail, airline, shop, wiki, photos, wifi, credit, debit, person, trashed];
  };
}

export const SHOWCASE_WORLDS: Record<"it" | "en", SampleWorld> = {
  it: {
    vaultName: "Personale",
    masterPassword: "tramonto-portici-violino-17",
    secretKey: "A1-5HQ2M-TW9KC-4RXD7-NBZ3P-FV8JG-EW",
    home: "C:\\Users\\Elena",
    thisDevice: "Portatile di Elena",
    otherDevice: "PC dello studio",
    accountEmail: "e***a@example.com",
    external: { name: "Famiglia", path: "E:\\Chiavetta\\Famiglia.quorel", noteTitle: "Codici del cancello" },
    items: showcaseItems({
      folders: ["Lavoro", "Casa", "Viaggi"],
      first: "Elena",
      last: "Marchetti",
      login: "elena.marchetti",
      mailHost: "posta.studiomarchetti.example",
      mail: "elena@studiomarchetti.example",
      workMail: "Posta dello studio",
      bank: "Banca Aurora",
      bankHost: "bancaaurora.example",
      bankPin: "PIN dispositivo",
      branch: "Filiale",
      branchName: "Bologna Centro",
      oldBankPassword: "Aurora!2021conti",
      rail: "Treni Veloci",
      railHost: "treniveloci.example",
      airline: "Volare Azzurro",
      airlineHost: "volareazzurro.example",
      shop: "Libreria sotto i portici",
      shopHost: "libreriaportici.example",
      reused: "iloveyou2019",
      wiki: "it",
      photos: "Foto Nuvola",
      photosHost: "fotonuvola.example",
      tags: { dev: "sviluppo", travel: "viaggi", twoStep: "2fa" },
      wifi: "Wi-Fi di casa",
      wifiNotes: "Rete: Marchetti-5G\nPassword: collina-nebbia-campanile-8",
      credit: "Carta di credito",
      debit: "Carta di debito",
      birthDate: "1988-08-01",
      address: { street: "Via dell'Indipendenza 24", city: "Bologna", postalCode: "40121", region: "BO", country: "Italia" },
      phone: "+39 347 5550123",
      taxCode: "MRCLNE88M41A944K",
      document: { kind: "passport", number: "YA1234567", issuer: "Questura di Bologna", issuedOn: "2021-06-15", expiresOn: "2031-06-14" },
      oldForum: "Vecchio forum",
    }),
    files: sampleFiles("C:\\Users\\Elena", "it", {
      chrome: [
        ["Cinema", "https://www.cinema.example", "elena", "Popcorn!2024sala", ""],
        ["Palestra", "https://palestra.example", "e.marchetti", "Sollevo#Pesi88", ""],
        ["Cinema", "https://www.cinema.example", "elena", "Popcorn!2024sala", ""],
        ["Biblioteca", "https://biblio.example", "marchetti.e", "Leggo-Molto-77", ""],
      ],
      other: [
        ["Teatro", "https://teatro.example", "elena", "Sipario!Rosso9"],
        ["Museo", "https://museo.example", "e.marchetti", "Quadri#Antichi5"],
      ],
    }),
  },
  en: {
    vaultName: "Personal",
    masterPassword: "harbour-lantern-violin-17",
    secretKey: "A1-2RM8X-KT4WQ-9HDN6-CPZ3V-JF7BY-S7",
    home: "C:\\Users\\Emma",
    thisDevice: "Emma's laptop",
    otherDevice: "Studio desktop",
    accountEmail: "e***e@example.com",
    external: { name: "Family", path: "E:\\USB drive\\Family.quorel", noteTitle: "Gate codes" },
    items: showcaseItems({
      folders: ["Work", "Home", "Travel"],
      first: "Emma",
      last: "Clarke",
      login: "emma.clarke",
      mailHost: "mail.clarkestudio.example",
      mail: "emma@clarkestudio.example",
      workMail: "Studio mail",
      bank: "Harbour Bank",
      bankHost: "harbourbank.example",
      bankPin: "Security PIN",
      branch: "Branch",
      branchName: "Bristol Harbourside",
      oldBankPassword: "Harbour!2021funds",
      rail: "Rail Express",
      railHost: "railexpress.example",
      airline: "Skyline Air",
      airlineHost: "skylineair.example",
      shop: "Corner Bookshop",
      shopHost: "cornerbookshop.example",
      reused: "welcome2019",
      wiki: "en",
      photos: "Cloud Photos",
      photosHost: "cloudphotos.example",
      tags: { dev: "development", travel: "travel", twoStep: "2fa" },
      wifi: "Home Wi-Fi",
      wifiNotes: "Network: Clarke-5G\nPassword: harbour-fog-steeple-8",
      credit: "Credit card",
      debit: "Debit card",
      birthDate: "1988-08-01",
      address: { street: "14 Park Row", city: "Bristol", postalCode: "BS1 5LJ", region: "Bristol", country: "United Kingdom" },
      phone: "+44 7700 900123",
      taxCode: "QQ 12 34 56 C",
      document: { kind: "passport", number: "120000001", issuer: "HM Passport Office", issuedOn: "2021-06-15", expiresOn: "2031-06-15" },
      oldForum: "Old forum",
    }),
    files: sampleFiles("C:\\Users\\Emma", "en", {
      chrome: [
        ["Cinema", "https://www.cinema.example", "emma", "Popcorn!2024seat", ""],
        ["Gym", "https://gym.example", "e.clarke", "Lifting#Weights88", ""],
        ["Cinema", "https://www.cinema.example", "emma", "Popcorn!2024seat", ""],
        ["Library", "https://library.example", "clarke.e", "Reading-Lots-77", ""],
      ],
      other: [
        ["Theatre", "https://theatre.example", "emma", "Curtain!Red9"],
        ["Museum", "https://museum.example", "e.clarke", "Old#Paintings5"],
      ],
    }),
  },
};

/** The world a demo instance starts from: the showcase's own one, else the everyday sample. */
export function sampleWorld(showcase?: { lang: "it" | "en" }): SampleWorld {
  return showcase ? SHOWCASE_WORLDS[showcase.lang] : DEMO_WORLD;
}
