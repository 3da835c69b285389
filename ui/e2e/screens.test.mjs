// Settings, backups, account linking, server copies and updates in headless Chromium on the
// demo backend, with axe-core checks and screenshots.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { axeSerious, launchChromium, newPage, tasksRun } from "./browser.mjs";
import { serve } from "./server.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
const dist = join(here, "..", "dist");
const shots = join(here, "artifacts");
const SAMPLE_PASSWORD = "pesca-lampione-giallo-42";
const SAMPLE_SECRET_KEY = "A1-3K7QM-ZP2XD-9VJHT-4BNRC-W8FYA-SG";

let server;
let browser;

before(async () => {
  server = await serve(dist);
  await mkdir(shots, { recursive: true });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await server?.close();
});

/** A fresh page with the sample vault open; the clock is ours to move. */
async function openVault() {
  const { context, page, problems } = await newPage(browser, server);
  await page.clock.install();
  await page.goto(server.url);
  await page.locator(".app[data-phase='locked']").waitFor();
  await unlock(page);
  const close = async () => {
    assert.deepEqual(problems, []);
    await context.close();
  };
  return { page, close };
}

async function unlock(page) {
  await page.locator("input[type='password']").fill(SAMPLE_PASSWORD);
  await page.locator("button[type='submit']").click();
  await page.locator(".app[data-phase='unlocked']").waitFor();
}

const calls = (page, cmd) => page.evaluate((name) => window.quorelDemo.calls.filter((c) => c.cmd === name).map((c) => c.args), cmd);
const demo = (page, fn, arg) => page.evaluate(([body, value]) => new Function("demo", "value", body)(window.quorelDemo, value), [fn, arg]);

/** Presses Tab until the focused element's text or label matches, as a keyboard user would. */
async function tabTo(page, pattern) {
  for (let i = 0; i < 80; i++) {
    await page.keyboard.press("Tab");
    const name = await page.evaluate(() => {
      const el = document.activeElement;
      if (!el || el === document.body) return "";
      const label = el.labels?.[0]?.textContent ?? "";
      return `${el.getAttribute("aria-label") ?? ""} ${label} ${el.textContent ?? ""}`;
    });
    if (pattern.test(name)) return;
  }
  throw new Error(`no focus stop matches ${pattern}`);
}

const openTool = (page, name) => page.locator(".sidebar").getByRole("button", { name, exact: true }).click();

test("every setting is changed on the settings view, by keyboard, and kept when the vault is opened again", async () => {
  const { page, close } = await openVault();
  await openTool(page, "Impostazioni");
  await page.getByRole("heading", { level: 1, name: "Impostazioni" }).waitFor();

  await page.getByLabel("Blocco automatico per inattività").focus();
  await page.keyboard.press("End"); // the last entry: never
  await page.getByText("Impostazioni salvate.").waitFor();
  for (const label of ["Blocca alla sospensione del computer", "Blocca al blocco dello schermo", "Blocca alla riduzione a icona"]) {
    await page.getByLabel(label).focus();
    await page.keyboard.press("Space");
  }
  await page.getByLabel("Escludi la finestra da catture e condivisioni dello schermo").focus();
  await page.keyboard.press("Space");
  await page.getByLabel(/Con lo sblocco rapido/).selectOption("30");
  const slider = page.getByLabel(/Svuota gli appunti dopo/);
  await slider.focus();
  await page.keyboard.press("ArrowRight");
  await page.keyboard.press("ArrowRight");
  await page.getByLabel(/Controlla se le mie password sono trapelate/).focus();
  await page.keyboard.press("Space");
  await page.getByLabel("Invia un identificativo anonimo dell'installazione").focus();
  await page.keyboard.press("Space");
  await page.getByLabel("Tema", { exact: true }).selectOption("light");
  await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
  await page.getByLabel("Lingua", { exact: true }).selectOption("en");
  await page.waitForFunction(() => document.documentElement.lang === "en");
  await page.getByRole("heading", { level: 1, name: "Settings" }).waitFor();
  await page.waitForFunction(() => !window.quorelDemo.calls.length || true);

  // One save at a time: every save carries the whole record, the last one all the changes.
  const expected = {
    autoLockMinutes: 0,
    lockOnSleep: false,
    lockOnScreenLock: false,
    lockOnMinimize: true,
    screenCaptureProtection: false,
    quickUnlockDays: 30,
    clipboardClearSeconds: 40,
    breachCheck: true,
    installationStats: false,
    theme: "light",
    language: "en",
  };
  await page.waitForFunction((want) => {
    const sent = window.quorelDemo.calls.filter((c) => c.cmd === "settings_set").map((c) => c.args.settings);
    const last = sent[sent.length - 1];
    return last && Object.entries(want).every(([k, v]) => last[k] === v);
  }, expected);
  for (const args of await calls(page, "settings_set")) assert.equal(Object.keys(args.settings).length, 12);
  assert.deepEqual(await axeSerious(page), []);
  await page.screenshot({ path: join(shots, "settings-en-light.png"), fullPage: true });

  // Lock and open again: the new shell shows what the back end kept.
  await demo(page, "demo.simulateLock('manual')");
  await page.locator(".app[data-phase='locked']").waitFor();
  await unlock(page);
  await openTool(page, "Settings");
  assert.equal(await page.getByLabel("Lock automatically after inactivity").inputValue(), "0");
  assert.equal(await page.getByLabel("Lock when the window is minimised").isChecked(), true);
  assert.equal(await page.getByLabel("Lock when the computer sleeps").isChecked(), false);
  assert.equal(await page.getByLabel(/With quick unlock/).inputValue(), "30");
  assert.equal(await page.getByLabel(/Clear the clipboard after/).inputValue(), "40");
  assert.equal(await page.getByLabel(/Check whether my passwords have leaked/).isChecked(), true);
  assert.equal(await page.getByLabel("Language", { exact: true }).inputValue(), "en");
  await page.getByText("Version 0.1.5").waitFor();
  await close();
});

