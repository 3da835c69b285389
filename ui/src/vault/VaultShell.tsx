// The screen of an open vault: sidebar, main area (list and pane, or a tool), toast and shortcuts.
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { backupApi, healthApi, itemApi, subscribe } from "../api";
import type { ItemCounts, ItemDetail, ItemKind, ItemSummary } from "../api/types";
import { useText, type TextKey } from "../i18n";
import { Icon } from "../look/Icon";
import type { IconName } from "../look/icons";
import { Wordmark } from "../look/Wordmark";
import { QuickToggles } from "../session/QuickToggles";
import { useSession } from "../session/SessionProvider";
import { ScoreRing } from "../shared/ScoreRing";
import { useLatest } from "../shared/useLatest";
import { ItemDetailView, type DetailHandle } from "./ItemDetailView";
import { ItemEditor } from "./ItemEditor";
import { ItemList, type ListState } from "./ItemList";
import {
  hasShortcutModifier,
  shortcutKey,
  healthScore,
  itemHealthIssues,
  sameNav,
  shortcutLabel,
  type AppView,
  type HealthReport,
  type NavSelection,
  type QuickFilter,
  type ItemHealthIssues,
  type SearchSort,
} from "./logic";
import { EMPTY_LIST, listRequest, useListWindow } from "./listWindow";
import { Toast, type ToastState } from "../shared/Toast";
import { GeneratorScreen } from "../tools/Generator";
import { HealthScreen } from "../tools/HealthScreen";
import { TransferScreen } from "../tools/TransferScreen";
import { BackupScreen } from "../backup/BackupScreen";
import { SettingsScreen } from "../settings/SettingsScreen";
import { UpdateNotice, UpdatesScreen } from "../updates/UpdatesScreen";
import { SyncPrompt } from "../sync/SyncPrompt";

export const CATEGORY_ENTRIES: readonly { itemKind: ItemKind; label: TextKey; icon: IconName }[] = [
  { itemKind: "login", label: "nav.kind.login", icon: "login" },
  { itemKind: "note", label: "nav.kind.note", icon: "note" },
  { itemKind: "identity", label: "nav.kind.identity", icon: "identity" },
];

type ToolView = Exclude<AppView, "items">;
export const TOOL_ENTRIES: readonly { view: ToolView; label: TextKey; icon: IconName }[] = [
  { view: "generator", label: "nav.generator", icon: "generator" },
  { view: "health", label: "nav.health", icon: "health" },
  { view: "transfer", label: "nav.transfer", icon: "transfer" },
  { view: "backup", label: "nav.backup", icon: "backup" },
  { view: "updates", label: "nav.updates", icon: "update" },
  { view: "settings", label: "nav.settings", icon: "settings" },
];

interface AutoBackupStatus {
  lastBackupAt: number | null;
  reminderDue: boolean;
}

export interface EditorState {
  kind: ItemKind;
  initial: ItemDetail | null;
}

const TOAST_MS = 4_000;

