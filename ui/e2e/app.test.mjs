// The built page in headless Chromium (the system's own browser, never a downloaded one), on the
// demo backend because it is served over plain http without the window's bridge.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtemp, mkdir, rm } from "node:fs/promises";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { CHROMIUM, CHROMIUM_ARGS } from "./browser.mjs";
import { serve } from "./server.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
const dist = join(here, "..", "dist");
const shots = join(here, "..", "test-results", "screenshots");
// The sample vault's master password of the demo world.
const SAMPLE_PASSWORD = "pesca-lampione-giallo-42";

let server;
let profile;
let context;

before(async () => {
  server = await serve(dist);
  profile = await mkdtemp(join(tmpdir(), "quorel-ui-"));
  await mkdir(shots, { recursive: true });
  context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    viewport: { width: 1280, height: 800 },
    locale: "it-IT",
    args: ["--headless", ...CHROMIUM_ARGS],
  });
  // Nothing may leave the page's own origin.
  await context.route("**/*", (route) => (route.request().url().startsWith(server.url) ? route.continue() : route.abort()));
});

after(async () => {
  await context?.close();
  await server?.close();
  if (profile) await rm(profile, { recursive: true, force: true });
});

async function openPage() {
  const page = await context.newPage();
  const problems = [];
  page.on("console", (message) => {
    if (message.type() === "error" || message.type() === "warning") problems.push(`${message.type()}: ${message.text()}`);
  });
  page.on("pageerror", (error) => problems.push(`pageerror: ${error.message}`));
  page.on("requestfailed", (request) => problems.push(`requestfailed: ${request.url()}`));
  const requested = [];
  page.on("request", (request) => requested.push(new URL(request.url()).pathname));
  page.requested = requested;
  await page.goto(server.url);
  await page.locator(".app[data-phase='locked']").waitFor();
  await page.evaluate(() => document.fonts.ready);
  return { page, problems };
}

async function look(page) {
  return page.evaluate(() => ({
    lang: document.documentElement.lang,
    theme: document.documentElement.dataset.theme,
    background: getComputedStyle(document.body).backgroundColor,
    banner: document.querySelector(".demo-banner")?.textContent ?? null,
    fontsLoaded: [...document.fonts].filter((f) => f.status === "loaded").map((f) => f.family),
  }));
}

test("the page loads without console errors in both themes and both languages", async () => {
  const { page, problems } = await openPage();
  const cases = [
    { lang: "it", theme: "dark", background: "rgb(11, 16, 32)", banner: "Modalità dimostrativa", press: ".quick__btn--lang" },
    { lang: "en", theme: "dark", background: "rgb(11, 16, 32)", banner: "Demo mode", press: ".quick__btn--theme" },
    { lang: "en", theme: "light", background: "rgb(246, 247, 252)", banner: "Demo mode", press: ".quick__btn--lang" },
    { lang: "it", theme: "light", background: "rgb(246, 247, 252)", banner: "Modalità dimostrativa", press: null },
  ];
  for (const expected of cases) {
    await page.waitForFunction(
      ([lang, theme]) => document.documentElement.lang === lang && document.documentElement.dataset.theme === theme,
      [expected.lang, expected.theme],
    );
    const seen = await look(page);
    assert.equal(seen.background, expected.background);
    assert.ok(seen.banner?.startsWith(expected.banner), `banner in ${expected.lang}: ${seen.banner}`);
    assert.ok(seen.fontsLoaded.includes("IBM Plex Sans"), "the embedded sans face is in use");
    await page.screenshot({ path: join(shots, `unlock-${expected.lang}-${expected.theme}.png`) });
    if (expected.press) await page.locator(expected.press).click();
  }
  assert.deepEqual(problems, []);
  await page.close();
});

test("the first screen comes up without transitions, which come on once it is drawn; reduced motion stops them", async () => {
  assert.match(await (await fetch(server.url)).text(), /<html[^>]*class="starting"/);
  const { page, problems } = await openPage();
  const transition = () => page.evaluate(() => getComputedStyle(document.documentElement).getPropertyValue("--transition").trim());
  await page.waitForFunction(() => !document.documentElement.classList.contains("starting"));
  assert.match(await transition(), /^\.14s/);
  await page.emulateMedia({ reducedMotion: "reduce" });
  assert.equal(await transition(), "0s");
  await page.emulateMedia({ reducedMotion: "no-preference" });
  assert.match(await transition(), /^\.14s/);
  assert.deepEqual(problems, []);
  await page.close();
});

test("each screen's faces are loaded before it is first drawn; the extended Latin face only when a text needs it", async () => {
  const page = await context.newPage();
  const requested = [];
  page.on("request", (request) => requested.push(new URL(request.url()).pathname));
  // Looks at the faces as each screen enters the page, before it is laid out or drawn.
  await page.addInitScript(() => {
    window.facesAt = {};
    const faces = { locked: [400, 500, 600, 700].map((w) => `${w} 1em "IBM Plex Sans"`), unlocked: ['400 1em "IBM Plex Mono"'] };
    new MutationObserver(() => {
      const phase = document.querySelector(".app")?.getAttribute("data-phase");
      if (phase in faces && !(phase in window.facesAt)) window.facesAt[phase] = faces[phase].map((face) => document.fonts.check(face));
    }).observe(document, { childList: true, subtree: true, attributes: true });
  });
  await page.goto(server.url);
  await page.locator(".app[data-phase='locked']").waitFor();
  await page.locator("input[type='password']").fill(SAMPLE_PASSWORD);
  await page.keyboard.press("Enter");
  await page.locator(".app[data-phase='unlocked']").waitFor();
  assert.deepEqual(await page.evaluate(() => window.facesAt), { locked: [true, true, true, true], unlocked: [true] });
  assert.ok(requested.some((path) => /ibm-plex-sans-latin-400-normal/.test(path)));
  assert.ok(!requested.some((path) => /ibm-plex-sans-latin-ext-/.test(path)), requested.join(" "));
  await page.close();
});

test("the demo backend answers a call and its lock event brings back the unlock screen", async () => {
  const { page, problems } = await openPage();
  await page.locator("input[type='password']").fill(SAMPLE_PASSWORD);
  const started = Date.now();
  await page.locator("button[type='submit']").click();
  await page.locator(".app[data-phase='unlocked']").waitFor();
  assert.ok(Date.now() - started >= 120, "the demo answers after its latency");
  await page.screenshot({ path: join(shots, "unlocked-it-dark.png") });

  const commands = await page.evaluate(() => window.quorelDemo.calls.map((call) => call.cmd));
  assert.ok(commands.includes("settings_get") && commands.includes("vault_list") && commands.includes("vault_unlock"));
  assert.equal(await page.evaluate(() => window.quorelDemo.calls.find((c) => c.cmd === "vault_unlock").args.secretKey), null);

  // Only the demo module was loaded, never the bridge modules.
  assert.ok(
    page.requested.some((path) => /^\/assets\/mock-[\w-]+\.js$/.test(path)),
    page.requested.join(" "),
  );
  assert.ok(!page.requested.some((path) => /^\/assets\/(core|event)-/.test(path)));

  await page.evaluate(() => window.quorelDemo.simulateLock("idle"));
  await page.locator(".app[data-phase='locked']").waitFor();
  await page.getByRole("status").waitFor();
  assert.equal(await page.locator("input[type='password']").inputValue(), "");
  assert.deepEqual(problems, []);
  await page.close();
});
