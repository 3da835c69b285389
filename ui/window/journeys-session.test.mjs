// Two journeys of a person in the real program window, each on a fresh profile: the vault locked
// by the screen lock and the unlock attempts that follow; settings kept across a restart and the
// whole interface in English once the language is switched.
import { after, test } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { promisify } from "node:util";
import ts from "typescript";
import { By, Key } from "selenium-webdriver";
import { bridgeCall, ended, exited, profile, removeProfile, screenshot, startProgram, within } from "./harness.mjs";

const run = promisify(execFile);
const PASSWORD = "Granito-Vespa-Lanterna-Quercia-73";
const LOGIND = "org.freedesktop.login1";
const SESSION_PATH = "/org/freedesktop/login1/session/c1";

const cleanups = [];
after(async () => {
  for (const cleanup of cleanups.reverse()) await cleanup();
});

// --- logind as python3-dbusmock plays it, on a bus of the test's own -----------------------------

function firstLine(stream) {
  return new Promise((done, fail) => {
    let text = "";
    const on = (d) => {
      text += d;
      const end = text.indexOf("\n");
      if (end < 0) return;
      stream.off("data", on);
      done(text.slice(0, end));
    };
    stream.on("data", on);
    stream.once("end", () => fail(new Error("the bus ended before giving its address")));
  });
}

