// Accessibility in the real window, as a keyboard user meets it: axe-core on the main screens in
// both themes with no filter on its serious and critical findings, and a walk with Tab through
// each screen in which every focused control shows a ring and is not covered by anything else.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { mkdir, readFile, writeFile } from "node:fs/promises";
import { inflateSync } from "node:zlib";
import { join } from "node:path";
import { By, Key, until } from "selenium-webdriver";
import { bridgeCall, screenshot, startProgram } from "./harness.mjs";

const PASSWORD = "Granito-Vespa-Lanterna-Quercia-73";
const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

async function waitFor(driver, script, what, timeout = 15000, ...args) {
  try {
    await driver.wait(async () => driver.executeScript(script, ...args), timeout);
  } catch (e) {
    await screenshot(driver, `a11y-failed-${what.replace(/[^A-Za-z0-9]+/g, "-")}.png`).catch(() => {});
    throw new Error(`${what}: ${e.message}`);
  }
}

const axeSource = await readFile(join(import.meta.dirname, "..", "node_modules", "axe-core", "axe.min.js"), "utf8");

// The serious and critical WCAG findings on the page as it is now, one line each.
async function axeSerious(driver) {
  const loaded = await driver.executeScript("return typeof window.axe === 'object'");
  if (!loaded) await driver.executeScript(`${axeSource}\n;window.axe = axe;`);
  return driver.executeAsyncScript(`
    const done = arguments[arguments.length - 1];
    window.axe
      .run(document, {
        resultTypes: ["violations"],
        runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa"] },
      })
      .then((run) =>
        done(
          run.violations
            .filter((v) => v.impact === "serious" || v.impact === "critical")
            .map((v) => v.id + ": " + v.nodes.map((n) => n.target.join(" ") + " (" + n.failureSummary.split("\\n").slice(1).join(" ") + ")").join(", ")),
        ),
      )
      .catch((e) => done(["axe failed: " + e.message]));`);
}

// The colour of one pixel of a screenshot (8-bit RGB or RGBA, as WebKit writes it).
function pixel(png, x, y) {
  let at = 8;
  let width = 0;
  let channels = 0;
  const data = [];
  while (at < png.length) {
    const length = png.readUInt32BE(at);
    const type = png.toString("ascii", at + 4, at + 8);
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      assert.equal(body[8], 8, "8-bit screenshot");
      channels = body[9] === 6 ? 4 : body[9] === 2 ? 3 : 0;
      assert.ok(channels > 0, "RGB or RGBA screenshot");
    } else if (type === "IDAT") data.push(body);
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(data));
  const stride = width * channels;
  let previous = Buffer.alloc(stride);
  for (let row = 0; row <= y; row++) {
    const filter = raw[row * (stride + 1)];
    const line = Buffer.from(raw.subarray(row * (stride + 1) + 1, (row + 1) * (stride + 1)));
    for (let i = 0; i < stride; i++) {
      const left = i >= channels ? line[i - channels] : 0;
      const up = previous[i];
      const upLeft = i >= channels ? previous[i - channels] : 0;
      let add = 0;
      if (filter === 1) add = left;
      else if (filter === 2) add = up;
      else if (filter === 3) add = (left + up) >> 1;
      else if (filter === 4) {
        const p = left + up - upLeft;
        const [a, b, c] = [Math.abs(p - left), Math.abs(p - up), Math.abs(p - upLeft)];
        add = a <= b && a <= c ? left : b <= c ? up : upLeft;
      }
      line[i] = (line[i] + add) & 255;
    }
    previous = line;
  }
  return [...previous.subarray(x * channels, x * channels + 3)];
}

async function setTheme(driver, theme) {
  await driver.executeScript("document.documentElement.dataset.theme = arguments[0]", theme);
  await driver.executeAsyncScript("const d = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => d()))");
}

// Axe in both themes, with a screenshot of each. The window itself never scrolls: each pane scrolls
// its own content (a page taller than the window shows a scrollbar of its own and moves as a whole).
async function checkScreen(driver, name) {
  const page = await driver.executeScript(
    "const r = document.documentElement; return [r.scrollWidth, r.scrollHeight, r.clientWidth, r.clientHeight, innerWidth, innerHeight]");
  assert.deepEqual(page.slice(0, 4), [...page.slice(4), ...page.slice(4)], `${name}: the page's size and its viewport, both as the window's`);
  for (const theme of ["dark", "light"]) {
    await setTheme(driver, theme);
    assert.deepEqual(await axeSerious(driver), [], `${name} (${theme})`);
    await screenshot(driver, `a11y-${name}-${theme}.png`);
  }
  await setTheme(driver, "dark");
}

