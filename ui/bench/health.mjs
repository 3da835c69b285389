// Health report speed with many items in the demo world, run by hand (not part of `make test`):
//   npx vite build && node bench/health.mjs            (1,000 and 10,000 items)
//   SIZES=10000,100000 node bench/health.mjs
// For each size, the health screen is opened 10 times; each time is measured from the later of
// the two replies it waits for ("password_health" and "items_search") to the first frame painted
// after the report shows (long lists draw a first screenful, the rest in later tasks). The demo's
// answer delay is 0. Target: ≤ 200 ms with 10,000 items.
import { fileURLToPath } from "node:url";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { serve } from "../e2e/server.mjs";
import { demoItemsSave, demoLogin, demoVaultOpen, mixedPassword } from "./demoVault.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
const SIZES = (process.env.SIZES ?? "1000,10000").split(",").map(Number);
const RUNS = 10;

const server = await serve(join(here, "..", "dist"));
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking"],
});

for (const size of SIZES) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
  await demoVaultOpen(page, server.url);

  await demoItemsSave(
    page,
    Array.from({ length: size }, (_, i) =>
      demoLogin({ title: `Sito ${i}`, urls: [`https://sito${i}.example`], username: `utente${i}`, password: mixedPassword(i) }),
    ),
  );
  await page.evaluate(() => {
    const demo = window.quorelDemo;
    // The moment each reply reaches the page.
    const base = demo.invoke.bind(demo);
    window.__replies = {};
    demo.invoke = async (cmd, args) => {
      const reply = await base(cmd, args);
      window.__replies[cmd] = performance.now();
      return reply;
    };
  });

  await page.getByRole("navigation").getByRole("button", { name: "Salute delle password", exact: true }).click();
  await page.locator(".health__summary").waitFor({ timeout: 120_000 });

  // Each run opens the screen afresh: it starts without a report and draws all of it at once.
  const times = [];
  for (let run = 0; run < RUNS; run++) {
    await page.getByRole("navigation").getByRole("button", { name: "Generatore", exact: true }).click();
    await page.locator(".gen").waitFor();
    const ms = await page.evaluate(
      () =>
        new Promise((resolve) => {
          window.__replies = {};
          [...document.querySelectorAll(".nav__item")].find((b) => b.textContent === "Salute delle password").click();
          const check = () => {
            const r = window.__replies;
            if (r.password_health !== undefined && r.items_search !== undefined && document.querySelector(".health__summary")) {
              const from = Math.max(r.password_health, r.items_search);
              // The next frame after the report is in the page is the one that paints it.
              const seen = performance.now();
              requestAnimationFrame(() => setTimeout(() => resolve([performance.now() - from, seen - from]), 0));
            } else {
              setTimeout(check, 0);
            }
          };
          check();
        }),
    );
    if (process.env.DEBUG) console.log(ms);
    times.push(ms[0]);
  }
  times.sort((a, b) => a - b);
  const rows = await page.locator(".health-row").count();
  console.log(
    `items: ${size + 8}, rows drawn at the last measurement: ${rows}, reply to painted report: median ${times[RUNS >> 1].toFixed(1)} ms, slowest ${times.at(-1).toFixed(1)} ms (target ≤ 200 ms at 10,000)`,
  );
  await page.close();
}

await browser.close();
await server.close();