test("a backup is made, verified and restored by each strategy; automatic backups keep their bounds", async () => {
  const { page, close } = await openVault();
  await openTool(page, "Backup");
  await page.getByRole("heading", { level: 1, name: "Backup" }).waitFor();

  // Automatic backups: the copies to keep must be a whole number from 1 to 100.
  const keep = page.getByLabel("Copie da tenere");
  const save = page.getByRole("button", { name: "Salva", exact: true });
  for (const bad of ["0", "101", "2.5", ""]) {
    await keep.fill(bad);
    await page.getByText("Le copie da tenere vanno da 1 a 100.").waitFor();
    assert.equal(await save.isDisabled(), true, `keep ${JSON.stringify(bad)}`);
    assert.equal(await page.getByRole("button", { name: "Scegli la cartella…" }).isDisabled(), true);
  }
  await keep.fill("12");
  await page.getByLabel("Crea backup automatici").check();
  await save.click();
  await page.getByText("Impostazioni dei backup automatici salvate.").waitFor();
  const autoSets = await calls(page, "backup_auto_set");
  assert.equal(autoSets.at(-1).chooseFolder, true);
  assert.equal(autoSets.at(-1).settings.keep, 12);
  await page.locator(".backup__folder .mono").waitFor();
  await page.getByRole("button", { name: "Esegui ora" }).click();
  await page.getByText(/^Backup creato e verificato: .*Backup Quorel/).waitFor();

  // A separate password of 11 emoji is refused, 12 are accepted by the page.
  await page.getByLabel(/Password di backup separata/).check();
  await page.getByLabel("Password del backup", { exact: true }).fill("🔒".repeat(11));
  await page.getByLabel("Ripeti la password del backup").fill("🔒".repeat(11));
  await page.getByRole("button", { name: "Crea backup…" }).click();
  await page.getByText(/^Password troppo debole/).waitFor();
  assert.equal((await calls(page, "backup_create")).length, 0);
  await page.getByLabel("Password del backup", { exact: true }).fill("🔒".repeat(12));
  await page.getByLabel("Ripeti la password del backup").fill("🔒".repeat(12));
  await page.getByLabel("Password principale attuale, per confermare").fill(SAMPLE_PASSWORD);
  await page.getByRole("button", { name: "Crea backup…" }).click();
  await page.waitForFunction(() => window.quorelDemo.calls.some((c) => c.cmd === "backup_create"));
  // The fields are emptied once the reply is in.
  const backupPassword = await page.getByLabel("Password del backup", { exact: true }).elementHandle();
  await page.waitForFunction((input) => input.value === "", backupPassword);

  // A backup by the master password and Secret Key, then its verification.
  await page.getByLabel(/Password principale \+ Chiave segreta/).check();
  await page.getByRole("button", { name: "Crea backup…" }).click();
  await page
    .getByText(/^Backup creato e verificato: .*\.quorel-backup/)
    .first()
    .waitFor();
  await page.getByRole("button", { name: "Scegli e verifica…" }).click();
  await page.getByText(/^Backup valido: Personale/).waitFor();

  // Merge: no credentials at all.
  await page.getByRole("button", { name: "Scegli il file e ripristina…" }).click();
  await page.locator(".backup-file").waitFor();
  await page.getByRole("button", { name: "Ripristina", exact: true }).click();
  await page.getByText(/^Ripristino completato: \d+ voci\.$/).waitFor();
  const merged = (await calls(page, "backup_restore")).at(-1);
  assert.equal(merged.strategy, "merge");
  assert.deepEqual(merged.credentials, { password: null, secretKey: null, newMasterPassword: null, currentPassword: null });

  // A new vault, on a computer that does not keep the Secret Key: the field is asked for.
  await demo(page, "demo.forgetStoredSecretKeys()");
  await page.getByLabel("Crea una cassaforte separata").check();
  await page.getByRole("button", { name: "Scegli il file e ripristina…" }).click();
  await page.getByLabel("Password principale della cassaforte").fill(SAMPLE_PASSWORD);
  await page.getByRole("button", { name: "Ripristina", exact: true }).click();
  await page.getByText(/La Chiave segreta di questo backup non è su questo computer/).waitFor();
  await page.getByLabel("Password principale della cassaforte").fill(SAMPLE_PASSWORD);
  await page.getByLabel("Chiave segreta (dal Kit di emergenza)").fill(SAMPLE_SECRET_KEY);
  await page.getByRole("button", { name: "Ripristina", exact: true }).click();
  await page.getByText(/^Ripristino completato/).waitFor();
  const asNew = (await calls(page, "backup_restore")).at(-1);
  assert.equal(asNew.strategy, "new_vault");
  assert.equal(asNew.credentials.secretKey, SAMPLE_SECRET_KEY);
  assert.deepEqual(await axeSerious(page), []);
  await page.screenshot({ path: join(shots, "backup-it-dark.png"), fullPage: true });

  // Replace: confirmed with the current master password; the vault locks afterwards.
  await page.getByLabel(/Sostituisci la cassaforte attuale/).check();
  await page.getByRole("button", { name: "Scegli il file e ripristina…" }).click();
  const submit = page.getByRole("button", { name: "Ripristina", exact: true });
  assert.equal(await submit.isDisabled(), true);
  await page.getByLabel("Password principale attuale, per confermare").fill(SAMPLE_PASSWORD);
  await page.getByLabel(/Confermo: sostituire/).check();
  await submit.click();
  await page.locator(".app[data-phase='locked']").waitFor();
  const replaced = (await calls(page, "backup_restore")).at(-1);
  assert.equal(replaced.strategy, "replace");
  assert.equal(replaced.credentials.currentPassword, SAMPLE_PASSWORD);
  await close();
});

