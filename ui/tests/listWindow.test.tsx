// The windowed list past its first block, on a demo vault of a few thousand rows: what is drawn
// where the view stands, after scrolling, moving by keyboard, changes and new searches.
import { describe, expect, it } from "vitest";
import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import type { Envelope } from "../src/api/envelope";
import type { ItemDetail, ItemSummary } from "../src/api/types";
import { favoriteToggleInput } from "../src/vault/ItemDetailView";
import { HEADING_HEIGHT, ROW_HEIGHT } from "../src/vault/ItemList";
import { gatedDemo, newLogin, renderShell, shellDrawn, WAIT } from "./support/demoShell";

const ROWS = 3000;
// jsdom lays nothing out: the list is given the height it measures where it has none.
const VIEW = 900;

// Longer than any one wait, so a wait that runs out names what it waited for.
const SLOW = { timeout: 30_000 };

type Gate = Awaited<ReturnType<typeof gatedDemo>>;

const login = newLogin;

const riga = (i: number) => `Riga ${String(i).padStart(4, "0")}`;

/** The sample vault with `ROWS` more logins, its shell drawn with the first rows. */
async function bigVault(): Promise<Gate> {
  const gate = await gatedDemo();
  for (let i = 0; i < ROWS; i++) expect((await gate.demo.invoke("item_save", { item: login(riga(i)) })).ok).toBe(true);
  await shown(gate);
  return gate;
}

/** The list as shown, from the whole search: favourites ahead in the A-Z order. */
async function expectedList(gate: Gate, query = "", sort = "title"): Promise<ItemSummary[]> {
  const reply = await gate.demo.invoke("items_search", { query, filters: { scope: "all" }, sort });
  const rows = reply.data as ItemSummary[];
  return sort === "title" ? [...rows.filter((r) => r.favorite), ...rows.filter((r) => !r.favorite)] : rows;
}

const scroller = () => document.querySelector<HTMLElement>(".list__scroll")!;

/** The shell drawn with its first rows, the list's container given its height. */
async function shown(gate: Gate) {
  renderShell(gate.vaultId);
  await shellDrawn();
  Object.defineProperty(scroller(), "clientHeight", { configurable: true, value: VIEW });
}

function scrollTo(top: number) {
  const el = scroller();
  el.scrollTop = top;
  fireEvent.scroll(el);
}

/** The height at which row `index` of the A-Z group stands, below both headings. */
const azTop = (index: number) => index * ROW_HEIGHT + 2 * HEADING_HEIGHT;

interface Shown {
  index: number;
  top: number;
  id: string;
  title: string;
  current: boolean;
  tabbable: boolean;
}

/** Every drawn row with its place in the whole list (from its place in its group). */
function drawnRows(favorites: number): Shown[] {
  return [...document.querySelectorAll<HTMLElement>(".list__scroll .item-row__slot")]
    .map((slot) => {
      const button = slot.querySelector<HTMLButtonElement>(".item-row")!;
      const az = slot.closest("ul")!.getAttribute("aria-labelledby") === "list-group-az";
      return {
        index: Number(slot.getAttribute("aria-posinset")) - 1 + (az ? favorites : 0),
        top: parseFloat(slot.style.top),
        id: button.dataset.itemId!,
        title: button.querySelector(".item-row__title")!.textContent!,
        current: button.getAttribute("aria-current") === "true",
        tabbable: button.tabIndex === 0,
      };
    })
    .sort((a, b) => a.top - b.top);
}

/**
 * The rows in view fill it without a hole, each the row the whole list has at its place; the
 * rows in view are answered.
 */
function expectViewFilled(whole: ItemSummary[], what: string): Shown[] {
  const favorites = whole.filter((r) => r.favorite).length;
  const top = scroller().scrollTop;
  const inView = drawnRows(favorites).filter((r) => r.top + ROW_HEIGHT > top && r.top < top + VIEW);
  expect(inView.length, `rows in view ${what}`).toBeGreaterThan(0);
  expect(
    inView.map((r) => r.title),
    `rows in view ${what}`,
  ).toEqual(inView.map((r) => whole[r.index]?.title));
  inView.forEach((r, i) => i === 0 || expect(r.index, `row after ${inView[i - 1].title} ${what}`).toBe(inView[i - 1].index + 1));
  const first = inView[0];
  const last = inView.at(-1)!;
  if (first.index > 0) expect(first.top, `the top of the view ${what}`).toBeLessThanOrEqual(top + HEADING_HEIGHT);
  if (last.index < whole.length - 1) expect(last.top + ROW_HEIGHT, `the bottom of the view ${what}`).toBeGreaterThanOrEqual(top + VIEW);
  return inView;
}