// What the focused element looks like, read in the page: the focus indicator may be drawn by the
// element, its pseudo-elements or the label or box around it (:focus-within).
const FOCUS_STATE = `
  const el = document.activeElement;
  if (!el || el === document.body) return null;
  const look = (node, pseudo) => {
    const s = getComputedStyle(node, pseudo);
    return [s.outlineStyle, s.outlineWidth, s.outlineColor, s.boxShadow, s.borderTopColor, s.borderBottomColor, s.backgroundColor].join("|");
  };
  // A ring that fades in is judged at its end, not at the first frame of its transition.
  const looks = () => {
    for (const animation of document.getAnimations()) animation.finish();
    const parts = [look(el, null), look(el, "::before"), look(el, "::after")];
    for (let node = el.parentElement, i = 0; node && i < 2; node = node.parentElement, i++) parts.push(look(node, null));
    return parts.join("#");
  };
  const focused = looks();
  const r = el.getBoundingClientRect();
  const x = r.left + r.width / 2;
  const y = r.top + r.height / 2;
  const hit = document.elementFromPoint(x, y);
  const inView = x >= 0 && y >= 0 && x < innerWidth && y < innerHeight;
  const labelled = hit && el.labels && [...el.labels].some((label) => label === hit || label.contains(hit));
  const uncovered = inView && hit !== null && (hit === el || el.contains(hit) || labelled);
  const describe = (node) =>
    node ? node.tagName.toLowerCase() + (node.id ? "#" + node.id : "") + (node.className && typeof node.className === "string" ? "." + node.className.trim().split(/\\s+/).join(".") : "") : "nothing";
  const name = (el.getAttribute("aria-label") || el.textContent || el.getAttribute("placeholder") || el.getAttribute("name") || "").trim().slice(0, 40);
  el.blur();
  const unfocused = looks();
  el.focus({ preventScroll: true });
  return {
    what: describe(el) + (name ? ' "' + name + '"' : ""),
    key: el,
    ring: focused !== unfocused,
    uncovered,
    coveredBy: uncovered ? null : inView ? describe(hit) : "the window's edge (at " + [r.left, r.top, r.width, r.height].map(Math.round).join(", ") + " in " + innerWidth + "x" + innerHeight + ")",
  };
`;

// Tab through the page from its start until focus comes back round; returns the faults seen.
async function tabWalk(driver, name, limit = 120) {
  await driver.executeScript("document.activeElement?.blur(); window.getSelection()?.removeAllRanges();");
  const faults = [];
  const seen = [];
  for (let i = 0; i < limit; i++) {
    await driver.actions().sendKeys(Key.TAB).perform();
    const state = await driver.executeScript(FOCUS_STATE);
    if (state === null) continue;
    const key = await state.key.getId();
    if (seen.includes(key)) break;
    seen.push(key);
    if (!state.ring) faults.push(`${name}: no visible focus on ${state.what}`);
    if (!state.uncovered) faults.push(`${name}: ${state.what} is covered by ${state.coveredBy}`);
  }
  assert.ok(seen.length > 3, `${name}: Tab reached only ${seen.length} controls`);
  return faults;
}

const sidebarButton = (driver, label) =>
  driver.findElement(By.xpath(`//aside[contains(@class,'sidebar')]//button[normalize-space(.//span[@class='nav__label'])='${label}']`));

