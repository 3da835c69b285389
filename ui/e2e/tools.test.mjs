// The tool screens in headless Chromium on the demo backend: the generator and the editor, the
// strength meter while typing, password health with the breach check, the import wizard (a known
// format and the column mapping), the export gates, and the master-password change with and
// without hardware keys; keyboard use, axe-core in both themes and screenshots.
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
const NEW_PASSWORD = "tramonto-violino-ghiaccio-81";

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

/** The sample vault unlocked; with breachCheck the demo's settings have the check on from the start. */
async function openVault({ breachCheck = false } = {}) {
  const { context, page, problems } = await newPage(browser, server);
  if (breachCheck) {
    await page.addInitScript(() => {
      Object.defineProperty(window, "quorelDemo", {
        configurable: true,
        set(mock) {
          Object.defineProperty(window, "quorelDemo", { value: mock, writable: true, configurable: true });
          const base = mock.invoke.bind(mock);
          // Every call waits for the switch, also those the page sends before the first returns.
          let ready = null;
          mock.invoke = async (cmd, args) => {
            ready ??= (async () => {
              const current = await base("settings_get", {});
              await base("settings_set", { settings: { ...current.data, breachCheck: true } });
            })();
            await ready;
            return base(cmd, args);
          };
        },
      });
    });
  }
  await page.goto(server.url);
  await page.locator("input[type='password']").fill(SAMPLE_PASSWORD);
  await page.locator("button[type='submit']").click();
  await page.locator(".shell").waitFor();
  await page.locator(".nav__count").first().waitFor();
  const close = async () => {
    assert.deepEqual(problems, []);
    await context.close();
  };
  return { page, close };
}

const calls = (page, cmd) => page.evaluate((name) => window.quorelDemo.calls.filter((c) => c.cmd === name).map((c) => c.args), cmd);
const demo = (page, cmd, args) => page.evaluate(([c, a]) => window.quorelDemo.invoke(c, a), [cmd, args]);
const tool = (page, name) => page.getByRole("navigation").getByRole("button", { name, exact: true }).click();
const output = (page) => page.locator(".generated__value");

test("generator: a password and a passphrase, copied and used in the editor; no class chosen empties the output", async () => {
  const { page, close } = await openVault();
  await tool(page, "Generatore");
  await page.getByRole("heading", { name: "Generatore di password", level: 1 }).waitFor();
  await page.waitForFunction(() => document.querySelector(".generated__value")?.textContent.length === 20);
  const first = await calls(page, "generator_generate");
  assert.deepEqual(first.at(-1).options, {
    mode: "password",
    length: 20,
    lowercase: true,
    uppercase: true,
    digits: true,
    symbols: true,
    excludeAmbiguous: false,
  });
  await page.getByRole("meter", { name: "Robustezza" }).waitFor();
  await page.locator(".generated .chip", { hasText: /^Entropia: \d+ bit$/ }).waitFor();

  await page.getByRole("button", { name: "Copia" }).click();
  await page.locator(".toast", { hasText: "Password" }).waitFor();
  assert.equal(await page.evaluate(() => window.quorelDemo.clipboard), await output(page).textContent());

  // No class at all: the back end refuses, the output is "—" and Copy is off.
  for (const label of ["Minuscole (a–z)", "Maiuscole (A–Z)", "Cifre (0–9)", "Simboli (!#$%…)"]) await page.getByLabel(label).uncheck();
  await page.locator(".gen .error-text", { hasText: "Alcuni dati non sono validi" }).waitFor();
  assert.equal(await output(page).textContent(), "—");
  assert.ok(await page.getByRole("button", { name: "Copia" }).isDisabled());

  // The passphrase form keeps its own set; coming back keeps the unticked classes.
  await page.getByText("Passphrase", { exact: true }).click();
  await page.waitForFunction(() => /^[a-zà-ù]+(-[a-zà-ù]+){4}$/.test(document.querySelector(".generated__value")?.textContent ?? ""));
  await page.getByText("Password casuale", { exact: true }).click();
  await page.locator(".gen .error-text").waitFor();
  assert.equal(await page.getByLabel("Cifre (0–9)").isChecked(), false);
  await page.getByText("Passphrase", { exact: true }).click();
  await page.waitForFunction(() => (document.querySelector(".generated__value")?.textContent ?? "").includes("-"));
  const passphrase = await output(page).textContent();
  await page.getByRole("button", { name: "Copia" }).click();
  await page.waitForFunction((p) => window.quorelDemo.clipboard === p, passphrase);

  // Used in the editor: a new login saved with the copied passphrase holds exactly it.
  await page.keyboard.press("Control+n");
  await page.getByRole("heading", { name: "Nuovo accesso" }).waitFor();
  await page.getByLabel("Titolo").fill("Dal generatore");
  await page.locator(".editor input[autocomplete='new-password']").fill(await page.evaluate(() => window.quorelDemo.clipboard));
  await page.getByRole("button", { name: "Salva", exact: true }).click();
  await page.getByRole("heading", { name: "Dal generatore", level: 1 }).waitFor();
  const saved = await calls(page, "item_save");
  assert.equal(saved.at(-1).item.password, passphrase);
  await close();
});