async function viewFilled(whole: ItemSummary[], what: string) {
  return waitFor(() => expectViewFilled(whole, what), WAIT);
}

const rowTitled = (title: string) =>
  [...document.querySelectorAll<HTMLButtonElement>(".item-row")].find((r) => r.querySelector(".item-row__title")?.textContent === title);

async function saveEditor(title: string | null, username?: string) {
  if (title !== null) fireEvent.change(await screen.findByRole("textbox", { name: "Titolo" }, WAIT), { target: { value: title } });
  if (username !== undefined) fireEvent.change(screen.getByRole("textbox", { name: "Nome utente" }), { target: { value: username } });
  fireEvent.click(screen.getByRole("button", { name: "Salva" }));
}

async function editSelected(title: string | null, username?: string) {
  fireEvent.click(await screen.findByRole("button", { name: "Modifica" }, WAIT));
  await saveEditor(title, username);
}

async function addLogin(title: string) {
  fireEvent.click(screen.getByRole("button", { name: "Nuova voce" }));
  fireEvent.click(await screen.findByRole("menuitem", { name: "Nuovo accesso" }, WAIT));
  await saveEditor(title);
}

/** The selected row: drawn, the only current and the only one Tab reaches, at its place in the list, in view. */
async function selectionShown(gate: Gate, id: () => string | undefined, what: string, query = "") {
  const whole = await expectedList(gate, query);
  const favorites = whole.filter((r) => r.favorite).length;
  await waitFor(() => {
    const rows = drawnRows(favorites);
    const wanted = id();
    expect(wanted, `the item ${what}`).toBeDefined();
    expect(
      rows.filter((r) => r.current).map((r) => r.id),
      `the current row ${what}`,
    ).toEqual([wanted]);
    expect(
      rows.filter((r) => r.tabbable).map((r) => r.id),
      `the row Tab reaches ${what}`,
    ).toEqual([wanted]);
    const row = rows.find((r) => r.id === wanted)!;
    expect(whole[row.index]?.id, `the place of the row ${what}`).toBe(wanted);
    const top = scroller().scrollTop;
    expect(row.top, `the row in view ${what}`).toBeGreaterThanOrEqual(top);
    expect(row.top + ROW_HEIGHT, `the row in view ${what}`).toBeLessThanOrEqual(top + VIEW);
  }, WAIT);
}

