// The open vault's flows in headless Chromium on the demo backend: list and search, detail
// (timed reveal, copy toast, live 2FA code), editing every kind, trash, keyboard use, and an
// axe-core check with screenshots of each screen in both themes and languages.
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

/** A fresh page on the unlocked sample vault, with a controllable clock. */
async function openVault() {
  const { context, page, problems } = await newPage(browser, server);
  await page.clock.install();
  await page.goto(server.url);
  await page.locator("input[type='password']").fill(SAMPLE_PASSWORD);
  await page.locator("button[type='submit']").click();
  await page.locator(".shell").waitFor();
  await page.locator(".nav__count").first().waitFor();
  // The list's first answer is in: keys pressed before it would meet an empty list.
  await page.locator(".item-row").first().waitFor();
  const close = async () => {
    assert.deepEqual(problems, []);
    await context.close();
  };
  return { page, close };
}

const calls = (page, cmd) => page.evaluate((name) => window.quorelDemo.calls.filter((c) => c.cmd === name).map((c) => c.args), cmd);
const row = (page, title) => page.locator(".item-row", { hasText: title });

async function waitRows(page, expected) {
  await page.waitForFunction(
    (want) => JSON.stringify([...document.querySelectorAll(".item-row__title")].map((e) => e.textContent)) === JSON.stringify(want),
    expected,
  );
}

/** Steps the fake clock one second at a time, the page done with each step before the next. */
async function seconds(page, n) {
  for (let i = 0; i < n; i++) {
    await page.clock.runFor(1_000);
    await tasksRun(page);
  }
}

test("list: search as you type, filters, each sort order and the favourites group", async () => {
  const { page, close } = await openVault();
  const all = [
    "Codeberg",
    "Banca Demo",
    "Carta prepagata",
    "Forum di cucina",
    "Giulia Rossi",
    "Negozio online",
    "Posta di lavoro",
    "Wi-Fi di casa",
  ];
  await waitRows(page, all);
  assert.deepEqual(await page.locator(".list__group").allTextContents(), ["Preferiti", "Dalla A alla Z"]);

  const search = page.getByRole("searchbox", { name: "Cerca" });
  await search.pressSequentially("cucina forum", { delay: 5 });
  await waitRows(page, ["Forum di cucina"]);
  // One search per keystroke, the last with the whole text: the rows are already right after
  // "cucina", so the wait is for the last search itself.
  await page.waitForFunction(
    () => window.quorelDemo.calls.filter((c) => c.cmd === "items_window").at(-1)?.args.query === "cucina forum",
    null,
    { timeout: 10_000 },
  );
  const sent = (await calls(page, "items_window")).filter((a) => a.query !== "").map((a) => a.query);
  assert.equal(sent.at(-1), "cucina forum");
  assert.ok(sent.length >= 12, `searches sent: ${sent.length}`);
  await search.fill("giulia");
  await waitRows(page, ["Codeberg", "Forum di cucina", "Giulia Rossi", "Negozio online"]);
  await search.press("Escape");
  await waitRows(page, all);

  await page.getByRole("button", { name: "Con 2FA" }).click();
  await waitRows(page, ["Codeberg", "Banca Demo"]);
  await page.getByRole("button", { name: "Tutte", exact: true }).click();

  const sort = page.getByRole("combobox", { name: "Ordina per" });
  // The sample's items were last changed when they were made, newest first.
  const newest = [
    "Forum di cucina",
    "Wi-Fi di casa",
    "Carta prepagata",
    "Posta di lavoro",
    "Codeberg",
    "Giulia Rossi",
    "Banca Demo",
    "Negozio online",
  ];
  await sort.selectOption("modified");
  await waitRows(page, newest);
  assert.equal(await page.locator(".list__group").count(), 0, "no favourites group unless sorted by title");
  await sort.selectOption("created");
  await waitRows(page, newest);
  assert.equal(await page.locator(".list__group").count(), 0);
  // A change moves an item to the top of "Last modified" only.
  await row(page, "Negozio online").click();
  await page.getByRole("button", { name: "Aggiungi ai preferiti" }).click();
  await page.getByRole("button", { name: "Togli dai preferiti" }).waitFor();
  await waitRows(page, newest);
  await sort.selectOption("modified");
  await waitRows(page, ["Negozio online", ...newest.slice(0, -1)]);
  await sort.selectOption("title");
  await page.locator(".list__group").first().waitFor();

  await page
    .getByRole("navigation")
    .getByRole("button", { name: /Cestino/ })
    .click();
  await waitRows(page, ["Vecchio account"]);
  await page
    .getByRole("navigation")
    .getByRole("button", { name: /Identità/ })
    .click();
  await waitRows(page, ["Giulia Rossi"]);
  await close();
});