test("meter follows typing: a, ab, abc send one estimate; the passphrase panel fills both fields", async () => {
  const { page, close } = await openVault();
  await tool(page, "Impostazioni");
  await page.getByRole("button", { name: "Cambia la password principale…" }).click();
  const fresh = page.getByLabel("Nuova password principale", { exact: true });
  await fresh.waitFor();
  const before = (await calls(page, "strength_estimate")).length;
  await fresh.pressSequentially("abc", { delay: 30 });
  await page.locator(".password-change .strength__text", { hasText: "Tempo stimato per indovinarla" }).waitFor();
  const sent = (await calls(page, "strength_estimate")).slice(before).map((a) => a.password);
  assert.deepEqual(sent, ["abc"]);
  const meter = page.getByRole("meter", { name: "Robustezza" });
  assert.equal(await meter.getAttribute("aria-valuenow"), "1");
  assert.equal(await meter.getAttribute("aria-valuetext"), "Debole");
  assert.equal(await page.locator(".password-change .strength__seg--on").count(), 1);
  await fresh.fill("");
  await page.locator(".password-change .strength__text", { hasText: "Inserisci una password" }).waitFor();

  // The panel asks nothing until Generate; Use writes the passphrase into both fields, once.
  const generated = (await calls(page, "generator_generate")).length;
  await page.locator(".mpg").getByRole("radio", { name: "Punto" }).check();
  assert.equal((await calls(page, "generator_generate")).length, generated);
  await page.getByRole("button", { name: "Genera", exact: true }).click();
  await page.locator(".mpg__result--on").waitFor();
  const shown = await page.locator(".mpg__value").textContent();
  assert.match(shown, /^[^.]+(\.[^.]+){4}$/);
  await page.getByRole("button", { name: "Usa questa frase" }).click();
  await page.locator(".mpg [role='status']", { hasText: "Frase inserita" }).waitFor();
  assert.equal(await fresh.inputValue(), shown);
  assert.equal(await page.getByLabel("Ripeti la nuova password principale").inputValue(), shown);
  assert.equal(await page.locator(".mpg__value").textContent(), "");
  await page.locator(".password-change .strength__text strong").waitFor();
  await close();
});

test("health: score and lists, a weak item opens in the list, the breach check shows its progress and result", async () => {
  const { page, close } = await openVault({ breachCheck: true });
  await tool(page, "Salute delle password");
  await page.getByRole("heading", { name: "Salute delle password", level: 1 }).waitFor();
  const meter = page.getByRole("meter", { name: "Punteggio di salute" });
  await meter.waitFor();
  assert.match(await meter.getAttribute("aria-valuetext"), /^\d+ \/ 100 · /);
  const weakSection = page.locator("section", { has: page.getByRole("heading", { name: /Password deboli/, level: 2 }) });
  const weakRow = weakSection.locator(".health-row").first();
  const title = await weakRow.locator(".health-row__title").textContent();
  await weakRow.click();
  await page.getByRole("heading", { name: title, level: 1 }).waitFor();

  await tool(page, "Salute delle password");
  await page.getByRole("meter", { name: "Punteggio di salute" }).waitFor();
  await page.evaluate(() => window.quorelDemo.setLatency(600));
  await page.getByRole("button", { name: "Controlla ora" }).click();
  await page.getByRole("button", { name: "Controllo in corso…" }).waitFor();
  assert.ok(await page.getByRole("button", { name: "Controllo in corso…" }).isDisabled());
  await page.locator(".breach [role='status']", { hasText: "nelle violazioni note" }).waitFor();
  const chips = await page.locator(".breach .chip--danger").allTextContents();
  assert.ok(chips.length >= 1);
  for (const chip of chips) assert.match(chip, /^trovata [\d.]+ (volta|volte)$/);
  assert.equal((await calls(page, "breach_check")).length, 1);
  await close();
});

