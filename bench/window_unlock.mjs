// A 10,000-login vault opened in the program window beside the same database in KeePassXC, both
// timed by the screen and both given the keys through XTEST (xdotool) the same way: the password
// typed into the unlock screen, then Enter. Each run starts each program afresh (taking turns) and
// measures, medians over the runs:
// - the password's last letter to its dot in the unlock field (the least a key can show, the mark
//   the search's letter is held to);
// - Enter to the first visible reaction: the first frame after the key that shows anything the
//   screen did not show just before it (window_screen.mjs), with where it changed, and to the busy
//   form: the first such frame new where the form's button is;
// - Enter to the list painted: the frame from which the screen shows the list (window_screen.mjs),
//   and for the program also from the unlock reply (as the page receives it) to the painted list,
//   with the longest spell without a new frame on the way; and to the list's rows as they stay
//   (the first frame from which the list's place holds what it settles on: the whole screen also
//   waits for the side bar's health score, drawn once every password is rated);
// - memory with the vault open and listed (sum of Pss of every process, /proc/PID/smaps_rollup);
// - the work after the list shows (processor seconds, all processes, over its first 30 s: the
//   unlock's follow-up, and the engine reclaiming what the unlock used), then idle with the list
//   shown (processor seconds a second over the 20 s after that, when nothing is left to do);
// - End in the list (the last entry selected and shown) to its first change, to the list's place
//   holding its last rows, and to the settled screen, from the list's first entry;
// - one search keystroke (Ctrl+F, then "7", which 3,439 of the 10,000 logins contain) to its first
//   change, to the letter in the search field (the first frame new in the field's place) and to
//   the repainted list, and its stretches as the page sees them (key to the list's request, the
//   request's reply, reply to the new rows in the page, then to the next frame's turn).
// The places are the page's own elements for the program (read through WebDriver) and fixed
// rectangles for KeePassXC (its window at the screen's corner, 800x600, as 2.7.4 lays it out).
// The timed keys (Enter and the search's letter) go through an xdotool already running, so each
// time starts when the key goes out, not with a new process's start.
// Both programs are timed by one rule: the first frame after the key from which the screen stays
// with the list shown. A still screen alone is not that frame: at Enter KeePassXC greys its form
// and holds it nearly still for as long as it opens the database (seconds at 10,000 entries), and a
// search's typed letter shows before its list. So each program's list, as its screen shows it after
// the unlock and after the search, is learnt in one untimed run first, by what each program says
// (the page's list for the program, KeePassXC's window title losing "[Locked]"), then taken from
// the screen seconds later, once it has long held still; the timed runs then wait, by the screen
// alone and the same way for both, for a frame like that list before they look for the settled
// screen.
// The vault uses the program's smallest key-derivation cost, the least the vault format admits
// (Argon2id at 256 MiB, 3 passes: about half a second here), the database keepassxc-cli's smallest
// (a tenth of a second), so the program's Enter figure carries about 0.4 s of key derivation more.
//
//   apt-get install -y keepassxc xdotool      # the peer program and the key sender
//   make build-ui && cmake --build build/release --target quorel
//   ui/window/private-session.sh node bench/window_unlock.mjs [path/to/quorel[@NAME=value...],...] [runs] [items]
//
// With QUOREL_BENCH_CPUS=0-1 both programs (all their processes) run on those processors alone
// (taskset), as on a laptop's two cores; the screen's watcher is not bound. QUOREL_BENCH_BESIDE=N
// adds other work there: N processes that keep a processor busy (at the usual priority, as a build
// or a browser would), started once the vault is made and ended with the bench.
//
// The private session gives the program a session bus and a keyring of its own, where the vault's
// Secret Key is kept, so each start unlocks with the password alone. WebDriver attaches to the
// program only to read the reply's moment; the keys never go through it.
// Several builds of the program (or one with extra environment after "@"), separated by commas,
// take their turns in the same run, as in window_start.mjs.
import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { keepassStart } from "./window_keepassxc.mjs";
import { screenStart } from "./window_screen.mjs";
import {
  bound, compareLine, focusWindow, framesLine, interleaved, keySender, makeVaults, median, profileDirs, profileRemove, programCost, programVariants, quorelStart, sleep, xdotool,
} from "./window_support.mjs";