test("this computer is linked to an account from the settings, and unlinked again", async () => {
  const { page, close } = await openVault();
  await openTool(page, "Impostazioni");
  await tabTo(page, /^\s*Collega questo dispositivo\s*$/);
  await page.keyboard.press("Enter");
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("heading", { name: "Collega Quorel® Vedu al tuo account" }).waitFor();
  // A hidden page sends no poll.
  await page.evaluate(() => {
    Object.defineProperty(document, "visibilityState", { configurable: true, get: () => "hidden" });
  });
  await page.keyboard.press("Tab");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await dialog.getByRole("heading", { name: "Conferma nel browser" }).waitFor();
  const code = (await dialog.locator(".link-code__value").textContent()) ?? "";
  assert.match(code, /^.{4}-.{4}$/);
  assert.equal(await dialog.locator(".link-code__value").getAttribute("aria-label"), Array.from(code.replace("-", "")).join(" "));
  assert.deepEqual(await axeSerious(page), []);
  await page.screenshot({ path: join(shots, "link-dialog-it-dark.png") });

  await page.clock.fastForward(5_100);
  await page.clock.fastForward(5_100);
  assert.equal((await calls(page, "sync_link_poll")).length, 0);
  await page.evaluate(() => {
    delete document.visibilityState;
  });
  for (let i = 0; i < 4 && !(await dialog.getByText("Dispositivo collegato").count()); i++) {
    await page.clock.fastForward(5_100);
    await tasksRun(page);
  }
  await dialog.getByRole("heading", { name: "Dispositivo collegato" }).waitFor();
  await dialog.getByRole("button", { name: /Continua/ }).click();
  await page.getByRole("dialog").waitFor({ state: "detached" });

  const card = page.locator(".sync-card");
  await card.getByText("Collegato", { exact: true }).first().waitFor();
  await card.getByRole("heading", { name: "Dispositivi collegati" }).waitFor();
  await card.getByRole("button", { name: "Scollega questo dispositivo" }).click();
  await card.getByRole("button", { name: "Scollega", exact: true }).click();
  await card.getByText("Questo dispositivo non è più collegato: la cassaforte resta qui, solo in locale.").waitFor();
  await card.getByRole("button", { name: "Collega questo dispositivo" }).waitFor();
  assert.equal((await calls(page, "sync_device_revoke")).at(-1).reason, "other");
  await close();
});