// The program at its unlock screen, on a vault with enough entries to scroll (made through the
// bridge). Each test starts its own, so the tests can run at once.
async function lockedVault() {
  const p = await startProgram({ settings: { language: "it", theme: "dark" } });
  cleanups.push(p.stop);
  const { driver } = p;
  await driver.manage().window().setRect({ width: 1200, height: 780 });
  const created = await bridgeCall(driver, "vault_create", { name: "Accessibile", masterPassword: PASSWORD }, 30000);
  assert.equal(created.value?.ok, true, JSON.stringify(created.value?.error));
  for (let i = 0; i < 30; i++) {
    const item = {
      id: null,
      kind: "login",
      title: `Sito ${String(i).padStart(2, "0")}`,
      urls: [`https://sito${i}.example`],
      username: `utente${i}@example.com`,
      password: `Pw-${i}-Lampada-Vento-Oca`,
      totp: null,
      totpToken: null,
      notes: null,
      folderId: null,
      tags: i % 3 === 0 ? ["lavoro"] : [],
      favorite: i === 2,
      fields: [],
    };
    const saved = await bridgeCall(driver, "item_save", { item }, 15000);
    assert.equal(saved.value?.ok, true, JSON.stringify(saved.value?.error));
  }
  assert.equal((await bridgeCall(driver, "vault_lock")).value?.ok, true);
  await driver.navigate().refresh();
  await waitFor(
    driver,
    "return document.querySelector(\".app[data-phase='locked']\") !== null && document.activeElement?.getAttribute('autocomplete') === 'current-password'",
    "the unlock screen",
  );
  return p;
}

async function unlock(driver) {
  await (await driver.findElement(By.css("input[autocomplete='current-password']"))).sendKeys(PASSWORD, Key.ENTER);
  await waitFor(driver, "return document.querySelectorAll('.item-row').length > 5", "the item list");
}

test("the unlock screen and its vaults view", async () => {
  const { driver } = await lockedVault();
  const faults = [];

  // Unlock screen: the card stacks its parts with its gap, the padlock tile centred above the title.
  const layout = await driver.executeScript(`
    const card = document.querySelector('.unlock__card').getBoundingClientRect();
    const tile = document.querySelector('.unlock__lock').getBoundingClientRect();
    const title = document.querySelector('.unlock__title').getBoundingClientRect();
    return { offCentre: Math.abs(tile.left + tile.width / 2 - (card.left + card.width / 2)), gap: title.top - tile.bottom,
             space: parseFloat(getComputedStyle(document.querySelector('.unlock__card')).rowGap) };`);
  assert.ok(layout.offCentre < 1, `the padlock tile is ${layout.offCentre}px off the card's centre`);
  assert.ok(layout.space > 0 && Math.abs(layout.gap - layout.space) < 1, `tile to title ${layout.gap}px, the card's gap ${layout.space}px`);

  // Then its vaults view.
  await checkScreen(driver, "unlock");
  faults.push(...(await tabWalk(driver, "unlock")));
  await (await driver.findElement(By.xpath("//button[normalize-space(.)='Gestisci le casseforti']"))).click();
  await waitFor(driver, "return document.querySelector('h1')?.textContent.trim() === 'Casseforti'", "the vaults view");
  await checkScreen(driver, "unlock-vaults");
  faults.push(...(await tabWalk(driver, "unlock-vaults")));
  await (await driver.findElement(By.xpath("//button[normalize-space(.)='Fatto']"))).click();
  await waitFor(driver, "return document.activeElement?.getAttribute('autocomplete') === 'current-password'", "the unlock form again");
  assert.deepEqual(faults, []);
});

