// The ways into a vault in headless Chromium on the demo backend: the first run by keyboard
// alone, lock and unlock, the attempt limit, a Secret Key typed on another computer, the
// vaults panel, the hardware key and the recovery code, and an axe-core check of these screens
// and of their settings hosts in both themes, with screenshots in both languages.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir } from "node:fs/promises";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { axeSerious, launchChromium, newPage } from "./browser.mjs";
import { serve } from "./server.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
const dist = join(here, "..", "dist");
const shots = join(here, "artifacts");
const SAMPLE_PASSWORD = "pesca-lampione-giallo-42";
const SAMPLE_SECRET_KEY = "A1-3K7QM-ZP2XD-9VJHT-4BNRC-W8FYA-SG";
const NEW_PASSWORD = "ottobre-fragola-tram-ventisette";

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

/** A fresh page on the unlock screen of the demo. */
async function openPage() {
  const { context, page, problems } = await newPage(browser, server);
  await page.goto(server.url);
  await page.locator(".app[data-phase='locked']").waitFor();
  await page.waitForFunction(() => document.activeElement?.getAttribute("autocomplete") === "current-password");
  const close = async () => {
    assert.deepEqual(problems, []);
    await context.close();
  };
  return { page, close };
}

const calls = (page, cmd) => page.evaluate((name) => window.quorelDemo.calls.filter((c) => c.cmd === name).map((c) => c.args), cmd);

/** Presses Tab until the focused element's text or label matches, as a keyboard user would. */
async function tabTo(page, pattern, limit = 40) {
  for (let i = 0; i < limit; i++) {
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

test("first run by keyboard alone: name, master password with the meter, Secret Key confirmed, kit, vault open", async () => {
  const { page, close } = await openPage();
  await tabTo(page, /Crea o ripristina un'altra cassaforte/);
  await page.keyboard.press("Enter");
  await page.locator(".setup").waitFor();
  await tabTo(page, /Inizia/);
  await page.keyboard.press("Enter");
  // The sample vault is called Personale, so the new one is offered as Personale 2.
  await tabTo(page, /Nome della cassaforte/);
  assert.equal(await page.evaluate(() => document.activeElement.value), "Personale 2");
  await tabTo(page, /Password principale/);
  await page.keyboard.type("troppo-corta");
  await page.locator(".meter__label", { hasText: "Tempo stimato per indovinarla" }).waitFor();
  await tabTo(page, /Ripeti/);
  await page.keyboard.type("troppo-cortA");
  await page.keyboard.press("Enter");
  await page.getByText("Le due password non coincidono.").waitFor();
  assert.equal((await calls(page, "vault_create")).length, 0);

  await page.locator("#setup-master").fill(NEW_PASSWORD);
  await page.getByLabel("Ripeti la password principale").fill(NEW_PASSWORD);
  await page.getByLabel("Ripeti la password principale").focus();
  await page.keyboard.press("Enter");
  await page.locator(".secret-key").waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.id), "setup-title");
  const secretKey = (await page.locator(".secret-key__value").textContent()) ?? "";
  assert.match(secretKey, /^A1/);
  // The passwords were sent once and the inputs are gone with their step.
  assert.deepEqual(
    (await calls(page, "vault_create")).map((a) => a.name),
    ["Personale 2"],
  );
  await page.screenshot({ path: join(shots, "firstrun-secretkey-it-dark.png") });

  // Next without the tick stays and says why.
  await tabTo(page, /^\s*Avanti\s*$/);
  await page.keyboard.press("Enter");
  await page.getByText("Conferma di aver salvato il Kit per proseguire.").waitFor();
  assert.equal(await page.locator(".secret-key").count(), 1);

  // The kit is offered; its answer is shown.
  await tabTo(page, /Salva il Kit di emergenza/);
  await page.keyboard.press("Enter");
  await page.getByText(/Kit salvato in .*Quorel-Kit-Personale 2\.pdf/).waitFor();

  await tabTo(page, /Ho salvato il Kit/);
  await page.keyboard.press("Space");
  await tabTo(page, /^\s*Avanti\s*$/);
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "Sblocco e sicurezza" }).waitFor();
  assert.equal(await page.getByText(secretKey).count(), 0);
  await tabTo(page, /^\s*Avanti\s*$/);
  await page.keyboard.press("Enter");
  await tabTo(page, /Salta/);
  await page.keyboard.press("Enter");
  await tabTo(page, /Apri la cassaforte/);
  const unlocksBefore = (await calls(page, "vault_unlock")).length;
  await page.keyboard.press("Enter");
  await page.locator(".shell").waitFor();
  assert.equal((await calls(page, "vault_unlock")).length, unlocksBefore);
  await page.locator(".shell").getByText("Personale 2").first().waitFor();
  await close();
});