test("server copies are uploaded, listed, deleted and restored as a new vault in the first run", async () => {
  const { page, close } = await openVault();
  await demo(page, "demo.simulateSyncState('active')");
  await openTool(page, "Backup");
  const card = page.locator(".cloud-card");
  await card.getByRole("button", { name: "Carica ora" }).click();
  await card.getByText("Backup cifrato caricato sul server.").waitFor();
  await card.getByRole("button", { name: "Carica ora" }).click();
  await card.getByText("Il server ha già questa copia: nessuna versione nuova.").waitFor();
  await card.locator(".cloud-card__entry").first().waitFor();
  assert.ok((await calls(page, "cloud_backup_list")).length >= 3, "the list reloads after each upload");
  assert.deepEqual(await axeSerious(page), []);
  await page.screenshot({ path: join(shots, "cloud-backup-it-dark.png"), fullPage: true });

  // Restore inline: merge by default, then a separate vault.
  await card
    .getByRole("button", { name: /^Ripristina la copia del/ })
    .first()
    .click();
  await card.getByLabel("Crea una cassaforte separata").check();
  await card.getByLabel("Password principale della cassaforte").fill(SAMPLE_PASSWORD);
  await card.getByLabel("Chiave segreta (dal Kit di emergenza)").fill(SAMPLE_SECRET_KEY);
  await card.getByRole("button", { name: "Ripristina", exact: true }).click();
  await card.getByText(/^Ripristino completato: \d+ voci nella nuova cassaforte/).waitFor();

  // Delete one copy, then all of them.
  const before = await card.locator(".cloud-card__entry").count();
  await card
    .getByRole("button", { name: /^Elimina la copia del/ })
    .first()
    .click();
  await card.getByRole("button", { name: "Elimina", exact: true }).click();
  await card.getByText("Copia eliminata dal server.").waitFor();
  await page.waitForFunction((n) => document.querySelectorAll(".cloud-card__entry").length === n - 1, before);
  await card.getByRole("button", { name: "Elimina tutti i backup sul server" }).click();
  await card.getByText(/^Eliminare subito tutte le \d+ copie sul server/).waitFor();
  await card.getByRole("alertdialog").getByRole("button", { name: "Elimina tutti i backup sul server" }).click();
  await card.getByText("Tutti i backup sul server sono stati eliminati.").waitFor();
  await card.getByText("Ancora nessuna copia sul server per questa cassaforte.").waitFor();

  // Upload again, then restore it from the first run as a new vault.
  await page.getByLabel(/Backup automatico sul server/).check();
  await card.getByRole("button", { name: "Carica ora" }).click();
  await card.getByText(/Backup cifrato caricato sul server\.|Il server ha già/).waitFor();
  await page.locator(".sidebar").getByRole("button", { name: "Blocca", exact: true }).click();
  await page.locator(".app[data-phase='locked']").waitFor();
  await page.getByRole("button", { name: /Crea o ripristina/ }).click();
  await page.locator(".app[data-phase='setup']").waitFor();
  await page.getByRole("button", { name: /Inizia/ }).click();
  await page.getByRole("heading", { level: 1, name: "La tua cassaforte" }).waitFor();
  await page.getByRole("button", { name: /Ripristina dal backup sul server/ }).click();
  await page.getByRole("heading", { level: 1, name: "Ripristina dal backup sul server" }).waitFor();
  await page.getByLabel("Password principale della cassaforte").fill(SAMPLE_PASSWORD);
  await page.getByLabel("Chiave segreta (dal Kit di emergenza)").fill(SAMPLE_SECRET_KEY);
  await page.getByRole("button", { name: "Ripristina", exact: true }).click();
  await page.getByText(/^Ripristino completato/).waitFor();
  assert.equal((await calls(page, "cloud_backup_restore")).at(-1).strategy, "new_vault");
  await page.getByRole("button", { name: /Vai allo sblocco/ }).click();
  await page.locator(".app[data-phase='locked']").waitFor();
  await close();
});