describe("the windowed list past its first block", SLOW, () => {
  it("draws the rows scrolled to, the block entering at the bottom of the view and the last block", async () => {
    const gate = await bigVault();
    const whole = await expectedList(gate);
    expect(whole.length).toBeGreaterThan(ROWS);
    await viewFilled(whole, "at the top");
    // The view's bottom rows are the next block's first ones.
    scrollTo(azTop(1088));
    const across = await viewFilled(whole, "across rows 1100");
    expect(across.at(-1)!.index).toBeGreaterThanOrEqual(1100);
    expect(across[0].index).toBeLessThan(1100);
    scrollTo(azTop(2317));
    await viewFilled(whole, "at row 2317");
    // The end: the last block, shorter than the others.
    const space = parseFloat(document.querySelector<HTMLElement>(".list__space")!.style.height);
    scrollTo(space - VIEW);
    const end = await viewFilled(whole, "at the end");
    expect(end.at(-1)!.title).toBe(whole.at(-1)!.title);
  });

  it("moves by keyboard to rows not yet loaded, drawing the view around them", async () => {
    const gate = await bigVault();
    const whole = await expectedList(gate);
    const focused = () => document.activeElement?.querySelector(".item-row__title")?.textContent ?? null;
    fireEvent.click(rowTitled(whole[2].title)!);
    fireEvent.keyDown(scroller(), { key: "End" });
    await waitFor(() => expect(focused(), "the last row focused").toBe(whole.at(-1)!.title), WAIT);
    await viewFilled(whole, "at the last row");
    for (let i = 2; i <= 12; i++) fireEvent.keyDown(scroller(), { key: "ArrowUp" });
    await waitFor(() => expect(focused(), "eleven rows up from the last").toBe(whole.at(-12)!.title), WAIT);
    await viewFilled(whole, "eleven rows up from the last");
    fireEvent.keyDown(scroller(), { key: "Home" });
    await waitFor(() => expect(focused(), "the first row focused").toBe(whole[0].title), WAIT);
    // Down across the first block's end.
    scrollTo(azTop(90));
    await viewFilled(whole, "at row 90");
    fireEvent.click(rowTitled(whole[99].title)!);
    fireEvent.keyDown(scroller(), { key: "ArrowDown" });
    await waitFor(() => expect(focused(), "row 100 focused").toBe(whole[100].title), WAIT);
    await viewFilled(whole, "at row 100");
  });

  it.each<{ change: string; act: (gate: Gate, shown: ItemSummary[]) => Promise<void>; shows: string | null; gone: string | null }>([
    {
      change: "a rename",
      act: async () => {
        fireEvent.click(rowTitled(riga(1505))!);
        await editSelected(`${riga(1510)} bis`);
      },
      shows: `${riga(1510)} bis`,
      gone: riga(1505),
    },
    {
      change: "a move to the trash",
      act: async () => {
        fireEvent.click(rowTitled(riga(1507))!);
        fireEvent.click(await screen.findByRole("button", { name: "Sposta nel cestino" }, WAIT));
      },
      shows: null,
      gone: riga(1507),
    },
    {
      change: "a new item",
      act: () => addLogin(`${riga(1503)} bis`),
      shows: `${riga(1503)} bis`,
      gone: null,
    },
  ])("shows the rows past the first block as they are after $change", async ({ act, shows, gone }) => {
    const gate = await bigVault();
    const before = await expectedList(gate);
    const at = before.findIndex((r) => r.title === riga(1500));
    scrollTo(azTop(at));
    await viewFilled(before, "before the change");
    await act(gate, before);
    const after = await expectedList(gate);
    await waitFor(() => {
      const titles = expectViewFilled(after, "after the change").map((r) => r.title);
      if (shows) expect(titles).toContain(shows);
      if (gone) expect(titles).not.toContain(gone);
    }, WAIT);
  });

  it("keeps the selection's row past the first block drawn, reached by Tab and brought into view by a save that leaves it in place", async () => {
    const gate = await bigVault();
    const whole = await expectedList(gate);
    scrollTo(azTop(whole.findIndex((r) => r.title === riga(1500))));
    await viewFilled(whole, "at row 1500");
    const chosen = rowTitled(riga(1502))!;
    const id = chosen.dataset.itemId!;
    fireEvent.click(chosen);
    scrollTo(0);
    await viewFilled(whole, "back at the top");
    const asked = gate.calls("items_window").length;
    await editSelected(null, "nuovo utente");
    const refreshed = () =>
      gate
        .calls("items_window")
        .slice(asked)
        .some((c) => c.from === 0 && c.find === id);
    await waitFor(() => expect(refreshed(), "the list asked for again with the selection").toBe(true), WAIT);
    await selectionShown(gate, () => id, "saved in place");
    expect((await expectedList(gate)).findIndex((r) => r.id === id)).toBe(whole.findIndex((r) => r.id === id));
  });
});

// Three hundred health reports on a loaded machine take longer than one list.
const HEALTH_WAIT = { timeout: 40_000 };