test("health with the check off: the button is disabled and Open Settings switches the view", async () => {
  const { page, close } = await openVault();
  await tool(page, "Salute delle password");
  assert.ok(await page.getByRole("button", { name: "Controlla ora" }).isDisabled());
  await page.getByRole("button", { name: "Apri le Impostazioni" }).click();
  await page.getByRole("heading", { name: "Impostazioni", level: 1 }).waitFor();
  assert.equal((await calls(page, "breach_check")).length, 0);
  await close();
});

test("import: a known format with warnings and the dedupe option, then an unknown CSV through the column mapping", async () => {
  const { page, close } = await openVault();
  await tool(page, "Importa ed esporta");
  await page.getByRole("button", { name: "Scegli il file da importare…" }).click();
  await page.getByText("Formato riconosciuto: Chrome / Edge (CSV)").waitFor();
  await page.locator(".import-preview__warnings h3", { hasText: "Avvisi (2)" }).waitFor();
  assert.deepEqual(await page.locator(".import-preview__warnings li").allTextContents(), [
    "Riga o voce 6: formato non valido, saltata.",
    "Riga o voce 4: uguale a una precedente, saltata.",
  ]);
  await page.locator(".import-preview__chips", { hasText: "1 doppione scartato" }).waitFor();
  const [first] = await calls(page, "import_preview");
  assert.equal(first.path, null, "the first preview lets the back end's dialog choose");
  // The box follows the options of the preview shown, so it turns off with the new reply.
  await page.getByLabel("Scarta le credenziali ripetute nel file").click();
  await page.locator(".import-preview__warnings h3", { hasText: "Avvisi (1)" }).waitFor();
  assert.equal(await page.locator(".import-preview__chips", { hasText: "doppione" }).count(), 0);
  const previews = await calls(page, "import_preview");
  assert.equal(previews.at(-1).path, "C:\\Users\\Demo\\Downloads\\Chrome Passwords.csv");
  assert.equal(previews.at(-1).options.deduplicate, false);
  await page.getByRole("button", { name: /^Importa \d+ voc[ei]$/ }).click();
  await page.locator(".transfer-card [role='status']", { hasText: "Importazione completata" }).waitFor();
  assert.equal((await calls(page, "import_commit")).at(-1).path, "C:\\Users\\Demo\\Downloads\\Chrome Passwords.csv");
  await page.getByRole("button", { name: "Importa un altro file" }).click();

  await page.evaluate(() => window.quorelDemo.setImportFile("unknown_csv"));
  await page.getByRole("button", { name: "Scegli il file da importare…" }).click();
  await page.getByText("File CSV non riconosciuto: 4 colonne separate da punto e virgola.", { exact: false }).waitFor();
  const password = page.getByLabel("Password *");
  assert.deepEqual(await password.locator("option").allTextContents(), ["— non importare —", "Sito", "Indirizzo", "Utente", "Parola"]);
  // A column used twice is refused by the back end with the wizard's own text.
  await page.getByLabel("Titolo").selectOption({ label: "Parola" });
  await page.getByRole("button", { name: "Mostra l'anteprima" }).click();
  await page.getByText("Il file non corrisponde al formato atteso").waitFor();
  await page.getByLabel("Titolo").selectOption({ label: "Sito" });
  await page.getByRole("button", { name: "Mostra l'anteprima" }).click();
  await page.getByText("Formato riconosciuto: CSV con colonne scelte da te").waitFor();
  const generic = (await calls(page, "import_preview")).at(-1);
  assert.equal(generic.options.format, "generic");
  assert.equal(generic.options.mapping.title, 0);
  await page.getByRole("button", { name: "Modifica le colonne" }).waitFor();
  await page.getByRole("button", { name: "Importa 2 voci" }).click();
  await page.locator(".transfer-card [role='status']", { hasText: "2 voci importate" }).waitFor();
  await close();
});

