// Debian's Chromium for the flows, headless and kept off the network, and a fresh page that
// reaches only the test server and records every console error, warning and page error.
import { readFile } from "node:fs/promises";
import { join } from "node:path";
import { chromium } from "playwright-core";

export const CHROMIUM = process.env.CHROMIUM_PATH ?? "/usr/bin/chromium";

// A second --disable-features replaces the list Playwright passes, so that list is repeated here
// (it keeps the browser's own requests off the network) with the omnibox popup added: a page of
// its own started for every context, which headless costs about a processor-second each time.
const DISABLED_FEATURES = [
  "AimEnabled",
  "AvoidCorsURLLoaderRestartOnRedirect",
  "AvoidUnnecessaryBeforeUnloadCheckSync",
  "DestroyProfileOnBrowserClose",
  "HttpsFirstBalancedModeAutoEnable",
  "HttpsUpgrades",
  "LensOverlay",
  "MediaRouter",
  "NetworkTimeServiceQuerying",
  "OptimizationHints",
  "PreconnectToSearch",
  "SuppressFullscreenFromUnfocusedView",
  "ThirdPartyStoragePartitioning",
  "WebUIOmniboxAimPopup",
  "WebUIOmniboxPopup",
];

export const CHROMIUM_ARGS = [
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  `--disable-features=${DISABLED_FEATURES.join(",")}`,
];

export function launchChromium() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
}

export async function newPage(browser, server) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, locale: "it-IT" });
  await context.route("**/*", (route) => (route.request().url().startsWith(server.url) ? route.continue() : route.abort()));
  const page = await context.newPage();
  const problems = [];
  page.on("console", (m) => {
    if (m.type() === "error" || m.type() === "warning") problems.push(`${m.type()}: ${m.text()}`);
  });
  page.on("pageerror", (e) => problems.push(`pageerror: ${e.message}`));
  return { context, page, problems };
}

// Resolves once the page has run the tasks queued before the call, React's render and its effects
// among them. Under a paused fake clock this is when the page is done with what a step of the clock
// set off (no real timer is pending); a real pause would be a guess at it.
export async function tasksRun(page, turns = 3) {
  await page.evaluate(
    (n) =>
      new Promise((done) => {
        const channel = new MessageChannel();
        let left = n;
        channel.port1.onmessage = () => (--left > 0 ? channel.port2.postMessage(null) : done());
        channel.port2.postMessage(null);
      }),
    turns,
  );
}

let axeSource;

// The serious and critical WCAG violations axe-core finds on the page, one line each.
export async function axeSerious(page) {
  axeSource ??= await readFile(join(import.meta.dirname, "..", "node_modules", "axe-core", "axe.min.js"), "utf8");
  await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const run = await window.axe.run(document, {
      resultTypes: ["violations"],
      runOnly: { type: "tag", values: ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa"] },
    });
    return run.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  });
}
