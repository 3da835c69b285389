// The item list's data: the back end keeps the whole ordered list and answers the stretches in
// view, so opening a vault and each keystroke cost what the screen shows, not the vault's size.
import { useCallback, useEffect, useRef, useState } from "react";
import { flushSync } from "react-dom";
import { itemApi } from "../api";
import type { ItemSummary, ItemWindow, ItemWindowOptions, SearchFilters } from "../api/types";
import type { EarlyReply } from "./opening";
import { navFilters, type ItemHealthIssues, type NavSelection, type QuickFilter, type SearchSort } from "./logic";

/** Rows are fetched in aligned blocks of this many. */
export const LIST_BLOCK = 100;

export interface ListRequest {
  query: string;
  filters: SearchFilters;
  sort: SearchSort;
  favoritesFirst: boolean;
  totpOnly: boolean;
  only: string[] | null;
}

export interface ListData {
  /** Items the search matched before the quick filter. */
  matched: number;
  /** Rows of the list as shown. */
  total: number;
  /** Favourites leading the list (asked only where the list groups them). */
  favorites: number;
  /** Loaded rows by position. */
  rows: ReadonlyMap<number, ItemSummary>;
  /** Where the selection stood when the list was asked for, and which id that was. */
  found: number | null;
  foundId: string | null;
  /** What the list shows (`listViewKey`): a new one starts at its top. */
  view: string;
  /** Which answer this is: each first block asked for is a new one, the blocks after it are not. */
  answer: number;
  /** The vault's revision the rows were answered at, and that of the newest request answered (or failed). */
  revision: number;
  settled: number;
}

export const EMPTY_LIST: ListData = {
  matched: 0,
  total: 0,
  favorites: 0,
  rows: new Map(),
  found: null,
  foundId: null,
  view: "",
  answer: 0,
  revision: 0,
  settled: 0,
};

// The items to fix, in order, once per health report: the request is made on every render, and a
// large vault has thousands of them.
const fixIds = new WeakMap<ReadonlyMap<string, ItemHealthIssues>, string[]>();

function itemsToFix(issues: ReadonlyMap<string, ItemHealthIssues>): string[] {
  let ids = fixIds.get(issues);
  if (ids === undefined) {
    ids = [...issues.keys()].sort();
    fixIds.set(issues, ids);
  }
  return ids;
}

// A list of ids stands in the key by its identity (the list above is kept per report), so no
// render writes out thousands of ids to see that nothing changed.
const onlyTokens = new WeakMap<readonly string[], number>();
let onlyCount = 0;

/** What tells two requests apart. */
export function listRequestKey(request: ListRequest): string {
  let only: number | null = null;
  if (request.only !== null) {
    only = onlyTokens.get(request.only) ?? ++onlyCount;
    onlyTokens.set(request.only, only);
  }
  return JSON.stringify({ ...request, only });
}

/**
 * What the list shows, apart from which items are to fix: that set is new with every health
 * report, and a report is no new search.
 */
export function listViewKey(request: ListRequest): string {
  return JSON.stringify({ ...request, only: request.only !== null });
}

/** What the back end is asked for: the view's search, the quick filter, favourites ahead in the A-Z list. */
export function listRequest(
  nav: NavSelection,
  query: string,
  sort: SearchSort,
  quickFilter: QuickFilter,
  issues: ReadonlyMap<string, ItemHealthIssues>,
): ListRequest {
  const filtered = nav.kind !== "trash";
  return {
    query,
    filters: navFilters(nav),
    sort,
    favoritesFirst: sort === "title" && nav.kind !== "favorites" && nav.kind !== "trash",
    totpOnly: filtered && quickFilter === "totp",
    only: filtered && quickFilter === "fix" ? itemsToFix(issues) : null,
  };
}

/** Whether the list shows two groups, favourites and the rest. */
export function listGrouped(list: Pick<ListData, "favorites" | "total">): boolean {
  return list.favorites > 0 && list.favorites < list.total;
}

/** The position of an id among the loaded rows, or where it stood when asked for. */
export function listIndexOf(list: ListData, id: string | null): number | null {
  if (id === null) return null;
  for (const [index, row] of list.rows) if (row.id === id) return index;
  return list.foundId === id ? list.found : null;
}

/** The options asking for the block of rows from `from`, and where `find` stands. */
export function listOptions(request: ListRequest, from: number, find: string | null): ItemWindowOptions {
  return { from, count: LIST_BLOCK, favoritesFirst: request.favoritesFirst, totpOnly: request.totpOnly, only: request.only, find };
}

/** The list a first block's reply makes, asked with `find`. */
function listData(reply: ItemWindow, find: string | null, request: ListRequest, answer: number, revision: number): ListData {
  const rows = new Map<number, ItemSummary>();
  reply.rows.forEach((row, i) => rows.set(i, row));
  const { matched, total, favorites, found } = reply;
  return { matched, total, favorites, rows, found, foundId: find, view: listViewKey(request), answer, revision, settled: revision };
}

/**
 * The list for `request`, asked again on every change of it or of `revision`; only the newest
 * request's replies are applied, and a failed one leaves the list as it was. `ask` sends a request
 * the page is about to render (from the search field's handler, so the back end searches while
 * the page draws the keystroke), and the render's own turn then sends it no second time. `need`
 * loads the blocks covering positions first..last; `rowAt` answers one row, loading its block if
 * needed. `opening` may answer the first request: a reply asked for before the screen was built.
 */
