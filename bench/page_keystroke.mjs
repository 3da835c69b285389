// The page's own work for one search keystroke at 10,000 items, without the real window: the page
// built from `ui/` (unminified, so components keep their names; React in its production form) on
// the demo backend in headless Chromium, with a 10,000-login demo vault (one in 40 a favourite, one
// in 5 with a 2FA code, one in 10 with a weak password, one in 20 sharing its password). Each
// keystroke is timed from the key event in four stretches, medians over the keystrokes:
// - key -> request: the page's work until it sends `items_window`, and the key's own render;
// - backend: the demo's search, which stands in for the service's (not the page's work; the demo
//   answers in the page's own thread, so a search asked before the key's render delays that render);
// - reply -> rows: from the reply to React's commit of the list showing the new result;
// - rows -> painted: from that commit to the end of the next frame (style, layout, paint record),
//   which includes the wait for the frame's turn;
// and the components React rendered (before the reply and after it), the page's DOM changes inside
// the list column and outside it, and Chromium's own style and layout time for the keystroke.
// Run twice: with nothing selected (as after unlock) and with an item open in the detail pane.
//
//   make build-ui    # once, for ui/node_modules
//   node bench/page_keystroke.mjs [items] [keystrokes]
//   BENCH_NAMES=1 node bench/page_keystroke.mjs     # also the rendered components by name
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";

const ui = fileURLToPath(new URL("../ui/", import.meta.url));
const { launchChromium } = await import(join(ui, "e2e", "browser.mjs"));
const { serve } = await import(join(ui, "e2e", "server.mjs"));
const { demoItemsSave, demoLogin, demoVaultOpen, mixedPassword, wordyLogin } = await import(join(ui, "bench", "demoVault.mjs"));

const ITEMS = Number(process.argv[2] ?? 10000);
const KEYSTROKES = Number(process.argv[3] ?? 64);
const WORDS = ["alpha", "bravo", "carta", "delta", "posta", "banca", "forum", "negozio", "viaggio", "lavoro", "casa", "scuola"];
// Words typed letter by letter and taken back, as someone looking for an entry does.
const TYPED = ["posta 1", "banca", "lavoro 7", "casa 42", "forum"];
const KEYS = TYPED.flatMap((word) => [...word, ...Array(word.length).fill("Backspace")]);

// React's commits, seen through the hook its developer tools use (also called by production
// builds): the components each commit rendered, and whether the list then showed what was expected.
const HOOK = `
  (() => {
    const named = (f) => {
      const type = f.type && (f.type.type ?? f.type.render ?? f.type);
      return (type && (type.displayName || type.name)) || "?";
    };
    // Function, class, forwardRef and simple memo components; a memo with its own comparison is
    // counted by the function inside it.
    const COMPONENT = new Set([0, 1, 11, 15]);
    const rendered = (fiber, names) => {
      let n = 0;
      for (let f = fiber; f; f = f.sibling) {
        if (COMPONENT.has(f.tag) && (f.flags & 1) === 1) {
          n += 1;
          names.push(named(f));
        }
        // A subtree React did not visit keeps the flags of an older commit.
        if (f.child && !(f.alternate && f.alternate.child === f.child)) n += rendered(f.child, names);
      }
      return n;
    };
    window.__bench = null;
    window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
      supportsFiber: true,
      isDisabled: false,
      renderers: new Map(),
      inject: () => 1,
      checkDCE: () => undefined,
      onCommitFiberUnmount: () => undefined,
      onPostCommitFiberRoot: () => undefined,
      onCommitFiberRoot: (_id, root) => {
        const b = window.__bench;
        if (!b || b.keyAt === null) return;
        const at = performance.now();
        const names = [];
        const current = root.current;
        const count = current.alternate && current.alternate.child === current.child ? 0 : rendered(current.child, names);
        b.commits.push({ at, count, names, afterReply: b.replyAt !== null });
        if (b.rowsAt === null && b.replyAt !== null && b.shows()) b.rowsAt = at;
      },
    };
  })();`;