const VARIANTS = programVariants(process.argv[2]);
const RUNS = Number(process.argv[3] ?? 6);
const ITEMS = Number(process.argv[4] ?? 10000);
const PASSWORD = "banco-di-prova-sulla-riva-4217";
const SETTLE_SECONDS = 30;
const IDLE_SECONDS = 20;
const SHOTS = process.env.QUOREL_BENCH_SHOTS;
const CPUS = process.env.QUOREL_BENCH_CPUS || null;
const BESIDE = Number(process.env.QUOREL_BENCH_BESIDE ?? 0);
// Before each timed key the screen holds still this long: each tile's states over it (a caret on
// and off) are what the key's frames are held against.
const STILL_MS = 1600;
// KeePassXC's places on screen (its window at 0,0): the Unlock button, the search field and the
// list's rows.
const KEEPASS_PLACES = {
  password: { x: 80, y: 256, w: 640, h: 31 },
  busy: { x: 508, y: 417, w: 103, h: 31 },
  field: { x: 578, y: 39, w: 208, h: 31 },
  rows: { x: 244, y: 124, w: 534, h: 168 },
};
// The same places in the page, in the page's pixels (the view fills the window).
const PLACE_OF = `
  const r = document.querySelector(arguments[0])?.getBoundingClientRect();
  return r ? { x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height) } : null;`;

// The page's moment (epoch milliseconds) of the first unlock reply it receives.
const REPLY_WATCH = `
  window.__benchReplyAt = null;
  const sent = new Map();
  document.addEventListener('quorel:invoke', (e) => { try { const c = JSON.parse(e.detail); sent.set(c.id, c.cmd); } catch {} }, true);
  document.addEventListener('quorel:reply', (e) => {
    try {
      const r = JSON.parse(e.detail);
      if (sent.get(r.id) === 'vault_unlock' && window.__benchReplyAt === null) window.__benchReplyAt = performance.timeOrigin + performance.now();
    } catch {}
  }, true);`;

// Resolves once the page's list shows its rows and the count `arguments[0]`.
const LISTED = `
  const [count, done] = arguments;
  const listed = () => {
    const shown = document.querySelector('.list__count')?.textContent ?? '';
    return document.querySelectorAll('.list__rows .item-row').length > 0 && shown.replace(/\\D/g, '') === String(count);
  };
  const look = () => (listed() ? done(true) : setTimeout(look, 20));
  look();`;
// The page's own moments of the search keystroke (performance.now()): the key event's first
// listener, the end of the frame that draws the typed letter, the list's request sent and
// answered, the list's count changed (the new rows are in the page) and the next frame's turn.
const KEY_WATCH = `
  const s = (window.__benchKey = { key: null, keyRaf: null, keyFrame: null, asked: null, answered: null, rows: null, frame: null });
  const ids = new Set();
  window.addEventListener('keydown', () => {
    if (s.key !== null) return;
    s.key = performance.now();
    requestAnimationFrame(() => {
      s.keyRaf = performance.now();
      setTimeout(() => { s.keyFrame = performance.now(); }, 0);
    });
  }, true);
  document.addEventListener('quorel:invoke', (e) => {
    try { const c = JSON.parse(e.detail); if (c.cmd === 'items_window' && s.key !== null && s.asked === null) { s.asked = performance.now(); ids.add(c.id); } } catch {}
  }, true);
  document.addEventListener('quorel:reply', (e) => {
    try { const r = JSON.parse(e.detail); if (ids.has(r.id) && s.answered === null) s.answered = performance.now(); } catch {}
  }, true);
  const was = document.querySelector('.list__count')?.textContent;
  new MutationObserver((_, observer) => {
    if (s.rows !== null || document.querySelector('.list__count')?.textContent === was) return;
    s.rows = performance.now();
    observer.disconnect();
    requestAnimationFrame(() => setTimeout(() => { s.frame = performance.now(); }, 0));
  }).observe(document.querySelector('.list'), { subtree: true, childList: true, characterData: true });`;
