// The list column: head, search, quick filters and sort, trash actions, and the rows. Rows are
// virtualised (only those in view are in the page, and only their stretch is asked of the back
// end) so that vaults of many thousand items open and scroll smoothly; each rendered row still
// carries its position in its group for assistive technology.
import { flushSync } from "react-dom";
import { memo, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type MutableRefObject, type ReactNode } from "react";
import type { ItemKind, ItemSummary } from "../api/types";
import { useText } from "../i18n";
import { Icon } from "../look/Icon";
import type { IconName } from "../look/icons";
import { useFirstFrameDrawn } from "../shared/afterPaint";
import { ItemAvatar } from "../shared/ItemAvatar";
import { ListHead, ListSearch, ListTools, TrashBanner } from "./ItemListParts";
import { LIST_BLOCK, listGrouped, listIndexOf, type ListData } from "./listWindow";
import { KIND_NAMES, shortcutLabel, type ItemHealthIssues, type NavSelection, type QuickFilter, type SearchSort } from "./logic";

export interface ListState {
  nav: NavSelection;
  /** The search text the list was last asked for; the field starts from it when it is shown. */
  query: string;
  sort: SearchSort;
  list: ListData;
  loaded: boolean;
  need(first: number, last: number): void;
  rowAt(index: number): Promise<ItemSummary | null>;
  /** Asks for an item about to be selected; resolves once it is in, or after a frame or two. */
  preload(id: string): Promise<void>;
  quickFilter: QuickFilter;
  newMenuOpen: boolean;
  trashConfirmCount: number | null;
  emptyingTrash: boolean;
  trashError: string | null;
  selectedId: string | null;
  /** The item the editor last saved, and the revision its save brought. */
  saved: { id: string; title: string; revision: number } | null;
  folders: ItemSummary[];
  issues: Map<string, ItemHealthIssues>;
  healthCurrent: boolean;
  setQuery(query: string): void;
  setSort(sort: SearchSort): void;
  setQuickFilter(filter: QuickFilter): void;
  setNewMenuOpen(open: boolean): void;
  setTrashConfirmCount(n: number | null): void;
  setEmptyingTrash(on: boolean): void;
  setTrashError(text: string | null): void;
  select(id: string): void;
  openNew(kind: ItemKind): void;
  refresh(): void;
  toast(text: string): void;
  searchInput: MutableRefObject<HTMLInputElement | null>;
}

export interface ListGroup {
  key: "favorites" | "az" | null;
  items: ItemSummary[];
}

/**
 * The shown list after the quick filter, split into favourites and the rest when that applies,
 * from the whole search result (the back end answers the same list a stretch at a time).
 */
export function shownGroups(state: {
  nav: NavSelection;
  sort: SearchSort;
  results: ItemSummary[];
  quickFilter: QuickFilter;
  issues: ReadonlyMap<string, ItemHealthIssues>;
}): ListGroup[] {
  const { nav, sort, results, quickFilter, issues } = state;
  let shown = results;
  if (nav.kind !== "trash" && quickFilter === "totp") shown = results.filter((i) => i.hasTotp);
  if (nav.kind !== "trash" && quickFilter === "fix") shown = results.filter((i) => issues.has(i.id));
  const favorites = shown.filter((i) => i.favorite);
  if (sort === "title" && nav.kind !== "favorites" && nav.kind !== "trash" && favorites.length > 0 && favorites.length < shown.length) {
    return [
      { key: "favorites", items: favorites },
      { key: "az", items: shown.filter((i) => !i.favorite) },
    ];
  }
  return [{ key: null, items: shown }];
}

export const ROW_HEIGHT = 60;
export const HEADING_HEIGHT = 34;
const OVERSCAN = 8;
const FALLBACK_VIEWPORT = 900;

