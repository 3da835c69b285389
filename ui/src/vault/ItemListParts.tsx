// The list column's head, search, filters and sort, and the trash banner. They only draw and
// report; the list holds the state, so each keeps what it showed when the list moves.
import { memo, useEffect, useRef, useState } from "react";
import { itemApi } from "../api";
import type { ItemKind, ItemSummary } from "../api/types";
import { useText, type TextKey } from "../i18n";
import { Icon } from "../look/Icon";
import { ErrorText } from "../session/ErrorText";
import { ConfirmStrip } from "../shared/ConfirmStrip";
import { ItemAvatar } from "../shared/ItemAvatar";
import { shortcutLabel, type NavSelection, type QuickFilter, type SearchSort } from "./logic";
import type { ListState } from "./ItemList";

export const QUICK_FILTERS: readonly { filter: QuickFilter; label: TextKey }[] = [
  { filter: "all", label: "list.filter.all" },
  { filter: "totp", label: "list.filter.totp" },
  { filter: "fix", label: "list.filter.fix" },
];

export const NEW_ITEM_ENTRIES: readonly { kind: ItemKind; label: TextKey }[] = [
  { kind: "login", label: "list.newLogin" },
  { kind: "note", label: "list.newNote" },
  { kind: "identity", label: "list.newIdentity" },
];

export const SORTS: readonly { sort: SearchSort; label: TextKey }[] = [
  { sort: "title", label: "list.sort.title" },
  { sort: "modified", label: "list.sort.modified" },
  { sort: "created", label: "list.sort.created" },
];

const CATEGORY_LABELS: Record<ItemKind, TextKey> = {
  login: "nav.kind.login",
  note: "nav.kind.note",
  card: "nav.kind.card",
  identity: "nav.kind.identity",
  folder: "nav.folders",
};

interface ListHeadProps {
  nav: NavSelection;
  total: number;
  folders: ItemSummary[];
  newMenuOpen: boolean;
  setNewMenuOpen(open: boolean): void;
  openNew(kind: ItemKind): void;
}

// The head, filters and banner take only what they show, so a search keystroke leaves them alone.

/** The title, the count and the menu of new items. */
export const ListHead = memo(function ListHead(state: ListHeadProps) {
  const { t } = useText();
  const { nav, total } = state;
  const menuFirst = useRef<HTMLButtonElement>(null);
  const newButton = useRef<HTMLButtonElement>(null);

  useEffect(() => {
    if (state.newMenuOpen) menuFirst.current?.focus();
  }, [state.newMenuOpen]);

  const title =
    nav.kind === "all"
      ? t("nav.all")
      : nav.kind === "favorites"
        ? t("nav.favorites")
        : nav.kind === "trash"
          ? t("nav.trash")
          : nav.kind === "type"
            ? t(CATEGORY_LABELS[nav.itemKind])
            : nav.kind === "folder"
              ? (state.folders.find((f) => f.id === nav.id)?.title ?? t("nav.folders"))
              : `#${nav.tag}`;

  return (
    <div className="list__head">
      <h1 className="list__title" id="list-title" title={title}>
        {title}
      </h1>
      <span className="list__count" aria-live="polite">
        {t("list.count", { n: total })}
      </span>
      <div className="new-menu">
        <button
          ref={newButton}
          type="button"
          className="btn btn--primary btn--small"
          aria-haspopup="menu"
          aria-expanded={state.newMenuOpen}
          onClick={() => state.setNewMenuOpen(!state.newMenuOpen)}
        >
          <Icon name="plus" size="sm" />
          {t("list.newItem")}
        </button>
        {state.newMenuOpen && (
          <div
            className="menu"
            role="menu"
            onKeyDown={(event) => {
              if (event.key === "Escape") {
                event.preventDefault();
                state.setNewMenuOpen(false);
                newButton.current?.focus();
              } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
                event.preventDefault();
                const items = [...event.currentTarget.querySelectorAll<HTMLButtonElement>("[role='menuitem']")];
                const at = items.indexOf(document.activeElement as HTMLButtonElement);
                const next = event.key === "ArrowDown" ? (at + 1) % items.length : (at - 1 + items.length) % items.length;
                items[next]?.focus();
              }
            }}
          >
            {NEW_ITEM_ENTRIES.map((entry, i) => (
              <button
                key={entry.kind}
                ref={i === 0 ? menuFirst : undefined}
                type="button"
                role="menuitem"
                className="menu__item"
                onClick={() => state.openNew(entry.kind)}
              >
                <ItemAvatar kind={entry.kind} title="" icon />
                {t(entry.label)}
              </button>
            ))}
          </div>
        )}
      </div>
    </div>
  );
});

