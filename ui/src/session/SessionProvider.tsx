import { createContext, useCallback, useContext, useEffect, useMemo, useReducer, useRef, type ReactNode } from "react";
import { onLockedReply, subscribe } from "../api/backend";
import { sessionApi, settingsApi, vaultApi } from "../api";
import type { LockReason, Settings, VaultInfo } from "../api/types";
import { ACTIVITY_PING_MS, DEFAULT_SETTINGS } from "./defaults";
import { SettingsSaver, type SaveOutcome } from "./settingsSaver";

export type AppPhase = "loading" | "setup" | "locked" | "unlocked";

/** Why the unlock screen shows the vault locked: a lock the program reported, or the page started
 *  anew after its web process ended (the program locked the vault before it reloaded the page). */
export type ShownLockReason = LockReason | "page_restarted";

/** True when the program reloaded this page after its web process ended; the mark is read once and
 *  taken out of the address, so a later reload says nothing. */
function restartedPage(): boolean {
  const query = new URLSearchParams(window.location.search);
  if (!query.has("restarted")) return false;
  try {
    window.history.replaceState(null, "", window.location.pathname + window.location.hash);
  } catch {
    // The mark stays in the address; the notice is still right for this page.
  }
  return true;
}

export interface SessionData {
  phase: AppPhase;
  /** The vaults that can be read: the only ones that can be chosen, unlocked or sent by id. */
  vaults: VaultInfo[];
  /** Listed files that cannot be read, each with its error: shown, never chosen. */
  unreadableVaults: VaultInfo[];
  activeVaultId: string | null;
  epoch: number;
  lockReason: ShownLockReason | null;
  settings: Settings;
  hardwareKeyDowngraded: boolean;
}

export interface SessionState extends SessionData {
  refreshVaults: () => Promise<VaultInfo[]>;
  selectVault: (vaultId: string) => void;
  switchVault: (vaultId: string) => void;
  newVault: () => void;
  markUnlocked: (vaultId: string, options?: { hardwareKeyDowngraded?: boolean }) => void;
  lockNow: () => void;
  startSetup: () => void;
  showUnlock: () => void;
  applySettings: (settings: Settings) => void;
  /** Saves a change with `settings_set`, one save in flight at a time (see SettingsSaver). */
  saveSettings: (change: Partial<Settings>, options?: { optimistic?: boolean }) => Promise<SaveOutcome>;
}

type Action =
  | { type: "started"; vaults: VaultInfo[]; settings: Settings; restarted?: boolean }
  | { type: "vaults"; vaults: VaultInfo[] }
  | { type: "select"; vaultId: string }
  | { type: "lockedTo"; reason: LockReason }
  | { type: "switch"; vaultId: string }
  | { type: "newVault" }
  | { type: "unlocked"; vaultId: string; downgraded: boolean }
  | { type: "setup" }
  | { type: "showUnlock" }
  | { type: "settings"; settings: Settings };

export const initialSession: SessionData = {
  phase: "loading",
  vaults: [],
  unreadableVaults: [],
  activeVaultId: null,
  epoch: 0,
  lockReason: null,
  settings: DEFAULT_SETTINGS,
  hardwareKeyDowngraded: false,
};

function lockedTo(state: SessionData, reason: LockReason): SessionData {
  if (state.phase !== "unlocked") return state;
  return { ...state, phase: "locked", epoch: state.epoch + 1, lockReason: reason };
}

const readable = (v: VaultInfo) => v.error === undefined;

export function sessionReducer(state: SessionData, action: Action): SessionData {
  switch (action.type) {
    case "started": {
      const vaults = action.vaults.filter(readable);
      return {
        ...state,
        vaults,
        unreadableVaults: action.vaults.filter((v) => !readable(v)),
        settings: action.settings,
        activeVaultId: vaults[0]?.id ?? null,
        phase: vaults.length === 0 ? "setup" : "locked",
        lockReason: action.restarted ? "page_restarted" : state.lockReason,
      };
    }
    case "vaults": {
      const vaults = action.vaults.filter(readable);
      const keep = state.activeVaultId !== null && vaults.some((v) => v.id === state.activeVaultId);
      return {
        ...state,
        vaults,
        unreadableVaults: action.vaults.filter((v) => !readable(v)),
        activeVaultId: keep ? state.activeVaultId : (vaults[0]?.id ?? null),
        phase: state.phase === "locked" && vaults.length === 0 ? "setup" : state.phase,
      };
    }
    case "select":
      return state.phase === "unlocked" ? state : { ...state, activeVaultId: action.vaultId };
    case "lockedTo":
      return lockedTo(state, action.reason);
    case "switch":
      return { ...lockedTo(state, "manual"), activeVaultId: action.vaultId, lockReason: null };
    case "newVault":
      return { ...lockedTo(state, "manual"), phase: "setup", lockReason: null };
    case "unlocked":
      return {
        ...state,
        phase: "unlocked",
        activeVaultId: action.vaultId,
        lockReason: null,
        hardwareKeyDowngraded: action.downgraded,
      };
    case "setup":
      return { ...state, phase: "setup" };
    case "showUnlock": {
      const keep = state.activeVaultId !== null && state.vaults.some((v) => v.id === state.activeVaultId);
      return {
        ...state,
        phase: state.vaults.length === 0 ? "setup" : "locked",
        epoch: state.epoch + 1,
        activeVaultId: keep ? state.activeVaultId : (state.vaults[0]?.id ?? null),
      };
    }
    case "settings":
      return { ...state, settings: action.settings };
  }
}