export function useListWindow(
  request: ListRequest,
  revision: number,
  selectedId: string | null,
  opening: (key: string) => EarlyReply<ItemWindow> | null = () => null,
) {
  const key = listRequestKey(request);
  const latestRequest = useRef(request);
  latestRequest.current = request;
  // An opening reply already in is the first render's list: the screen is drawn once, with its rows.
  const [opened] = useState(() => {
    const answer = revision === 0 && selectedId === null ? opening(key)?.answer : null;
    return answer?.ok ? listData(answer.data, null, request, 0, revision) : null;
  });
  const [list, setList] = useState<ListData | null>(opened);
  const generation = useRef(0);
  const current = useRef<{ request: ListRequest; rows: Map<number, ItemSummary>; total: number; pending: Map<number, Promise<void>> }>({
    request,
    rows: new Map(opened?.rows),
    total: opened?.total ?? 0,
    pending: new Map(),
  });
  const selected = useRef(selectedId);
  selected.current = selectedId;
  const openingRef = useRef(opening);
  const revisionNow = useRef(revision);
  revisionNow.current = revision;
  // The request last sent with the revision it was sent at.
  const sent = useRef<{ key: string; revision: number } | null>(opened ? { key, revision } : null);
  // The revision of the rows drawn.
  const drawn = useRef(revision);

  // A block asked for by a key's move is drawn as it comes (`now`), so the move's own commit finds
  // its rows; other blocks wait for the page's next render.
  const load = useCallback((block: number, now = false): Promise<void> => {
    const state = current.current;
    const from = block * LIST_BLOCK;
    if (from >= state.total || state.rows.has(from)) return Promise.resolve();
    const waiting = state.pending.get(block);
    if (waiting) return waiting;
    const number = generation.current;
    const { request: asked } = state;
    const sent = itemApi.window(asked.query, asked.filters, asked.sort, listOptions(asked, from, null)).then((reply) => {
      state.pending.delete(block);
      if (number !== generation.current || current.current !== state || !reply.ok) return;
      reply.data.rows.forEach((row, i) => state.rows.set(from + i, row));
      const update = () => setList((before) => (before ? { ...before, rows: new Map(state.rows) } : before));
      if (now) flushSync(update);
      else update();
    });
    state.pending.set(block, sent);
    return sent;
  }, []);

  const send = useCallback(
    (asked: ListRequest, askedKey: string, askedRevision: number) => {
      const number = ++generation.current;
      const first = sent.current === null && askedRevision === 0 && selected.current === null ? openingRef.current(askedKey) : null;
      sent.current = { key: askedKey, revision: askedRevision };
      const find = selected.current;
      void (first?.promise ?? itemApi.window(asked.query, asked.filters, asked.sort, listOptions(asked, 0, find))).then(async (reply) => {
        if (number !== generation.current) return;
        if (!reply.ok) {
          setList((before) => (before ? { ...before, settled: askedRevision } : before));
          return;
        }
        let data = listData(reply.data, find, asked, number, askedRevision);
        const block = data.found === null ? null : Math.floor(data.found / LIST_BLOCK);
        // After a change the selection's row comes with the answer: drawn apart, the list would jump
        // to the row's new place with nothing drawn there until its block came.
        if (block !== null && !data.rows.has(data.found!) && askedRevision !== drawn.current) {
          const more = await itemApi.window(asked.query, asked.filters, asked.sort, listOptions(asked, block * LIST_BLOCK, null));
          if (number !== generation.current) return;
          if (more.ok) {
            const rows = new Map(data.rows);
            more.data.rows.forEach((row, i) => rows.set(block * LIST_BLOCK + i, row));
            data = { ...data, rows };
          }
        }
        drawn.current = askedRevision;
        current.current = { request: asked, rows: new Map(data.rows), total: data.total, pending: new Map() };
        setList(data);
        // The selection's row is drawn, and reached by Tab, wherever the change moved it.
        if (block !== null) void load(block);
      });
    },
    [load],
  );

  useEffect(() => {
    const last = sent.current;
    if (last !== null && last.key === key && last.revision === revision) return;
    send(latestRequest.current, key, revision);
  }, [key, revision, send]);

  const ask = useCallback(
    (next: ListRequest) => {
      const nextKey = listRequestKey(next);
      const last = sent.current;
      if (last !== null && last.key === nextKey && last.revision === revisionNow.current) return;
      send(next, nextKey, revisionNow.current);
    },
    [send],
  );

  const need = useCallback(
    (first: number, last: number) => {
      for (let block = Math.floor(Math.max(0, first) / LIST_BLOCK); block <= Math.floor(Math.max(0, last) / LIST_BLOCK); block++)
        void load(block);
    },
    [load],
  );

  const rowAt = useCallback(
    async (index: number): Promise<ItemSummary | null> => {
      const state = current.current;
      if (!state.rows.has(index)) await load(Math.floor(index / LIST_BLOCK), true);
      return state === current.current ? (state.rows.get(index) ?? null) : null;
    },
    [load],
  );

  return { list, need, rowAt, ask };
}