test("the Emergency Kit offer survives a back end without the command", async () => {
  const { page, close } = await openPage();
  // A back end that does not know the command answers with an error: the step stays usable.
  await page.evaluate(() => {
    const original = window.quorelDemo.invoke.bind(window.quorelDemo);
    window.quorelDemo.invoke = (cmd, args) =>
      cmd === "emergency_kit_save"
        ? Promise.resolve({ ok: false, data: null, error: { code: "internal", message: "Command emergency_kit_save not found" } })
        : original(cmd, args);
  });
  await page.getByRole("button", { name: "Crea o ripristina un'altra cassaforte" }).click();
  await page.getByRole("button", { name: /Inizia/ }).click();
  await page.locator("#setup-master").fill(NEW_PASSWORD);
  await page.getByLabel("Ripeti la password principale").fill(NEW_PASSWORD);
  await page.getByRole("button", { name: "Crea la cassaforte" }).click();
  await page.getByRole("button", { name: /Salva il Kit/ }).click();
  await page.getByRole("alert").getByText("Si è verificato un errore inatteso.").waitFor();
  assert.equal(await page.getByText("Command emergency_kit_save not found").count(), 0);
  await page.getByText("Ho salvato il Kit di emergenza e la Chiave segreta").click();
  await page.getByRole("button", { name: "Avanti" }).click();
  await page.getByRole("heading", { name: "Sblocco e sicurezza" }).waitFor();
  await close();
});

test("unlock by keyboard, lock, unlock again; five wrong passwords bring the rate-limit text", async () => {
  const { page, close } = await openPage();
  await page.getByRole("button", { name: "Sblocca", exact: true }).click();
  assert.equal((await calls(page, "vault_unlock")).length, 0, "an empty password sends nothing");

  await page.keyboard.type(SAMPLE_PASSWORD);
  await page.keyboard.press("Enter");
  await page.locator(".shell").waitFor();
  await page.keyboard.press("Control+l");
  await page.locator(".app[data-phase='locked']").waitFor();
  await page.getByText("Cassaforte bloccata.").waitFor();
  await page.waitForFunction(() => document.activeElement?.getAttribute("autocomplete") === "current-password");

  for (let i = 0; i < 5; i++) {
    await page.keyboard.type(`sbagliata-${i}`);
    await page.keyboard.press("Enter");
    await page.getByText("Password principale o Chiave segreta non corretta.").waitFor();
    assert.equal(await page.getByLabel("Password principale").inputValue(), "");
    await page.waitForFunction(() => document.activeElement?.getAttribute("autocomplete") === "current-password");
    await page.waitForFunction(() => !document.querySelector("button[type='submit']").disabled);
  }
  await page.keyboard.type(SAMPLE_PASSWORD);
  await page.keyboard.press("Enter");
  await page.getByText("Troppi tentativi. Attendi qualche secondo e riprova.").waitFor();
  await page.waitForFunction(() => !document.querySelector("button[type='submit']").disabled);
  await page.keyboard.type(SAMPLE_PASSWORD);
  await page.keyboard.press("Enter");
  await page.locator(".shell").waitFor();
  const sent = await calls(page, "vault_unlock");
  assert.deepEqual(sent.at(-1).options, { quickUnlock: false, acceptRollback: false });
  await close();
});

test("the busy unlock button keeps the look it had, so the frame after Enter repaints its words alone", async () => {
  const { page, close } = await openPage();
  const look = () =>
    page.evaluate(() => {
      const style = getComputedStyle(document.querySelector(".unlock__form button[type='submit']"));
      return { opacity: style.opacity, boxShadow: style.boxShadow, background: style.backgroundImage };
    });
  const idle = await look();
  await page.evaluate(() => window.quorelDemo.setLatency(60000));
  await page.keyboard.type(SAMPLE_PASSWORD);
  await page.keyboard.press("Enter");
  await page.getByRole("button", { name: "Attendere…" }).waitFor();
  assert.deepEqual(await look(), idle);
  await close();
});