export const ItemList = memo(function ItemList({ state }: { state: ListState }) {
  const { t } = useText();
  const { nav, query, list, loaded, quickFilter, selectedId, issues, need } = state;
  const scroller = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  // Until measured, the window's height: a little more than the view, so the first render builds
  // few rows it then drops.
  const [viewport, setViewport] = useState(() => window.innerHeight || FALLBACK_VIEWPORT);
  // The rows beyond the view come once the first frame is drawn: a list just shown (an unlock's
  // above all) builds only the rows it shows before it is seen.
  const overscan = useFirstFrameDrawn() ? OVERSCAN : 0;
  // The row the arrow keys moved to, focused by the render this request makes.
  const [focusAsk, setFocusAsk] = useState<{ id: string } | null>(null);
  // What an empty list shows instead of rows.
  let empty: { icon: IconName; text: string } | null = null;
  if (loaded && list.matched === 0) {
    if (query !== "") empty = { icon: "search", text: t("list.noResults", { query }) };
    else if (nav.kind === "all") empty = { icon: "vault", text: t("list.emptyVault", { shortcut: shortcutLabel("N") }) };
    else if (nav.kind === "trash") empty = { icon: "trash", text: t("list.emptyTrashState") };
    else if (nav.kind === "favorites") empty = { icon: "star", text: t("list.emptyFavorites") };
    else empty = { icon: nav.kind === "type" ? nav.itemKind : nav.kind === "folder" ? "folder" : "hash", text: t("list.empty") };
  } else if (loaded && list.total === 0) {
    empty = { icon: quickFilter === "fix" ? "check" : "search", text: t("list.filter.empty") };
  }

  // Measured whenever the rows' container enters the page (an empty list has none).
  const scrolling = empty === null;
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    setScrollTop(el.scrollTop);
    const measure = () => setViewport(el.clientHeight || FALLBACK_VIEWPORT);
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [scrolling]);

  // Layout of the virtual list: a heading above each titled group, fixed row heights.
  const grouped = listGrouped(list);
  const groups: { key: ListGroup["key"]; start: number; end: number }[] = grouped
    ? [
        { key: "favorites", start: 0, end: list.favorites },
        { key: "az", start: list.favorites, end: list.total },
      ]
    : [{ key: null, start: 0, end: list.total }];
  const headings = grouped
    ? [
        { key: "favorites", top: 0 },
        { key: "az", top: HEADING_HEIGHT + list.favorites * ROW_HEIGHT },
      ]
    : [];
  const topOf = (index: number) => index * ROW_HEIGHT + (grouped ? (index < list.favorites ? 1 : 2) * HEADING_HEIGHT : 0);
  // The position of the row at height y (clamped to the list).
  const indexAt = (y: number) => {
    let index: number;
    if (!grouped) index = Math.floor(y / ROW_HEIGHT);
    else if (y < HEADING_HEIGHT + list.favorites * ROW_HEIGHT) index = Math.floor((y - HEADING_HEIGHT) / ROW_HEIGHT);
    else index = Math.floor((y - 2 * HEADING_HEIGHT) / ROW_HEIGHT);
    return Math.min(Math.max(index, 0), Math.max(list.total - 1, 0));
  };
  const totalHeight = list.total * ROW_HEIGHT + (grouped ? 2 * HEADING_HEIGHT : 0);
  const from = scrollTop - overscan * ROW_HEIGHT;
  const to = scrollTop + viewport + overscan * ROW_HEIGHT;
  const first = indexAt(from);
  const last = indexAt(to);

  // The rows in view and a block beyond, asked for as the view moves.
  useEffect(() => {
    if (list.total > 0) need(first, Math.min(last + LIST_BLOCK / 2, list.total - 1));
  }, [need, first, last, list]);

  // The place a move still on its way is going to: the next key moves on from there.
  const moving = useRef<number | null>(null);
  const goTo = async (index: number) => {
    const from = document.activeElement;
    moving.current = index;
    // The focus went elsewhere while the row was loading: the move is dropped, not made later. A
    // row taking it from an earlier move of these keys is not elsewhere.
    const stays = () =>
      document.activeElement === from ||
      (from !== null && scroller.current?.contains(from) === true && scroller.current.contains(document.activeElement));
    const item = list.rows.get(index) ?? (await state.rowAt(index));
    // A move to a row at hand waits a frame or two for its item, so the row and the item are drawn
    // once. A move past the rows drawn (End, Home) repaints the list anyway: it is drawn at once,
    // selected beside the loading pane, and the item follows in the pane.
    const far = index < first || index > last;
    if (item && item.id !== selectedId && !far && stays()) await state.preload(item.id);
    if (moving.current === index) moving.current = null;
    if (!item || !stays()) return;
    // Scrolled first, then the row, its selection, the ring and the item drawn in one commit: the
    // page lays out and paints once.
    const top = topOf(index);
    const el = scroller.current;
    if (el) {
      const height = el.clientHeight || viewport;
      if (top < el.scrollTop) el.scrollTop = top;
      else if (top + ROW_HEIGHT > el.scrollTop + height) el.scrollTop = top + ROW_HEIGHT - height;
    }
    const scrolled = el?.scrollTop ?? null;
    flushSync(() => {
      state.select(item.id);
      if (scrolled !== null) setScrollTop(scrolled);
      setFocusAsk({ id: item.id });
    });
  };

  useEffect(() => {
    if (focusAsk === null) return;
    // Moved by the arrow keys: the ring shows even when the list was first clicked.
    scroller.current?.querySelector<HTMLButtonElement>(`[data-item-id="${focusAsk.id}"]`)?.focus({ focusVisible: true });
  }, [focusAsk]);

  // Each new answer (a new search, sort, filter or view, or the list asked again after a change)
  // brings the selection into view where the answer found it; a new search starts at its top.
  const layout = useRef({ topOf, viewport, scrollTop });
  layout.current = { topOf, viewport, scrollTop };
  const answered = useRef<{ view: string; answer: number } | null>(null);
  useLayoutEffect(() => {
    if (!loaded) return;
    const before = answered.current;
    if (before !== null && before.answer === list.answer && before.view === list.view) return;
    answered.current = { view: list.view, answer: list.answer };
    const fresh = before === null || before.view !== list.view;
    const found = list.foundId === selectedId ? list.found : null;
    if (!fresh && found === null) return;
    const el = scroller.current;
    const height = el?.clientHeight || layout.current.viewport;
    let top = fresh ? 0 : (el?.scrollTop ?? layout.current.scrollTop);
    if (found !== null) {
      const rowTop = layout.current.topOf(found);
      if (rowTop < top) top = rowTop;
      else if (rowTop + ROW_HEIGHT > top + height) top = rowTop + ROW_HEIGHT - height;
    }
    if (el) el.scrollTop = top;
    setScrollTop(top);
  }, [loaded, list.view, list.answer, list.found, list.foundId, selectedId]);

  const onListKey = (event: KeyboardEvent<HTMLDivElement>) => {
    if (!["ArrowDown", "ArrowUp", "Home", "End"].includes(event.key)) return;
    event.preventDefault();
    if (list.total === 0) return;
    const i = moving.current ?? listIndexOf(list, selectedId) ?? -1;
    const end = list.total - 1;
    const target =
      event.key === "ArrowDown" ? Math.min(i + 1, end) : event.key === "ArrowUp" ? Math.max(i - 1, 0) : event.key === "Home" ? 0 : end;
    void goTo(target);
  };

  // Rows answered before the selected item was saved show it as it was: its old title is not
  // marked selected beside the saved item (the list keeps them until its answer brings the row).
  const saved = state.saved !== null && state.saved.id === selectedId && list.revision < state.saved.revision ? state.saved : null;
  const selectedIndex = listIndexOf(list, selectedId);
  const tabbableId = selectedIndex !== null ? selectedId : (list.rows.get(0)?.id ?? null);
  const tabbableIndex = selectedIndex ?? (list.rows.get(0) ? 0 : null);

  return (
    <section className="list" aria-labelledby="list-title">
      <ListHead
        nav={state.nav}
        total={list.total}
        folders={state.folders}
        newMenuOpen={state.newMenuOpen}
        setNewMenuOpen={state.setNewMenuOpen}
        openNew={state.openNew}
      />
      <ListSearch state={state} onFirstRow={() => void goTo(0)} />
      <ListTools nav={nav} sort={state.sort} quickFilter={quickFilter} setSort={state.setSort} setQuickFilter={state.setQuickFilter} />
      <TrashBanner
        nav={nav}
        matched={list.matched}
        confirmCount={state.trashConfirmCount}
        emptying={state.emptyingTrash}
        error={state.trashError}
        setConfirmCount={state.setTrashConfirmCount}
        setEmptying={state.setEmptyingTrash}
        setError={state.setTrashError}
        select={state.select}
        toast={state.toast}
        refresh={state.refresh}
      />
      {empty ? (
        <div className="list-empty">
          <Icon name={empty.icon} size="xl" />
          <p>{empty.text}</p>
        </div>
      ) : (
        <div
          ref={scroller}
          className="list__scroll"
          onKeyDown={onListKey}
          // Once the focus is in the list End may come: its last rows are asked for ahead.
          onFocus={() => list.total > 0 && need(list.total - 1, list.total - 1)}
          onScroll={(event) => setScrollTop(event.currentTarget.scrollTop)}
        >
          <div className="list__space" style={{ height: totalHeight }}>
            {headings.map((h) => (
              <h2 key={h.key} className="list__group caps" id={`list-group-${h.key}`} style={{ top: h.top }}>
                {t(h.key === "favorites" ? "list.group.favorites" : "list.group.az")}
              </h2>
            ))}
            {groups.map((g) => {
              const rows: ReactNode[] = [];
              const shown: number[] = [];
              for (let index = Math.max(first, g.start); index <= Math.min(last, g.end - 1); index++) shown.push(index);
              // The row Tab reaches stays rendered when scrolled away, so the list never drops out of the tab order.
              if (tabbableIndex !== null && tabbableIndex >= g.start && tabbableIndex < g.end && !shown.includes(tabbableIndex)) {
                if (tabbableIndex < first) shown.unshift(tabbableIndex);
                else shown.push(tabbableIndex);
              }
              for (const index of shown) {
                const item = list.rows.get(index);
                if (!item) continue;
                rows.push(
                  <Row
                    key={item.id}
                    item={item}
                    top={topOf(index)}
                    posInSet={index - g.start + 1}
                    setSize={g.end - g.start}
                    selected={item.id === selectedId && (saved === null || item.title === saved.title)}
                    tabbable={item.id === tabbableId}
                    issues={issues.get(item.id)}
                    onSelect={state.select}
                  />,
                );
              }
              return (
                <ul key={g.key ?? "all"} className="list__rows" aria-labelledby={g.key ? `list-group-${g.key}` : "list-title"}>
                  {rows}
                </ul>
              );
            })}
          </div>
        </div>
      )}
    </section>
  );
});