export function VaultShell() {
  const session = useSession();
  const { lockNow, vaults, activeVaultId, hardwareKeyDowngraded } = session;
  const { t, formatDate } = useText();

  const [view, setView] = useState<AppView>("items");
  const [nav, setNav] = useState<NavSelection>({ kind: "all" });
  const [query, setQuery] = useState("");
  const [sort, setSort] = useState<SearchSort>("title");
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [editor, setEditor] = useState<EditorState | null>(null);
  const [revision, setRevision] = useState(0);
  const [folders, setFolders] = useState<ItemSummary[]>([]);
  const [tags, setTags] = useState<string[]>([]);
  const [counts, setCounts] = useState<ItemCounts | null>(null);
  const [liveIssues, setLiveIssues] = useState<{ n: number; issues: Map<string, ItemHealthIssues> } | null>(null);
  const [health, setHealth] = useState<{ report: HealthReport; revision: number } | null>(null);
  const [quickFilter, setQuickFilter] = useState<QuickFilter>("all");
  const [toast, setToast] = useState<ToastState | null>(null);
  const [newMenuOpen, setNewMenuOpen] = useState(false);
  const [trashConfirmCount, setTrashConfirmCount] = useState<number | null>(null);
  const [emptyingTrash, setEmptyingTrash] = useState(false);
  const [trashError, setTrashError] = useState<string | null>(null);
  const [autoBackup, setAutoBackup] = useState<AutoBackupStatus | null>(null);

  const detailHandle = useRef<DetailHandle | null>(null);
  const searchInput = useRef<HTMLInputElement | null>(null);
  const gone = useRef(false);
  useEffect(() => {
    gone.current = false;
    return () => {
      gone.current = true;
    };
  }, []);

  const refresh = useCallback(() => setRevision((r) => r + 1), []);

  const healthCurrent = health !== null && health.revision === revision;
  const issues = useMemo(() => itemHealthIssues(healthCurrent ? health.report : null), [health, healthCurrent]);
  // The list first: it is what an unlock waits for.
  const listed = useListWindow(listRequest(nav, query, sort, quickFilter, issues), revision, selectedId);

  // Sidebar: the folders, the counts, the tags and the health report, at the start and after every
  // refresh. Two quick changes send two reports; only the newer one's reply is kept.
  const sidebarCounter = useRef(0);
  const latestHealth = useLatest();
  useEffect(() => {
    const number = ++sidebarCounter.current;
    const current = () => !gone.current && number === sidebarCounter.current;
    void Promise.all([itemApi.search("", { scope: "all", kind: "folder" }, "title"), itemApi.counts()]).then(
      ([folderReply, countReply]) => {
        if (!current()) return;
        if (folderReply.ok) setFolders(folderReply.data);
        if (countReply.ok) {
          setTags(Object.keys(countReply.data.tags).sort((a, b) => a.localeCompare(b)));
          setCounts(countReply.data);
        }
      },
    );
    void latestHealth(healthApi.report(), (reply) => {
      if (reply.ok) setHealth({ report: reply.data, revision });
    });
  }, [revision, latestHealth]);

  // Asked again on every change of view; a status the backup screen reports is newer than any
  // reply still on its way.
  const latestBackupStatus = useLatest();
  useEffect(() => {
    void latestBackupStatus(backupApi.autoGet(), (reply) => {
      if (reply.ok) setAutoBackup(reply.data);
    });
  }, [view, latestBackupStatus]);
  const backupStatusReported = useCallback(
    (status: AutoBackupStatus) => {
      latestBackupStatus.drop();
      setAutoBackup(status);
    },
    [latestBackupStatus],
  );

  // Toast: a clipboard countdown ticks every second; any other toast goes after 4 s.
  useEffect(() => {
    if (!toast) return;
    if (toast.remaining === null) {
      const timer = setTimeout(() => setToast(null), TOAST_MS);
      return () => clearTimeout(timer);
    }
    const timer = setTimeout(() => {
      setToast((now) => {
        if (!now || now.remaining === null) return now;
        if (now.remaining <= 1) return { ...now, text: t("clipboard.cleared"), remaining: null, total: null };
        const remaining = now.remaining - 1;
        return { ...now, remaining, text: t("clipboard.copied", { field: now.field, n: remaining }) };
      });
    }, 1_000);
    return () => clearTimeout(timer);
  }, [toast, t]);

  useEffect(() => {
    let removed = false;
    let remove: (() => void) | null = null;
    subscribe("quorel://clipboard-cleared", () => {
      setToast((now) => (now ? { ...now, text: t("clipboard.cleared"), remaining: null, total: null } : now));
    }).then(
      (unsubscribe) => {
        if (removed) unsubscribe();
        else remove = unsubscribe;
      },
      () => undefined,
    );
    return () => {
      removed = true;
      remove?.();
    };
  }, [t]);

  const onCopied = useCallback(
    (label: string, result: { clearsInSeconds: number }) => {
      const n = result.clearsInSeconds;
      setToast({ text: t("clipboard.copied", { field: label, n }), remaining: n, total: n, field: label });
    },
    [t],
  );
  const plainToast = useCallback((text: string) => setToast({ text, remaining: null, total: null, field: "" }), []);

  const score = healthCurrent ? healthScore(health.report) : null;
  // Findings count only for items still listed (not in the trash), as the back end judges them.
  useEffect(() => {
    if (issues.size === 0) return;
    const only = [...issues.keys()];
    void itemApi
      .window("", { scope: "all" }, "title", { from: 0, count: 0, favoritesFirst: false, totpOnly: false, only })
      .then((reply) => {
        if (!gone.current && reply.ok) setLiveIssues({ n: reply.data.total, issues });
      });
  }, [issues]);
  const toFix = liveIssues !== null && liveIssues.issues === issues ? liveIssues.n : issues.size;

  const chooseNav = (next: NavSelection) => {
    setView("items");
    setNav(next);
    setQuickFilter("all");
    setEditor(null);
    setSelectedId(null);
    setTrashConfirmCount(null);
    setTrashError(null);
  };
  const chooseTool = (next: ToolView) => {
    setView(next);
    setEditor(null);
  };

  const openEditorNew = (kind: ItemKind) => {
    setView("items");
    setNewMenuOpen(false);
    setEditor({ kind, initial: null });
  };

  // Shortcuts of the open vault: Ctrl (Cmd on Apple platforms), never with Alt.
  const shortcutState = useRef({ view, editor, selectedId });
  shortcutState.current = { view, editor, selectedId };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!hasShortcutModifier(event) || event.altKey) return;
      const key = shortcutKey(event);
      const { view: v, editor: e, selectedId: sel } = shortcutState.current;
      const onItem = v === "items" && e === null && sel !== null && detailHandle.current !== null;
      const handled = () => event.preventDefault();
      if ((key === "k" || key === "f") && !event.shiftKey) {
        handled();
        setView("items");
        setEditor(null);
        requestAnimationFrame(() => searchInput.current?.focus());
      } else if (key === "n" && !event.shiftKey) {
        handled();
        setView("items");
        setNewMenuOpen(false);
        setEditor({ kind: "login", initial: null });
      } else if (key === "l" && !event.shiftKey) {
        handled();
        lockNow();
      } else if (key === ",") {
        handled();
        setView("settings");
        setEditor(null);
      } else if (key === "b" && !event.shiftKey && onItem) {
        handled();
        detailHandle.current?.copy("username");
      } else if (key === "c" && event.shiftKey && onItem) {
        handled();
        detailHandle.current?.copy("totp");
      } else if (key === "c" && !event.shiftKey && onItem && !typingOrSelecting()) {
        handled();
        detailHandle.current?.copy("password");
      } else if (key === "r" && !event.shiftKey && onItem) {
        handled();
        detailHandle.current?.togglePassword();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [lockNow]);

  const vault = vaults.find((v) => v.id === activeVaultId) ?? null;
  const folderNames = useMemo(() => new Map(folders.map((f) => [f.id, f.title])), [folders]);

  const list: ListState = {
    nav,
    query,
    sort,
    list: listed.list ?? EMPTY_LIST,
    loaded: listed.list !== null,
    need: listed.need,
    rowAt: listed.rowAt,
    quickFilter,
    newMenuOpen,
    trashConfirmCount,
    emptyingTrash,
    trashError,
    selectedId,
    folders,
    issues,
    healthCurrent,
    setQuery,
    setSort,
    setQuickFilter,
    setNewMenuOpen,
    setTrashConfirmCount,
    setEmptyingTrash,
    setTrashError,
    select: (id) => {
      setEditor(null);
      setSelectedId(id || null);
    },
    openNew: openEditorNew,
    refresh,
    toast: plainToast,
    searchInput,
  };

  const onSaved = (saved: ItemDetail, fieldsLost: boolean) => {
    setEditor(null);
    setSelectedId(saved.id);
    if (fieldsLost) plainToast(t("editor.fieldsNotSaved"));
    refresh();
  };

  let pane: ReactNode;
  if (editor) {
    pane = (
      <ItemEditor
        key={editor.initial?.id ?? `new-${editor.kind}`}
        kind={editor.kind}
        initial={editor.initial}
        defaultFolderId={nav.kind === "folder" ? nav.id : null}
        folders={folders}
        onCancel={() => setEditor(null)}
        onSaved={onSaved}
      />
    );
  } else if (selectedId) {
    pane = (
      <ItemDetailView
        key={`${selectedId}-${revision}`}
        id={selectedId}
        folderNames={folderNames}
        health={healthCurrent ? { issues: issues.get(selectedId) ?? null } : null}
        onEdit={(detail) => {
          if (detail.kind !== "folder") setEditor({ kind: detail.kind, initial: detail });
        }}
        onChanged={refresh}
        onDeleted={() => {
          setSelectedId(null);
          plainToast(t("list.itemDeleted"));
          refresh();
        }}
        onCopied={onCopied}
        handle={detailHandle}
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

  const navEntry = (key: string, selection: NavSelection, label: string, icon: IconName, tone: string, count: number | null) => {
    const current = view === "items" && sameNav(selection, nav);
    return (
      <li key={key}>
        <button type="button" className="nav__item" aria-current={current ? "page" : undefined} onClick={() => chooseNav(selection)}>
          <span className={`nav__swatch nav__swatch--${tone}`} aria-hidden="true">
            <Icon name={icon} size="sm" />
          </span>
          <span className="nav__label">{label}</span>
          {count !== null && (
            <span className="nav__count" aria-hidden="true">
              {count}
            </span>
          )}
        </button>
      </li>
    );
  };

  return (
    <div className="shell">
      <a className="skip-link" href="#main">
        {t("app.skipToContent")}
      </a>
      <aside className="sidebar">
        <div className="sidebar__brand">
          <Wordmark />
        </div>
        {vault && (
          <div className="vault-pill">
            <span className="tile tile--small" aria-hidden="true">
              <Icon name="lock" size="sm" />
            </span>
            <div className="vault-pill__text">
              <span className="visually-hidden">{t("nav.currentVault")}</span>
              <span className="vault-pill__name" title={vault.path}>
                {vault.name}
              </span>
              {counts && <span className="vault-pill__meta">{t("nav.vaultOpen", { n: counts.all })}</span>}
            </div>
            <button type="button" className="btn btn--ghost btn--small vault-pill__switch" onClick={lockNow}>
              {t("nav.switchVault")}
            </button>
          </div>
        )}
        <nav className="nav" aria-label={t("nav.label")}>
          <ul className="nav__list">
            {navEntry("all", { kind: "all" }, t("nav.all"), "all", "brand", counts ? counts.all : null)}
            {navEntry("favorites", { kind: "favorites" }, t("nav.favorites"), "star", "plain", counts ? counts.favorites : null)}
          </ul>
          <h2 className="nav__heading caps">{t("nav.categories")}</h2>
          <ul className="nav__list">
            {CATEGORY_ENTRIES.map((c) =>
              navEntry(c.itemKind, { kind: "type", itemKind: c.itemKind }, t(c.label), c.icon, c.itemKind, counts?.kinds[c.itemKind] ?? 0),
            )}
          </ul>
          {folders.length > 0 && (
            <>
              <h2 className="nav__heading caps">{t("nav.folders")}</h2>
              <ul className="nav__list">
                {folders.map((f) =>
                  navEntry(`folder-${f.id}`, { kind: "folder", id: f.id }, f.title, "folder", "plain", counts?.folders[f.id] ?? 0),
                )}
              </ul>
            </>
          )}
          {tags.length > 0 && (
            <>
              <h2 className="nav__heading caps">{t("nav.tags")}</h2>
              <ul className="nav__list">
                {tags.map((tag) => navEntry(`tag-${tag}`, { kind: "tag", tag }, `#${tag}`, "hash", "plain", counts?.tags[tag] ?? 0))}
              </ul>
            </>
          )}
          <ul className="nav__list nav__list--trash">
            {navEntry("trash", { kind: "trash" }, t("nav.trash"), "trash", "plain", counts ? counts.trash : null)}
          </ul>
          <h2 className="nav__heading caps">{t("nav.tools")}</h2>
          <ul className="nav__list">
            {TOOL_ENTRIES.map((tool) => (
              <li key={tool.view}>
                <button
                  type="button"
                  className="nav__item"
                  aria-current={view === tool.view ? "page" : undefined}
                  onClick={() => chooseTool(tool.view)}
                >
                  <span className="nav__swatch nav__swatch--plain" aria-hidden="true">
                    <Icon name={tool.icon} size="sm" />
                  </span>
                  <span className="nav__label">{t(tool.label)}</span>
                </button>
              </li>
            ))}
          </ul>
        </nav>
        <div className="sidebar__status">
          <SyncPrompt />
          <button
            type="button"
            className="health-widget"
            aria-current={view === "health" ? "page" : undefined}
            onClick={() => chooseTool("health")}
          >
            <ScoreRing value={score} />
            <span className="health-widget__text">
              <span className="health-widget__title">
                {t("nav.health.title")}
                {score !== null && <span className="visually-hidden"> ({t("nav.health.score", { score })})</span>}
              </span>
              <span className="health-widget__sub">
                {!healthCurrent
                  ? t("nav.health.checking")
                  : score === null
                    ? t("nav.health.none")
                    : toFix > 0
                      ? t("nav.health.toFix", { n: toFix })
                      : t("nav.health.allGood")}
              </span>
            </span>
          </button>
          {hardwareKeyDowngraded && vault?.requiresHardwareKey !== true && view !== "settings" && (
            <button type="button" className="sidebar__reminder" onClick={() => chooseTool("settings")}>
              <Icon name="alert" size="sm" />
              {t("hwkey.downgradeBanner")}
            </button>
          )}
          {autoBackup?.reminderDue && view !== "backup" ? (
            <button type="button" className="sidebar__reminder" onClick={() => chooseTool("backup")}>
              <Icon name="alert" size="sm" />
              {autoBackup.lastBackupAt === null
                ? t("backup.reminderNever")
                : t("backup.reminderOld", { date: formatDate(autoBackup.lastBackupAt) })}
            </button>
          ) : (
            autoBackup?.lastBackupAt != null && (
              <p className="sidebar__last-backup hint">
                <span className="sidebar__dot" aria-hidden="true" />
                {t("nav.lastBackup")} {formatDate(autoBackup.lastBackupAt)}
              </p>
            )
          )}
          {view !== "updates" && <UpdateNotice onOpenUpdates={() => chooseTool("updates")} />}
        </div>
        <div className="sidebar__foot">
          <button
            type="button"
            className="btn btn--secondary sidebar__lock"
            title={t("nav.lockShortcut", { shortcut: shortcutLabel("L") })}
            onClick={lockNow}
          >
            <Icon name="lock" size="sm" />
            {t("nav.lock")}
          </button>
          <QuickToggles variant="sidebar" />
        </div>
      </aside>
      <main className="main" id="main" tabIndex={-1}>
        {view === "items" ? (
          <div className="items">
            <ItemList state={list} />
            <section className="pane">{pane}</section>
          </div>
        ) : (
          <ToolView
            view={view}
            onCopied={onCopied}
            onImported={refresh}
            onOpenSettings={() => chooseTool("settings")}
            onRestored={refresh}
            onBackupStatus={backupStatusReported}
            onOpenItem={(id) => {
              chooseNav({ kind: "all" });
              setQuery("");
              setSelectedId(id);
            }}
          />
        )}
      </main>
      <div className="toast-region" role="status" aria-live="polite">
        {toast && <Toast text={toast.text} remaining={toast.remaining} total={toast.total} />}
      </div>
    </div>
  );
}

/** True while focus is in a text input, text area or select, or text is selected on the page. */
export function typingOrSelecting(): boolean {
  const active = document.activeElement;
  if (active instanceof HTMLInputElement || active instanceof HTMLTextAreaElement || active instanceof HTMLSelectElement) return true;
  const selection = window.getSelection();
  return selection !== null && selection.toString() !== "";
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

function ToolView({ view, onCopied, onImported, onOpenItem, onOpenSettings, onRestored, onBackupStatus }: ToolViewProps) {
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
}