export function ListSearch({ state, onFirstRow }: { state: ListState; onFirstRow(): void }) {
  const { t } = useText();
  const { list } = state;
  // The field's own text: a keystroke re-renders this field alone before its frame, and the list
  // is asked for the text once that frame is drawn.
  const [text, setText] = useState(state.query);
  const change = (next: string) => {
    setText(next);
    state.setQuery(next);
  };
  return (
    <div className="search">
      <Icon name="search" size="sm" className="search__icon" />
      <label className="visually-hidden" htmlFor="search">
        {t("list.search")}
      </label>
      <input
        ref={state.searchInput}
        id="search"
        type="search"
        maxLength={256}
        autoComplete="off"
        spellCheck={false}
        placeholder={t("list.search")}
        value={text}
        onChange={(event) => change(event.currentTarget.value)}
        onKeyDown={(event) => {
          if (event.key === "ArrowDown" && list.total > 0) {
            event.preventDefault();
            onFirstRow();
          } else if (event.key === "Escape") {
            change("");
          }
        }}
      />
      <span className="kbd search__kbd" aria-hidden="true">
        {shortcutLabel("K")}
      </span>
    </div>
  );
}

interface ListToolsProps {
  nav: NavSelection;
  sort: SearchSort;
  quickFilter: QuickFilter;
  setSort(sort: SearchSort): void;
  setQuickFilter(filter: QuickFilter): void;
}

export const ListTools = memo(function ListTools(state: ListToolsProps) {
  const { t } = useText();
  const { nav, sort, quickFilter } = state;
  const currentSort = SORTS.find((s) => s.sort === sort)!;
  return (
    <>
      {nav.kind !== "trash" && (
        <div className="list__tools">
          <div className="list__filters" role="group" aria-label={t("list.filters")}>
            {QUICK_FILTERS.map((f) => (
              <button
                key={f.filter}
                type="button"
                className={`chip chip--filter chip--filter-${f.filter}`}
                aria-pressed={quickFilter === f.filter}
                onClick={() => state.setQuickFilter(f.filter)}
              >
                {f.filter !== "all" && <span className="chip__dot" aria-hidden="true" />}
                {t(f.label)}
              </button>
            ))}
          </div>
          <label className="list__sort" title={`${t("list.sort")}: ${t(currentSort.label)}`}>
            <Icon name="sort" size="sm" />
            <select aria-label={t("list.sort")} value={sort} onChange={(event) => state.setSort(event.currentTarget.value as SearchSort)}>
              {SORTS.map((s) => (
                <option key={s.sort} value={s.sort}>
                  {t(s.label)}
                </option>
              ))}
            </select>
          </label>
        </div>
      )}
    </>
  );
});

interface TrashBannerProps {
  nav: NavSelection;
  matched: number;
  confirmCount: number | null;
  emptying: boolean;
  error: string | null;
  setConfirmCount(n: number | null): void;
  setEmptying(on: boolean): void;
  setError(text: string | null): void;
  select(id: string): void;
  toast(text: string): void;
  refresh(): void;
}

export const TrashBanner = memo(function TrashBanner(state: TrashBannerProps) {
  const { t, errorText } = useText();
  const { nav, matched } = state;
  const emptyTrashStart = async () => {
    state.setError(null);
    const reply = await itemApi.counts();
    if (reply.ok) state.setConfirmCount(reply.data.trash);
    else state.setError(errorText(reply.error));
  };
  const emptyTrashConfirm = async () => {
    if (state.emptying) return;
    state.setEmptying(true);
    state.setError(null);
    const reply = await itemApi.emptyTrash();
    state.setEmptying(false);
    state.setConfirmCount(null);
    if (!reply.ok) {
      state.setError(errorText(reply.error));
      return;
    }
    state.select("");
    state.toast(t("list.trashEmptied", { n: reply.data.deleted }));
    state.refresh();
  };

  return (
    <>
      {nav.kind === "trash" && matched > 0 && (
        <div className="trash-banner">
          {state.confirmCount === null ? (
            <div className="trash-banner__row">
              <Icon name="restore" size="sm" />
              <span>{t("list.trashHint")}</span>
              <button type="button" className="btn btn--danger btn--small" onClick={() => void emptyTrashStart()}>
                {t("list.emptyTrash")}
              </button>
            </div>
          ) : (
            <ConfirmStrip
              text={t("list.emptyTrashConfirm", { n: state.confirmCount })}
              cancelLabel={t("common.cancel")}
              confirmLabel={t("list.emptyTrashConfirmButton")}
              workingLabel={t("common.working")}
              busy={state.emptying}
              onCancel={() => state.setConfirmCount(null)}
              onConfirm={() => void emptyTrashConfirm()}
            />
          )}
          <ErrorText text={state.error} />
        </div>
      )}
    </>
  );
});
