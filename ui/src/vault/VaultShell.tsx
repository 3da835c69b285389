// The screen of an open vault: sidebar, main area (list and pane, or a tool), toast and shortcuts.
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from "react";
import type { ItemDetail, ItemKind } from "../api/types";
import { useText } from "../i18n";
import { Icon } from "../look/Icon";
import { useSession } from "../session/SessionProvider";
import { afterPaint, useFirstFrameDrawn } from "../shared/afterPaint";
import { focusLost, giveFocus, useFocusKeeper } from "../shared/focus";
import { Toast } from "../shared/Toast";
import { ItemDetailView, type DetailHandle } from "./ItemDetailView";
import { ItemEditor } from "./ItemEditor";
import { ItemList, type ListState } from "./ItemList";
import type { AppView, NavSelection, QuickFilter, SearchSort } from "./logic";
import { EMPTY_LIST, listRequest } from "./listWindow";
import { useDetailPreload } from "./detailPreload";
import { OPENING_FILTER, OPENING_NAV, OPENING_SORT } from "./opening";
import { useBackupStatus, useShortcuts, useToast, useVaultData, type AutoBackupStatus, type EditorState } from "./vaultShellState";
import { TOOL_ENTRIES, VaultSidebar, type ToolView } from "./VaultSidebar";
import { GeneratorScreen } from "../tools/Generator";
import { HealthScreen } from "../tools/HealthScreen";
import { TransferScreen } from "../tools/TransferScreen";
import { BackupScreen } from "../backup/BackupScreen";
import { SettingsScreen } from "../settings/SettingsScreen";
import { UpdatesScreen } from "../updates/UpdatesScreen";

export { WarmScreen } from "./WarmScreen";