describe("the list following its selection", SLOW, () => {
  it.each([
    {
      change: "an edit",
      act: async () => {
        fireEvent.click(rowTitled(riga(3))!);
        await editSelected(`${riga(2500)} bis`);
      },
      title: `${riga(2500)} bis`,
    },
    { change: "an add", act: () => addLogin(`${riga(2000)} bis`), title: `${riga(2000)} bis` },
  ])("draws, selects and scrolls to the item that $change moved into rows not yet loaded", async ({ act, title }) => {
    const gate = await bigVault();
    await act();
    await selectionShown(gate, () => rowTitled(title)?.dataset.itemId, `saved as ${title}`);
  });

  it("shows no row selected beside a renamed item but its own, and selects it as the item shows", async () => {
    const gate = await bigVault();
    fireEvent.click(rowTitled(riga(3))!);
    const id = rowTitled(riga(3))!.dataset.itemId!;
    await screen.findByRole("heading", { name: riga(3), level: 1 }, WAIT);
    const renamed = `${riga(2500)} bis`;
    // Every drawn state from the save on: the selected row, the item shown, the rows in view.
    const faults: string[] = [];
    const look = () => {
      if (document.querySelector(".editor") !== null) return;
      const current = document.querySelector(".item-row[aria-current='true'] .item-row__title")?.textContent ?? null;
      const shown = document.querySelector(".pane .detail h1")?.textContent ?? null;
      if (current !== null && current !== renamed) faults.push(`${current} selected beside ${shown ?? "the loading pane"}`);
      if (shown === renamed && current !== renamed) faults.push(`${renamed} shown with ${current ?? "no row"} selected`);
      const top = scroller().scrollTop;
      const inView = drawnRows(0).filter((r) => r.top + ROW_HEIGHT > top && r.top < top + VIEW);
      if (inView.length === 0) faults.push(`no row drawn in view at ${top}`);
    };
    const observer = new MutationObserver(look);
    observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    // The list's answers are held: first the one that finds the item's new place, then its rows there.
    const before = gate.calls("items_window").length;
    const asked = () => gate.calls("items_window").slice(before);
    const heldAt = (match: (args: Record<string, unknown>) => boolean, what: string) =>
      waitFor(() => {
        const at = asked().findIndex(match);
        expect(at >= 0 && at < gate.heldFor("items_window").length, what).toBe(true);
      }, WAIT);
    const releaseAll = async () => {
      for (const held of gate.heldFor("items_window")) await gate.release(held);
    };
    gate.holding.add("items_window");
    try {
      await editSelected(renamed);
      await heldAt((args) => args.from === 0 && args.find === id, "the list asked again with the item");
      await waitFor(() => expect(document.querySelector(".editor"), "the editor closed").toBeNull(), WAIT);
      await releaseAll();
      await heldAt((args) => (args.from as number) > 0, "the rows at the item's new place asked for");
      gate.holding.delete("items_window");
      await releaseAll();
      await selectionShown(gate, () => id, "renamed");
      await screen.findByRole("heading", { name: renamed, level: 1 }, WAIT);
    } finally {
      observer.disconnect();
      gate.holding.delete("items_window");
    }
    expect(faults).toEqual([]);
  });

  it.each([
    { change: "a search", act: () => fireEvent.change(screen.getByRole("searchbox"), { target: { value: "riga 2" } }), query: "riga 2" },
    {
      change: "a sort",
      act: () => fireEvent.change(screen.getByRole("combobox", { name: "Ordina per" }), { target: { value: "modified" } }),
      sort: "modified",
    },
    {
      change: "a quick filter",
      act: () => fireEvent.click(screen.getByRole("button", { name: "Con 2FA" })),
      only: (r: ItemSummary) => r.hasTotp,
    },
    {
      change: "a sidebar view",
      act: () => fireEvent.click(screen.getByRole("button", { name: "Accessi" })),
      only: (r: ItemSummary) => r.kind === "login",
    },
  ])("starts the list at its top after $change made far down", async ({ act, query, sort, only }) => {
    const gate = await bigVault();
    const whole = await expectedList(gate);
    scrollTo(azTop(2600));
    await viewFilled(whole, "at row 2600");
    act();
    const expected = (await expectedList(gate, query ?? "", sort ?? "title")).filter(only ?? (() => true));
    expect(expected.length).toBeGreaterThan(0);
    await waitFor(() => {
      expect(scroller().scrollTop, "the list at its top").toBe(0);
      expect(expectViewFilled(expected, "after the change")[0].title).toBe(expected[0].title);
    }, WAIT);
  });

  it("keeps its place under Da sistemare when a change brings a new health report", async () => {
    const gate = await gatedDemo();
    // Three hundred items to fix: one weak password shared by all.
    for (let i = 0; i < 300; i++)
      expect((await gate.demo.invoke("item_save", { item: { ...login(riga(i)), password: "debole" } })).ok).toBe(true);
    await shown(gate);
    await waitFor(() => expect(document.querySelector(".item-row .badge"), "the health report drawn").not.toBeNull(), HEALTH_WAIT);
    fireEvent.click(screen.getByRole("button", { name: "Da sistemare" }));
    await waitFor(() => expect(rowTitled(riga(0)), "the items to fix listed").toBeDefined(), HEALTH_WAIT);
    const top = 150 * ROW_HEIGHT;
    // Set up far down: a list drawn anew meanwhile (a late report of the filter's first rows) is
    // scrolled there again.
    await waitFor(() => {
      if (rowTitled(riga(150)) === undefined) scrollTo(top);
      expect(rowTitled(riga(150)), "the rows far down drawn").toBeDefined();
    }, HEALTH_WAIT);
    const reports = gate.calls("password_health").length;
    const asked = gate.calls("items_window").length;
    // A change in view: the list and the report are asked for again.
    fireEvent.click(rowTitled(riga(152))!);
    await editSelected(null, "nuovo utente");
    // The list asked for under the new report, and its answer drawn.
    await waitFor(() => {
      expect(gate.calls("password_health").length, "a new health report").toBeGreaterThan(reports);
      expect(
        gate
          .calls("items_window")
          .slice(asked)
          .some((c) => Array.isArray(c.only) && c.only.length > 0),
        "the list asked for with the new report's items",
      ).toBe(true);
      expect(rowTitled(riga(152))?.textContent, "the saved row drawn").toContain("nuovo utente");
    }, HEALTH_WAIT);
    expect(scroller().scrollTop, "the list where it was").toBe(top);
  }, 120_000);

  it("keeps a selection that is among a new search's results in view", async () => {
    const gate = await bigVault();
    const whole = await expectedList(gate);
    scrollTo(azTop(whole.findIndex((r) => r.title === riga(1500))));
    await viewFilled(whole, "at row 1500");
    const chosen = rowTitled(riga(1508))!;
    fireEvent.click(chosen);
    scrollTo(azTop(2600));
    await viewFilled(whole, "at row 2600");
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "riga 15" } });
    const found = await expectedList(gate, "riga 15");
    // Far enough down the results that the top alone would not show it.
    expect(found.findIndex((r) => r.id === chosen.dataset.itemId) * ROW_HEIGHT).toBeGreaterThan(VIEW);
    await waitFor(() => expect(document.querySelector(".list__count")?.textContent).toBe(`${found.length} voci`), WAIT);
    await selectionShown(gate, () => chosen.dataset.itemId, "among the results", "riga 15");
  });
});