test("a Secret Key not stored here is asked for, required, and accepted when typed", async () => {
  const { page, close } = await openPage();
  await page.evaluate(() => window.quorelDemo.forgetStoredSecretKeys());
  await page.keyboard.type(SAMPLE_PASSWORD);
  await page.keyboard.press("Enter");
  await page.getByText(/Su questo computer la Chiave segreta non è salvata/).waitFor();
  const field = page.getByLabel("Chiave segreta (dal Kit di emergenza)");
  await field.waitFor();
  // The password was emptied; with it typed again and no Secret Key nothing is sent.
  const before = (await calls(page, "vault_unlock")).length;
  await page.getByLabel("Password principale").fill(SAMPLE_PASSWORD);
  await page.getByLabel("Password principale").press("Enter");
  await page.waitForFunction(() => document.activeElement?.getAttribute("maxlength") === "64");
  assert.equal((await calls(page, "vault_unlock")).length, before);

  await field.fill(SAMPLE_SECRET_KEY.toLowerCase());
  await field.press("Enter");
  await page.locator(".shell").waitFor();
  const last = (await calls(page, "vault_unlock")).at(-1);
  assert.equal(last.secretKey, SAMPLE_SECRET_KEY.toLowerCase());
  await close();
});

test("vaults panel: open a file, rename (blank goes back to the file name), remove from the list", async () => {
  const { page, close } = await openPage();
  await page.getByRole("button", { name: "Gestisci le casseforti" }).click();
  const list = page.getByRole("list", { name: "Casseforti note" });
  await list.waitFor();
  await page.getByRole("button", { name: "Apri da file…" }).click();
  // In the unlock mode the added vault is chosen and the panel closes.
  await page.locator(".vault-select select").waitFor();
  assert.equal(await page.locator(".vault-select select option:checked").textContent(), "Famiglia");

  await page.getByRole("button", { name: "Gestisci le casseforti" }).click();
  await page.getByRole("button", { name: "Rinomina: Famiglia" }).click();
  const input = page.getByLabel("Nome visualizzato di «Famiglia»");
  await input.fill("Casa al mare");
  await input.press("Enter");
  await page.getByText("Nome aggiornato.").waitFor();
  await list.getByText("Casa al mare").waitFor();

  await page.getByRole("button", { name: "Rinomina: Casa al mare" }).click();
  await page.getByLabel("Nome visualizzato di «Casa al mare»").fill("   ");
  await page.getByRole("button", { name: "Salva" }).click();
  await list.getByText("Famiglia", { exact: true }).waitFor();
  const renames = await calls(page, "vault_rename");
  assert.deepEqual(
    renames.map((a) => a.name),
    ["Casa al mare", null],
  );

  // Opening a removal closes a rename form.
  await page.getByRole("button", { name: "Rinomina: Famiglia" }).click();
  await page.getByRole("button", { name: "Rimuovi dall'elenco: Personale" }).click();
  assert.equal(await page.getByLabel("Nome visualizzato di «Famiglia»").count(), 0);
  await page.getByRole("alertdialog").getByRole("button", { name: "Rimuovi dall'elenco" }).click();
  await page.getByText("«Personale» non è più nell'elenco. Il file non è stato toccato.").waitFor();
  await page.waitForFunction(() => document.querySelectorAll(".vaults__list > li").length === 1);
  await page.getByRole("button", { name: "Fatto" }).click();
  await page.locator(".vault-select--static", { hasText: "Famiglia" }).waitFor();
  await close();
});

test("quick unlock turned on in the first run opens the vault with system authentication after a lock", async () => {
  const { page, close } = await openPage();
  await page.getByRole("button", { name: "Crea o ripristina un'altra cassaforte" }).click();
  await page.getByRole("button", { name: /Inizia/ }).click();
  await page.locator("#setup-master").fill(NEW_PASSWORD);
  await page.getByLabel("Ripeti la password principale").fill(NEW_PASSWORD);
  await page.getByRole("button", { name: "Crea la cassaforte" }).click();
  await page.getByText("Ho salvato il Kit di emergenza e la Chiave segreta").click();
  await page.getByRole("button", { name: "Avanti" }).click();
  await page.getByRole("checkbox", { name: "Sblocco rapido con l'autenticazione di sistema" }).check();
  const field = page.getByLabel("Password principale attuale");
  await field.fill(NEW_PASSWORD);
  await field.press("Enter");
  await page.getByText(/^Attivo fino al /).waitFor();
  await page.getByRole("button", { name: "Avanti" }).click();
  await page.getByRole("button", { name: "Salta" }).click();
  await page.getByRole("button", { name: /Apri la cassaforte/ }).click();
  await page.locator(".shell").waitFor();
  await page.keyboard.press("Control+l");
  await page.locator(".app[data-phase='locked']").waitFor();
  await page.getByRole("button", { name: "Sblocca con l'autenticazione di sistema" }).click();
  await page.locator(".shell").waitFor();
  const last = (await calls(page, "vault_unlock")).at(-1);
  assert.deepEqual(last, {
    vaultId: last.vaultId,
    masterPassword: null,
    secretKey: null,
    options: { quickUnlock: true, acceptRollback: false },
  });
  await close();
});