export function VaultShell() {
  const { lockNow } = useSession();
  const { t } = useText();
  useFocusKeeper();

  const [view, setView] = useState<AppView>("items");
  const [nav, setNav] = useState<NavSelection>(OPENING_NAV);
  // The text the list was last asked for. The search field keeps its own text, so a typed letter
  // re-renders the field alone; the list follows it once the field has drawn the key.
  const [listQuery, setListQuery] = useState("");
  const [sort, setSort] = useState<SearchSort>(OPENING_SORT);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [editor, setEditor] = useState<EditorState | null>(null);
  const [quickFilter, setQuickFilter] = useState<QuickFilter>(OPENING_FILTER);
  const [newMenuOpen, setNewMenuOpen] = useState(false);
  const [trashConfirmCount, setTrashConfirmCount] = useState<number | null>(null);
  const [emptyingTrash, setEmptyingTrash] = useState(false);
  const [trashError, setTrashError] = useState<string | null>(null);

  const detailHandle = useRef<DetailHandle | null>(null);
  const searchInput = useRef<HTMLInputElement | null>(null);

  const data = useVaultData(nav, listQuery, sort, quickFilter, selectedId);
  const { revision, folders, issues, healthCurrent, listed } = data;
  const { preload, takeLoaded, refresh } = useDetailPreload(data.refresh);
  // The item the editor just saved, with the revision its save brings: until the list answers at
  // that revision, its old row (old title, old place) is not shown selected beside it, and the
  // item waits for its row.
  const [saved, setSaved] = useState<{ id: string; title: string; revision: number } | null>(null);
  const revisionNow = useRef(revision);
  revisionNow.current = revision;
  const { autoBackup, backupStatusReported } = useBackupStatus(view);
  const { toast, onCopied, plainToast } = useToast();

  // The handlers handed down keep their identity, so the memoised sidebar, rows and panes are left
  // alone by a render that does not change what they show (a search keystroke, a toast's tick).
  const chooseNav = useCallback((next: NavSelection) => {
    setView("items");
    setNav(next);
    setQuickFilter("all");
    setEditor(null);
    setSelectedId(null);
    setTrashConfirmCount(null);
    setTrashError(null);
  }, []);
  const chooseTool = useCallback((next: ToolView) => {
    setView(next);
    setEditor(null);
  }, []);

  const openEditorNew = useCallback((kind: ItemKind) => {
    setView("items");
    setNewMenuOpen(false);
    setEditor({ kind, initial: null });
  }, []);

  useShortcuts({ view, editor, selectedId, detailHandle, searchInput, setView, setEditor, setNewMenuOpen, lockNow });

  // The sidebar holds half the screen's elements: it is built in the frame after the first, so the
  // rows an unlock waits for are not held back by it. Its place is kept meanwhile.
  const sidebarShown = useFirstFrameDrawn();

  const folderNames = useMemo(() => new Map(folders.map((f) => [f.id, f.title])), [folders]);

  const select = useCallback((id: string) => {
    setEditor(null);
    setSelectedId(id || null);
  }, []);
  const listData = listed.list ?? EMPTY_LIST;
  const listLoaded = listed.list !== null;
  const { need, rowAt, ask } = listed;
  // A new search text shows in the field at once; the list is asked for it once that is drawn,
  // before the page renders the list's change. Each text is asked for in turn, never one older
  // than a text already asked for (nor any once the screen is gone).
  const typed = useRef({ latest: 0, asked: 0 });
  useEffect(() => {
    const state = typed.current;
    state.asked = state.latest;
    return () => {
      state.asked = Number.MAX_SAFE_INTEGER;
    };
  }, []);
  const changeQuery = useCallback(
    (next: string) => {
      const mine = ++typed.current.latest;
      void afterPaint().then(() => {
        if (mine <= typed.current.asked) return;
        typed.current.asked = mine;
        ask(listRequest(nav, next, sort, quickFilter, issues));
        setListQuery(next);
      });
    },
    [ask, nav, sort, quickFilter, issues],
  );
  const list: ListState = useMemo(
    () => ({
      nav,
      query: listQuery,
      sort,
      list: listData,
      loaded: listLoaded,
      need,
      rowAt,
      preload,
      quickFilter,
      newMenuOpen,
      trashConfirmCount,
      emptyingTrash,
      trashError,
      selectedId,
      saved,
      folders,
      issues,
      healthCurrent,
      setQuery: changeQuery,
      setSort,
      setQuickFilter,
      setNewMenuOpen,
      setTrashConfirmCount,
      setEmptyingTrash,
      setTrashError,
      select,
      openNew: openEditorNew,
      refresh,
      toast: plainToast,
      searchInput,
    }),
    [
      nav,
      listQuery,
      sort,
      listData,
      listLoaded,
      need,
      rowAt,
      preload,
      quickFilter,
      newMenuOpen,
      trashConfirmCount,
      emptyingTrash,
      trashError,
      selectedId,
      saved,
      folders,
      issues,
      healthCurrent,
      changeQuery,
      select,
      openEditorNew,
      refresh,
      plainToast,
    ],
  );

  const onSaved = useCallback(
    (item: ItemDetail, fieldsLost: boolean) => {
      setEditor(null);
      setSelectedId(item.id);
      setSaved({ id: item.id, title: item.title, revision: revisionNow.current + 1 });
      if (fieldsLost) plainToast(t("editor.fieldsNotSaved"));
      refresh();
    },
    [plainToast, refresh, t],
  );
  const closeEditor = useCallback(() => setEditor(null), []);
  const editItem = useCallback((detail: ItemDetail) => {
    if (detail.kind !== "folder") setEditor({ kind: detail.kind, initial: detail });
  }, []);
  const itemDeleted = useCallback(() => {
    setSelectedId(null);
    plainToast(t("list.itemDeleted"));
    refresh();
  }, [plainToast, refresh, t]);
  const selectedIssues = selectedId !== null ? (issues.get(selectedId) ?? null) : null;
  const detailHealth = useMemo(() => (healthCurrent ? { issues: selectedIssues } : null), [healthCurrent, selectedIssues]);
  const openSettings = useCallback(() => chooseTool("settings"), [chooseTool]);
  const openItem = useCallback(
    (id: string) => {
      chooseNav({ kind: "all" });
      typed.current.asked = typed.current.latest;
      setListQuery("");
      setSelectedId(id);
    },
    [chooseNav],
  );

  let pane: ReactNode;
  if (editor) {
    pane = (
      <ItemEditor
        key={editor.initial?.id ?? `new-${editor.kind}`}
        kind={editor.kind}
        initial={editor.initial}
        defaultFolderId={nav.kind === "folder" ? nav.id : null}
        folders={folders}
        onCancel={closeEditor}
        onSaved={onSaved}
      />
    );
  } else if (selectedId) {
    pane = (
      <ItemDetailView
        key={`${selectedId}-${revision}`}
        id={selectedId}
        folderNames={folderNames}
        health={detailHealth}
        onEdit={editItem}
        onChanged={refresh}
        onDeleted={itemDeleted}
        onCopied={onCopied}
        handle={detailHandle}
        takeLoaded={takeLoaded}
        waitForRow={saved !== null && saved.id === selectedId && listLoaded && listData.settled < saved.revision}
      />
    );
  } else {
    pane = (
      <div className="pane__empty">
        <Icon name="vault" size="xl" />
        <p>{t("detail.empty")}</p>
      </div>
    );
  }
  if (editor || !selectedId) detailHandle.current = null;

  // A change of screen that took the focused control away (the vault just opened, Ctrl+, from the
  // list, an item opened from a tool) gives the focus a place on the new screen: a tool's heading;
  // in the list, the search field. The editor takes it into its first field, and an item's pane
  // gives it to its first action once the item is shown.
  useLayoutEffect(() => {
    if (!focusLost()) return;
    if (view !== "items") giveFocus(document.getElementById("tool-title"));
    else if (!editor && !selectedId) searchInput.current?.focus();
  }, [view, editor, selectedId]);

  return (
    <div className="shell">
      <a className="skip-link" href="#main">
        {t("app.skipToContent")}
      </a>
      {sidebarShown ? (
        <VaultSidebar
          view={view}
          nav={nav}
          counts={data.counts}
          folders={folders}
          tags={data.tags}
          score={data.score}
          healthCurrent={healthCurrent}
          toFix={data.toFix}
          autoBackup={autoBackup}
          onNav={chooseNav}
          onTool={chooseTool}
        />
      ) : (
        <div className="sidebar" />
      )}
      <main className="main" id="main" tabIndex={-1}>
        {view === "items" ? (
          <div className="items">
            <ItemList state={list} />
            <section className="pane">
              <div className="pane__body">{pane}</div>
            </section>
          </div>
        ) : (
          <ToolView
            view={view}
            onCopied={onCopied}
            onImported={refresh}
            onOpenSettings={openSettings}
            onRestored={refresh}
            onBackupStatus={backupStatusReported}
            onOpenItem={openItem}
          />
        )}
      </main>
      <div className="toast-region" role="status" aria-live="polite">
        {toast && <Toast text={toast.text} remaining={toast.remaining} total={toast.total} />}
      </div>
    </div>
  );
}