describe("moving from the search field to the list", SLOW, () => {
  it("focuses the first row by ArrowDown when it is already selected, and moves no focus later", async () => {
    const gate = await gatedDemo();
    await shown(gate);
    const first = document.querySelector<HTMLButtonElement>(".item-row")!;
    fireEvent.click(first);
    await waitFor(() => expect(first.getAttribute("aria-current")).toBe("true"), WAIT);
    const search = screen.getByRole("searchbox");
    search.focus();
    fireEvent.keyDown(search, { key: "ArrowDown" });
    await waitFor(() => expect(document.activeElement, "the first row focused").toBe(first), WAIT);
    // The next screen change keeps its own focus: the menu takes it.
    fireEvent.click(screen.getByRole("button", { name: "Nuova voce" }));
    await waitFor(() => expect(document.activeElement?.textContent, "the menu's first entry focused").toBe("Nuovo accesso"), WAIT);
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    expect(document.activeElement?.textContent).toBe("Nuova nota sicura");
  });

  it("focuses the first row by ArrowDown from the field each time, the row already asked for", async () => {
    const gate = await gatedDemo();
    await shown(gate);
    const first = document.querySelector<HTMLButtonElement>(".item-row")!;
    const search = screen.getByRole("searchbox");
    for (const turn of ["first", "second", "third"]) {
      search.focus();
      fireEvent.keyDown(search, { key: "ArrowDown" });
      await waitFor(() => expect(document.activeElement, `the first row focused the ${turn} time`).toBe(first), WAIT);
    }
  });

  it("selects and focuses the first row by ArrowUp when nothing is selected", async () => {
    const gate = await gatedDemo();
    await shown(gate);
    expect(document.querySelector(".item-row[aria-current='true']")).toBeNull();
    const first = document.querySelector<HTMLButtonElement>(".item-row")!;
    first.focus();
    fireEvent.keyDown(first, { key: "ArrowUp" });
    await waitFor(() => expect(document.querySelector(".item-row[aria-current='true']"), "the first row selected").toBe(first), WAIT);
    expect(document.activeElement).toBe(first);
  });

  it("drops a keyboard move whose row came after the focus went elsewhere", async () => {
    const gate = await gatedDemo();
    for (let i = 0; i < 250; i++) await gate.demo.invoke("item_save", { item: login(riga(i)) });
    await shown(gate);
    await waitFor(() => expect(gate.heldFor("items_window")).toHaveLength(0), WAIT);
    gate.holding.add("items_window");
    // The key is pressed in the list (the vault opens with the focus in the search field).
    const row = document.querySelector<HTMLElement>(".item-row[tabindex='0']")!;
    row.focus();
    fireEvent.keyDown(row, { key: "End" });
    await waitFor(() => expect(gate.heldFor("items_window").length, "the last block asked for").toBeGreaterThan(0), WAIT);
    const search = screen.getByRole("searchbox");
    search.focus();
    gate.holding.delete("items_window");
    // Each release lets the reply's handlers run to their end.
    for (const held of gate.heldFor("items_window")) await gate.release(held);
    expect(document.activeElement).toBe(search);
    expect(document.querySelector(".item-row[aria-current='true']")).toBeNull();
  });
});

describe("a list just shown", SLOW, () => {
  it("builds only the rows in view before its first frame, and those beyond it once that frame is drawn", async () => {
    const gate = await gatedDemo();
    for (let i = 0; i < 60; i++) expect((await gate.demo.invoke("item_save", { item: login(riga(i)) })).ok).toBe(true);
    const drawn = () => document.querySelectorAll(".list__rows .item-row").length;
    // The rows as the list first enters the page: what its first frame shows.
    let firstRows: number | null = null;
    const watch = new MutationObserver(() => {
      if (firstRows === null && drawn() > 0) firstRows = drawn();
    });
    watch.observe(document.body, { childList: true, subtree: true });
    renderShell(gate.vaultId);
    await shellDrawn();
    watch.disconnect();
    const inView = Math.ceil(VIEW / ROW_HEIGHT) + 1;
    expect(firstRows, "the rows built before the first frame").toBeLessThanOrEqual(inView);
    await waitFor(() => expect(drawn(), "the rows beyond the view").toBeGreaterThan(inView + 4), WAIT);
  });
});