/** Unlocks the sample vault, turns its hardware key on through the demo and locks again; the recovery code comes back. */
async function sampleWithHardwareKey(page) {
  await page.keyboard.type(SAMPLE_PASSWORD);
  await page.keyboard.press("Enter");
  await page.locator(".shell").waitFor();
  const reply = await page.evaluate(
    (pw) => window.quorelDemo.invoke("hardware_key_enable", { masterPassword: pw, name: "Blu", pin: null }),
    SAMPLE_PASSWORD,
  );
  assert.equal(reply.ok, true);
  await page.keyboard.press("Control+l");
  await page.locator(".app[data-phase='locked']").waitFor();
  await page.getByText(/protetta anche dalla chiave hardware|also protected by the hardware key/).waitFor();
  return reply.data.recoveryCode;
}

test("hardware-key unlock: the touch prompt while waiting, the PIN on demand, no quick-unlock offer", async () => {
  const { page, close } = await openPage();
  await sampleWithHardwareKey(page);
  assert.equal(await page.getByRole("button", { name: "Sblocca con l'autenticazione di sistema" }).count(), 0);
  await page.evaluate(() => window.quorelDemo.setHardwareKeyPin("4321"));
  await page.evaluate(() => window.quorelDemo.setLatency(600));
  const password = page.getByLabel("Password principale", { exact: true });
  await password.fill(SAMPLE_PASSWORD);
  await password.press("Enter");
  await page.getByRole("heading", { name: "Tocca la chiave di sicurezza" }).waitFor();
  await page.getByText("La chiave hardware chiede il PIN: inserisci di nuovo la password principale e il PIN.").waitFor();
  await page.evaluate(() => window.quorelDemo.setLatency(120));
  await password.fill(SAMPLE_PASSWORD);
  await page.getByLabel("PIN della chiave hardware").fill("4321");
  await page.getByLabel("PIN della chiave hardware").press("Enter");
  await page.locator(".shell").waitFor();
  const sent = (await calls(page, "vault_unlock")).at(-1);
  assert.deepEqual(sent.options, { quickUnlock: false, acceptRollback: false, useHardwareKey: true, hardwareKeyPin: "4321" });
  await close();
});

