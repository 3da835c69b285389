// The link state of this computer, one source for every screen: the status, the account
// overview (loaded once and shared), and the link dialog.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { subscribe, syncApi, type ApiError, type SyncDevice, type SyncOverview, type SyncState, type SyncStatus } from "../api";
import { LinkDialog } from "./LinkFlow";

export type { SyncDevice, SyncOverview, SyncState, SyncStatus };

export interface SyncContextValue {
  status: SyncStatus | null;
  overview: SyncOverview | null;
  overviewError: ApiError | null;
  refreshing: boolean;
  promptDismissed: boolean;
  linkDialogOpen: boolean;
  reloadStatus: () => Promise<SyncStatus | null>;
  refresh: () => Promise<SyncOverview | null>;
  ensureOverview: () => void;
  applyOverview: (overview: SyncOverview) => void;
  applyStatus: (status: SyncStatus) => void;
  dismissPrompt: () => void;
  openLinkDialog: () => void;
  closeLinkDialog: () => void;
}

/** Linked means the server knows this device: active, paused or an inactive account ("revoked" is not). */
export function isLinked(status: SyncStatus | null | undefined): boolean {
  return !!status && (status.state === "active" || status.state === "paused" || status.state === "account_inactive");
}

const RELOAD_AFTER = new Set(["sync_device_revoked", "sync_account_inactive", "sync_not_linked"]);

const SyncContext = createContext<SyncContextValue | null>(null);

export function SyncProvider({ children }: { children?: ReactNode }) {
  const [status, setStatus] = useState<SyncStatus | null>(null);
  const [overview, setOverview] = useState<SyncOverview | null>(null);
  const [overviewError, setOverviewError] = useState<ApiError | null>(null);
  const [refreshing, setRefreshing] = useState(false);
  const [promptDismissed, setPromptDismissed] = useState(false);
  const [linkDialogOpen, setLinkDialogOpen] = useState(false);
  // Kept outside rendering so quick successive calls compare with the status just applied.
  const previous = useRef<SyncStatus | null>(null);
  const pending = useRef<Promise<SyncOverview | null> | null>(null);
  const gone = useRef(false);
  const overviewRef = useRef<{ overview: SyncOverview | null; error: ApiError | null }>({ overview: null, error: null });
  overviewRef.current = { overview, error: overviewError };

  const applyStatus = useCallback((next: SyncStatus) => {
    const before = previous.current;
    if (before && (before.state !== next.state || before.deviceId !== next.deviceId)) {
      setOverview(null);
      setOverviewError(null);
      overviewRef.current = { overview: null, error: null };
    }
    previous.current = next;
    setStatus(next);
  }, []);

  const reloadStatus = useCallback(async () => {
    const reply = await syncApi.status();
    if (gone.current || !reply.ok) return null;
    const next = reply.data;
    applyStatus(next);
    return next;
  }, [applyStatus]);

  const refresh = useCallback(() => {
    if (pending.current) return pending.current;
    setRefreshing(true);
    const run = (async () => {
      const reply = await syncApi.refresh();
      pending.current = null;
      if (gone.current) return null;
      setRefreshing(false);
      if (reply.ok) {
        const next = reply.data;
        applyStatus(next.status);
        setOverview(next);
        setOverviewError(null);
        overviewRef.current = { overview: next, error: null };
        return next;
      }
      setOverviewError(reply.error);
      overviewRef.current = { overview: overviewRef.current.overview, error: reply.error };
      if (RELOAD_AFTER.has(reply.error.code)) await reloadStatus();
      return null;
    })();
    pending.current = run;
    return run;
  }, [applyStatus, reloadStatus]);

  const ensureOverview = useCallback(() => {
    const { overview: shown, error } = overviewRef.current;
    if (shown || error || pending.current) return;
    void refresh();
  }, [refresh]);

  const applyOverview = useCallback(
    (next: SyncOverview) => {
      applyStatus(next.status);
      const keep = next.status.state === "unlinked" ? null : next;
      setOverview(keep);
      setOverviewError(null);
      overviewRef.current = { overview: keep, error: null };
    },
    [applyStatus],
  );

  useEffect(() => {
    gone.current = false;
    let unsubscribe: (() => void) | null = null;
    let ended = false;
    void syncApi.status().then((reply) => {
      if (!ended && reply.ok) applyStatus(reply.data);
    });
    subscribe<SyncStatus>("sync-state-changed", (payload) => {
      if (!ended && payload) applyStatus(payload);
    }).then(
      (remove) => {
        if (ended) remove();
        else unsubscribe = remove;
      },
      () => undefined,
    );
    return () => {
      ended = true;
      gone.current = true;
      unsubscribe?.();
    };
  }, [applyStatus]);

  const closeLinkDialog = useCallback(() => setLinkDialogOpen(false), []);
  const value = useMemo<SyncContextValue>(
    () => ({
      status,
      overview,
      overviewError,
      refreshing,
      promptDismissed,
      linkDialogOpen,
      reloadStatus,
      refresh,
      ensureOverview,
      applyOverview,
      applyStatus,
      dismissPrompt: () => setPromptDismissed(true),
      openLinkDialog: () => setLinkDialogOpen(true),
      closeLinkDialog,
    }),
    [
      status,
      overview,
      overviewError,
      refreshing,
      promptDismissed,
      linkDialogOpen,
      reloadStatus,
      refresh,
      ensureOverview,
      applyOverview,
      applyStatus,
      closeLinkDialog,
    ],
  );
  return (
    <SyncContext.Provider value={value}>
      {children}
      {linkDialogOpen && <LinkDialog onClose={closeLinkDialog} />}
    </SyncContext.Provider>
  );
}

/** The context, or null outside the provider (screens tested on their own). */
export function useOptionalSync(): SyncContextValue | null {
  return useContext(SyncContext);
}

export function useSync(): SyncContextValue {
  const sync = useContext(SyncContext);
  if (!sync) throw new Error("useSync fuori da SyncProvider");
  return sync;
}