/** The count a sidebar entry shows, or null when it shows none. */
const navCount = (label: string) =>
  [...document.querySelectorAll(".sidebar .nav__item")]
    .find((entry) => entry.querySelector(".nav__label")?.textContent === label)
    ?.querySelector(".nav__count")?.textContent ?? null;

const groupHeadings = () => [...document.querySelectorAll<HTMLElement>(".list__group")];

describe("counts and groups", SLOW, () => {
  it("shows no count for All items, Favourites and Trash until the counts arrive, then reads them again after a change", async () => {
    const gate = await gatedDemo();
    gate.holding.add("items_counts");
    await shown(gate);
    const entries = ["Tutte le voci", "Preferiti", "Cestino"];
    expect(entries.map(navCount)).toEqual([null, null, null]);
    // The categories count 0 meanwhile.
    expect(navCount("Accessi")).toBe("0");
    gate.holding.delete("items_counts");
    for (const held of gate.heldFor("items_counts")) await gate.release(held);
    const before = (await gate.demo.invoke("items_counts", {})).data as {
      all: number;
      favorites: number;
      trash: number;
      kinds: Record<string, number>;
    };
    await waitFor(
      () => expect(entries.map(navCount), "the counts drawn").toEqual([before.all, before.favorites, before.trash].map(String)),
      WAIT,
    );
    expect(navCount("Accessi")).toBe(String(before.kinds.login));

    fireEvent.click(rowTitled("Banca Demo")!);
    fireEvent.click(await screen.findByRole("button", { name: "Sposta nel cestino" }, WAIT));
    await waitFor(
      () =>
        expect([...entries, "Accessi"].map(navCount), "the counts after the move to the trash").toEqual(
          [before.all - 1, before.favorites, before.trash + 1, before.kinds.login - 1].map(String),
        ),
      WAIT,
    );
  });

  it.each([
    { filter: "Con 2FA", keeps: async (_gate: Gate, row: ItemSummary) => row.hasTotp },
    {
      filter: "Da sistemare",
      keeps: async (gate: Gate, row: ItemSummary) => {
        const report = (await gate.demo.invoke("password_health", {})).data as Record<string, string[] | string[][] | number>;
        const ids = new Set([report.weak, report.reused, report.old, report.missingTotp].flat(2) as string[]);
        return ids.has(row.id);
      },
    },
  ])("counts the rows the $filter filter shows in the list head", async ({ filter, keeps }) => {
    const gate = await gatedDemo();
    await shown(gate);
    const live = await expectedList(gate);
    const kept: ItemSummary[] = [];
    for (const row of live) if (await keeps(gate, row)) kept.push(row);
    expect(kept.length).toBeGreaterThan(0);
    expect(kept.length).toBeLessThan(live.length);
    await waitFor(() => expect(document.querySelector(".list__count")?.textContent, "all rows counted").toBe(`${live.length} voci`), WAIT);
    // Its badges (and so the items to fix) are known once the health report is in.
    await waitFor(() => expect(document.querySelector(".item-row .badge"), "the health report drawn").not.toBeNull(), WAIT);
    fireEvent.click(screen.getByRole("button", { name: filter }));
    const count = `${kept.length} ${kept.length === 1 ? "voce" : "voci"}`;
    await waitFor(() => expect(document.querySelector(".list__count")?.textContent, `the count under ${filter}`).toBe(count), WAIT);
    expect(drawnRows(0).map((r) => r.title)).toEqual(kept.map((r) => r.title));
  });

  it("draws the first A-Z row below its heading and the favourites above it", async () => {
    const gate = await gatedDemo();
    await shown(gate);
    const whole = await expectedList(gate);
    const favorites = whole.filter((r) => r.favorite).length;
    expect(favorites).toBeGreaterThan(0);
    await waitFor(
      () =>
        expect(
          groupHeadings().map((h) => h.textContent),
          "both headings",
        ).toEqual(["Preferiti", "Dalla A alla Z"]),
      WAIT,
    );
    const [favoritesHeading, azHeading] = groupHeadings().map((h) => parseFloat(h.style.top));
    const rows = drawnRows(favorites);
    const firstFavorite = rows.find((r) => r.index === 0)!;
    const lastFavorite = rows.find((r) => r.index === favorites - 1)!;
    const firstAz = rows.find((r) => r.index === favorites)!;
    expect(firstAz.title).toBe(whole[favorites].title);
    expect(firstFavorite.top).toBe(favoritesHeading + HEADING_HEIGHT);
    expect(lastFavorite.top + ROW_HEIGHT).toBeLessThanOrEqual(azHeading);
    expect(firstAz.top).toBe(azHeading + HEADING_HEIGHT);
  });

  it.each([
    { matches: "only favourites", query: "codeberg", favorite: true },
    { matches: "no favourite", query: "banca", favorite: false },
  ])("draws no group heading when a search matches $matches", async ({ query, favorite }) => {
    const gate = await gatedDemo();
    await shown(gate);
    await waitFor(() => expect(groupHeadings(), "the headings of the whole list").toHaveLength(2), WAIT);
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: query } });
    const found = await expectedList(gate, query);
    expect(found.length).toBeGreaterThan(0);
    expect(found.every((r) => r.favorite === favorite)).toBe(true);
    await waitFor(
      () =>
        expect(
          drawnRows(0).map((r) => r.title),
          `the rows matching ${query}`,
        ).toEqual(found.map((r) => r.title)),
      WAIT,
    );
    expect(groupHeadings()).toEqual([]);
    expect(drawnRows(0)[0].top).toBe(0);
  });
});

