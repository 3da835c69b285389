// The state of the open vault's screen that lives apart from what it shows: the list and sidebar
// data, the backup status, the toast and the shortcuts.
import { useCallback, useEffect, useMemo, useRef, useState, type MutableRefObject, type RefObject } from "react";
import { backupApi, healthApi, itemApi, subscribe } from "../api";
import type { ItemCounts, ItemDetail, ItemKind, ItemSummary } from "../api/types";
import { useText } from "../i18n";
import { afterPaint } from "../shared/afterPaint";
import { useLatest } from "../shared/useLatest";
import type { ToastState } from "../shared/Toast";
import type { DetailHandle } from "./ItemDetailView";
import {
  hasShortcutModifier,
  noteTyped,
  shortcutKey,
  healthScore,
  itemHealthIssues,
  type AppView,
  type HealthReport,
  type NavSelection,
  type QuickFilter,
  type ItemHealthIssues,
  type SearchSort,
} from "./logic";
import { listRequest, useListWindow } from "./listWindow";
import { sidebarAsk, vaultOpeningList, vaultOpeningSidebar, vaultOpeningTake } from "./opening";

export interface AutoBackupStatus {
  lastBackupAt: number | null;
  reminderDue: boolean;
}

export interface EditorState {
  kind: ItemKind;
  initial: ItemDetail | null;
}

const TOAST_MS = 4_000;

/** The list's window, then the sidebar's folders, counts, tags and health report, each refresh. */
export function useVaultData(nav: NavSelection, query: string, sort: SearchSort, quickFilter: QuickFilter, selectedId: string | null) {
  const [revision, setRevision] = useState(0);
  // Answers of a vault just opened that are already in, so the screen's first frame shows them.
  const [opened] = useState(vaultOpeningSidebar);
  const [folders, setFolders] = useState<ItemSummary[]>(opened.folders ?? []);
  const [counts, setCounts] = useState<ItemCounts | null>(opened.counts);
  const tags = useMemo(() => (counts ? Object.keys(counts.tags).sort((a, b) => a.localeCompare(b)) : []), [counts]);
  const [liveIssues, setLiveIssues] = useState<{ n: number; issues: Map<string, ItemHealthIssues> } | null>(null);
  const [health, setHealth] = useState<{ report: HealthReport; revision: number } | null>(null);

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
  const listed = useListWindow(listRequest(nav, query, sort, quickFilter, issues), revision, selectedId, vaultOpeningList);

  // Sidebar: the folders, the counts, the tags and the health report, at the start and after every
  // refresh. Two quick changes send two reports; only the newer one's reply is kept.
  const sidebarCounter = useRef(0);
  const latestHealth = useLatest();
  useEffect(() => {
    const number = ++sidebarCounter.current;
    const current = () => !gone.current && number === sidebarCounter.current;
    // A vault just opened has had its folders and counts asked for already; its health report is
    // asked once the list's first frame is drawn, which it would otherwise hold back.
    const opened = revision === 0 ? vaultOpeningTake() : null;
    const asked = opened ? { ...opened, health: afterPaint().then(() => (current() ? healthApi.report() : null)) } : sidebarAsk();
    void Promise.all([asked.folders, asked.counts]).then(([folderReply, countReply]) => {
      if (!current()) return;
      if (folderReply.ok) setFolders(folderReply.data);
      if (countReply.ok) setCounts(countReply.data);
    });
    void latestHealth(asked.health, (reply) => {
      if (reply?.ok) setHealth({ report: reply.data, revision });
    });
  }, [revision, latestHealth]);

  // Worked out once per report: it weighs every finding, and the screen renders on every keystroke.
  const score = useMemo(() => (healthCurrent ? healthScore(health.report) : null), [health, healthCurrent]);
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

  return { revision, refresh, folders, tags, counts, healthCurrent, issues, listed, score, toFix };
}

/** Asked again on every change of view; a status the backup screen reports is newer than any reply still on its way. */
export function useBackupStatus(view: AppView) {
  const [autoBackup, setAutoBackup] = useState<AutoBackupStatus | null>(null);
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
  return { autoBackup, backupStatusReported };
}

/** Toast: a clipboard countdown ticks every second; any other toast goes after 4 s. */
export function useToast() {
  const { t } = useText();
  const [toast, setToast] = useState<ToastState | null>(null);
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
  return { toast, onCopied, plainToast };
}

interface ShortcutTargets {
  view: AppView;
  editor: EditorState | null;
  selectedId: string | null;
  detailHandle: MutableRefObject<DetailHandle | null>;
  searchInput: RefObject<HTMLInputElement>;
  setView: (view: AppView) => void;
  setEditor: (editor: EditorState | null) => void;
  setNewMenuOpen: (open: boolean) => void;
  lockNow: () => void;
}

/** Shortcuts of the open vault: Ctrl (Cmd on Apple platforms), never with Alt. */
export function useShortcuts(targets: ShortcutTargets) {
  const { view, editor, selectedId, detailHandle, searchInput, setView, setEditor, setNewMenuOpen, lockNow } = targets;
  const shortcutState = useRef({ view, editor, selectedId });
  shortcutState.current = { view, editor, selectedId };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      noteTyped(event);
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
  }, [lockNow, detailHandle, searchInput, setView, setEditor, setNewMenuOpen]);
}

/** True while focus is in a text input, text area or select, or text is selected on the page. */
export function typingOrSelecting(): boolean {
  const active = document.activeElement;
  if (active instanceof HTMLInputElement || active instanceof HTMLTextAreaElement || active instanceof HTMLSelectElement) return true;
  const selection = window.getSelection();
  return selection !== null && selection.toString() !== "";
}