test("the list with an item open, the selected row and the editor", async () => {
  const { driver } = await lockedVault();
  const faults = [];
  await unlock(driver);

  // The list with an item open, the selected row focused.
  const row = await driver.findElement(By.xpath("//button[contains(@class,'item-row')][.//span[normalize-space(.)='Sito 05']]"));
  await row.click();
  await waitFor(driver, "return document.querySelector('.detail h1')?.textContent.includes('Sito 05')", "the item detail");
  await checkScreen(driver, "list-detail");
  faults.push(...(await tabWalk(driver, "list-detail")));
  await row.click();
  await driver.actions().sendKeys(Key.ARROW_DOWN).perform();
  await waitFor(driver, "return document.activeElement?.classList.contains('item-row')", "the focused row");
  assert.ok(await driver.executeScript("return document.activeElement.matches(':focus-visible')"), "the row reached by an arrow key shows its ring");
  for (const theme of ["dark", "light"]) {
    await setTheme(driver, theme);
    await screenshot(driver, `a11y-list-row-focused-${theme}.png`);
  }
  await setTheme(driver, "dark");

  // The selected row scrolled out of view is still reached by Tab.
  await driver.executeScript("const s = document.querySelector('.list__scroll'); s.scrollTop = s.scrollHeight;");
  await waitFor(driver, "return [...document.querySelectorAll('.item-row')].some((r) => r.textContent.includes('Sito 29'))", "the end of the list");
  await driver.executeScript("document.querySelector('.list__search input, input[type=search]')?.focus()");
  let reached = false;
  for (let i = 0; i < 15 && !reached; i++) {
    await driver.actions().sendKeys(Key.TAB).perform();
    reached = await driver.executeScript("return document.activeElement?.getAttribute('aria-current') === 'true'");
  }
  assert.ok(reached, "Tab reaches the selected row once it is scrolled away");

  // The editor of a new login; a select focused for the screenshots.
  await driver.actions().keyDown(Key.CONTROL).sendKeys("n").keyUp(Key.CONTROL).perform();
  await waitFor(driver, "return document.querySelector('.editor__foot') !== null", "the editor");
  await checkScreen(driver, "editor");
  faults.push(...(await tabWalk(driver, "editor")));
  // Selects are painted by the style sheet in both themes, not as the toolkit's grey widget.
  await driver.executeScript("document.querySelector('.editor select').focus()");
  for (const theme of ["dark", "light"]) {
    await setTheme(driver, theme);
    const shot = await readFile(await screenshot(driver, `a11y-editor-select-focused-${theme}.png`));
    const spot = await driver.executeScript(`
      const select = document.querySelector('.editor select');
      const r = select.getBoundingClientRect();
      const colour = getComputedStyle(select).backgroundColor.match(/\\d+/g).slice(0, 3).map(Number);
      return { x: Math.round(r.left + 6), y: Math.round(r.top + r.height / 2), colour, ratio: devicePixelRatio };`);
    assert.equal(spot.ratio, 1);
    const seen = pixel(shot, spot.x, spot.y);
    assert.ok(
      seen.every((v, i) => Math.abs(v - spot.colour[i]) <= 12),
      `select in the ${theme} theme painted ${seen} instead of its background ${spot.colour}`,
    );
  }
  await setTheme(driver, "dark");
  await (await driver.findElement(By.xpath("//div[contains(@class,'editor__foot')]//button[normalize-space(.)='Annulla']"))).click();

  assert.deepEqual(faults, []);
});

test("the tools, the settings and the import's column mapping", async () => {
  const p = await lockedVault();
  const { driver } = p;
  const faults = [];
  await unlock(driver);

  // The tools and the settings.
  for (const [label, name] of [
    ["Generatore", "generator"],
    ["Salute delle password", "health"],
    ["Importa ed esporta", "transfer"],
    ["Backup", "backup"],
    ["Impostazioni", "settings"],
  ]) {
    const before = await driver.executeScript("return document.querySelector('#tool-title')?.textContent ?? null");
    await (await sidebarButton(driver, label)).click();
    await waitFor(
      driver,
      "const t = document.querySelector('#tool-title')?.textContent; return t != null && t !== arguments[0]",
      `the ${name} screen`,
      15000,
      before,
    );
    await checkScreen(driver, name);
    faults.push(...(await tabWalk(driver, name, 160)));
  }

  // The import's column mapping, for a file whose columns are nobody's known export.
  const csv = join(p.dirs.home, "colonne.csv");
  await writeFile(csv, "Nome;Indirizzo;Accesso;Chiave\nBanca;https://banca.example;mario;Pw-1-Lampada\n", { mode: 0o600 });
  await (await sidebarButton(driver, "Importa ed esporta")).click();
  await (await driver.findElement(By.xpath("//button[normalize-space(.)='Scegli il file da importare…']"))).click();
  const dialogs = await answerDialog(driver, csv, "the import's file dialog");
  assert.equal(dialogs.length, 1, "the import's file dialog");
  await waitFor(driver, "return document.body.innerText.includes('Indica cosa contiene ogni colonna')", "the column mapping", 30000);
  await checkScreen(driver, "import-mapping");
  faults.push(...(await tabWalk(driver, "import-mapping", 160)));

  assert.deepEqual(faults, []);
});

// A button, link or choice by its visible text or its accessible name.
const named = (name) =>
  By.xpath(`//*[self::button or self::a][normalize-space(.)="${name}" or @aria-label="${name}" or .//*[contains(@class,'choice__title') and normalize-space(.)="${name}"]]`);

// As a keyboard user presses it: the control has the focus, then Enter.
async function enterOn(driver, locator) {
  const el = await driver.wait(until.elementLocated(locator), 15000, `not found: ${locator}`);
  await driver.executeScript("arguments[0].scrollIntoView({ block: 'center' }); arguments[0].focus();", el);
  await driver.actions().sendKeys(Key.ENTER).perform();
}