test("recovery with the recovery code to a new password and no hardware key", async () => {
  const { page, close } = await openPage();
  const code = await sampleWithHardwareKey(page);
  await page.getByRole("button", { name: "Hai perso la chiave hardware? Usa il codice di recupero" }).click();
  await page.getByRole("heading", { name: "Ripristino con il codice di recupero" }).waitFor();
  await page.getByLabel("Codice di recupero", { exact: true }).fill("R1-NONVA-LIDO");
  await page.getByRole("button", { name: "Continua" }).click();
  await page.getByText(/Il codice di recupero non è scritto correttamente/).waitFor();
  await page.getByLabel("Codice di recupero", { exact: true }).fill(code.toLowerCase());
  await page.getByRole("button", { name: "Continua" }).click();
  await page.getByRole("heading", { name: "Nuova password principale" }).waitFor();
  assert.equal(await page.getByRole("radio", { name: "Registra una chiave hardware nuova (consigliato)" }).isChecked(), true);
  await page.getByRole("radio", { name: /Nessuna chiave hardware/ }).check();
  await page.getByText(/Senza chiave hardware, chi ruba il file/).waitFor();
  await page.getByRole("textbox", { name: "Nuova password principale", exact: true }).fill("corta");
  await page.getByLabel("Ripeti la nuova password principale").fill("corta");
  await page.getByRole("button", { name: "Completa il ripristino" }).click();
  await page.getByText("La password principale deve avere almeno 12 caratteri.").waitFor();
  assert.equal((await calls(page, "recovery_finish")).length, 0);
  await page.getByRole("textbox", { name: "Nuova password principale", exact: true }).fill(NEW_PASSWORD);
  await page.getByLabel("Ripeti la nuova password principale").fill(NEW_PASSWORD);
  await page.getByRole("button", { name: "Completa il ripristino" }).click();
  await page.getByRole("heading", { name: "Cassaforte ripristinata" }).waitFor();
  // Marked disabled for assistive technology, yet pressable: it says what is missing.
  await page.getByRole("button", { name: "Apri la cassaforte" }).click({ force: true });
  await page.getByText("Conferma di aver conservato il codice per proseguire.").waitFor();
  await page.getByText("L'ho scritto o stampato e non lo tengo su questo computer").click();
  await page.getByRole("button", { name: "Apri la cassaforte" }).click();
  await page.locator(".shell").waitFor();
  assert.deepEqual((await calls(page, "recovery_finish")).at(-1), {
    newMasterPassword: NEW_PASSWORD,
    mode: "disable_hardware_key",
    name: null,
    pin: null,
  });
  // The new password opens the vault after a lock.
  await page.keyboard.press("Control+l");
  await page.locator(".app[data-phase='locked']").waitFor();
  await page.getByLabel("Password principale", { exact: true }).fill(NEW_PASSWORD);
  await page.getByLabel("Password principale", { exact: true }).press("Enter");
  await page.locator(".shell").waitFor();
  await close();
});