async function startLogind() {
  const dir = mkdtempSync(join(tmpdir(), "quorel-logind-"));
  writeFileSync(
    join(dir, "bus.conf"),
    `<busconfig><type>session</type><listen>unix:dir=${dir}</listen><auth>EXTERNAL</auth>` +
      `<policy context="default"><allow send_destination="*"/><allow receive_sender="*"/><allow own="*"/></policy></busconfig>\n`,
  );
  const daemon = spawn("dbus-daemon", [`--config-file=${join(dir, "bus.conf")}`, "--nofork", "--nopidfile", "--print-address=1"], {
    stdio: ["ignore", "pipe", "ignore"],
  });
  const children = [daemon];
  const stop = async () => {
    for (const child of children.reverse()) await ended(child, child === daemon ? "dbus-daemon" : "the logind stand-in");
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    const address = await within(10000, firstLine(daemon.stdout), "dbus-daemon");
    const mock = spawn("/usr/bin/python3", ["-m", "dbusmock", "--session", "--template", "logind"], {
      env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address },
      stdio: "ignore",
    });
    children.push(mock);
    await run("gdbus", ["wait", "--address", address, "--timeout", "30", LOGIND]);
    const call = (path, method, ...args) =>
      run("gdbus", ["call", "--address", address, "--dest", LOGIND, "--object-path", path, "--method", method, ...args]);
    // Our session, active on its seat: the program finds it by $XDG_SESSION_ID.
    await call("/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddSession", "c1", "seat0", String(process.getuid()), "tester", "true");
    const emitSessionSignal = (name) =>
      call(SESSION_PATH, "org.freedesktop.DBus.Mock.EmitSignal", "org.freedesktop.login1.Session", name, "''", "@av []");
    return { address, emitSessionSignal, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

// --- what a person does and sees ----------------------------------------------------------------

async function waitFor(driver, script, what, timeout = 15000, ...args) {
  try {
    await driver.wait(async () => driver.executeScript(script, ...args), timeout);
  } catch (e) {
    // What the screen showed instead, for the artifacts.
    await screenshot(driver, `failed-${what.replace(/[^A-Za-z0-9]+/g, "-")}.png`).catch(() => {});
    throw new Error(`${what}: ${e.message}`);
  }
}

const visibleText = (driver, text) =>
  waitFor(
    driver,
    "return [...document.querySelectorAll('body *')].some((el) => el.children.length === 0 && el.offsetParent !== null && el.textContent.trim() === arguments[0])",
    `the text "${text}"`,
    15000,
    text,
  );

// A vault for the journey: made through the bridge (the first run itself is another journey's and
// needs the account server), then closed, and the page loaded again so it starts from the unlock
// screen as after any start with a vault.
async function vaultMade(driver, name) {
  const created = await bridgeCall(driver, "vault_create", { name, masterPassword: PASSWORD }, 30000);
  assert.equal(created.value?.ok, true, JSON.stringify(created.value?.error));
  assert.equal((await bridgeCall(driver, "vault_lock")).value?.ok, true);
  await driver.navigate().refresh();
  await waitFor(driver, "return document.documentElement.hasAttribute('data-quorel-bridge')", "the bridge after the reload");
  await unlockScreenReady(driver);
}

async function unlockScreenReady(driver) {
  await waitFor(
    driver,
    "return document.querySelector(\".app[data-phase='locked']\") !== null && document.activeElement?.getAttribute('autocomplete') === 'current-password'",
    "the unlock screen",
  );
}

async function typeIntoPassword(driver, text) {
  const field = await driver.findElement(By.css("input[autocomplete='current-password']"));
  await field.sendKeys(text, Key.ENTER);
}

async function unlockByScreen(driver) {
  await typeIntoPassword(driver, PASSWORD);
  await waitFor(driver, "return document.querySelector('.shell .vault-pill') !== null", "the open vault");
}

const sidebarButton = (driver, label) =>
  driver.findElement(By.xpath(`//aside[contains(@class,'sidebar')]//button[normalize-space(.//span[@class='nav__label'])='${label}']`));

async function openTool(driver, label, heading) {
  await (await sidebarButton(driver, label)).click();
  await waitFor(driver, "return document.querySelector('#tool-title')?.textContent.trim() === arguments[0]", `the ${heading} screen`, 15000, heading);
}

// Everything on screen as a person reads it: the rendered text and the hints inside empty fields.
// Generated passwords are content, not interface text, and are left out.
const SCREEN_TEXT = `
  let text = document.body.innerText;
  for (const el of document.querySelectorAll('.generated__value')) text = text.split(el.innerText).join(' ');
  const hints = [...document.querySelectorAll('[placeholder]')].filter((el) => el.offsetParent !== null).map((el) => el.placeholder);
  return [text, ...hints].join('\\n');`;

// --- the Italian texts that the English catalogue cannot produce ---------------------------------

async function catalogue(file, name) {
  const source = readFileSync(resolve(import.meta.dirname, "../src/i18n", file), "utf8");
  const js = ts.transpileModule(source, { compilerOptions: { module: ts.ModuleKind.ESNext, target: ts.ScriptTarget.ES2022 } }).outputText;
  return (await import(`data:text/javascript;base64,${Buffer.from(js).toString("base64")}`))[name];
}

const escape = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");
const asWord = (s) => new RegExp(`(?<![\\p{L}\\p{N}])${escape(s)}(?![\\p{L}\\p{N}])`, "u");

// The fixed pieces of a text: placeholders cut it, each form of a plural group is a piece of its own.
function pieces(text) {
  const out = [];
  const rest = text.replace(/\{[A-Za-z0-9_]+\|([^{}|]*)\|([^{}|]*)\}/g, (_, one, other) => {
    out.push(one, other);
    return "\u0000";
  });
  out.push(...rest.split(/\{[A-Za-z0-9_]+\}|\u0000/));
  return out
    .map((p) => p.trim().replace(/^[\s.,:;!?…()"'«»·–—-]+|[\s.,:;!?…()"'«»·–—-]+$/gu, ""))
    .filter((p) => (p.match(/\p{L}/gu) ?? []).length >= 3);
}

async function italianOnlyPieces() {
  const [it, en] = await Promise.all([catalogue("it.ts", "it"), catalogue("en.ts", "en")]);
  const english = Object.values(en);
  const found = new Map();
  for (const piece of Object.values(it).flatMap(pieces)) {
    if (found.has(piece)) continue;
    const word = asWord(piece);
    if (!english.some((text) => word.test(text))) found.set(piece, word);
  }
  return [...found];
}

async function italianSeen(driver, italian) {
  const text = await driver.executeScript(SCREEN_TEXT);
  return italian.filter(([, word]) => word.test(text)).map(([piece]) => piece);
}

// --- the journeys -------------------------------------------------------------------------------

test("journey: the screen lock locks the open vault; after five wrong passwords the next attempt is held back", async () => {
  const logind = await startLogind();
  cleanups.push(logind.stop);
  const p = await startProgram({ env: { DBUS_SYSTEM_BUS_ADDRESS: logind.address, XDG_SESSION_ID: "c1" } });
  cleanups.push(p.stop);
  const { driver } = p;

  await vaultMade(driver, "Lavoro");
  await unlockByScreen(driver);
  await screenshot(driver, "journey4-open.png");

  await logind.emitSessionSignal("Lock");
  await unlockScreenReady(driver);
  await visibleText(driver, "Cassaforte bloccata al blocco dello schermo.");
  // Locked in the back end too, not only on the page.
  assert.equal((await bridgeCall(driver, "items_search", { query: "", filters: { scope: "all" }, sort: "title" })).value?.error?.code, "locked");
  await screenshot(driver, "journey4-locked.png");

  // Every failed answer the page receives, counted as it arrives.
  await driver.executeScript(`
    window.__failures = 0;
    document.addEventListener('quorel:reply', (e) => {
      if (JSON.parse(e.detail).value?.error?.code === 'unlock_failed') window.__failures += 1;
    });`);
  // While an attempt is under way its form keeps moving: each time the busy button comes, something
  // in it runs an animation with no end (a transition of its own colours ends at once).
  await driver.executeScript(`
    window.__turning = [];
    new MutationObserver(() => {
      const button = document.querySelector("button[type='submit']");
      if (!button?.disabled) return;
      window.__turning.push(document.getAnimations().some((a) => a instanceof CSSAnimation && a.playState === 'running' &&
        a.effect?.getComputedTiming().iterations === Infinity && button.contains(a.effect.target)));
    }).observe(document.querySelector('.unlock'), { subtree: true, attributes: true, attributeFilter: ['disabled'] });`);
  for (let i = 1; i <= 5; i++) {
    await typeIntoPassword(driver, `Sbagliata-Del-Tutto-${i}`);
    await waitFor(driver, "return window.__failures === arguments[0]", `failed attempt ${i}`, 30000, i);
    await visibleText(driver, "Password principale o Chiave segreta non corretta.");
    await unlockScreenReady(driver);
    await waitFor(
      driver,
      "const f = document.querySelector(\"input[autocomplete='current-password']\"); return f.value === '' && !document.querySelector(\"button[type='submit']\").disabled",
      `the form ready again after attempt ${i}`,
    );
  }
  await screenshot(driver, "journey4-wrong.png");
  const turning = await driver.executeScript("return window.__turning");
  assert.ok(turning.length > 0 && turning.every(Boolean), `the busy button kept still in ${turning.filter((t) => !t).length} of ${turning.length} looks`);

  // Even the right password is held back now.
  await typeIntoPassword(driver, PASSWORD);
  await visibleText(driver, "Troppi tentativi. Attendi qualche secondo e riprova.");
  assert.equal(await driver.executeScript("return document.querySelector(\".app[data-phase='locked']\") !== null"), true);
  assert.equal((await bridgeCall(driver, "items_search", { query: "", filters: { scope: "all" }, sort: "title" })).value?.error?.code, "locked");
  await screenshot(driver, "journey4-rate-limited.png");
});

test("journey: settings changed on the settings screen are kept across a restart; in English no Italian text is left", async () => {
  const italian = await italianOnlyPieces();
  assert.ok(italian.some(([piece]) => piece === "Impostazioni salvate"), "the catalogue was read");

  const dirs = profile();
  cleanups.push(() => removeProfile(dirs));
  const first = await startProgram({ dirs, keep: true });
  cleanups.push(first.stop);
  let driver = first.driver;
  await vaultMade(driver, "Journey");
  await unlockByScreen(driver);
  await openTool(driver, "Impostazioni", "Impostazioni");

  const choose = async (label, value) => {
    const select = await driver.findElement(By.xpath(`//label[normalize-space(.)='${label}']/following-sibling::select`));
    await (await select.findElement(By.css(`option[value='${value}']`))).click();
  };
  const switchOf = (label) => driver.findElement(By.xpath(`//label[span[normalize-space(.)='${label}']]/input`));
  await choose("Blocco automatico per inattività", "15");
  await (await switchOf("Blocca alla sospensione del computer")).click();
  await (await switchOf("Blocca alla riduzione a icona")).click();
  await (await driver.findElement(By.css("input[type='range']"))).sendKeys(Key.ARROW_RIGHT, Key.ARROW_RIGHT);
  await choose("Tema", "light");
  await waitFor(driver, "return document.documentElement.dataset.theme === 'light'", "the light theme");
  await visibleText(driver, "Impostazioni salvate.");
  const changed = { autoLockMinutes: 15, lockOnSleep: false, lockOnMinimize: true, clipboardClearSeconds: 40, theme: "light", language: "it" };
  // The back end holds the last of the saves before the window is closed.
  await driver.wait(async () => {
    const saved = (await bridgeCall(driver, "settings_get")).value?.data ?? {};
    return Object.entries(changed).every(([k, v]) => saved[k] === v);
  }, 15000);
  await screenshot(driver, "journey5-settings-changed.png");

  // Closed as a person closes it, then started again on the same profile.
  await driver.close();
  assert.equal(await within(15000, exited(first.app), "exit after close"), 0, first.appOut.text);
  await first.stop();
  const second = await startProgram({ dirs });
  cleanups.push(second.stop);
  driver = second.driver;
  await unlockScreenReady(driver);
  assert.equal(await driver.executeScript("return document.documentElement.dataset.theme"), "light");
  await unlockByScreen(driver);
  await openTool(driver, "Impostazioni", "Impostazioni");
  const selected = (label) =>
    driver.executeScript(`return document.evaluate("//label[normalize-space(.)='${label}']/following-sibling::select", document, null, 9, null).singleNodeValue.value`);
  const switched = (label) =>
    driver.executeScript(`return document.evaluate("//label[span[normalize-space(.)='${label}']]/input", document, null, 9, null).singleNodeValue.checked`);
  assert.equal(await selected("Blocco automatico per inattività"), "15");
  assert.equal(await switched("Blocca alla sospensione del computer"), false);
  assert.equal(await switched("Blocca al blocco dello schermo"), true);
  assert.equal(await switched("Blocca alla riduzione a icona"), true);
  assert.equal(await driver.executeScript("return document.querySelector(\"input[type='range']\").value"), "40");
  assert.equal(await selected("Tema"), "light");
  await screenshot(driver, "journey5-settings-kept.png");

  // The check sees Italian where Italian is shown.
  assert.ok((await italianSeen(driver, italian)).includes("Blocco automatico per inattività"));
  await choose("Lingua", "en");
  await waitFor(driver, "return document.documentElement.lang === 'en'", "the page in English");
  await waitFor(driver, "return document.querySelector('#tool-title')?.textContent.trim() === 'Settings'", "the settings heading in English");
  assert.deepEqual(await italianSeen(driver, italian), [], "settings");
  await screenshot(driver, "journey5-settings-en.png");

  for (const [label, heading] of [
    ["Generator", "Password generator"],
    ["Password health", "Password health"],
    ["Import and export", "Import and export"],
    ["Backup", "Backup"],
    ["Updates", "Updates"],
  ]) {
    await openTool(driver, label, heading);
    await waitFor(driver, "return document.querySelector('[aria-busy=\"true\"]') === null", `${label} loaded`);
    assert.deepEqual(await italianSeen(driver, italian), [], label);
    await screenshot(driver, `journey5-${label.toLowerCase().replaceAll(" ", "-")}-en.png`);
  }

  await (await sidebarButton(driver, "All items")).click();
  await waitFor(driver, "return document.querySelector('.items .pane__empty') !== null", "the item list");
  assert.deepEqual(await italianSeen(driver, italian), [], "item list");
  await screenshot(driver, "journey5-list-en.png");
  await driver.findElement(By.css("body")).sendKeys(Key.chord(Key.CONTROL, "n"));
  await waitFor(driver, "return document.querySelector('.editor form') !== null", "the new item editor");
  assert.deepEqual(await italianSeen(driver, italian), [], "item editor");
  await screenshot(driver, "journey5-editor-en.png");

  await (await driver.findElement(By.css(".sidebar__lock"))).click();
  await unlockScreenReady(driver);
  await visibleText(driver, "Vault locked.");
  assert.deepEqual(await italianSeen(driver, italian), [], "unlock screen");
  await screenshot(driver, "journey5-unlock-en.png");
});
