// Search speed with 10,000 items in the demo world, run by hand (not part of `make test`):
//   npx vite build && node bench/search.mjs
// For 50 keystrokes in the search box, the time from the key event to the first frame painted
// after the list shows that query's result; the demo's answer delay is set to 0 so that only the
// page is timed. Prints the median and the slowest keystroke; the target is a median ≤ 50 ms.
import { fileURLToPath } from "node:url";
import { join } from "node:path";
import { chromium } from "playwright-core";
import { serve } from "../e2e/server.mjs";
import { demoItemsSave, demoLogin, demoVaultOpen, wordyLogin } from "./demoVault.mjs";

const here = fileURLToPath(new URL(".", import.meta.url));
const ITEMS = Number(process.env.ITEMS ?? 10_000);
const WORDS = ["alpha", "bravo", "carta", "delta", "posta", "banca", "forum", "negozio", "viaggio", "lavoro", "casa", "scuola"];
// 50 keystrokes: words typed letter by letter, with spaces and backspaces between them.
const KEYS = [
  ..."alp",
  "Backspace",
  "Backspace",
  "Backspace",
  ..."banca 1",
  "Backspace",
  ..."2",
  "Backspace",
  "Backspace",
  ..."lavoro",
  "Backspace",
  "Backspace",
  "Backspace",
  "Backspace",
  "Backspace",
  "Backspace",
  ..."posta 99",
  "Backspace",
  "Backspace",
  "Backspace",
  "Backspace",
  "Backspace",
  "Backspace",
  "Backspace",
  "Backspace",
  ..."casa 5",
  "Backspace",
].slice(0, 50);

const server = await serve(join(here, "..", "dist"));
const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM_PATH ?? "/usr/bin/chromium",
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking"],
});
const page = await browser.newPage({ viewport: { width: 1280, height: 860 } });
await demoVaultOpen(page, server.url);

await demoItemsSave(
  page,
  Array.from({ length: ITEMS }, (_, i) =>
    demoLogin({
      ...wordyLogin(i, WORDS),
      username: `user${i}`,
      favorite: i % 97 === 0,
    }),
  ),
);
// A refresh of the shell (a sort change) brings the 10,000 items into the list.
await page.getByRole("combobox").first().selectOption("modified");
await page.waitForFunction((n) => document.querySelector(".list__count")?.textContent?.startsWith(String(n)), ITEMS + 8, {
  timeout: 60_000,
});
await page.getByRole("combobox").first().selectOption("title");

// Scrolling the whole list: frames slower than 50 ms while scrolling.
const scroll = await page.evaluate(async () => {
  const el = document.querySelector(".list__scroll");
  const frames = [];
  let last = performance.now();
  for (let y = 0; y < el.scrollHeight; y += 600) {
    el.scrollTop = y;
    await new Promise((r) => requestAnimationFrame(r));
    const now = performance.now();
    frames.push(now - last);
    last = now;
  }
  frames.sort((a, b) => a - b);
  return {
    frames: frames.length,
    median: frames[frames.length >> 1],
    worst: frames.at(-1),
    rows: document.querySelectorAll(".item-row").length,
  };
});

await page.evaluate(() => (document.querySelector(".list__scroll").scrollTop = 0));
await page.locator("#search").focus();
await page.evaluate(() => {
  window.__keyAt = 0;
  document.addEventListener("keydown", () => (window.__keyAt = performance.now()), true);
});
const times = [];
let typed = "";
for (const key of KEYS) {
  typed = key === "Backspace" ? typed.slice(0, -1) : typed + key;
  const expected = await page.evaluate(async (query) => {
    const reply = await window.quorelDemo.invoke("items_search", { query, filters: { scope: "all" }, sort: "title" });
    // The page puts favourites first when the list mixes them with other items.
    const rows = reply.data;
    const favorite = rows.find((r) => r.favorite);
    const mixed = favorite && rows.some((r) => !r.favorite);
    return { count: rows.length, first: (mixed ? favorite : rows[0])?.title ?? null };
  }, typed);
  await page.keyboard.press(key);
  const ms = await page.evaluate(
    ({ count, first }) =>
      new Promise((resolve) => {
        const check = () => {
          const shown = document.querySelector(".list__count")?.textContent ?? "";
          const firstRow = document.querySelector(".item-row__title")?.textContent ?? null;
          const emptyOk = count === 0 && document.querySelector(".list-empty") !== null;
          if ((shown.startsWith(`${count} `) && (count === 0 || firstRow === first)) || emptyOk) {
            // The next frame after the list changed is the one that paints it.
            requestAnimationFrame(() => setTimeout(() => resolve(performance.now() - window.__keyAt), 0));
          } else {
            requestAnimationFrame(check);
          }
        };
        check();
      }),
    expected,
  );
  times.push(ms);
}
times.sort((a, b) => a - b);
const median = (times[24] + times[25]) / 2;
console.log(`items: ${ITEMS + 8}, keystrokes: ${times.length}`);
console.log(`key to painted list: median ${median.toFixed(1)} ms, slowest ${times.at(-1).toFixed(1)} ms (target: median ≤ 50 ms)`);
console.log(
  `scrolling: ${scroll.frames} frames, median ${scroll.median.toFixed(1)} ms, slowest ${scroll.worst.toFixed(1)} ms, rows in the page ${scroll.rows}`,
);
await browser.close();
await server.close();