test("first run with a hardware key: Next held until the recovery code is confirmed, Later disabled once the key is on", async () => {
  const { page, close } = await openPage();
  await page.getByRole("button", { name: "Crea o ripristina un'altra cassaforte" }).click();
  await page.getByRole("button", { name: /Inizia/ }).click();
  await page.locator("#setup-master").fill(NEW_PASSWORD);
  await page.getByLabel("Ripeti la password principale").fill(NEW_PASSWORD);
  await page.getByRole("button", { name: "Crea la cassaforte" }).click();
  await page.getByText("Ho salvato il Kit di emergenza e la Chiave segreta").click();
  await page.getByRole("button", { name: "Avanti" }).click();
  await page.getByRole("radio", { name: "Aggiungila adesso" }).check();
  await page.getByRole("button", { name: "Attiva la chiave hardware…" }).click();
  await page.getByRole("alertdialog").getByRole("button", { name: "Continua" }).click();
  await page.getByLabel("Nome della chiave (facoltativo)").fill("Blu");
  await page.getByLabel("Password principale attuale").fill(NEW_PASSWORD);
  await page.getByRole("button", { name: "Registra e attiva" }).click();
  await page.getByRole("heading", { name: "Codice di recupero" }).waitFor();
  await page.getByRole("button", { name: "Avanti" }).click({ force: true });
  await page.getByText(/Completa o annulla prima l'operazione con la chiave hardware/).waitFor();
  await page.getByText("L'ho scritto o stampato e non lo tengo su questo computer").click();
  await page.getByRole("button", { name: "Continua", exact: true }).click();
  await page.getByText("Prossimi passi consigliati").waitFor();
  assert.equal(await page.getByText(/Completa o annulla prima/).count(), 0);
  assert.equal(await page.getByRole("radio", { name: "Più tardi, dalle Impostazioni" }).isDisabled(), true);
  // Turning the key on made quick unlock unavailable, and the toggle says so.
  await page.getByText("Lo sblocco rapido non è disponibile con la chiave hardware attiva.").waitFor();
  await page.getByRole("button", { name: "Avanti" }).click();
  await page.getByRole("button", { name: "Salta" }).click();
  await page.getByRole("button", { name: /Apri la cassaforte/ }).click();
  await page.locator(".shell").waitFor();
  await page.keyboard.press("Control+l");
  await page.getByText(/protetta anche dalla chiave hardware/).waitFor();
  await close();
});

test("a key with its optional name left empty is turned on in the first run and a backup key added in the settings", async () => {
  const { page, close } = await openPage();
  await page.getByRole("button", { name: "Crea o ripristina un'altra cassaforte" }).click();
  await page.getByRole("button", { name: /Inizia/ }).click();
  await page.locator("#setup-master").fill(NEW_PASSWORD);
  await page.getByLabel("Ripeti la password principale").fill(NEW_PASSWORD);
  await page.getByRole("button", { name: "Crea la cassaforte" }).click();
  await page.getByText("Ho salvato il Kit di emergenza e la Chiave segreta").click();
  await page.getByRole("button", { name: "Avanti" }).click();
  await page.getByRole("radio", { name: "Aggiungila adesso" }).check();
  await page.getByRole("button", { name: "Attiva la chiave hardware…" }).click();
  await page.getByRole("alertdialog").getByRole("button", { name: "Continua" }).click();
  await page.getByLabel("Password principale attuale").fill(NEW_PASSWORD);
  await page.getByRole("button", { name: "Registra e attiva" }).click();
  await page.getByRole("heading", { name: "Codice di recupero" }).waitFor();
  await page.getByText("L'ho scritto o stampato e non lo tengo su questo computer").click();
  await page.getByRole("button", { name: "Continua", exact: true }).click();
  await page.getByText("Chiave hardware attiva.", { exact: true }).waitFor();
  await page.getByRole("button", { name: "Avanti" }).click();
  await page.getByRole("button", { name: "Salta" }).click();
  await page.getByRole("button", { name: /Apri la cassaforte/ }).click();
  await page.locator(".shell").waitFor();

  await page.getByRole("button", { name: "Impostazioni", exact: true }).click();
  await page.getByRole("button", { name: "Aggiungi una chiave di scorta…" }).click();
  await page.getByLabel("Password principale attuale").fill(NEW_PASSWORD);
  await page.getByRole("button", { name: "Registra la chiave di scorta" }).click();
  await page.getByText("Chiave di scorta registrata.").waitFor();
  assert.deepEqual(
    [...(await calls(page, "hardware_key_enable")), ...(await calls(page, "hardware_key_add"))].map((a) => a.name),
    [null, null],
  );
  assert.deepEqual(await page.locator(".hwkey__name").allTextContents(), ["Chiave 1", "Chiave 2"]);
  await close();
});

test("no serious axe-core violation on the unlock screen, the vaults panel and the first run, in both themes", async () => {
  const { page, close } = await openPage();
  for (const theme of ["dark", "light"]) {
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
    assert.deepEqual(await axeSerious(page), [], `unlock ${theme}`);
    await page.screenshot({ path: join(shots, `unlock-it-${theme}.png`) });
    await page.getByRole("button", { name: "Gestisci le casseforti" }).click();
    await page.getByRole("list", { name: "Casseforti note" }).waitFor();
    assert.deepEqual(await axeSerious(page), [], `vaults ${theme}`);
    await page.screenshot({ path: join(shots, `vaults-it-${theme}.png`) });
    await page.getByRole("button", { name: "Nuova cassaforte…" }).click();
    await page.locator(".setup").waitFor();
    assert.deepEqual(await axeSerious(page), [], `welcome ${theme}`);
    await page.getByRole("button", { name: /Inizia/ }).click();
    await page.locator("#setup-master").fill("abc");
    await page.locator(".meter__label", { hasText: "Tempo stimato per indovinarla" }).waitFor();
    assert.deepEqual(await axeSerious(page), [], `password ${theme}`);
    await page.screenshot({ path: join(shots, `firstrun-password-it-${theme}.png`) });
    await page.locator("#setup-master").fill(NEW_PASSWORD);
    await page.getByLabel("Ripeti la password principale").fill(NEW_PASSWORD);
    await page.getByLabel("Nome della cassaforte").fill(`Prova ${theme}`);
    await page.getByRole("button", { name: "Crea la cassaforte" }).click();
    await page.locator(".secret-key").waitFor();
    assert.deepEqual(await axeSerious(page), [], `secret key ${theme}`);
    await page.screenshot({ path: join(shots, `firstrun-secretkey-it-${theme}.png`) });
    await page.getByText("Ho salvato il Kit di emergenza e la Chiave segreta").click();
    await page.getByRole("button", { name: "Avanti" }).click();
    await page.getByRole("radio", { name: "Aggiungila adesso" }).check();
    await page.getByRole("button", { name: "Attiva la chiave hardware…" }).waitFor();
    assert.deepEqual(await axeSerious(page), [], `security ${theme}`);
    await page.screenshot({ path: join(shots, `firstrun-security-it-${theme}.png`), fullPage: true });
    await page.getByRole("button", { name: "Avanti" }).click();
    await page.getByRole("button", { name: "Salta" }).click();
    await page.getByRole("button", { name: /Apri la cassaforte/ }).click();
    await page.locator(".shell").waitFor();
    await page.keyboard.press("Control+l");
    await page.locator(".app[data-phase='locked']").waitFor();
    if (theme === "dark") await page.locator(".quick__btn--theme").click();
  }
  await close();
});

test("recovery to a new hardware key, then a backup key added in the settings, by keyboard alone", async () => {
  const { page, close } = await openPage();
  const code = await sampleWithHardwareKey(page);
  await tabTo(page, /Hai perso la chiave hardware\? Usa il codice di recupero/);
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "Ripristino con il codice di recupero" }).waitFor();
  await tabTo(page, /Codice di recupero/);
  await page.keyboard.type(code);
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "Nuova password principale" }).waitFor();
  await tabTo(page, /^\s*Nuova password principale\s*$/);
  await page.keyboard.type(NEW_PASSWORD);
  await tabTo(page, /Ripeti la nuova password principale/);
  await page.keyboard.type(NEW_PASSWORD);
  // A new key is the offered choice; its name field is the hardware-key form's.
  await tabTo(page, /Nome della chiave/);
  await page.keyboard.type("Verde");
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "Cassaforte ripristinata" }).waitFor();
  await tabTo(page, /L'ho scritto o stampato/);
  await page.keyboard.press("Space");
  await tabTo(page, /Apri la cassaforte/);
  await page.keyboard.press("Enter");
  await page.locator(".shell").waitFor();
  assert.deepEqual((await calls(page, "recovery_finish")).at(-1), {
    newMasterPassword: NEW_PASSWORD,
    mode: "new_hardware_key",
    name: "Verde",
    pin: null,
  });

  await tabTo(page, /^\s*Impostazioni\s*$/, 80);
  await page.keyboard.press("Enter");
  await page.locator(".hwkey").waitFor();
  await tabTo(page, /Aggiungi una chiave di scorta/, 150);
  await page.keyboard.press("Enter");
  await page.locator(".hwkey-form").waitFor();
  // The form opens on its password; the optional name is one step back.
  await page.waitForFunction(() => document.activeElement?.getAttribute("autocomplete") === "current-password");
  await page.keyboard.type(NEW_PASSWORD);
  await page.keyboard.press("Shift+Tab");
  assert.equal(await page.evaluate(() => document.activeElement.labels?.[0]?.textContent), "Nome della chiave (facoltativo)");
  await page.keyboard.type("Rossa");
  await page.keyboard.press("Enter");
  await page.getByText("Chiave di scorta registrata.").waitFor();
  assert.deepEqual(
    (await calls(page, "hardware_key_add")).map((a) => [a.masterPassword, a.name, a.pin]),
    [[NEW_PASSWORD, "Rossa", null]],
  );
  await page.locator(".hwkey__name", { hasText: "Rossa" }).waitFor();
  await close();
});

