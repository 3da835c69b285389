// A person's journeys in the real window, each on a fresh profile: the first run to a vault with
// an item of each kind kept across a restart; a thousand items imported from another manager's
// export, searched and a password copied to the X clipboard and cleared from it; a backup that
// brings a deleted item back by merge, and a damaged backup refused. Driven by clicks and typing;
// the bridge is used only to read state for the checks and to answer the file dialogs.
import { afterEach, beforeEach, test } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { chmodSync, mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { join, resolve } from "node:path";
import { promisify } from "node:util";
import { By, Key, until } from "selenium-webdriver";
import { BIN, bridgeCall, clipboard, ended, exited, profile, removeProfile, screenshot, startProgram, within } from "./harness.mjs";

const run = promisify(execFile);
const PASSWORD = "Ciottolo-Rondine-Mappamondo-58";
const ACCOUNT_SERVER = process.env.QUOREL_ACCOUNT_SERVER ?? resolve(BIN, "../../service/quorel-account-server");
const SETTINGS = {
  autoLockMinutes: 15, lockOnSleep: true, lockOnScreenLock: true, lockOnMinimize: false, clipboardClearSeconds: 10,
  screenCaptureProtection: true, language: "it", theme: "dark", breachCheck: false, quickUnlockDays: 14,
  updateChannel: "stable", installationStats: false,
};

// ---- The local account server and the stand-in for the system browser ----

// A server of its own for each journey: the account's server copies are shared by every computer
// linked to it, so one journey's uploads would change the next one's first run.
let server;
beforeEach(async () => {
  const child = spawn(ACCOUNT_SERVER, [], { stdio: ["pipe", "pipe", "inherit"] });
  const lines = createInterface({ input: child.stdout });
  const queue = [];
  const waiting = [];
  lines.on("line", (line) => (waiting.length > 0 ? waiting.shift()(line) : queue.push(line)));
  const next = () => within(10000, new Promise((done) => (queue.length > 0 ? done(queue.shift()) : waiting.push(done))), "account server");
  const origin = await next();
  assert.match(origin, /^http:\/\/127\.0\.0\.1:\d+$/);
  server = {
    origin,
    approve: async (code) => {
      child.stdin.write(`approve ${code}\n`);
      return next();
    },
    stop: async () => {
      child.stdin.end();
      await ended(child, "the account server", { signal: null });
    },
  };
});
afterEach(async () => {
  await server?.stop();
  server = undefined;
});

// A profile whose "system browser" only notes the pages it was asked to open: no test reaches
// the network.
function journeyProfile() {
  const dirs = profile();
  dirs.bin = join(dirs.root, "bin");
  dirs.files = join(dirs.root, "files");
  mkdirSync(dirs.bin, { mode: 0o700 });
  mkdirSync(dirs.files, { mode: 0o700 });
  dirs.opened = join(dirs.root, "opened.txt");
  writeFileSync(join(dirs.bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${dirs.opened}'\n`);
  chmodSync(join(dirs.bin, "xdg-open"), 0o700);
  return dirs;
}

// Console messages are written only in the test build; an error there is a fault of the page.
const consoleErrors = (p) => p.appOut.text.split("\n").filter((l) => /^CONSOLE .*ERROR/.test(l));

// The keyring outlives a profile: the link to the account is ended with the journey, so the
// next fresh profile meets the account step again.
async function unlink(p) {
  try {
    await bridgeCall(p.driver, "sync_unlink_local", {}, 10000);
  } catch {
    // The program is already gone.
  }
}

function start(dirs, { keep = false, settings } = {}) {
  return startProgram({
    dirs,
    keep,
    settings,
    args: ["--automation", "--fast-kdf", `--sync-origin=${server.origin}`],
    env: { PATH: `${dirs.bin}:${process.env.PATH}` },
  });
}

// ---- Finding things as a person sees them ----

function literal(text) {
  if (!text.includes("'")) return `'${text}'`;
  if (!text.includes('"')) return `"${text}"`;
  return `concat(${text.split("'").map((part) => `'${part}'`).join(`, "'", `)})`;
}

// A button by its visible text or its accessible name.
const button = (name) => By.xpath(`//button[normalize-space(.)=${literal(name)} or @aria-label=${literal(name)}]`);
// A choice button by its title line.
const choice = (title) => By.xpath(`//button[.//*[contains(@class,'choice__title') and normalize-space(.)=${literal(title)}]]`);
// An input, select or text area by the text of its label (wrapping it or pointing at it).
const field = (label) =>
  By.xpath(
    `(//label[normalize-space(.)=${literal(label)}]//*[self::input or self::select or self::textarea]` +
      ` | //*[@id=//label[normalize-space(.)=${literal(label)}]/@for]` +
      ` | //*[contains(@class,'field')][./*[contains(@class,'field__label') and normalize-space(.)=${literal(label)}]]//*[self::input or self::select or self::textarea])[1]`,
  );
// A box or a radio button, by the label a person clicks.
const checkbox = (label) => By.xpath(`//label[normalize-space(.)=${literal(label)}]`);

async function find(driver, locator, ms = 15000) {
  const el = await driver.wait(until.elementLocated(locator), ms, `not found: ${locator}`);
  await driver.wait(until.elementIsVisible(el), ms, `not visible: ${locator}`);
  return el;
}

async function click(driver, locator) {
  const el = await find(driver, locator);
  await driver.wait(until.elementIsEnabled(el), 15000, `not enabled: ${locator}`);
  // Scrolled to the middle first, as a person would: at an edge, a sticky bar may cover it.
  await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' })", el);
  await el.click();
}

async function type(driver, locator, text) {
  const el = await find(driver, locator);
  await el.clear();
  await el.sendKeys(text);
}

// Waits until the page's visible text matches; answers the match.
async function seen(driver, pattern, ms = 15000) {
  let match = null;
  let text = "";
  try {
    await driver.wait(async () => {
      text = await driver.executeScript("return document.body.innerText");
      match = pattern.exec(text);
      return match !== null;
    }, ms);
  } catch {
    await screenshot(driver, "journey-failure.png");
    throw new Error(`not shown: ${pattern}; the window shows:\n${text}`);
  }
  return match;
}

// Counted in the page: WebKit's driver refuses a list of elements that changes while it is made.
async function gone(driver, css, ms = 15000) {
  const count = () => driver.executeScript("return document.querySelectorAll(arguments[0]).length", css);
  await driver.wait(async () => (await count()) === 0, ms, `still there: ${css}`);
}

// Answers the file dialog a click opened, with the path a person would choose in it.
async function chooseInDialog(driver, path, title) {
  let open = [];
  await driver.wait(async () => (open = (await bridgeCall(driver, "test:dialogs_answer", { path })).value ?? []).length > 0, 15000, `the dialog "${title}"`);
  assert.equal(open.length, 1, `one dialog for ${path}`);
  assert.equal(open[0].title, title);
  return open[0];
}

async function ok(driver, cmd, args) {
  const reply = await bridgeCall(driver, cmd, args, 30000);
  assert.equal(reply.value?.ok, true, `${cmd}: ${JSON.stringify(reply.value?.error)}`);
  return reply.value.data;
}

// ---- First run, by the screens ----

// From the welcome screen of a fresh profile to the open vault; answers the Secret Key shown.
async function firstRun(p, kitPath) {
  const { driver } = p;
  await click(driver, choice("Inizia"));
  // The account step: the code shown here is approved in the customer area, as the user does it there.
  await click(driver, button("Continua nel browser (si apre nel browser)"));
  const [, code] = await seen(driver, /\b([0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4})\b/);
  assert.match(readFileSync(p.dirs.opened, "utf8"), new RegExp(`/collega/${code}\\n$`));
  assert.match(await server.approve(code), /^[0-9a-f-]{36}$/);
  await click(driver, button("Continua"));

  await find(driver, By.id("setup-master"));
  assert.equal(await (await find(driver, field("Nome della cassaforte"))).getAttribute("value"), "Personale");
  await type(driver, By.id("setup-master"), PASSWORD);
  await type(driver, field("Ripeti la password principale"), PASSWORD);
  await click(driver, button("Crea la cassaforte"));

  const secretKey = await (await find(driver, By.css(".secret-key__value"), 30000)).getText();
  // Checked without being printed: a failure names the check, never the key.
  assert.ok(/^A1[0-9A-Z]{27}$/.test(secretKey.replace(/[\s-]/g, "")), "the Secret Key shown is not in its form");
  await screenshot(driver, "journey1-secret-key.png");
  await click(driver, button("Salva il Kit di emergenza (PDF)…"));
  await chooseInDialog(driver, kitPath, "Salva il Kit di emergenza");
  await seen(driver, /Kit salvato in .*kit\.pdf/);
  await click(driver, checkbox("Ho salvato il Kit di emergenza e la Chiave segreta"));
  await click(driver, button("Avanti"));
  await find(driver, By.xpath("//h1[normalize-space(.)='Sblocco e sicurezza']"));
  await click(driver, button("Avanti"));
  await click(driver, button("Salta"));
  await click(driver, button("Apri la cassaforte"));
  await find(driver, By.css(".shell"));
  return secretKey;
}

async function newItem(driver, entry) {
  await click(driver, button("Nuova voce"));
  await click(driver, By.xpath(`//*[@role='menuitem'][normalize-space(.)=${literal(entry)}]`));
  await find(driver, By.css(".editor"));
}

async function save(driver) {
  await click(driver, By.css(".editor__foot button[type='submit']"));
  await gone(driver, ".editor");
}

// Every item in the vault, read through the service, keyed by title; its secrets kept apart so
// that a failed comparison never prints them.
async function vaultContents(driver) {
  const summaries = await ok(driver, "items_search", { query: "", filters: { scope: "all" }, sort: "title" });
  const out = {};
  for (const s of summaries) {
    const d = await ok(driver, "item_get", { id: s.id });
    const secrets = {};
    for (const f of ["password", "notes", "tax_code"]) {
      const r = await bridgeCall(driver, "item_reveal", { id: s.id, field: f });
      if (r.value?.ok) secrets[f] = r.value.data.value;
    }
    out[d.title] = {
      kind: d.kind, urls: d.urls, username: d.username, totp: d.totp, tags: [...d.tags].sort(), favorite: d.favorite,
      identity: d.identity, fields: d.fields, secretFields: Object.keys(secrets).sort(),
    };
    Object.defineProperty(out[d.title], "secrets", { value: secrets, enumerable: false });
  }
  return out;
}

// The same items, field for field, secrets included (compared without printing them).
function assertSameItems(actual, expected) {
  assert.deepEqual(actual, expected);
  for (const title of Object.keys(expected)) {
    for (const [name, value] of Object.entries(expected[title].secrets)) {
      assert.ok(actual[title].secrets[name] === value, `${title}: ${name} differs`);
    }
  }
}

function assertSecret(item, name, value) {
  assert.ok(item.secrets[name] === value, `${name} is not the one saved`);
}

test("first run to a vault with an item of each kind, kept across a restart and opened with the password alone", async () => {
  const dirs = journeyProfile();
  const kitPath = join(dirs.files, "kit.pdf");
  let p = await start(dirs, { keep: true, settings: SETTINGS });
  try {
    await screenshot(p.driver, "journey1-welcome.png");
    await firstRun(p, kitPath);

    // The Emergency Kit: a sound PDF, kept from other users.
    await run("qpdf", ["--check", kitPath]);
    assert.equal(statSync(kitPath).mode & 0o777, 0o600);

    const { driver } = p;
    await newItem(driver, "Nuovo accesso");
    await type(driver, field("Titolo"), "Posta Vespucci");
    await type(driver, field("Indirizzo del sito"), "https://posta.example.com/login");
    await type(driver, field("Nome utente"), "amerigo@example.com");
    await type(driver, field("Password"), "Tramontana!Lince#4417");
    await type(driver, field("Chiave 2FA (otpauth:// o codice)"), "JBSWY3DPEHPK3PXP");
    await type(driver, field("Note"), "Domanda segreta: il primo gatto");
    await type(driver, field("Tag (separati da virgola)"), "lavoro, posta");
    await click(driver, By.xpath("//label[contains(@class,'check')][normalize-space(.)='Preferito']"));
    await screenshot(driver, "journey1-editor-login.png");
    await save(driver);

    await newItem(driver, "Nuova nota sicura");
    await type(driver, field("Titolo"), "Combinazione cassetta");
    await type(driver, field("Note"), "Sinistra 12, destra 40, sinistra 7");
    await save(driver);

    await newItem(driver, "Nuova identità");
    await type(driver, field("Titolo"), "Carta d'identità Amerigo");
    await type(driver, field("Nome"), "Amerigo");
    await type(driver, field("Cognome"), "Vespucci");
    await type(driver, field("Codice fiscale"), "VSPMRG54A01D612X");
    await type(driver, field("Email"), "amerigo@example.com");
    await type(driver, field("Telefono"), "+39 055 1234567");
    await type(driver, field("Via e numero civico"), "Borgo Ognissanti 1");
    await type(driver, field("Città"), "Firenze");
    await screenshot(driver, "journey1-editor-identity.png");
    await save(driver);
    await find(driver, By.xpath("//*[contains(@class,'item-row__title')][normalize-space(.)=\"Carta d'identità Amerigo\"]"));
    await screenshot(driver, "journey1-list.png");
    const made = await vaultContents(driver);
    assert.deepEqual(Object.keys(made).sort(), ["Carta d'identità Amerigo", "Combinazione cassetta", "Posta Vespucci"]);
    assert.deepEqual(made["Posta Vespucci"].secretFields, ["notes", "password"]);
    assertSecret(made["Posta Vespucci"], "password", "Tramontana!Lince#4417");
    assertSecret(made["Posta Vespucci"], "notes", "Domanda segreta: il primo gatto");
    assert.deepEqual(made["Posta Vespucci"].urls, ["https://posta.example.com/login"]);
    assert.equal(made["Posta Vespucci"].favorite, true);
    assert.deepEqual(made["Posta Vespucci"].tags, ["lavoro", "posta"]);
    assert.deepEqual(made["Posta Vespucci"].totp, { period: 30, digits: 6 });
    assertSecret(made["Combinazione cassetta"], "notes", "Sinistra 12, destra 40, sinistra 7");
    assert.equal(made["Carta d'identità Amerigo"].identity.lastName, "Vespucci");
    assert.equal(made["Carta d'identità Amerigo"].identity.address.city, "Firenze");
    assertSecret(made["Carta d'identità Amerigo"], "tax_code", "VSPMRG54A01D612X");

    // Closed as a person closes it: the program ends by itself.
    await driver.close();
    assert.equal(await within(15000, exited(p.app), "exit after close"), 0, p.appOut.text);
    await p.stop();

    // Started again: the unlock screen asks for the password alone (the Secret Key is kept here).
    p = await start(dirs, { keep: true });
    const again = p.driver;
    const input = await find(again, By.css("input[autocomplete='current-password']"));
    assert.equal((await again.findElements(field("Chiave segreta (dal Kit di emergenza)"))).length, 0);
    await screenshot(again, "journey1-unlock.png");
    await input.sendKeys(PASSWORD, Key.ENTER);
    await find(again, By.css(".shell"), 30000);
    await find(again, By.xpath("//*[contains(@class,'item-row__title')][normalize-space(.)='Posta Vespucci']"));
    assertSameItems(await vaultContents(again), made);
    await screenshot(again, "journey1-reopened.png");
    assert.deepEqual(consoleErrors(p), []);
  } finally {
    await unlink(p);
    await p.stop();
    removeProfile(dirs);
  }
});

const openTool = (driver, name) => click(driver, By.xpath(`//*[contains(@class,'sidebar')]//button[normalize-space(.)=${literal(name)}]`));
const openAll = (driver) => click(driver, By.xpath("//*[contains(@class,'sidebar')]//button[starts-with(normalize-space(.),'Tutte le voci')]"));
const row = (title) => By.xpath(`//*[contains(@class,'item-row')][.//*[contains(@class,'item-row__title')][normalize-space(.)=${literal(title)}]]`);
const rowTitles = (driver) => driver.executeScript("return [...document.querySelectorAll('.item-row__title')].map((e) => e.textContent)");

// Chrome's own export: its header and quoting, a thousand sites.
function chromeExport(path) {
  const lines = ["name,url,username,password,note"];
  for (let i = 1; i <= 1000; i++) {
    const n = String(i).padStart(4, "0");
    const name = i === 742 ? "Banca Meridiana" : `Servizio ${n}`;
    const note = i % 50 === 0 ? `"nota, con virgola ${n}"` : "";
    lines.push(`${name},https://s${n}.example.com/login,utente${n}@example.com,Pw-${n}-${(i * 7919) % 100000}-zQ,${note}`);
  }
  writeFileSync(path, `${lines.join("\n")}\n`, { mode: 0o600 });
}

test("a thousand items imported from a Chrome export, one found by search, its password copied and cleared from the clipboard", async () => {
  const dirs = journeyProfile();
  const csv = join(dirs.files, "Chrome Passwords.csv");
  chromeExport(csv);
  const p = await start(dirs, { settings: SETTINGS });
  try {
    const { driver } = p;
    await firstRun(p, join(dirs.files, "kit.pdf"));

    await openTool(driver, "Importa ed esporta");
    await click(driver, button("Scegli il file da importare…"));
    await chooseInDialog(driver, csv, "Importa da un altro gestore di password");
    await seen(driver, /Formato riconosciuto: Chrome/, 30000);
    await screenshot(driver, "journey2-import-preview.png");
    await click(driver, button("Importa 1000 voci"));
    await seen(driver, /Importazione completata: 1000 voci importate\./, 60000);
    await screenshot(driver, "journey2-imported.png");

    await openAll(driver);
    await find(driver, By.css(".item-row"));
    await type(driver, By.id("search"), "meridiana");
    await driver.wait(async () => JSON.stringify(await rowTitles(driver)) === JSON.stringify(["Banca Meridiana"]), 15000, "search result");
    await click(driver, row("Banca Meridiana"));
    await find(driver, By.xpath("//h1[normalize-space(.)='Banca Meridiana']"));
    await screenshot(driver, "journey2-found.png");

    const display = process.env.DISPLAY;
    assert.ok(display, "no X display");
    const clicked = Date.now();
    await click(driver, button("Copia Password"));
    await seen(driver, /Copiato: Password\. Gli appunti verranno svuotati tra 10 secondi\./);
    const expected = `Pw-0742-${(742 * 7919) % 100000}-zQ`;
    let held = null;
    await driver.wait(async () => (held = await clipboard(display)) === expected, 5000, "the clipboard does not hold the password");

    // The set delay is 10 s, counted from the copy, which follows the click: a read ending less
    // than 10 s after the click must still find the password (on a loaded machine the read can
    // come later, and then proves nothing); after the delay it is gone. The read is made once the
    // toast has counted down to 4 s or less, at least 6 s after the copy.
    await seen(driver, /Gli appunti verranno svuotati tra [1-4] second|Appunti svuotati\./, 15000);
    held = await clipboard(display);
    if (Date.now() - clicked < 10000) assert.ok(held === expected, "cleared too early");
    await screenshot(driver, "journey2-copied.png");
    await seen(driver, /Appunti svuotati\./, 10000);
    held = await clipboard(display);
    assert.ok(held === null || held === "", "the clipboard still holds the password");
    assert.deepEqual(consoleErrors(p), []);
  } finally {
    await unlink(p);
    await p.stop();
  }
});

test("a backup brings a deleted item back by merge; a damaged backup is refused with its text", async () => {
  const dirs = journeyProfile();
  const p = await start(dirs, { settings: SETTINGS });
  try {
    const { driver } = p;
    await firstRun(p, join(dirs.files, "kit.pdf"));
    for (const [title, user, password] of [["Conto Arsenale", "doge@example.com", "Leone-Alato-1797!"], ["Rete Fiorini", "medici@example.com", "Giglio*Rosso*1434"]]) {
      await newItem(driver, "Nuovo accesso");
      await type(driver, field("Titolo"), title);
      await type(driver, field("Nome utente"), user);
      await type(driver, field("Password"), password);
      await save(driver);
    }
    const before = await vaultContents(driver);
    assert.deepEqual(Object.keys(before).sort(), ["Conto Arsenale", "Rete Fiorini"]);

    await openTool(driver, "Backup");
    await click(driver, button("Crea backup…"));
    // The backup goes into the folder chosen, under a name of its own.
    const folder = join(dirs.files, "copie");
    mkdirSync(folder, { mode: 0o700 });
    await chooseInDialog(driver, folder, "Cartella del backup");
    const [, backup] = await seen(driver, /Backup creato e verificato: (\/.*\.quorel-backup) \(2 voci\)\./, 30000);
    assert.ok(backup.startsWith(`${folder}/`), backup);
    assert.equal(statSync(backup).mode & 0o777, 0o600);
    await screenshot(driver, "journey3-backup-made.png");

    // Deleted for good: trashed, then removed from the trash.
    await openAll(driver);
    await click(driver, row("Conto Arsenale"));
    await click(driver, button("Sposta nel cestino"));
    await click(driver, button("Elimina definitivamente"));
    await click(driver, button("Sì, elimina definitivamente"));
    await seen(driver, /Voce eliminata definitivamente\./);
    for (const scope of ["all", "trash"]) {
      const left = await ok(driver, "items_search", { query: "", filters: { scope }, sort: "title" });
      assert.ok(!left.some((s) => s.title === "Conto Arsenale"), scope);
    }

    await openTool(driver, "Backup");
    // A server copy made now, as the program may already have made one by itself: its list then
    // stands beside the file restore on this screen.
    await click(driver, button("Carica ora"));
    await seen(driver, /Backup cifrato caricato sul server\.|Il server ha già questa copia/, 30000);
    await click(driver, checkbox("Unisci con la cassaforte attuale"));
    await click(driver, button("Scegli il file e ripristina…"));
    await chooseInDialog(driver, backup, "Apri un backup di Quorel");
    await find(driver, By.css(".backup-file"));
    await screenshot(driver, "journey3-restore.png");
    // The file's own button: once the program has uploaded its server copy, that copy has one too.
    await click(driver, By.xpath("//*[contains(@class,'backup-file')]/following::button[normalize-space(.)='Ripristina'][1]"));
    await seen(driver, /Ripristino completato: \d+ voc[ei]\./, 30000);
    assertSameItems(await vaultContents(driver), before);
    await openAll(driver);
    await find(driver, row("Conto Arsenale"));

    // One byte changed in the middle of the file.
    const bytes = readFileSync(backup);
    bytes[bytes.length >> 1] ^= 0x40;
    const damaged = join(dirs.files, "danneggiata.quorel-backup");
    writeFileSync(damaged, bytes, { mode: 0o600 });
    await openTool(driver, "Backup");
    await click(driver, button("Scegli e verifica…"));
    await chooseInDialog(driver, damaged, "Apri un backup di Quorel");
    await seen(driver, /Il file di backup non è valido o è stato modificato\./, 30000);
    assert.equal(await driver.executeScript("return /Backup valido/.test(document.body.innerText)"), false);
    await screenshot(driver, "journey3-damaged.png");
    assert.deepEqual(consoleErrors(p), []);
  } finally {
    await unlink(p);
    await p.stop();
  }
});
