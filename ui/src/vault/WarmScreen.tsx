// The vault's screen as it first shows, with made-up rows, built unseen while the unlock screen
// waits for its password (unlock/warmup.tsx), so the real one after the unlock is built faster.
import { useRef } from "react";
import type { ItemCounts, ItemKind, ItemSummary } from "../api/types";
import { useText } from "../i18n";
import { Icon } from "../look/Icon";
import { ItemList, type ListState } from "./ItemList";
import { EMPTY_LIST } from "./listWindow";
import type { ItemHealthIssues } from "./logic";
import { OPENING_FILTER, OPENING_NAV, OPENING_SORT } from "./opening";
import { VaultSidebar } from "./VaultSidebar";

const SAMPLE_ROWS = 24;
const KINDS: ItemKind[] = ["login", "login", "note", "login", "identity"];
const WORDS = ["Banca", "Posta", "Lavoro", "Negozio", "Viaggi", "Scuola", "Casa", "Forum"];

const rows = new Map<number, ItemSummary>();
const issues = new Map<string, ItemHealthIssues>();
for (let i = 0; i < SAMPLE_ROWS; i++) {
  const kind = KINDS[i % KINDS.length];
  const id = `warm-${i}`;
  const word = WORDS[i % WORDS.length];
  rows.set(i, {
    id,
    kind,
    title: `${word} ${i + 1}`,
    site: kind === "login" ? `${word.toLowerCase()}.example` : null,
    username: kind === "login" ? `utente${i}@example.org` : null,
    folderId: null,
    tags: [],
    favorite: i % 7 === 0,
    trashed: false,
    hasPassword: kind === "login",
    hasTotp: i % 3 === 0,
    modifiedAt: 0,
  });
  if (i % 4 === 1) issues.set(id, { weak: true, reusedWith: i % 8 === 1 ? 1 : 0, old: false, missingTotp: false });
}
const COUNTS: ItemCounts = { all: SAMPLE_ROWS, favorites: 4, trash: 0, kinds: { login: 15, note: 5, identity: 4 }, folders: {}, tags: {} };
const noop = () => undefined;

function warmList(searchInput: ListState["searchInput"]): ListState {
  return {
    nav: OPENING_NAV,
    query: "",
    sort: OPENING_SORT,
    list: { ...EMPTY_LIST, matched: SAMPLE_ROWS, total: SAMPLE_ROWS, rows, view: "warm", answer: 1 },
    loaded: true,
    need: noop,
    rowAt: () => Promise.resolve(null),
    preload: () => Promise.resolve(),
    quickFilter: OPENING_FILTER,
    newMenuOpen: false,
    trashConfirmCount: null,
    emptyingTrash: false,
    trashError: null,
    selectedId: null,
    saved: null,
    folders: [],
    issues,
    healthCurrent: true,
    setQuery: noop,
    setSort: noop,
    setQuickFilter: noop,
    setNewMenuOpen: noop,
    setTrashConfirmCount: noop,
    setEmptyingTrash: noop,
    setTrashError: noop,
    select: noop,
    openNew: noop,
    refresh: noop,
    toast: noop,
    searchInput,
  };
}

/** The screen, hidden from sight, pointer, keyboard and assistive technology. */
export function WarmScreen() {
  const { t } = useText();
  const searchInput = useRef<HTMLInputElement | null>(null);
  return (
    <div className="warm-screen" aria-hidden="true" ref={(el) => el?.setAttribute("inert", "")}>
      <div className="shell">
        <VaultSidebar
          view="items"
          nav={OPENING_NAV}
          counts={COUNTS}
          folders={[]}
          tags={[]}
          score={null}
          healthCurrent={false}
          toFix={0}
          autoBackup={null}
          onNav={noop}
          onTool={noop}
        />
        <div className="main">
          <div className="items">
            <ItemList state={warmList(searchInput)} />
            <section className="pane">
              <div className="pane__body">
                <div className="pane__empty">
                  <Icon name="vault" size="xl" />
                  <p>{t("detail.empty")}</p>
                </div>
              </div>
            </section>
          </div>
        </div>
      </div>
    </div>
  );
}