test("the update notice checks 8 s after the unlock, can be put off, and insists on a critical release", async () => {
  const { page, close } = await openVault();
  await demo(page, "demo.setUpdate({ version: '1.2.0', critical: false })");
  await page.clock.fastForward(7_000);
  assert.equal((await calls(page, "update_check")).length, 0);
  await page.clock.fastForward(1_100);
  const notice = page.getByRole("complementary", { name: "Aggiornamento disponibile" });
  await notice.getByText("È disponibile la versione 1.2.0").waitFor();
  assert.equal((await calls(page, "update_check"))[0].lang, "it");
  await notice.getByRole("button", { name: "Più tardi" }).click();
  await notice.waitFor({ state: "detached" });

  await demo(page, "demo.setUpdate({ version: '1.2.1', critical: true })");
  await page.clock.fastForward(21_600_000);
  await notice.getByText("Aggiornamento di sicurezza 1.2.1").waitFor();
  await notice.getByRole("alert").waitFor();
  assert.equal(await notice.getByRole("button", { name: "Più tardi" }).count(), 0);
  await page.screenshot({ path: join(shots, "update-notice-it-dark.png") });

  await notice.getByRole("button", { name: "Dettagli" }).click();
  await page.getByRole("heading", { level: 1, name: "Aggiornamenti" }).waitFor();
  await page.getByRole("button", { name: "Cerca aggiornamenti" }).click();
  await page.getByText("È disponibile la versione 1.2.1.").waitFor();
  await page.getByLabel(/^Beta/).click();
  await page.waitForFunction(() =>
    window.quorelDemo.calls.some((c) => c.cmd === "settings_set" && c.args.settings.updateChannel === "beta"),
  );
  await page.getByLabel(/^Beta/).and(page.locator(":checked")).waitFor();
  // The channel change forgets the release found on the other channel.
  assert.equal(await page.getByText("È disponibile la versione 1.2.1.").count(), 0);
  assert.deepEqual(await axeSerious(page), []);
  await close();
});

test("the first run restores a backup file with its own password as a new vault, by keyboard", async () => {
  const { page, close } = await openVault();
  await openTool(page, "Backup");
  await page.getByLabel(/Password di backup separata/).check();
  const backupPassword = "ottobre-fragola-tram-ventisette";
  await page.getByLabel("Password del backup", { exact: true }).fill(backupPassword);
  await page.getByLabel("Ripeti la password del backup").fill(backupPassword);
  await page.getByLabel("Password principale attuale, per confermare").fill(SAMPLE_PASSWORD);
  await page.getByRole("button", { name: "Crea backup…" }).click();
  await page.getByText(/^Backup creato e verificato/).waitFor();
  await page.locator(".sidebar").getByRole("button", { name: "Blocca", exact: true }).click();
  await page.locator(".app[data-phase='locked']").waitFor();

  await page.getByRole("button", { name: /Crea o ripristina/ }).click();
  await page.locator(".app[data-phase='setup']").waitFor();
  await tabTo(page, /Ho già un backup/);
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { level: 1, name: "Ripristina da un backup" }).waitFor();
  await tabTo(page, /Scegli il file di backup…/);
  await page.keyboard.press("Enter");
  await page.locator(".backup-file").waitFor();
  assert.equal(await page.getByLabel("Chiave segreta (dal Kit di emergenza)").count(), 0);
  await tabTo(page, /Password del backup/);
  await page.keyboard.type(backupPassword);
  await tabTo(page, /Nuova password principale/);
  await page.keyboard.type("girasole-vapore-nuvola-88");
  await page.keyboard.press("Enter");
  await page.getByText(/^Ripristino completato/).waitFor();
  await page.locator(".new-secret-key .secret-key__group").first().waitFor();
  const sent = (await calls(page, "backup_restore")).at(-1);
  assert.equal(sent.strategy, "new_vault");
  assert.equal(sent.credentials.secretKey, null);
  assert.equal(sent.credentials.password, backupPassword);
  assert.deepEqual(await axeSerious(page), []);
  await page.screenshot({ path: join(shots, "firstrun-restore-it-dark.png") });
  await tabTo(page, /Vai allo sblocco/);
  await page.keyboard.press("Enter");
  await page.locator(".app[data-phase='locked']").waitFor();
  await close();
});