test("detail: reveal hides at 60 s, the copy toast counts down and clears, the 2FA code refreshes", async () => {
  const { page, close } = await openVault();
  await row(page, "Banca Demo").click();
  await page.getByRole("heading", { name: "Banca Demo", level: 1 }).waitFor();

  // From here the clock moves only when told to, so each step is exact. The pause is set before the
  // reveal and far enough ahead that a slow round trip to the page cannot overtake it.
  await page.clock.pauseAt(await page.evaluate(() => Date.now() + 2_000));
  await page.getByRole("button", { name: "Mostra Password" }).click();
  await page.clock.runFor(200); // the demo's answer delay
  const shown = page.locator(".secret__value");
  await shown.waitFor();
  assert.ok((await shown.textContent()).length > 0);
  await page.clock.runFor(59_000);
  await tasksRun(page);
  assert.equal(await shown.count(), 1, "still shown before 60 s");
  await page.clock.runFor(1_000);
  await page.locator(".secret__value").waitFor({ state: "detached", timeout: 3_000 });
  assert.equal(await page.getByRole("button", { name: "Mostra Password" }).getAttribute("aria-pressed"), "false");

  await page.getByRole("button", { name: "Copia Password" }).click();
  await page.clock.runFor(200); // the demo's answer delay
  const toast = page.locator(".toast__text");
  await page.waitForFunction(() => document.querySelector(".toast__text")?.textContent?.includes("tra 30 secondi"), null, {
    timeout: 3_000,
  });
  await seconds(page, 2);
  assert.match(await toast.textContent(), /tra 28 secondi/);
  await seconds(page, 28);
  await page.waitForFunction(() => document.querySelector(".toast__text")?.textContent === "Appunti svuotati.", null, { timeout: 3_000 });
  assert.equal(await page.evaluate(() => window.quorelDemo.clipboard), null);
  await seconds(page, 4);
  await toast.waitFor({ state: "detached", timeout: 3_000 });

  // The code's ring counts down; at its last second a new code is asked for.
  const before = (await calls(page, "totp_code")).length;
  const code = await page.locator(".totp__code").textContent();
  assert.match(code, /^\d{3} \d{3}$/);
  const left = Number(await page.locator(".totp__seconds").textContent());
  await seconds(page, left);
  await page.waitForFunction((n) => window.quorelDemo.calls.filter((c) => c.cmd === "totp_code").length > n, before, { timeout: 3_000 });
  await page.clock.resume();
  await page.waitForFunction((old) => document.querySelector(".totp__code")?.textContent !== old, code);
  await close();
});

test("edit and save every kind, then trash, restore, delete and empty the trash", async () => {
  const { page, close } = await openVault();
  const save = async () => {
    await page.getByRole("button", { name: "Salva" }).click();
    await page.locator(".editor").waitFor({ state: "detached" });
  };

  // Login: a new username.
  await row(page, "Posta di lavoro").click();
  await page.getByRole("button", { name: "Modifica" }).click();
  await page.getByRole("textbox", { name: "Nome utente" }).fill("giulia@example.com");
  await save();
  await page.locator(".fields__value", { hasText: "giulia@example.com" }).waitFor();

  // New secure note from the menu.
  await page.getByRole("button", { name: "Nuova voce" }).click();
  await page.getByRole("menuitem", { name: "Nuova nota sicura" }).click();
  await page.getByRole("textbox", { name: "Titolo" }).fill("Codici del garage");
  await page.getByRole("textbox", { name: "Note" }).fill("Portone: 4321");
  await page.getByRole("textbox", { name: "Tag (separati da virgola)" }).fill("casa, garage");
  await save();
  await page.getByRole("heading", { name: "Codici del garage", level: 1 }).waitFor();
  await page.getByRole("navigation").getByRole("button", { name: "#garage" }).waitFor();

  // Card: holder and CVV; the stored number stays.
  await row(page, "Carta prepagata").click();
  await page.getByRole("button", { name: "Modifica" }).click();
  await page.getByRole("textbox", { name: "Titolare" }).fill("G. Rossi");
  await page.locator("input[name='card.cvv']").fill("456");
  await save();
  await page.locator(".fields__value", { hasText: "G. Rossi" }).waitFor();
  const cardSave = (await calls(page, "item_save")).at(-1).item;
  assert.equal(cardSave.card.number, null);
  assert.equal(cardSave.card.cvv, "456");

  // Identity: a city.
  await row(page, "Giulia Rossi").click();
  await page.getByRole("button", { name: "Modifica" }).click();
  await page.getByRole("textbox", { name: "Città" }).fill("Torino");
  await save();
  await page.locator(".fields__line", { hasText: "Torino" }).waitFor();

  // Trash and restore, then trash and delete permanently.
  await page.getByRole("button", { name: "Sposta nel cestino" }).click();
  await page.getByRole("button", { name: "Ripristina" }).waitFor();
  await page.getByRole("button", { name: "Ripristina" }).click();
  await page.getByRole("button", { name: "Sposta nel cestino" }).waitFor();
  await page.getByRole("button", { name: "Sposta nel cestino" }).click();
  await page.getByRole("button", { name: "Elimina definitivamente" }).click();
  await page.getByRole("button", { name: "Sì, elimina definitivamente" }).click();
  await page.waitForFunction(() => document.querySelector(".toast__text")?.textContent === "Voce eliminata definitivamente.");

  // Empty the trash.
  await page
    .getByRole("navigation")
    .getByRole("button", { name: /Cestino/ })
    .click();
  await waitRows(page, ["Vecchio account"]);
  await page.getByRole("button", { name: "Svuota il cestino" }).click();
  await page.getByText("Eliminare definitivamente tutte le voci del cestino (1)?", { exact: false }).waitFor();
  await page.getByRole("button", { name: "Sì, svuota il cestino" }).click();
  await page.getByText("Il cestino è vuoto.").waitFor();
  await page.waitForFunction(() => document.querySelector(".toast__text")?.textContent?.startsWith("Cestino svuotato: 1 voce eliminata"));
  await close();
});