test("export by keyboard: two warnings, the tick before the password, a PIN asked again, then done", async () => {
  const { page, close } = await openVault();
  await tool(page, "Importa ed esporta");
  await page.getByRole("button", { name: "Esporta in chiaro…" }).focus();
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.activeElement?.textContent === "Annulla");
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  // The tick box takes the focus; Export stays off until it is ticked, even with a password typed.
  await page.waitForFunction(() => document.activeElement?.type === "checkbox");
  const submit = page.getByRole("button", { name: "Esporta…" });
  await page.getByLabel("Password principale, per confermare").fill("sbagliata");
  assert.ok(await submit.isDisabled());
  await page.getByLabel("Ho capito: cancellerò il file subito dopo l'uso").focus();
  await page.keyboard.press("Space");
  await page.getByLabel("Password principale, per confermare").focus();
  await page.keyboard.press("Enter");
  await page.getByText("Password principale o Chiave segreta non corretta.").waitFor();
  assert.equal(await page.getByLabel("Password principale, per confermare").inputValue(), "");

  // A key with a PIN on the vault: the first try asks for the PIN, the second sends it.
  await page.evaluate(() => window.quorelDemo.setHardwareKeyPin("2468"));
  const enabled = await demo(page, "hardware_key_enable", { masterPassword: SAMPLE_PASSWORD, name: "Chiave", pin: "2468" });
  assert.equal(enabled.ok, true, JSON.stringify(enabled));
  await page.getByLabel("Password principale, per confermare").fill(SAMPLE_PASSWORD);
  await page.keyboard.press("Enter");
  await page.getByText("La chiave chiede il PIN").waitFor();
  await page.waitForFunction(() => document.activeElement?.autocomplete === "current-password");
  await page.keyboard.type(SAMPLE_PASSWORD);
  await page.keyboard.press("Enter");
  await page.getByText("Inserisci il PIN della chiave hardware.").waitFor();
  await page.getByLabel("PIN della chiave hardware").fill("2468");
  await page.getByLabel("Password principale, per confermare").fill(SAMPLE_PASSWORD);
  await page.keyboard.press("Enter");
  await page.locator(".export-done", { hasText: "Esportate" }).waitFor();
  const sent = await calls(page, "export_file");
  assert.ok(
    sent.every((a) => a.path === null),
    "the save dialog always chooses the path",
  );
  assert.deepEqual(
    sent.map((a) => a.pin),
    [null, null, "2468"],
  );
  await page.waitForFunction(() => document.activeElement?.textContent?.includes("Esporta in chiaro…"));
  await close();
});