interface RowProps extends RowButtonProps {
  top: number;
  posInSet: number;
  setSize: number;
}

// A row's place in the list, cheap to draw again when a new result moves it; what it shows is
// drawn again only when the item, its badges or its selection change.
const Row = memo(function Row({ top, posInSet, setSize, ...shown }: RowProps) {
  return (
    <li className="item-row__slot" style={{ top }} aria-posinset={posInSet} aria-setsize={setSize}>
      <RowButton {...shown} />
    </li>
  );
});

export interface RowButtonProps {
  item: ItemSummary;
  selected: boolean;
  tabbable: boolean;
  issues: ItemHealthIssues | undefined;
  onSelect(id: string): void;
}

/** Two summaries that read the same: each reply brings new objects for rows that did not change. */
export function sameSummary(a: ItemSummary, b: ItemSummary): boolean {
  if (a === b) return true;
  const keys = Object.keys(a) as (keyof ItemSummary)[];
  if (keys.length !== Object.keys(b).length) return false;
  return keys.every((key) => {
    const x = a[key];
    const y = b[key];
    if (Array.isArray(x) && Array.isArray(y)) return x.length === y.length && x.every((v, i) => v === y[i]);
    return x === y;
  });
}

export function sameRowButton(a: RowButtonProps, b: RowButtonProps): boolean {
  return (
    a.selected === b.selected &&
    a.tabbable === b.tabbable &&
    a.issues === b.issues &&
    a.onSelect === b.onSelect &&
    sameSummary(a.item, b.item)
  );
}