test("keyboard alone: shortcuts, list keys, focus rings, menus and the editor", async () => {
  const { page, close } = await openVault();
  const focusRing = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      const style = getComputedStyle(el);
      return style.boxShadow !== "none" || (style.outlineStyle !== "none" && style.outlineWidth !== "0px");
    });

  await page.keyboard.press("Control+k");
  await page.waitForFunction(() => document.activeElement?.id === "search");
  await page.keyboard.press("ArrowDown");
  await page.waitForFunction(() => document.activeElement?.classList.contains("item-row"));
  assert.ok(await focusRing(), "a focused row shows its ring");
  await page.keyboard.press("End");
  await page.getByRole("heading", { name: "Wi-Fi di casa", level: 1 }).waitFor();
  await page.keyboard.press("Home");
  await page.getByRole("heading", { name: "Codeberg", level: 1 }).waitFor();
  await page.keyboard.press("ArrowDown");
  await page.getByRole("heading", { name: "Banca Demo", level: 1 }).waitFor();

  // Ctrl+B copies the username, Ctrl+R shows the password.
  await page.keyboard.press("Control+b");
  await page.waitForFunction(() => window.quorelDemo.calls.some((c) => c.cmd === "item_copy" && c.args.field === "username"));
  await page.keyboard.press("Control+r");
  await page.locator(".secret__value").waitFor();

  // Tab reaches the detail's actions; Enter on Edit opens the editor with focus in the title.
  await page.locator(".detail__bar .icon-btn").first().focus();
  assert.ok(await focusRing());
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.activeElement?.closest(".editor") && document.activeElement.tagName === "INPUT");
  await page.keyboard.press("Control+k");
  await page.locator(".editor").waitFor({ state: "detached" });

  // The "New item" menu by keyboard, a note saved with Enter.
  await page.getByRole("button", { name: "Nuova voce" }).focus();
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.activeElement?.getAttribute("role") === "menuitem");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "Nuova nota sicura" }).waitFor();
  await page.keyboard.type("Da tastiera");
  await page.keyboard.press("Enter");
  await page.getByRole("heading", { name: "Da tastiera", level: 1 }).waitFor();

  // Ctrl+N opens a new login; Escape in the search box empties it; Ctrl+L locks.
  await page.keyboard.press("Control+n");
  await page.getByRole("heading", { name: "Nuovo accesso" }).waitFor();
  await page.keyboard.press("Control+l");
  await page.locator(".app[data-phase='locked']").waitFor();
  await close();
});

test("no serious axe-core violation on the list, detail and editor in both themes; screenshots in both languages", async () => {
  const { page, close } = await openVault();
  const screens = [
    [
      "list",
      async () =>
        page
          .getByRole("navigation")
          .getByRole("button", { name: /Tutte le voci|All items/ })
          .click(),
    ],
    ["detail", async () => row(page, "Banca Demo").click()],
    ["editor", async () => page.locator(".detail__bar .btn--secondary").click()],
  ];
  // Italian dark, Italian light (axe in both themes), then English light and dark (pictures).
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
    for (const [name, show] of screens) {
      await show();
      await page
        .locator(name === "editor" ? ".editor" : name === "detail" ? ".detail h1" : ".item-row")
        .first()
        .waitFor();
      if (checked) assert.deepEqual(await axeSerious(page), [], `${name} in ${lang}/${theme}`);
      await page.screenshot({ path: join(shots, `${name}-${lang}-${theme}.png`) });
    }
    await page.getByRole("button", { name: /Annulla|Cancel/ }).click();
    if (next) await page.locator(next).click();
  }
  await close();
});