// The page's moments for End (performance.now()): the key, each call sent and answered after it
// (by name), the page's first change (the selection drawn), the detail showing the entry selected
// and the next frame's turn after that.
const END_WATCH = `
  const s = (window.__benchEnd = { key: null, calls: [], committed: null, shown: null, frame: null });
  const ids = new Map();
  window.addEventListener('keydown', () => { if (s.key === null) s.key = performance.now(); }, true);
  document.addEventListener('quorel:invoke', (e) => {
    try { const c = JSON.parse(e.detail); if (s.key !== null) { ids.set(c.id, s.calls.length); s.calls.push({ cmd: c.cmd, sent: performance.now(), answered: null }); } } catch {}
  }, true);
  document.addEventListener('quorel:reply', (e) => {
    try { const r = JSON.parse(e.detail); if (ids.has(r.id)) s.calls[ids.get(r.id)].answered = performance.now(); } catch {}
  }, true);
  new MutationObserver((_, observer) => {
    if (s.key === null || s.shown !== null) return;
    if (s.committed === null) s.committed = performance.now();
    const title = document.querySelector('.item-row[aria-current="true"] .item-row__title')?.textContent;
    if (!title || !document.querySelector('.detail h1')?.textContent.includes(title)) return;
    s.shown = performance.now();
    observer.disconnect();
    requestAnimationFrame(() => setTimeout(() => { s.frame = performance.now(); }, 0));
  }).observe(document.body, { subtree: true, childList: true, characterData: true });`;
// Resolves once the list's last entry (of `arguments[0]`) is selected and its detail shows its title.
const LAST_SHOWN = `
  const [count, done] = arguments;
  const look = () => {
    const row = document.querySelector('.item-row[aria-current="true"]');
    const slot = row?.closest('.item-row__slot');
    const title = row?.querySelector('.item-row__title')?.textContent;
    const shown = title && [...document.querySelectorAll('.detail h1, .detail h2')].some((h) => h.textContent.includes(title));
    return slot?.getAttribute('aria-posinset') === String(count) && shown ? done(true) : setTimeout(look, 20);
  };
  look();`;
// Resolves once the list's count is no longer `arguments[0]`.
const FILTERED = `
  const [count, done] = arguments;
  const look = () => {
    const shown = (document.querySelector('.list__count')?.textContent ?? '').replace(/\\D/g, '');
    return shown !== '' && shown !== String(count) ? done(shown) : setTimeout(look, 20);
  };
  look();`;

// Resolves once the X window's title is no longer `was` (KeePassXC drops "[Locked]" as it opens).
async function titleChanged(display, id, was, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  while ((await xdotool(display, "getwindowname", id)) === was) {
    if (Date.now() > end) throw new Error(`the window title stayed "${was}"`);
    await sleep(20);
  }
}