async function typeInFocused(driver, text) {
  await driver.actions().sendKeys(text).perform();
}

// Answers the system's file dialogs open now with the path a person would choose in them (or
// closes them, with no path), once the action has opened one; answers the dialogs it found.
async function answerDialog(driver, path, what, timeout = 10000) {
  const [cmd, args] = path === null ? ["test:dialogs_close", {}] : ["test:dialogs_answer", { path }];
  let open = [];
  await driver.wait(
    async () => {
      open = (await bridgeCall(driver, cmd, args)).value ?? [];
      return open.length > 0;
    },
    timeout,
    `${what}: no dialog of the system opened within ${timeout} ms`,
  );
  return open;
}

// The focus after a change of screen: on a control or heading in view, and the next Tab goes on
// from there, not from the skip link at the top of the page. Answers the fault seen, or null.
async function focusFault(driver, where) {
  const state = await driver.executeScript(FOCUS_STATE);
  if (state === null) return `${where}: the focus fell to the page`;
  if (!state.uncovered) return `${where}: ${state.what} is covered by ${state.coveredBy}`;
  await driver.actions().sendKeys(Key.TAB).perform();
  const next = await driver.executeScript(
    "const a = document.activeElement; return !a || a === document.body ? 'the page' : a.classList.contains('skip-link') ? 'the skip link' : null",
  );
  return next === null ? null : `${where} (${state.what}): the next Tab went to ${next}`;
}

// Replies to the commands named are held in the page (the bridge's reply events stopped before the
// page's call layer hears them) until released, so the walk acts while their work runs.
const HOLD = `
  const gate = (window.__quorelHeld ??= { cmds: new Set(), ids: new Set(), waiting: [] });
  if (!window.__quorelHeldWired) {
    window.__quorelHeldWired = true;
    document.addEventListener("quorel:invoke", (event) => {
      const call = JSON.parse(event.detail);
      if (gate.cmds.has(call.cmd)) gate.ids.add(call.id);
    }, true);
    window.addEventListener("quorel:reply", (event) => {
      const reply = JSON.parse(event.detail);
      if (!gate.ids.delete(reply.id)) return;
      event.stopImmediatePropagation();
      gate.waiting.push(event.detail);
    }, true);
  }
  gate.cmds.add(arguments[0]);`;
const RELEASE = `
  const gate = window.__quorelHeld;
  gate.cmds.clear();
  for (const detail of gate.waiting.splice(0)) document.dispatchEvent(new CustomEvent("quorel:reply", { detail }));`;

// Where the focus stands, as the frame watch writes it down.
const WHERE = `
  const where = (a) =>
    !a || a === document.body ? "the page"
    : a.classList.contains("skip-link") ? "the skip link"
    : a.tagName.toLowerCase() + "." + [...a.classList].join(".") + ' "' + (a.getAttribute("aria-label") || a.textContent || "").trim().slice(0, 30) + '"';`;

const afterFrames = (driver) =>
  driver.executeAsyncScript("const d = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => d()))");

// Presses `press` with the reply to `cmd` held, reads the focus at every frame until `ended` holds,
// and presses Tab while the work runs: the focus is never on the page nor sent to the top of it,
// and where a Tab moved it to another control, the end of the work leaves it there; axe checks the
// screen as the work runs. Answers the faults seen.
async function whileRunning(driver, { what, cmd, press, ended }) {
  await driver.executeScript(HOLD, cmd);
  await driver.executeScript(`${WHERE}
    const seen = (window.__focusFrames = []);
    window.__focusWatch = true;
    const look = () => {
      seen.push(where(document.activeElement));
      if (window.__focusWatch) requestAnimationFrame(look);
    };
    requestAnimationFrame(look);`);
  await press();
  await waitFor(driver, "return window.__quorelHeld.waiting.length > 0", `${what}: its work running`);
  await afterFrames(driver);
  // The elements stay in the page: one gone from it cannot travel back as an argument.
  await driver.executeScript("window.__focusPressed = document.activeElement");
  await driver.actions().sendKeys(Key.TAB).perform();
  await afterFrames(driver);
  const [movedWhere, tabbedAway] = await driver.executeScript(
    `${WHERE} const a = (window.__focusMoved = document.activeElement); return [where(a), a !== window.__focusPressed];`,
  );
  const faults = (await axeSerious(driver)).map((finding) => `while ${what} ran: ${finding}`);
  await driver.executeScript(RELEASE);
  await waitFor(driver, ended, `${what}: its end drawn`, 30000);
  await afterFrames(driver);
  const [frames, endWhere, stayed] = await driver.executeScript(
    `${WHERE} window.__focusWatch = false; const m = window.__focusMoved;
     return [window.__focusFrames, where(document.activeElement), !m.isConnected || document.activeElement === m];`,
  );
  const lost = frames.filter((f) => f === "the page" || f === "the skip link");
  if (lost.length > 0) faults.push(`while ${what} ran: the focus on ${lost[0]} in ${lost.length} of ${frames.length} frames (${frames.join(", ")})`);
  if (movedWhere === "the page" || movedWhere === "the skip link") faults.push(`while ${what} ran: Tab went to ${movedWhere}`);
  if (tabbedAway && !stayed) faults.push(`after ${what}: the focus moved by Tab to ${movedWhere} was taken to ${endWhere}`);
  return faults;
}