const SessionContext = createContext<SessionState | null>(null);

export function SessionProvider({ children }: { children?: ReactNode }) {
  const [state, dispatch] = useReducer(sessionReducer, initialSession);
  const lastPing = useRef<number | null>(null);
  const saver = useRef<SettingsSaver | null>(null);
  const pageRestarted = useRef<boolean | null>(null);
  saver.current ??= new SettingsSaver(DEFAULT_SETTINGS, settingsApi.set, (settings) => dispatch({ type: "settings", settings }));

  useEffect(() => {
    let gone = false;
    // Kept across the effect's second run in development, which would find the mark gone.
    pageRestarted.current ??= restartedPage();
    const restarted = pageRestarted.current;
    void Promise.all([settingsApi.get(), vaultApi.list()]).then(([settings, vaults]) => {
      if (gone) return;
      const started = settings.ok && typeof settings.data === "object" && settings.data !== null ? settings.data : DEFAULT_SETTINGS;
      saver.current?.adopt(started);
      dispatch({ type: "started", vaults: vaults.ok && Array.isArray(vaults.data) ? vaults.data : [], settings: started, restarted });
    });
    return () => {
      gone = true;
    };
  }, []);

  useEffect(() => {
    let gone = false;
    let unsubscribe: (() => void) | null = null;
    subscribe<{ reason: LockReason }>("quorel://locked", (payload) => {
      dispatch({ type: "lockedTo", reason: payload?.reason ?? "manual" });
    }).then(
      (remove) => {
        if (gone) remove();
        else unsubscribe = remove;
      },
      () => undefined, // without events, replies with "locked" still bring the unlock screen back
    );
    const removeHandler = onLockedReply(() => dispatch({ type: "lockedTo", reason: "manual" }));
    return () => {
      gone = true;
      removeHandler();
      unsubscribe?.();
    };
  }, []);

  const unlocked = state.phase === "unlocked";
  useEffect(() => {
    if (!unlocked) return;
    const activity = () => {
      const now = Date.now();
      if (lastPing.current !== null && now - lastPing.current < ACTIVITY_PING_MS) return;
      lastPing.current = now;
      void sessionApi.touch();
    };
    window.addEventListener("keydown", activity, true);
    window.addEventListener("pointerdown", activity, true);
    return () => {
      window.removeEventListener("keydown", activity, true);
      window.removeEventListener("pointerdown", activity, true);
    };
  }, [unlocked]);

  const refreshVaults = useCallback(async () => {
    const reply = await vaultApi.list();
    if (!reply.ok || !Array.isArray(reply.data)) return [];
    dispatch({ type: "vaults", vaults: reply.data });
    return reply.data.filter(readable);
  }, []);

  const actions = useMemo(
    () => ({
      refreshVaults,
      selectVault: (vaultId: string) => dispatch({ type: "select", vaultId }),
      switchVault: (vaultId: string) => {
        dispatch({ type: "switch", vaultId });
        void vaultApi.lock();
      },
      newVault: () => {
        dispatch({ type: "newVault" });
        void vaultApi.lock();
      },
      markUnlocked: (vaultId: string, options?: { hardwareKeyDowngraded?: boolean }) =>
        dispatch({ type: "unlocked", vaultId, downgraded: options?.hardwareKeyDowngraded === true }),
      lockNow: () => {
        dispatch({ type: "lockedTo", reason: "manual" });
        void vaultApi.lock();
      },
      startSetup: () => dispatch({ type: "setup" }),
      showUnlock: () => dispatch({ type: "showUnlock" }),
      applySettings: (settings: Settings) => {
        saver.current?.adopt(settings);
        dispatch({ type: "settings", settings });
      },
      saveSettings: (change: Partial<Settings>, options?: { optimistic?: boolean }) =>
        saver.current!.save(change, options?.optimistic === true),
    }),
    [refreshVaults],
  );

  const value = useMemo<SessionState>(() => ({ ...state, ...actions }), [state, actions]);
  return <SessionContext.Provider value={value}>{children}</SessionContext.Provider>;
}

export function useSession(): SessionState {
  const session = useContext(SessionContext);
  if (!session) throw new Error("useSession fuori da SessionProvider");
  return session;
}