export const RowButton = memo(function RowButton({ item, selected, tabbable, issues, onSelect }: RowButtonProps) {
  const { t } = useText();
  const live = !item.trashed;
  return (
    <button
      type="button"
      className="item-row"
      data-item-id={item.id}
      aria-current={selected ? "true" : undefined}
      tabIndex={tabbable ? 0 : -1}
      onClick={() => onSelect(item.id)}
    >
      <ItemAvatar kind={item.kind} title={item.title} lit={selected} />
      <span className="item-row__text">
        <span className="item-row__title" title={item.title}>
          {item.title}
        </span>
        <span className="item-row__sub">{item.username || item.site || t(KIND_NAMES[item.kind])}</span>
      </span>
      <span className="item-row__marks">
        {live && issues?.weak && <span className="badge badge--warn">{t("list.badge.weak")}</span>}
        {live && (issues?.reusedWith ?? 0) > 0 && <span className="badge badge--warn">{t("list.badge.reused")}</span>}
        {live && item.hasTotp && <span className="badge badge--ok">{t("list.badge.totp")}</span>}
        {item.favorite && (
          <span className="item-row__star">
            <Icon name="star" size="sm" filled />
            <span className="visually-hidden">({t("list.favorite")})</span>
          </span>
        )}
      </span>
    </button>
  );
}, sameRowButton);
