// The page's own work on the item list's reply, in Node (the same engine family as the page's
// script, without painting): the bridge's reply text parsed, then what the page computes from it
// before the list can be drawn. The whole matching list (`items_search`, as the page used it: the
// favourites group, each row's place, the side bar's counts and tags) against the stretch in view
// (`items_window`, one block of 100 rows, and the side bar's `items_counts`).
//
//   node bench/list_reply.mjs [items] [runs]
const ITEMS = Number(process.argv[2] ?? 10000);
const RUNS = Number(process.argv[3] ?? 30);
const WORDS = ["alba", "brina", "cedro", "duna", "eco", "faro", "gelso", "isola", "lago", "monte"];

function summary(i) {
  const word = WORDS[i % 10];
  return {
    id: (i * 2654435761).toString(16).padStart(32, "0").slice(-32),
    kind: "login",
    title: `${word} ${i}`,
    site: `${word}${i}.example.org`,
    username: `utente${i}@example.org`,
    folderId: null,
    tags: i % 4 === 0 ? [WORDS[(i >> 2) % 10]] : [],
    favorite: i % 40 === 0,
    trashed: false,
    hasPassword: true,
    hasTotp: i % 5 === 0,
    modifiedAt: 1700000000 + ((i * 7919) % 100000),
  };
}

const rows = Array.from({ length: ITEMS }, (_, i) => summary(i));
const bridge = (data) => JSON.stringify({ id: 7, ok: true, value: { ok: true, data, error: null } });
const wholeText = bridge(rows);
const favorites = rows.filter((r) => r.favorite);
const shownOrder = [...favorites, ...rows.filter((r) => !r.favorite)];
const windowText = bridge({ matched: ITEMS, total: ITEMS, favorites: favorites.length, from: 0, rows: shownOrder.slice(0, 100), found: null });
const counts = { all: ITEMS, favorites: favorites.length, trash: 0, kinds: { login: ITEMS }, folders: {}, tags: {} };
for (const r of rows) for (const t of r.tags) counts.tags[t] = (counts.tags[t] ?? 0) + 1;
const countsText = bridge(counts);

// What the page computed from the whole list: the groups, every row's place, the counts and tags.
function wholePage(text) {
  const list = JSON.parse(text).value.data;
  const fav = list.filter((i) => i.favorite);
  const groups = [fav, list.filter((i) => !i.favorite)];
  const placed = new Map();
  let y = 0;
  groups.forEach((g, gi) => {
    y += 34;
    g.forEach((item, index) => {
      placed.set(item.id, { top: y, group: gi, index });
      y += 60;
    });
  });
  const c = { all: list.length, favorites: 0, kinds: {}, folders: {}, tags: {}, ids: new Set(list.map((i) => i.id)) };
  for (const item of list) {
    if (item.favorite) c.favorites += 1;
    c.kinds[item.kind] = (c.kinds[item.kind] ?? 0) + 1;
    if (item.folderId) c.folders[item.folderId] = (c.folders[item.folderId] ?? 0) + 1;
    for (const tag of item.tags) c.tags[tag] = (c.tags[tag] ?? 0) + 1;
  }
  const tags = new Set();
  for (const item of list) for (const tag of item.tags) tags.add(tag);
  return placed.size + [...tags].sort((a, b) => a.localeCompare(b)).length + c.ids.size;
}

// What the page computes from one stretch and the counts.
function windowPage(text, sidebar) {
  const reply = JSON.parse(text).value.data;
  const loaded = new Map();
  reply.rows.forEach((row, i) => loaded.set(reply.from + i, row));
  let n = loaded.size;
  if (sidebar) n += Object.keys(JSON.parse(sidebar).value.data.tags).sort((a, b) => a.localeCompare(b)).length;
  return n;
}

function time(label, bytes, fn) {
  const ms = [];
  let sink = 0;
  for (let i = 0; i < RUNS; i++) {
    const start = process.hrtime.bigint();
    sink += fn();
    ms.push(Number(process.hrtime.bigint() - start) / 1e6);
  }
  ms.sort((a, b) => a - b);
  console.log(
    `${label.padEnd(44)} reply ${String(bytes).padStart(9)} B   median ${ms[ms.length >> 1].toFixed(2).padStart(7)} ms   worst ${ms.at(-1).toFixed(2).padStart(7)} ms   (${sink > 0 ? "ok" : "?"})`,
  );
}

console.log(`${ITEMS} items, ${RUNS} runs each`);
time("unlock, whole list (items_search)", wholeText.length, () => wholePage(wholeText));
time("unlock, rows in view + counts (items_window)", windowText.length + countsText.length, () => windowPage(windowText, countsText));
time("keystroke, whole list (items_search)", wholeText.length, () => wholePage(wholeText));
time("keystroke, rows in view (items_window)", windowText.length, () => windowPage(windowText, null));