test("no serious axe-core violation on the touch prompt, the recovery screens, the hardware-key form and the settings hosts, in both themes; English screenshots", async () => {
  for (const [lang, theme] of [
    ["it", "dark"],
    ["en", "light"],
  ]) {
    const { page, close } = await openPage();
    if (theme !== "dark") await page.locator(".quick__btn--theme").click();
    if (lang !== "it") await page.locator(".quick__btn--lang").click();
    await page.waitForFunction(
      ([l, t]) => document.documentElement.lang === l && document.documentElement.dataset.theme === t,
      [lang, theme],
    );
    await page.locator("input[autocomplete='current-password']").focus();
    const look = `${lang}-${theme}`;
    const check = async (name, full = false) => {
      assert.deepEqual(await axeSerious(page), [], `${name} ${look}`);
      await page.screenshot({ path: join(shots, `${name}-${look}.png`), fullPage: full });
    };
    // The settings scroll inside their own pane: each card is shot on its own.
    const shoot = (selector, name) =>
      page
        .locator(selector)
        .first()
        .screenshot({ path: join(shots, `${name}-${look}.png`) });
    if (lang !== "it") await check("unlock");
    const code = await sampleWithHardwareKey(page);

    // The touch prompt stays while the demo takes its time.
    await page.evaluate(() => window.quorelDemo.setLatency(2500));
    await page.locator("input[autocomplete='current-password']").fill(SAMPLE_PASSWORD);
    await page.locator("input[autocomplete='current-password']").press("Enter");
    await page.locator(".touch").waitFor();
    await check("touch");
    await page.locator(".shell").waitFor();
    await page.evaluate(() => window.quorelDemo.setLatency(120));

    // The settings hosts: quick-unlock toggle, hardware-key card and its form, vaults panel.
    await page
      .getByRole("navigation")
      .getByRole("button", { name: /^(Impostazioni|Settings)$/ })
      .click();
    await page.locator(".hwkey__actions").waitFor();
    await page.locator(".vaults__list").waitFor();
    assert.deepEqual(await axeSerious(page), [], `settings ${look}`);
    await shoot(".hwkey", "settings-hwkey");
    await shoot(".card:has(.vaults__list)", "settings-vaults");
    await page.locator(".hwkey__actions .btn--primary").click();
    await page.locator(".hwkey-form").waitFor();
    assert.deepEqual(await axeSerious(page), [], `hardware-key form ${look}`);
    await shoot(".hwkey", "hwkey-form");
    await page.locator(".hwkey-form .btn--secondary").click();

    // Recovery with the recovery code, each of its screens.
    await page.keyboard.press("Control+l");
    await page.locator(".app[data-phase='locked']").waitFor();
    await page.locator(".recovery, .unlock").first().waitFor();
    await page.getByRole("button", { name: /Usa il codice di recupero|Use the recovery code/ }).click();
    await page.locator(".recovery").waitFor();
    await check("recovery-code");
    await page.getByLabel(/^(Codice di recupero|Recovery code)$/).fill(code);
    await page.getByLabel(/^(Codice di recupero|Recovery code)$/).press("Enter");
    await page.locator("input[autocomplete='new-password']").first().fill("abc");
    await page.locator(".meter__label").first().waitFor();
    await check("recovery-password", true);
    await page.locator("input[autocomplete='new-password']").first().fill(NEW_PASSWORD);
    await page.locator("input[autocomplete='new-password']").nth(1).fill(NEW_PASSWORD);
    await page.locator("input[name='recovery-mode'][value='disable_hardware_key']").check();
    await page.locator(".recovery button[type='submit']").click();
    await page.getByRole("heading", { name: /^(Cassaforte ripristinata|Vault recovered)$/ }).waitFor();
    await check("recovery-done", true);

    // Without the key the settings offer the quick-unlock switch and its password form.
    await page.locator(".recovery input[type='checkbox']").check();
    await page.getByRole("button", { name: /^(Apri la cassaforte|Open the vault)$/ }).click();
    await page.locator(".shell").waitFor();
    await page
      .getByRole("navigation")
      .getByRole("button", { name: /^(Impostazioni|Settings)$/ })
      .click();
    const toggle = page.getByRole("checkbox", {
      name: /^(Sblocco rapido con l'autenticazione di sistema|Quick unlock with system authentication)$/,
    });
    await toggle.check();
    await page.locator("input[autocomplete='current-password']").waitFor();
    assert.deepEqual(await axeSerious(page), [], `quick-unlock toggle ${look}`);
    await shoot(".settings__card", "settings-quickunlock");
    await close();

    if (lang === "it") continue;
    // The first run's screens in English.
    const fresh = await openPage();
    await fresh.page.locator(".quick__btn--lang").click();
    await fresh.page.waitForFunction(() => document.documentElement.lang === "en");
    await fresh.page.getByRole("button", { name: "Create or restore another vault" }).click();
    await fresh.page.locator(".setup").waitFor();
    await fresh.page.screenshot({ path: join(shots, "firstrun-welcome-en-dark.png") });
    await fresh.page.getByRole("button", { name: /Get started/ }).click();
    await fresh.page.locator("#setup-master").fill(NEW_PASSWORD);
    await fresh.page.locator(".meter__label").first().waitFor();
    await fresh.page.screenshot({ path: join(shots, "firstrun-password-en-dark.png") });
    await fresh.page.getByLabel("Repeat the master password").fill(NEW_PASSWORD);
    await fresh.page.getByRole("button", { name: "Create the vault" }).click();
    await fresh.page.locator(".secret-key").waitFor();
    await fresh.page.screenshot({ path: join(shots, "firstrun-secretkey-en-dark.png") });
    await fresh.close();
  }
});
