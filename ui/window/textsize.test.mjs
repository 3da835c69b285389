// Large text in the real window: the system's text at 200 % (GDK_DPI_SCALE=2, as a person with low
// vision sets it) lays the page out at half the window's size in CSS pixels. In the default window
// every screen must still show its main controls (a pane may scroll, the page itself never does),
// the open vault its item rows and a readable detail, and the lock button must be on screen
// without scrolling anything. The lock button is also checked at the usual text size, in the
// default window and in the smallest one.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { By, Key } from "selenium-webdriver";
import { bridgeCall, screenshot, startProgram } from "./harness.mjs";

const PASSWORD = "Granito-Vespa-Lanterna-Quercia-73";
const DEFAULT_WINDOW = { width: 1200, height: 780 };
const SMALLEST_WINDOW = { width: 860, height: 560 };
const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

async function waitFor(driver, script, what, timeout = 20000, ...args) {
  try {
    await driver.wait(async () => driver.executeScript(script, ...args), timeout, `waiting for ${what}`);
  } catch (e) {
    await screenshot(driver, `textsize-failed-${what.replace(/[^A-Za-z0-9]+/g, "-")}.png`).catch(() => {});
    throw e;
  }
}

// Where a control stands: whether it lies inside the viewport and is the element drawn at its
// centre (nothing covers it, no pane clips it away), after scrolling it into view when `scroll`
// allows; without, nothing may have been scrolled for it, the page least of all.
const REACH = `
  const [selector, text, scroll, last] = arguments;
  const found = [...document.querySelectorAll(selector)].filter((e) => text === null || e.textContent.replace(/\\s+/g, " ").trim().includes(text));
  const el = last ? found.at(-1) : found[0];
  if (!el) return "missing";
  if (scroll) el.scrollIntoView({ block: "nearest", inline: "nearest" });
  const r = el.getBoundingClientRect();
  const page = document.scrollingElement;
  if (!scroll && (page.scrollTop !== 0 || page.scrollLeft !== 0)) return "shown only with the whole page scrolled";
  if (r.width < 1 || r.height < 1) return "of no size (" + r.width + "x" + r.height + ")";
  if (r.left < 0 || r.top < 0 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5)
    return "outside the viewport " + innerWidth + "x" + innerHeight + " at " + [r.left, r.top, r.right, r.bottom].map(Math.round).join(",");
  const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  if (!hit || !(hit === el || el.contains(hit) || hit.contains(el))) return "covered by " + (hit ? hit.tagName + "." + hit.className : "nothing");
  return "ok";`;

async function reachable(driver, where, controls, faults) {
  for (const [label, selector, text = null, scroll = true, last = false] of controls) {
    const state = await driver.executeScript(REACH, selector, text, scroll, last);
    if (state !== "ok") faults.push(`${where}: ${label} ${state}`);
  }
}

// The page as large text lays it out: a viewport of half the window's size.
async function largeText(driver) {
  await driver.manage().window().setRect(DEFAULT_WINDOW);
  const size = await driver.executeScript("return [innerWidth, innerHeight]");
  assert.ok(size[0] <= DEFAULT_WINDOW.width / 2 + 20, `the page is laid out at ${size.join("x")}: the text is not at 200 %`);
}