test("the keyboard walk: the focus never falls to the page after a change of screen", async () => {
  const p = await startProgram({ settings: { language: "it", theme: "dark" } });
  cleanups.push(p.stop);
  const { driver, dirs } = p;
  await driver.manage().window().setRect({ width: 1200, height: 780 });
  // A vault already known, so the first run asks for no account.
  const created = await bridgeCall(driver, "vault_create", { name: "Accessibile", masterPassword: PASSWORD }, 30000);
  assert.equal(created.value?.ok, true, JSON.stringify(created.value?.error));
  assert.equal((await bridgeCall(driver, "vault_lock")).value?.ok, true);
  await driver.navigate().refresh();
  await waitFor(driver, "return document.querySelector(\".app[data-phase='locked']\") !== null", "the unlock screen");
  const faults = [];
  const check = async (where) => {
    const fault = await focusFault(driver, where);
    if (fault !== null) faults.push(fault);
  };

  // First run: the Emergency Kit saved through the system's dialog, then the vault opened.
  await enterOn(driver, named("Crea o ripristina un'altra cassaforte"));
  await enterOn(driver, named("Inizia"));
  await waitFor(driver, "return document.getElementById('setup-master') !== null", "the master password step");
  await driver.executeScript("document.getElementById('setup-master').focus()");
  await typeInFocused(driver, PASSWORD);
  await driver.executeScript(
    "[...document.querySelectorAll('label.field')].find((l) => l.textContent.includes('Ripeti la password principale')).querySelector('input').focus()",
  );
  await typeInFocused(driver, PASSWORD + Key.ENTER);
  await waitFor(driver, "return document.querySelector('.secret-key__value') !== null", "the Secret Key step", 30000);
  await enterOn(driver, named("Salva il Kit di emergenza (PDF)…"));
  await answerDialog(driver, join(dirs.home, "kit.pdf"), "the Emergency Kit");
  await waitFor(driver, "return document.body.innerText.includes('Kit salvato in')", "the kit saved");
  await check("after the Emergency Kit's save dialog");
  await driver.executeScript("document.querySelector('.check--card input').click()");
  await enterOn(driver, named("Avanti"));
  await waitFor(driver, "return document.querySelector('#setup-title')?.textContent === 'Sblocco e sicurezza'", "the security step");
  await enterOn(driver, named("Avanti"));
  await enterOn(driver, named("Salta"));
  await enterOn(driver, By.xpath("//button[starts-with(normalize-space(.),'Apri la cassaforte')]"));
  await waitFor(driver, "return document.querySelector('.shell .list') !== null", "the open vault", 30000);
  await check("on arrival in the open vault");

  // Items saved with Enter in a field (twice) and with Salva, then one edited.
  const newLogin = async (title) => {
    await driver.actions().keyDown(Key.CONTROL).sendKeys("n").keyUp(Key.CONTROL).perform();
    await waitFor(driver, "return document.activeElement?.closest('.editor') !== null", "the new item's editor");
    await typeInFocused(driver, title);
  };
  // From the key that saves until the saved item's detail is drawn, where the focus stood at each
  // frame: the editor leaves in one commit and the detail is drawn once its reply comes.
  const watchFocus = () =>
    driver.executeScript(`
      const seen = (window.__focusFrames = []);
      const look = () => {
        const a = document.activeElement;
        const editor = document.querySelector('.editor') !== null;
        seen.push(!a || a === document.body ? 'the page' + (editor ? ' (editor shown)' : '') : a.tagName.toLowerCase() + '.' + a.className);
        if (!editor && document.querySelector('.detail__bar') !== null) return;
        requestAnimationFrame(look);
      };
      requestAnimationFrame(look);`);
  const saved = async (title) => {
    await waitFor(
      driver,
      "return document.querySelector('.editor') === null && document.querySelector('.detail h1')?.textContent === arguments[0]",
      `${title} saved and shown`,
      15000,
      title,
    );
    const frames = await driver.executeScript("return window.__focusFrames");
    const lost = frames.filter((f) => f.startsWith("the page"));
    if (lost.length > 0) faults.push(`while ${title} was saved and loaded: the focus on the page in ${lost.length} of ${frames.length} frames (${frames.join(", ")})`);
  };
  await newLogin("Prima voce");
  await watchFocus();
  await typeInFocused(driver, Key.ENTER);
  await saved("Prima voce");
  await check("after Enter in a new item's title");
  await newLogin("Seconda voce");
  await driver.executeScript("[...document.querySelectorAll('.editor input')].find((i) => i.autocomplete === 'off' && i.type === 'text')?.focus()");
  await typeInFocused(driver, "anna@example.com");
  await watchFocus();
  await typeInFocused(driver, Key.ENTER);
  await saved("Seconda voce");
  await check("after Enter in a new item's user name");
  await newLogin("Terza voce");
  await watchFocus();
  await enterOn(driver, By.css(".editor__foot button[type='submit']"));
  await saved("Terza voce");
  await check("after Salva on a new item");
  await enterOn(driver, named("Modifica"));
  await waitFor(driver, "return document.activeElement?.closest('.editor') !== null", "the item's editor");
  await typeInFocused(driver, " cambiata");
  await watchFocus();
  // The saved item held on its way: a Tab meanwhile waits on its loading pane for its actions.
  faults.push(
    ...(await whileRunning(driver, {
      what: "the saved item loaded",
      cmd: "item_get",
      press: () => enterOn(driver, By.css(".editor__foot button[type='submit']")),
      ended: "return document.querySelector('.detail h1')?.textContent === 'Terza voce cambiata'",
    })),
  );
  await saved("Terza voce cambiata");
  await check("after an edit saved");

  // Settings by Ctrl+, from a row of the list.
  await driver.executeScript("document.querySelector('.item-row').focus()");
  await driver.actions().keyDown(Key.CONTROL).sendKeys(",").keyUp(Key.CONTROL).perform();
  await waitFor(driver, "return document.querySelector('#tool-title')?.textContent === 'Impostazioni'", "the settings");
  await check("on arrival in Settings by Ctrl+,");

  // A backup made into a folder chosen in the system's dialog.
  await (await sidebarButton(driver, "Backup")).click();
  await waitFor(driver, "return document.querySelector('#tool-title')?.textContent === 'Backup'", "the backup screen");
  const folder = join(dirs.home, "copie");
  await mkdir(folder, { mode: 0o700 });
  await enterOn(driver, named("Crea backup…"));
  await answerDialog(driver, folder, "the backup's folder");
  await waitFor(driver, "return document.body.innerText.includes('Backup creato e verificato')", "the backup made", 30000);
  await check("after the backup's folder dialog");

  // An action held while it runs (`whileRunning`), then the screen checked once it has ended.
  const runs = async (action) => {
    faults.push(...(await whileRunning(driver, action)));
    await check(`after ${action.what}`);
  };

  // The import: its file dialog closed, then answered, then the import itself.
  const enabled = (label) =>
    waitFor(driver, `return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === arguments[0] && !b.disabled)`, `${label} usable again`, 15000, label);
  await (await sidebarButton(driver, "Importa ed esporta")).click();
  await waitFor(driver, "return document.querySelector('#tool-title')?.textContent === 'Importa ed esporta'", "the import screen");
  await enterOn(driver, named("Scegli il file da importare…"));
  await answerDialog(driver, null, "the import's file dialog");
  await enabled("Scegli il file da importare…");
  await check("after the import's file dialog, closed");
  const csv = join(dirs.home, "accessi.csv");
  await writeFile(csv, "name,url,username,password\nBanca,https://banca.example,mario,Pw-1-Lampada-Vento\n", { mode: 0o600 });
  await enterOn(driver, named("Scegli il file da importare…"));
  await answerDialog(driver, csv, "the import's file dialog");
  await waitFor(driver, "return [...document.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Importa 1 voce')", "the import's preview", 30000);
  await check("after the import's file dialog, answered");
  await runs({
    what: "Importa 1 voce",
    cmd: "import_commit",
    press: () => enterOn(driver, named("Importa 1 voce")),
    ended: "return document.body.innerText.includes('Importazione completata')",
  });

  // One item deleted for good from the trash, then the trash emptied.
  await (await sidebarButton(driver, "Tutte le voci")).click();
  await waitFor(driver, "return document.querySelectorAll('.item-row').length > 0", "the list");
  for (const title of ["Prima voce", "Seconda voce"]) {
    await driver.executeScript("[...document.querySelectorAll('.item-row')].find((r) => r.textContent.includes(arguments[0])).click()", title);
    await waitFor(driver, "return document.querySelector('.detail h1')?.textContent === arguments[0]", `${title} shown`, 15000, title);
    await enterOn(driver, named("Sposta nel cestino"));
    await waitFor(
      driver,
      "return ![...document.querySelectorAll('.item-row')].some((r) => r.textContent.includes(arguments[0]))",
      `${title} in the trash`,
      15000,
      title,
    );
  }
  await (await sidebarButton(driver, "Cestino")).click();
  await waitFor(driver, "return [...document.querySelectorAll('.item-row')].some((r) => r.textContent.includes('Seconda voce'))", "the trash's rows");
  await driver.executeScript("[...document.querySelectorAll('.item-row')].find((r) => r.textContent.includes('Seconda voce')).click()");
  await enterOn(driver, named("Elimina definitivamente"));
  await runs({
    what: "Sì, elimina definitivamente",
    cmd: "item_delete",
    press: () => enterOn(driver, named("Sì, elimina definitivamente")),
    ended: "return document.body.innerText.includes('Voce eliminata definitivamente')",
  });
  await enterOn(driver, named("Svuota il cestino"));
  await runs({
    what: "Sì, svuota il cestino",
    cmd: "trash_empty",
    press: () => enterOn(driver, named("Sì, svuota il cestino")),
    ended: "return document.body.innerText.includes('Il cestino è vuoto')",
  });

  // A vault file's dialog closed in the settings, then the master password changed there.
  await (await sidebarButton(driver, "Impostazioni")).click();
  await waitFor(driver, "return document.querySelector('#tool-title')?.textContent === 'Impostazioni'", "the settings");
  await enterOn(driver, named("Apri da file…"));
  await answerDialog(driver, null, "the vault file's dialog in the settings");
  await enabled("Apri da file…");
  await check("after Apri da file…'s dialog in the settings, closed");

  await enterOn(driver, named("Cambia la password principale…"));
  await waitFor(driver, "return document.activeElement?.type === 'password'", "the current password's field");
  await typeInFocused(driver, PASSWORD);
  const NEW_PASSWORD = "Ardesia-Falco-Lucerna-Betulla-58";
  for (const label of ["Nuova password principale", "Ripeti la nuova password principale"]) {
    await driver.executeScript(
      "[...document.querySelectorAll('label')].find((l) => l.textContent.trim().startsWith(arguments[0]) && l.control)?.control.focus()",
      label,
    );
    await typeInFocused(driver, NEW_PASSWORD);
  }
  await runs({
    what: "the master-password change",
    cmd: "master_password_change",
    press: () => enterOn(driver, By.xpath("//form[contains(@class,'password-change__form')]//button[@type='submit']")),
    ended: "return document.body.innerText.includes('Password principale cambiata')",
  });
  // On the unlock screen's vaults: a vault file's dialog closed.
  await driver.actions().keyDown(Key.CONTROL).sendKeys("l").keyUp(Key.CONTROL).perform();
  await waitFor(driver, "return document.querySelector(\".app[data-phase='locked']\") !== null", "the unlock screen again");
  await enterOn(driver, named("Gestisci le casseforti"));
  await waitFor(driver, "return document.querySelector('h1')?.textContent.trim() === 'Casseforti'", "the vaults view");
  await enterOn(driver, By.xpath("//section[contains(@class,'vaults')]//button[normalize-space(.)='Apri da file…']"));
  await answerDialog(driver, null, "the vault file's dialog on the vaults view");
  await enabled("Apri da file…");
  await check("after Apri da file…'s dialog on the vaults view, closed");
  assert.deepEqual(faults, []);
});