test("master password: changed without keys, then with two keys (one untouched, removed), then rotated with the new code first", async () => {
  const { page, close } = await openVault();
  await tool(page, "Impostazioni");
  const card = page.locator(".password-change");
  const fillForm = async (current, next) => {
    await card.getByLabel("Password principale attuale").fill(current);
    await card.getByLabel("Nuova password principale", { exact: true }).fill(next);
    await card.getByLabel("Ripeti la nuova password principale").fill(next);
  };
  await card.getByRole("button", { name: "Cambia la password principale…" }).click();
  await card.getByLabel("Password principale attuale").waitFor();
  assert.equal(await card.locator(".hint", { hasText: "tocchi" }).count(), 0);
  await fillForm(SAMPLE_PASSWORD, "corto");
  await card.getByRole("button", { name: "Cambia la password" }).click();
  await card.getByText("almeno 12 caratteri").first().waitFor();
  await fillForm(SAMPLE_PASSWORD, NEW_PASSWORD);
  await card.getByRole("button", { name: "Cambia la password" }).click();
  await card.getByText("Password principale cambiata.").waitFor();
  await card.getByRole("button", { name: "Fine" }).click();
  await page.waitForFunction(() => document.activeElement?.textContent?.includes("Cambia la password principale…"));

  // Two keys, one of them out of reach: "missing", then removing the untouched one.
  await demo(page, "hardware_key_enable", { masterPassword: NEW_PASSWORD, name: "Prima", pin: null });
  await demo(page, "hardware_key_add", { masterPassword: NEW_PASSWORD, name: "Seconda", pin: null });
  await page.evaluate(() => {
    window.quorelDemo.setTouchableKeys(1);
    window.quorelDemo.setLatency(500);
  });
  await card.getByRole("button", { name: "Cambia la password principale…" }).click();
  await card.getByText("tieni a portata di mano 2 chiavi. Fino a 3 tocchi", { exact: false }).waitFor();
  await fillForm(NEW_PASSWORD, SAMPLE_PASSWORD);
  await card.getByRole("button", { name: "Cambia la password" }).click();
  await card.getByText("Fino a 3 tocchi, uno alla volta", { exact: false }).waitFor();
  await card.getByText("Non hai toccato tutte le chiavi registrate").waitFor();
  const drop = card.getByRole("button", { name: "Togli le chiavi non toccate…" });
  assert.ok(await drop.isDisabled());
  await card.getByLabel("Ho capito: le chiavi non toccate verranno tolte").check();
  await drop.click();
  await card.getByText("Le chiavi che non tocchi questa volta verranno tolte").waitFor();
  await fillForm(NEW_PASSWORD, SAMPLE_PASSWORD);
  await card.getByRole("button", { name: "Cambia la password e togli le chiavi non toccate" }).click();
  await card.getByText("Chiavi hardware tolte perché non toccate: 1.", { exact: false }).waitFor();
  await card.getByText("Chiavi hardware rinnovate: 1.", { exact: false }).waitFor();
  const changes = await calls(page, "master_password_change");
  assert.deepEqual(
    changes.map((c) => c.dropMissingKeys),
    [false, false, true],
  );
  await card.getByRole("button", { name: "Fine" }).click();

  // Rotation: the new recovery code comes first, the "done" block only after it is confirmed.
  await page.evaluate(() => window.quorelDemo.setLatency(0));
  await card.getByRole("button", { name: "Cambia la password principale…" }).click();
  await fillForm(SAMPLE_PASSWORD, NEW_PASSWORD);
  await card.getByLabel(/La mia vecchia password potrebbe essere stata rubata/).check();
  await card.getByRole("button", { name: "Cambia la password" }).click();
  await card.getByRole("button", { name: "Ho salvato il nuovo codice" }).waitFor();
  assert.equal(await card.getByText("Password principale cambiata.").count(), 0);
  assert.equal((await calls(page, "master_password_change")).at(-1).rotate, true);
  await card.getByLabel("L'ho scritto o stampato e non lo tengo su questo computer").check();
  await card.getByRole("button", { name: "Ho salvato il nuovo codice" }).click();
  await card.getByText("Chiavi interne cambiate: il vecchio codice di recupero non vale più.", { exact: false }).waitFor();
  await close();
});

test("no serious axe-core violation on the tool screens in both themes; screenshots in both languages", async () => {
  const { page, close } = await openVault({ breachCheck: true });
  const screens = [
    ["generator", /^(Generatore|Generator)$/, ".generated__value"],
    ["health", /^(Salute delle password|Password health)$/, ".health__summary"],
    ["transfer", /^(Importa ed esporta|Import and export)$/, ".tr-steps"],
    ["settings", /^(Impostazioni|Settings)$/, ".password-change"],
  ];
  const looks = [
    ["it", "dark", true, ".quick__btn--theme"],
    ["it", "light", true, ".quick__btn--lang"],
    ["en", "light", false, ".quick__btn--theme"],
    ["en", "dark", false, null],
  ];
  for (const [lang, theme, checked, next] of looks) {
    await page.waitForFunction(
      ([l, t]) => document.documentElement.lang === l && document.documentElement.dataset.theme === t,
      [lang, theme],
    );
    for (const [name, label, ready] of screens) {
      await page.getByRole("navigation").getByRole("button", { name: label }).click();
      await page.locator(ready).first().waitFor();
      if (name === "transfer") {
        await page.getByRole("button", { name: /Scegli il file da importare…|Choose the file to import…/ }).click();
        await page.locator(".import-preview").waitFor();
      }
      if (name === "settings") {
        await page.getByRole("button", { name: /Cambia la password principale…|Change the master password…/ }).click();
        await page.locator(".mpg").waitFor();
      }
      if (name === "health") {
        await page.getByRole("button", { name: /Controlla ora|Check now/ }).click();
        await page.locator(".breach .chip--danger").first().waitFor();
      }
      if (checked) assert.deepEqual(await axeSerious(page), [], `${name} in ${lang}/${theme}`);
      await page.screenshot({ path: join(shots, `tool-${name}-${lang}-${theme}.png`), fullPage: true });
    }
    if (next) await page.locator(next).click();
  }
  await close();
});