test("at 200 % text every screen reaches its main controls and the open vault shows its rows and detail", async () => {
  const p = await startProgram({ settings: { language: "it", theme: "dark" }, env: { GDK_DPI_SCALE: "2" } });
  cleanups.push(p.stop);
  const { driver } = p;
  await largeText(driver);
  const faults = [];

  // First run.
  await waitFor(driver, "return document.querySelector(\".app[data-phase='setup']\") !== null", "the first run");
  await screenshot(driver, "textsize-first-run.png");
  await reachable(driver, "first run", [["its start button", "button", "Inizia"]], faults);

  // The unlock screen, on a vault with more entries than fit.
  const created = await bridgeCall(driver, "vault_create", { name: "Testo grande", masterPassword: PASSWORD }, 30000);
  assert.equal(created.value?.ok, true, JSON.stringify(created.value?.error));
  for (let i = 0; i < 12; i++) {
    const item = {
      id: null, kind: "login", title: `Sito ${String(i).padStart(2, "0")}`, urls: [`https://sito${i}.example`],
      username: `utente${i}@example.com`, password: `Pw-${i}-Lampada-Vento-Oca`, totp: null, totpToken: null,
      notes: i === 0 ? "Una nota lunga quanto basta per andare a capo nella colonna del valore." : null,
      folderId: null, tags: [], favorite: false, fields: [],
    };
    const saved = await bridgeCall(driver, "item_save", { item }, 15000);
    assert.equal(saved.value?.ok, true, JSON.stringify(saved.value?.error));
  }
  assert.equal((await bridgeCall(driver, "vault_lock")).value?.ok, true);
  await driver.navigate().refresh();
  await waitFor(driver, "return document.querySelector(\".app[data-phase='locked'] input[autocomplete='current-password']\") !== null", "the unlock screen");
  await screenshot(driver, "textsize-unlock.png");
  await reachable(driver, "unlock", [
    ["the password field", "input[autocomplete='current-password']"],
    ["the unlock button", "button[type='submit']", "Sblocca"],
  ], faults);

  // The open vault: several rows whole on screen, the lock button without scrolling; in the
  // smallest window too, where the page is a quarter of the default window's.
  await (await driver.findElement(By.css("input[autocomplete='current-password']"))).sendKeys(PASSWORD, Key.ENTER);
  await waitFor(driver, "return document.querySelectorAll('.item-row').length > 0", "the item rows in the page");
  for (const [name, size] of [["vault", DEFAULT_WINDOW], ["vault, smallest window", SMALLEST_WINDOW]]) {
    await driver.manage().window().setRect(size);
    await waitFor(driver, "return innerWidth <= arguments[0] / 2 + 20", `the page at ${size.width} wide`, 20000, size.width);
    await screenshot(driver, `textsize-${name.replace(/\W+/g, "-")}.png`);
    const rows = await driver.executeScript(`
      return [...document.querySelectorAll('.item-row')].filter((row) => {
        const r = row.getBoundingClientRect();
        const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return r.height > 0 && r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth && hit && row.contains(hit);
      }).length`);
    if (rows < 2) faults.push(`${name}: ${rows} item rows whole on screen`);
    await reachable(driver, name, [
      ["the lock button (unscrolled)", ".sidebar__lock", null, false],
      ["the search field", "#search"],
      ["the new item button", ".new-menu button"],
      ["the quick filters", ".chip--filter-all"],
      ["the Settings entry", ".nav__item", "Impostazioni"],
    ], faults);
  }
  await largeText(driver);

  // The detail: each label beside or above its value, neither overlapping the other nor squeezed.
  await driver.executeScript("[...document.querySelectorAll('.item-row')].find((r) => r.textContent.includes('Sito 00')).click()");
  await waitFor(driver, "return document.querySelector('.detail h1')?.textContent.includes('Sito 00') && document.querySelectorAll('.fields__row').length >= 3", "the item detail");
  await screenshot(driver, "textsize-detail.png");
  const grid = await driver.executeScript(`
    return [...document.querySelectorAll('.fields__row')].map((row) => {
      const label = row.querySelector('.fields__label').getBoundingClientRect();
      const data = row.querySelector('.fields__data').getBoundingClientRect();
      const beside = label.right <= data.left + 0.5;
      const above = label.bottom <= data.top + 0.5;
      return { name: row.querySelector('.fields__label').textContent.trim(), beside, above, labelWidth: label.width, dataWidth: data.width, dataHeight: data.height };
    });`);
  for (const row of grid) {
    if (!row.beside && !row.above) faults.push(`detail: "${row.name}" overlaps its value`);
    if (row.dataWidth < 160 || row.labelWidth < 40) faults.push(`detail: "${row.name}" squeezed (label ${row.labelWidth}px, value ${row.dataWidth}px wide)`);
  }
  await reachable(driver, "detail", [["the lock button (unscrolled)", ".sidebar__lock", null, false], ["the detail's first action", ".detail__bar button"]], faults);

  // Settings.
  await driver.executeScript("[...document.querySelectorAll('.nav__item')].find((b) => b.textContent.includes('Impostazioni')).click()");
  await waitFor(driver, "return document.querySelector('#tool-title')?.textContent.includes('Impostazioni')", "the Settings screen");
  await screenshot(driver, "textsize-settings.png");
  const controls = ".tool select, .tool input:not([type=hidden]), .tool button";
  await reachable(driver, "settings", [
    ["its first control", controls],
    ["its last control", controls, null, true, true],
    ["the lock button (unscrolled)", ".sidebar__lock", null, false],
  ], faults);
  assert.deepEqual(faults, []);
});

test("at the usual text size the lock button is on screen unscrolled in the default and the smallest window", async () => {
  const p = await startProgram({ settings: { language: "it", theme: "dark" } });
  cleanups.push(p.stop);
  const { driver } = p;
  const created = await bridgeCall(driver, "vault_create", { name: "Finestra", masterPassword: PASSWORD }, 30000);
  assert.equal(created.value?.ok, true, JSON.stringify(created.value?.error));
  assert.equal((await bridgeCall(driver, "vault_lock")).value?.ok, true);
  await driver.navigate().refresh();
  await waitFor(driver, "return document.querySelector(\"input[autocomplete='current-password']\") !== null", "the unlock screen");
  await (await driver.findElement(By.css("input[autocomplete='current-password']"))).sendKeys(PASSWORD, Key.ENTER);
  await waitFor(driver, "return document.querySelector('.sidebar__lock') !== null", "the open vault");
  const faults = [];
  for (const size of [DEFAULT_WINDOW, SMALLEST_WINDOW]) {
    await driver.manage().window().setRect(size);
    await waitFor(driver, "return innerWidth === arguments[0]", `the page at ${size.width} wide`, 20000, size.width);
    await reachable(driver, `${size.width}x${size.height}`, [["the lock button", ".sidebar__lock", null, false]], faults);
  }
  assert.deepEqual(faults, []);
});