// Built afresh from the sources, unminified (names kept), under its release policy.
const dist = mkdtempSync(join(tmpdir(), "quorel-bench-page-"));
const built = spawnSync("npx", ["vite", "build", "--outDir", dist, "--emptyOutDir", "--minify", "false", "--logLevel", "warn"], {
  cwd: ui,
  stdio: "inherit",
});
if (built.status !== 0) process.exit(1);
const server = await serve(dist);
const browser = await launchChromium();

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length === 0 ? NaN : s.length % 2 ? s[s.length >> 1] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 860 }, locale: "it-IT" });
  await context.addInitScript(HOOK);
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send("Performance.enable");
  await demoVaultOpen(page, server.url);

  await demoItemsSave(
    page,
    Array.from({ length: ITEMS }, (_, i) =>
      demoLogin({
        ...wordyLogin(i, WORDS),
        username: `utente${i}`,
        password: mixedPassword(i),
        totp: i % 5 === 0 ? "JBSWY3DPEHPK3PXP" : null,
        favorite: i % 40 === 0,
      }),
    ),
  );
  await page.evaluate(() => {
    const demo = window.quorelDemo;
    // The stretches of each keystroke: when `items_window` is asked and answered.
    const base = demo.invoke.bind(demo);
    window.__ask = base;
    demo.invoke = async (cmd, args) => {
      const b = window.__bench;
      const asked = performance.now();
      const reply = await base(cmd, args);
      if (b && b.keyAt !== null && cmd === "items_window" && b.requestAt === null) {
        b.requestAt = asked;
        b.backendMs = performance.now() - asked;
        // The reply reaches the page a task later, as the bridge's does.
        await new Promise((resolve) => setTimeout(resolve, 0));
        b.replyAt = performance.now();
      }
      return reply;
    };
    document.addEventListener("keydown", (e) => window.__bench && window.__bench.keyAt === null && (window.__bench.keyAt = e.timeStamp), true);
    document.addEventListener("input", () => window.__bench && window.__bench.inputAt === null && (window.__bench.inputAt = performance.now()), true);
  });
  // A refresh of the list (a sort changed and back) brings the new items in.
  await page.getByRole("combobox").first().selectOption("modified");
  await page.waitForFunction((n) => (document.querySelector(".list__count")?.textContent ?? "").replace(/\D/g, "") === String(n), ITEMS + 8, {
    timeout: 120_000,
  });
  await page.getByRole("combobox").first().selectOption("title");
  await page.locator(".health-widget__sub").filter({ hasNotText: /Analisi|Checking/ }).waitFor({ timeout: 120_000 });
  await page.waitForTimeout(500);

  const series = async (label) => {
    await page.locator("#search").focus();
    const runs = [];
    let typed = "";
    for (const key of KEYS.slice(0, KEYSTROKES)) {
      typed = key === "Backspace" ? typed.slice(0, -1) : typed + key;
      await page.evaluate(async (query) => {
        // What the list must show for this query: its count and first row.
        const reply = await window.__ask("items_window", {
          query,
          filters: { scope: "all" },
          sort: "title",
          from: 0,
          count: 1,
          favoritesFirst: true,
          totpOnly: false,
          only: null,
          find: null,
        });
        const count = reply.data.total;
        const first = reply.data.rows[0]?.title ?? null;
        const list = document.querySelector(".list");
        const mutations = { inList: 0, outside: 0 };
        const observer = new MutationObserver((records) => {
          for (const r of records) {
            if (list && list.contains(r.target)) mutations.inList += 1;
            else mutations.outside += 1;
          }
        });
        observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
        window.__bench = {
          keyAt: null,
          inputAt: null,
          requestAt: null,
          backendMs: null,
          replyAt: null,
          rowsAt: null,
          commits: [],
          mutations,
          observer,
          shows: () => {
            const shown = (document.querySelector(".list__count")?.textContent ?? "").replace(/\D/g, "");
            const firstRow = document.querySelector(".item-row__title")?.textContent ?? null;
            return count === 0 ? document.querySelector(".list-empty") !== null : shown === String(count) && firstRow === first;
          },
        };
      }, typed);
      const before = await cdp.send("Performance.getMetrics");
      await page.keyboard.press(key);
      const r = await page.evaluate(
        () =>
          new Promise((resolve) => {
            const b = window.__bench;
            const look = () => {
              if (b.rowsAt === null) return void setTimeout(look, 5);
              requestAnimationFrame(() => {
                const frameAt = performance.now();
                setTimeout(() => {
                  const paintedAt = performance.now();
                  // Anything still to come from the keystroke (a late commit) is counted too.
                  setTimeout(() => {
                    b.observer.takeRecords();
                    b.observer.disconnect();
                    const before = b.commits.filter((c) => !c.afterReply);
                    const after = b.commits.filter((c) => c.afterReply);
                    resolve({
                      toRequest: b.requestAt - b.keyAt,
                      toInput: b.inputAt - b.keyAt,
                      toCommit: b.commits.length > 0 ? b.commits[0].at - b.keyAt : NaN,
                      commitToRequest: b.commits.length > 0 ? b.requestAt - b.commits[0].at : NaN,
                      backend: b.backendMs,
                      toRows: b.rowsAt - b.replyAt,
                      toPaint: paintedAt - b.rowsAt,
                      frame: paintedAt - frameAt,
                      waiting: b.replyAt - b.requestAt - b.backendMs,
                      total: paintedAt - b.keyAt,
                      commitsBefore: before.length,
                      renderedBefore: before.reduce((n, c) => n + c.count, 0),
                      renderedAfter: after.reduce((n, c) => n + c.count, 0),
                      names: b.commits.flatMap((c) => c.names.map((name) => (c.afterReply ? `reply: ${name}` : `key:   ${name}`))),
                      mutations: b.mutations,
                    });
                  }, 50);
                });
              });
            };
            look();
          }),
      );
      const after = await cdp.send("Performance.getMetrics");
      const metric = (m, name) => m.metrics.find((x) => x.name === name)?.value ?? 0;
      r.styleLayout = 1000 * (metric(after, "RecalcStyleDuration") + metric(after, "LayoutDuration") - metric(before, "RecalcStyleDuration") - metric(before, "LayoutDuration"));
      r.page = r.toRequest + r.toRows + r.frame;
      runs.push(r);
      await page.waitForTimeout(60);
    }
    const f = (key) => median(runs.map((r) => r[key])).toFixed(1).padStart(6);
    console.log(`\n${label}: ${runs.length} keystrokes, medians`);
    console.log(`  key -> items_window asked    ${f("toRequest")} ms   (renders: ${f("renderedBefore")} components in ${f("commitsBefore")} commits)`);
    console.log(`    key -> input event          ${f("toInput")} ms   (the browser's dispatch and the key's listeners)`);
    console.log(`    key -> keystroke committed  ${f("toCommit")} ms   (the field and list drawn for the key; asked ${f("commitToRequest")} ms after it)`);
    console.log(`  demo backend's search        ${f("backend")} ms   (stands in for the service; not the page's)`);
    console.log(`  the reply's wait for the page${f("waiting")} ms   (the typed letter's own frame, painted meanwhile)`);
    console.log(`  reply -> new rows committed  ${f("toRows")} ms   (renders: ${f("renderedAfter")} components)`);
    console.log(`  rows -> frame painted        ${f("toPaint")} ms   (its frame's work ${f("frame")} ms; style and layout of the keystroke ${f("styleLayout")} ms)`);
    console.log(`  the page's own work          ${f("page")} ms   (on the keystroke's path: to the request, reply to rows, the frame's work)`);
    console.log(`  key to painted               ${f("total")} ms   (the backend, the waits and the frame's turn included)`);
    console.log(`  DOM changes                  in the list ${median(runs.map((r) => r.mutations.inList))}, outside it ${median(runs.map((r) => r.mutations.outside))}`);
    if (process.env.BENCH_NAMES) {
      const tally = new Map();
      for (const r of runs) for (const name of r.names) tally.set(name, (tally.get(name) ?? 0) + 1);
      for (const [name, n] of [...tally].sort((a, b) => b[1] - a[1]).slice(0, 40)) console.log(`    ${(n / runs.length).toFixed(1).padStart(6)}  ${name}`);
    }
  };

  console.log(`${ITEMS + 8} items (the sample's 8 and ${ITEMS} logins), Chromium headless`);
  await series("nothing selected");
  await page.locator("#search").fill("");
  await page.locator(".item-row").nth(3).click();
  await page.locator(".pane h1, .pane h2").first().waitFor();
  await page.waitForTimeout(300);
  await series("an item open in the detail pane");
} finally {
  await browser.close();
  await server.close();
  rmSync(dist, { recursive: true, force: true });
}