const root = mkdtempSync(join(tmpdir(), "quorel-bench-unlock-"));
const screen = await screenStart();
const results = Object.fromEntries([...VARIANTS.map((v) => [v.label, []]), ["keepassxc", []]]);
const loads = [];
const now = () => performance.timeOrigin + performance.now();
const others = [];
try {
  const { kdbx, dirs } = await makeVaults(VARIANTS[0].bin, root, screen.display, ITEMS, PASSWORD);
  console.log(`vault and database made with ${ITEMS} logins; ${RUNS} runs each, taking turns`);
  // Each in a session of its own, as another program would be (the scheduler shares the
  // processors between sessions first, then between the threads of each by their priority).
  // Each stops once the bench is gone, also when the bench is killed.
  const busy = `while kill -0 ${process.pid} 2>/dev/null; do :; done`;
  for (let i = 0; i < BESIDE; i++) others.push(spawn(...bound(CPUS, "sh", ["-c", busy]), { stdio: "ignore", detached: true }));
  if (SHOTS) mkdirSync(SHOTS, { recursive: true });

  // Each program's screen with the list after the unlock and after the search (tiles of a frame),
  // from its untimed run.
  const lists = {};
  // Where each program's list of rows is in its window, from its untimed run.
  const listPlaces = {};
  // A frame within this share of a learnt list shows that list (the greyed form is about 30 % away,
  // the typed letter before KeePassXC's search list about 11 %).
  const LIKE = 0.05;

  const measure = async (which, run, learn = false) => {
    const variant = VARIANTS.find((v) => v.label === which);
    const fresh = profileDirs(join(root, `${which}-${run}`), ["home", "cache", "run", "data"]);
    await sleep(300);
    let since = await screen.mark();
    const started =
      variant
        ? await quorelStart(variant.bin, { ...dirs, cache: fresh.cache }, screen.display, { automation: true, env: variant.env, cpus: CPUS })
        : keepassStart(kdbx, fresh, screen.display, { cpus: CPUS });
    try {
      await screen.settle({ since, quietMs: 1500 });
      if (variant) {
        const driver = await started.attach();
        // At 100,000 items under load the list may take longer than WebDriver's default half minute.
        await driver.manage().setTimeouts({ script: 300000 });
        await driver.executeScript(REPLY_WATCH);
      }
      const { id: windowId, x: windowX, y: windowY, width: windowWidth, height: windowHeight } = await focusWindow(screen.display, started.app.pid);
      // A place on screen: KeePassXC's fixed one, or the page's element where the window is.
      const place = async (name, selector) => {
        if (!variant) return KEEPASS_PLACES[name];
        const r = await started.driver.executeScript(PLACE_OF, selector);
        if (!r) throw new Error(`${which}: no ${selector} in the page`);
        return { ...r, x: r.x + windowX, y: r.y + windowY };
      };
      // The pointer rests where nothing under it reacts to it, before the unlock and after it (the
      // foot of the item pane; KeePassXC's empty foot, then its details pane): a row lit under
      // it, or a tooltip, would come in between the frames a key brings.
      const pointerAside = () => xdotool(screen.display, "mousemove", String(windowX + windowWidth - 60), String(windowY + windowHeight - 40));
      await pointerAside();
      await sleep(1000);
      // The password but its last letter, which is timed.
      const typedPart = PASSWORD.slice(0, -1);
      const typedIs = (text) => started.driver.executeScript("return document.querySelector('.unlock form input[type=password]')?.value === arguments[0]", text);
      await xdotool(screen.display, "type", "--delay", "15", typedPart);
      // Under load the page may drop keys typed while its field takes the focus: typed again.
      for (let i = 0; variant && i < 5; i++) {
        if (await typedIs(typedPart)) break;
        await xdotool(screen.display, "key", "ctrl+a", "BackSpace");
        await xdotool(screen.display, "type", "--delay", "15", typedPart);
      }
      const keys = keySender(screen.display);
      await keys.send("getmouselocation");
      const passwordPlace = await place("password", ".unlock form input[type=password]");
      await sleep(STILL_MS);
      since = await screen.mark();
      await keys.send(`type ${PASSWORD.at(-1)}`);
      // One dot is less than the 1 % a settled screen allows: the screen is only awaited still.
      const dotted = await screen.settle({ since, quietMs: 1000, needChange: false, places: { password: passwordPlace } });
      let passwordLetterMs = dotted.places.password.changed === null ? null : dotted.places.password.changed - since;
      if (variant && !(await typedIs(PASSWORD))) {
        passwordLetterMs = null;
        await xdotool(screen.display, "key", "ctrl+a", "BackSpace");
        await xdotool(screen.display, "type", "--delay", "15", PASSWORD);
      }
      const busyPlace = await place("busy", ".unlock form button[type=submit]");
      const listPlace = listPlaces[which] && { ...listPlaces[which], x: listPlaces[which].x + windowX, y: listPlaces[which].y + windowY };
      const lockedTitle = await xdotool(screen.display, "getwindowname", windowId);
      await sleep(STILL_MS);
      since = await screen.mark();
      await keys.send("key Return");
      let listed;
      if (learn) {
        // Each program says when its list is there (KeePassXC's title changes before it paints the
        // list, and may hold a half-painted form still for seconds after): the list is taken from
        // the screen once the idle spell below is over.
        if (variant) await started.driver.executeAsyncScript(LISTED, ITEMS);
        else await titleChanged(screen.display, windowId, lockedTitle);
        listed = await screen.settle({ since, quietMs: 2000, places: { busy: busyPlace } });
      } else {
        listed = await screen.settle({ since, quietMs: 2000, like: lists[which].unlock, likeWithin: LIKE, places: { busy: busyPlace, list: listPlace } });
      }
      if (learn) {
        const rows = await place("rows", ".list__scroll");
        listPlaces[which] = { ...rows, x: rows.x - windowX, y: rows.y - windowY };
      }
      if (listed.timedOut) throw new Error(`${which} run ${run + 1}: no list on screen within a minute of Enter`);
      // The first frame after the key that shows something new: the program's first visible
      // reaction, and where; and the first new frame in a place, or the one from which it held.
      const first = (seen) => (seen.first ? seen.first.t - since : null);
      const where = (seen) => (seen.first ? `${seen.first.w}x${seen.first.h}+${seen.first.x}+${seen.first.y}` : "nowhere");
      const at = (t) => (t === null ? null : t - since);
      const r = {
        passwordLetterMs,
        enterMs: listed.shown === null ? null : listed.shown - since, firstMs: first(listed), firstWhere: where(listed), busyMs: at(listed.places.busy.changed),
        gapMs: listed.gap, frames: framesLine(listed, since), rowsMs: at(listed.places.list?.held ?? null),
      };
      if (variant) {
        const replyAt = await started.driver.executeScript("return window.__benchReplyAt");
        r.replyMs = replyAt === null || listed.shown === null ? null : listed.shown - replyAt;
        r.replyRowsMs = replyAt === null || r.rowsMs === null ? null : since + r.rowsMs - replyAt;
      }
      if (SHOTS) screen.shot(join(SHOTS, `${which}-${learn ? "learnt" : run}-listed.png`));
      await sleep(1000);
      const open = programCost(started.app.pid);
      r.pss = open.pss;
      r.anon = open.anon;
      await sleep(SETTLE_SECONDS * 1000);
      const settled = programCost(started.app.pid);
      r.afterList = settled.cpu - open.cpu;
      await sleep(IDLE_SECONDS * 1000);
      r.idle = (programCost(started.app.pid).cpu - settled.cpu) / IDLE_SECONDS;
      if (learn) lists[which] = { unlock: (await screen.settle({ since: now(), quietMs: 1000, needChange: false })).sig };

      // End from the list's first entry, which takes the focus first: the program's first row, and
      // in KeePassXC (whose search field has it after the unlock) its first entry clicked; the
      // pointer then goes aside again.
      if (variant) {
        await started.driver.executeScript("document.querySelector('.list__rows .item-row[tabindex=\"0\"]')?.focus()");
        await started.driver.executeScript(END_WATCH);
      } else {
        await xdotool(screen.display, "mousemove", "--window", windowId, "400", "139", "click", "1");
        await pointerAside();
      }
      const rowsPlace = await place("rows", ".list__rows");
      await sleep(STILL_MS);
      // A key timed to its settled screen. In the untimed run the program says when it is done
      // (KeePassXC says nothing: its screen 5 s after it has held still is taken), and that screen
      // is learnt as `name`; the timed runs wait for a frame like it.
      const timedKey = async (key, name, places, programDone) => {
        since = await screen.mark();
        await keys.send(key);
        let seen;
        if (learn) {
          if (variant) await programDone();
          seen = await screen.settle({ since, quietMs: 2000, places });
          await sleep(5000);
          lists[which][name] = (await screen.settle({ since: now(), quietMs: 1000, needChange: false })).sig;
        } else {
          seen = await screen.settle({ since, quietMs: 2000, like: lists[which][name], likeWithin: LIKE, places });
        }
        if (seen.timedOut) throw new Error(`${which} run ${run + 1}: the ${name} list not on screen within a minute of its key`);
        return seen;
      };

      const ended = await timedKey("key End", "end", { rows: rowsPlace }, () => started.driver.executeAsyncScript(LAST_SHOWN, ITEMS));
      r.endMs = ended.shown === null ? null : ended.shown - since;
      r.endFirstMs = first(ended);
      r.endWhere = where(ended);
      r.endRowsMs = at(ended.places.rows.held);
      if (variant) {
        const e = await started.driver.executeScript("return window.__benchEnd");
        const at = (t) => (t === null ? "n/a" : Math.round(t - e.key));
        r.endPage = `${e.calls.map((c) => `${c.cmd} ${at(c.sent)}-${at(c.answered)}`).join(", ")}, selection in the page ${at(e.committed)}, detail shown ${at(e.shown)}, next frame's turn ${at(e.frame)} ms`;
      }

      await xdotool(screen.display, "key", "ctrl+f");
      const fieldPlace = await place("field", "#search");
      if (variant) await started.driver.executeScript(KEY_WATCH);
      await sleep(STILL_MS);
      const found = await timedKey("type 7", "search", { field: fieldPlace }, () => started.driver.executeAsyncScript(FILTERED, ITEMS));
      keys.stop();
      r.searchMs = found.shown === null ? null : found.shown - since;
      r.letterMs = first(found);
      r.letterWhere = where(found);
      r.glyphMs = at(found.places.field.changed);
      if (variant) {
        const k = await started.driver.executeScript("return window.__benchKey");
        const span = (a, b) => (k[a] === null || k[b] === null ? null : k[b] - k[a]);
        r.stretches = {
          toAsked: span("key", "asked"), keyRaf: span("key", "keyRaf"), keyFrame: span("key", "keyFrame"), service: span("asked", "answered"), toRows: span("answered", "rows"), toFrame: span("rows", "frame"),
        };
      }
      if (SHOTS) screen.shot(join(SHOTS, `${which}-${learn ? "learnt" : run}-search.png`));
      if (learn) {
        console.log(`${which.padEnd(9)} untimed run: its list learnt after the unlock and after the search`);
        return;
      }
      results[which].push(r);
      const ms = (x) => (x === null || x === undefined ? "n/a" : `${Math.round(x)} ms`);
      console.log(
        `${which.padEnd(9)} run ${run + 1}: the password's last letter ${ms(r.passwordLetterMs)}, Enter to the first change on screen ${ms(r.firstMs)} (${r.firstWhere}), to the busy form ${ms(r.busyMs)}, to list painted ${ms(r.enterMs)}` +
          (variant ? ` (reply to painted ${ms(r.replyMs)})` : "") +
          `, to its rows as they stay ${ms(r.rowsMs)}` +
          (variant ? ` (reply to them ${ms(r.replyRowsMs)})` : "") +
          `, longest still spell ${ms(r.gapMs)}, Pss listed ${(r.pss / 1024).toFixed(0)} MiB, work after the list ${r.afterList.toFixed(2)} s, idle ${r.idle.toFixed(4)} s/s, ` +
          `End: first change ${ms(r.endFirstMs)} (${r.endWhere}), last rows ${ms(r.endRowsMs)}, last entry ${ms(r.endMs)}${variant ? ` (in the page: ${r.endPage})` : ""}, ` +
          `search keystroke: first change ${ms(r.letterMs)} (${r.letterWhere}), letter in the field ${ms(r.glyphMs)}, list ${ms(r.searchMs)}` +
          (variant
            ? ` (key to request ${ms(r.stretches.toAsked)}, to the typed letter's frame ${ms(r.stretches.keyFrame)} (its turn at ${ms(r.stretches.keyRaf)}), request to reply ${ms(r.stretches.service)}, ` +
              `reply to new rows ${ms(r.stretches.toRows)}, rows to the next frame's turn ${ms(r.stretches.toFrame)})`
            : "") +
          r.frames,
      );
    } finally {
      await started.stop();
      profileRemove(fresh.root);
    }
  };
  for (const which of [...VARIANTS.map((v) => v.label), "keepassxc"]) await measure(which, 0, true);
  await interleaved(RUNS, [...VARIANTS.map((v) => v.label), "keepassxc"], loads, measure);

  const k = results.keepassxc;
  console.log(
    `\nmedians over ${RUNS} runs each (load average ${Math.min(...loads).toFixed(1)}-${Math.max(...loads).toFixed(1)}` +
      `${CPUS ? `, both programs on processors ${CPUS}` : ""}${BESIDE ? ` beside ${BESIDE} busy processes` : ""}):`,
  );
  // Where each program's first change was, run by run.
  const places = (rows, key) => [...new Set(rows.map((r) => r[key]))].join(", ");
  for (const v of VARIANTS) {
    const q = results[v.label];
    console.log(`${v.label}: ${v.bin}${Object.keys(v.env).length ? ` with ${JSON.stringify(v.env)}` : ""}`);
    console.log(compareLine("Enter to the first visible reaction", q.map((r) => r.firstMs), k.map((r) => r.firstMs), "ms"));
    console.log(`  where: Quorel ${places(q, "firstWhere")}; KeePassXC ${places(k, "firstWhere")}`);
    console.log(compareLine("Enter to the busy form", q.map((r) => r.busyMs), k.map((r) => r.busyMs), "ms"));
    console.log(compareLine(`Enter to the ${ITEMS.toLocaleString("en")}-item list painted`, q.map((r) => r.enterMs), k.map((r) => r.enterMs), "ms"));
    console.log(compareLine("  longest spell without a new frame", q.map((r) => r.gapMs), k.map((r) => r.gapMs), "ms"));
    console.log(`${"unlock reply to the painted list".padEnd(48)} Quorel ${Math.round(median(q.map((r) => r.replyMs)))} ms`);
    console.log(compareLine("Enter to the list's rows as they stay", q.map((r) => r.rowsMs), k.map((r) => r.rowsMs), "ms"));
    console.log(`${"unlock reply to the list's rows as they stay".padEnd(48)} Quorel ${Math.round(median(q.map((r) => r.replyRowsMs)))} ms (target 150 ms)`);
    console.log(compareLine("memory with the vault open and listed (Pss)", q.map((r) => r.pss / 1024), k.map((r) => r.pss / 1024), "MiB"));
    console.log(compareLine("  its anonymous part", q.map((r) => r.anon / 1024), k.map((r) => r.anon / 1024), "MiB"));
    console.log(compareLine(`work in the ${SETTLE_SECONDS} s after the list shows`, q.map((r) => r.afterList), k.map((r) => r.afterList), "s", 2));
    console.log(compareLine("idle processor with the list shown, after that", q.map((r) => r.idle), k.map((r) => r.idle), "s/s", 4));
    console.log(compareLine("End to its first visible change", q.map((r) => r.endFirstMs), k.map((r) => r.endFirstMs), "ms"));
    console.log(`  where: Quorel ${places(q, "endWhere")}; KeePassXC ${places(k, "endWhere")}`);
    console.log(compareLine("End to the last rows in the list", q.map((r) => r.endRowsMs), k.map((r) => r.endRowsMs), "ms"));
    console.log(compareLine("End to the last entry shown", q.map((r) => r.endMs), k.map((r) => r.endMs), "ms"));
    console.log(compareLine("a letter to its dot in the unlock field", q.map((r) => r.passwordLetterMs), k.map((r) => r.passwordLetterMs), "ms"));
    console.log(compareLine("a search keystroke to its first visible change", q.map((r) => r.letterMs), k.map((r) => r.letterMs), "ms"));
    console.log(`  where: Quorel ${places(q, "letterWhere")}; KeePassXC ${places(k, "letterWhere")}`);
    console.log(compareLine("  to the letter in the search field", q.map((r) => r.glyphMs), k.map((r) => r.glyphMs), "ms"));
    console.log(compareLine("one search keystroke to the repainted list", q.map((r) => r.searchMs), k.map((r) => r.searchMs), "ms"));
    const stretch = (key) => `${Math.round(median(q.map((r) => r.stretches[key]).filter((x) => x !== null)))} ms`;
    console.log(
      `  in the page: key to request ${stretch("toAsked")}, to the typed letter's frame ${stretch("keyFrame")}, request to reply ${stretch("service")}, ` +
        `reply to new rows ${stretch("toRows")}, rows to the next frame's turn ${stretch("toFrame")}`,
    );
  }
} finally {
  for (const other of others) other.kill("SIGKILL");
  await screen.stop();
  await sleep(200);
  try {
    rmSync(root, { recursive: true, force: true, maxRetries: 20, retryDelay: 50 });
  } catch {
    // A web process still ending may hold its cache a moment longer: the folder is left to the system.
  }
}
process.exit(0);