interface ToolViewProps {
  view: ToolView;
  onCopied: (label: string, result: { clearsInSeconds: number }) => void;
  onImported: () => void;
  onOpenItem: (id: string) => void;
  onOpenSettings: () => void;
  onRestored: () => void;
  onBackupStatus: (status: AutoBackupStatus) => void;
}

const ToolView = memo(function ToolView({
  view,
  onCopied,
  onImported,
  onOpenItem,
  onOpenSettings,
  onRestored,
  onBackupStatus,
}: ToolViewProps) {
  const { t } = useText();
  if (view === "generator") return <GeneratorScreen onCopied={onCopied} />;
  if (view === "health") return <HealthScreen onOpenItem={onOpenItem} onOpenSettings={onOpenSettings} />;
  if (view === "transfer") return <TransferScreen onImported={onImported} />;
  if (view === "backup") return <BackupScreen onRestored={onRestored} onStatus={onBackupStatus} />;
  if (view === "settings") return <SettingsScreen />;
  if (view === "updates") return <UpdatesScreen />;
  const entry = TOOL_ENTRIES.find((e) => e.view === view)!;
  // The tools' own screens are hosted here as they are built; until then their title alone.
  return (
    <section className="tool" aria-labelledby="tool-title">
      <h1 id="tool-title">{t(entry.label)}</h1>
    </section>
  );
});