describe("an item moved to by key", SLOW, () => {
  const currentTitle = () => document.querySelector(".item-row[aria-current='true'] .item-row__title")?.textContent ?? null;
  const detailTitle = () => document.querySelector(".pane .detail h1")?.textContent ?? null;

  /** The sample vault's shell with its first row selected, shown and focused; the rows as listed. */
  async function firstShown(gate: Gate) {
    await shown(gate);
    const whole = await expectedList(gate);
    const first = rowTitled(whole[0].title)!;
    fireEvent.click(first);
    first.focus();
    await waitFor(() => expect(detailTitle(), "the first item shown").toContain(whole[0].title), WAIT);
    return whole;
  }

  /** Every drawn state from here on in which the current row is not the item the pane shows. */
  function statesApart() {
    const apart: string[] = [];
    const observer = new MutationObserver(() => {
      const title = currentTitle();
      const shownTitle = detailTitle();
      if (title !== null && !shownTitle?.includes(title))
        apart.push(`${title} beside ${shownTitle ?? document.querySelector(".pane")?.textContent}`);
    });
    observer.observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
    return { apart, stop: () => observer.disconnect() };
  }

  it("draws the row and its item in one commit when the item comes at once", async () => {
    const gate = await gatedDemo();
    const whole = await firstShown(gate);
    const watch = statesApart();
    for (const [key, index] of [
      ["ArrowDown", 1],
      ["End", whole.length - 1],
      ["Home", 0],
      ["ArrowDown", 1],
    ] as const) {
      fireEvent.keyDown(document.activeElement!, { key });
      await waitFor(() => expect(detailTitle(), `the item after ${key}`).toContain(whole[index].title), WAIT);
      expect(currentTitle()).toBe(whole[index].title);
    }
    watch.stop();
    expect(watch.apart).toEqual([]);
  });

  it("draws the rows and the selection End reaches at once, the item following in its pane", async () => {
    // What the page shows at the moment the last item is asked for.
    let lastId: string | null = null;
    let asked: { inView: string[]; current: string | null; detail: string | null } | null = null;
    const gate: Gate = await gatedDemo({
      item_get: async (args) => {
        if (args.id === lastId && asked === null) {
          const top = scroller().scrollTop;
          const inView = drawnRows(0).filter((r) => r.top + ROW_HEIGHT > top && r.top < top + VIEW);
          asked = { inView: inView.map((r) => r.title), current: currentTitle(), detail: detailTitle() };
        }
        return gate.demo.invoke("item_get", args);
      },
    });
    for (let i = 0; i < 250; i++) await gate.demo.invoke("item_save", { item: login(riga(i)) });
    const whole = await firstShown(gate);
    lastId = whole.at(-1)!.id;
    fireEvent.keyDown(document.activeElement!, { key: "End" });
    await waitFor(() => expect(detailTitle(), "the last item shown").toContain(whole.at(-1)!.title), WAIT);
    expect(asked, "the page as the last item is asked for").toMatchObject({ current: whole.at(-1)!.title, detail: null });
    expect(asked!.inView).toContain(whole.at(-1)!.title);
    expect(currentTitle()).toBe(whole.at(-1)!.title);
    expect(document.activeElement?.querySelector(".item-row__title")?.textContent).toBe(whole.at(-1)!.title);
    expect(gate.calls("item_get").filter((args) => args.id === lastId)).toHaveLength(1);
  });

  it("moves the selection without its item when the item is slow, and asks for it once", async () => {
    const gate = await gatedDemo();
    const whole = await firstShown(gate);
    gate.holding.add("item_get");
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    await waitFor(() => expect(currentTitle(), "the second row selected while its item is held").toBe(whole[1].title), WAIT);
    expect(document.querySelector(".pane .detail--loading"), "the loading pane").not.toBeNull();
    gate.holding.delete("item_get");
    for (const held of gate.heldFor("item_get")) await gate.release(held);
    await waitFor(() => expect(detailTitle(), "the second item shown").toContain(whole[1].title), WAIT);
    expect(gate.calls("item_get").filter((args) => args.id === whole[1].id)).toHaveLength(1);
  });

  it("moves on from a move still waiting for its item", async () => {
    const gate = await gatedDemo();
    const whole = await firstShown(gate);
    gate.holding.add("item_get");
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    await waitFor(() => expect(currentTitle(), "the third row selected").toBe(whole[2].title), WAIT);
    expect(document.activeElement?.querySelector(".item-row__title")?.textContent).toBe(whole[2].title);
    gate.holding.delete("item_get");
    for (const held of gate.heldFor("item_get")) await gate.release(held);
    await waitFor(() => expect(detailTitle(), "the third item shown").toContain(whole[2].title), WAIT);
    expect(currentTitle()).toBe(whole[2].title);
  });

  it("shows the item as a change left it when the change came between the key and the item's pane", async () => {
    // The item moved to is answered as it is when asked, then changed at once behind the page's back.
    let changeOn: string | null = null;
    let changed: Envelope | null = null;
    const gate: Gate = await gatedDemo({
      item_get: async (args) => {
        const reply = await gate.demo.invoke("item_get", args);
        if (args.id === changeOn && reply.ok) {
          changeOn = null;
          changed = await gate.demo.invoke("item_save", {
            item: { ...favoriteToggleInput(reply.data as ItemDetail), title: "Zeta cambiata", favorite: false },
          });
        }
        return reply;
      },
    });
    const ids: string[] = [];
    for (const title of ["Zeta 1", "Zeta 2"]) {
      const saved = await gate.demo.invoke("item_save", { item: login(title) });
      ids.push((saved.data as { id: string }).id);
      expect((await gate.demo.invoke("item_trash", { id: ids.at(-1) })).ok).toBe(true);
    }
    await shown(gate);
    fireEvent.click(within(document.querySelector("aside")!).getByRole("button", { name: /^Cestino/ }));
    const first = await waitFor(() => rowTitled("Zeta 1") ?? Promise.reject(new Error("Zeta 1 in the trash")), WAIT);
    expect(first.parentElement!.nextElementSibling?.querySelector(".item-row__title")?.textContent, "the row after it").toBe("Zeta 2");
    fireEvent.click(first);
    fireEvent.click(await screen.findByRole("button", { name: "Elimina definitivamente" }, WAIT));
    // The deletion runs while a key moves on to the next row; its end clears the selection (no
    // item's pane is drawn meanwhile) and refreshes the screen before the move draws the next pane.
    gate.holding.add("item_delete");
    fireEvent.click(await screen.findByRole("button", { name: "Sì, elimina definitivamente" }, WAIT));
    await waitFor(() => expect(gate.heldFor("item_delete"), "the deletion running").toHaveLength(1), WAIT);
    gate.holding.add("item_get");
    gate.holding.add("items_window");
    changeOn = ids[1];
    first.focus();
    fireEvent.keyDown(first, { key: "ArrowDown" });
    await gate.release(gate.heldFor("item_delete")[0]);
    await waitFor(
      () => expect(detailTitle() ?? document.querySelector(".pane .detail--loading"), "the next item's pane").not.toBeNull(),
      WAIT,
    );
    expect(changed, "the next item asked for ahead, then changed").toMatchObject({ ok: true });
    for (const cmd of ["item_get", "items_window"]) {
      gate.holding.delete(cmd);
      for (const held of gate.heldFor(cmd)) await gate.release(held);
    }
    await waitFor(() => expect(detailTitle(), "the item as the change left it").toBe("Zeta cambiata"), WAIT);
  });

  it("asks for the item again when its pane is drawn anew", async () => {
    const gate = await gatedDemo();
    const whole = await firstShown(gate);
    fireEvent.keyDown(document.activeElement!, { key: "ArrowDown" });
    await waitFor(() => expect(detailTitle(), "the second item shown").toContain(whole[1].title), WAIT);
    // Changed behind the page's back: only a new answer shows it.
    expect((await gate.demo.invoke("item_save", { item: { ...login("Cambiata altrove"), id: whole[1].id } })).ok).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Modifica" }));
    fireEvent.click(await screen.findByRole("button", { name: "Annulla" }, WAIT));
    await waitFor(() => expect(detailTitle(), "the item as it now is").toContain("Cambiata altrove"), WAIT);
  });
});
