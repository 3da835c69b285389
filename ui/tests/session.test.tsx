import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { getBackend, setBackendForTesting, type Backend } from "../src/api/backend";
import { errReply, okReply, type Envelope } from "../src/api/envelope";
import { itemApi } from "../src/api";
import type { Settings, VaultInfo } from "../src/api/types";
import { SessionProvider, useSession, type SessionState } from "../src/session/SessionProvider";
import { DEFAULT_SETTINGS } from "../src/session/defaults";
import { QuickToggles } from "../src/session/QuickToggles";
import { resolveTheme, usePageLook, useResolvedTheme } from "../src/session/theme";
import { resolveLanguage, TextProvider } from "../src/i18n";

const vault = (id: string, name: string): VaultInfo => ({
  id,
  name,
  path: `/v/${name}.quorel`,
  quickUnlockEnabled: false,
  requiresHardwareKey: false,
  external: false,
});

function fakeBackend(replies: Record<string, (args: Record<string, unknown>) => Envelope>) {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const sent: string[] = [];
  const backend: Backend = {
    kind: "desktop",
    invoke: async (cmd, args) => {
      sent.push(cmd);
      return (replies[cmd] ?? (() => okReply(null)))(args);
    },
    listen: async (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    },
  };
  setBackendForTesting(backend);
  const emit = (event: string, payload: unknown) => listeners.get(event)?.forEach((h) => h(payload));
  return { sent, emit, listeners };
}

let session: SessionState;
function Probe() {
  session = useSession();
  const theme = useResolvedTheme(session.settings.theme);
  usePageLook(theme, resolveLanguage(session.settings.language));
  return <span data-testid="phase">{session.phase}</span>;
}

async function start(replies: Parameters<typeof fakeBackend>[0]) {
  const backend = fakeBackend(replies);
  render(
    <SessionProvider>
      <Probe />
    </SessionProvider>,
  );
  await waitFor(() => expect(session.phase).not.toBe("loading"));
  await waitFor(() => expect(backend.listeners.get("quorel://locked")?.size).toBe(1));
  return backend;
}

const twoVaults = {
  vault_list: () => okReply([vault("a".repeat(32), "Casa"), vault("b".repeat(32), "Lavoro")]),
  settings_get: () => okReply({ ...DEFAULT_SETTINGS, theme: "light" } as Settings),
};

describe("session start", () => {
  it("with two vaults and the light theme shows the unlock screen for the first vault in light", async () => {
    await start(twoVaults);
    expect(session.phase).toBe("locked");
    expect(session.activeVaultId).toBe("a".repeat(32));
    expect(session.settings.theme).toBe("light");
    await waitFor(() => expect(document.documentElement.getAttribute("data-theme")).toBe("light"));
  });

  it("after the program reloaded the page for a web process that ended, says why the vault is locked once", async () => {
    window.history.replaceState(null, "", "/index.html?restarted=1");
    await start(twoVaults);
    expect(session.phase).toBe("locked");
    expect(session.lockReason).toBe("page_restarted");
    expect(window.location.search).toBe("");
    act(() => session.markUnlocked("a".repeat(32)));
    expect(session.lockReason).toBe(null);
  });

  it("goes to the first run when the vault list fails, keeping the default settings when those fail too", async () => {
    await start({
      vault_list: () => errReply("io", "x"),
      settings_get: () => errReply("internal", "x"),
    });
    expect(session.phase).toBe("setup");
    expect(session.settings).toEqual(DEFAULT_SETTINGS);
  });
});

describe("locks", () => {
  it("a lock event moves an open vault to the unlock screen once; in the locked phase it changes nothing", async () => {
    const backend = await start(twoVaults);
    act(() => session.markUnlocked("b".repeat(32)));
    expect(session.phase).toBe("unlocked");
    const epoch = session.epoch;

    act(() => backend.emit("quorel://locked", { reason: "idle" }));
    expect(session.phase).toBe("locked");
    expect(session.lockReason).toBe("idle");
    expect(session.epoch).toBe(epoch + 1);

    act(() => backend.emit("quorel://locked", { reason: "sleep" }));
    expect(session.lockReason).toBe("idle");
    expect(session.epoch).toBe(epoch + 1);
  });

  it("any reply with code locked brings back the unlock screen", async () => {
    await start({ ...twoVaults, item_get: () => errReply("locked", "cassaforte bloccata") });
    act(() => session.markUnlocked("a".repeat(32)));
    await act(async () => {
      await itemApi.get("c".repeat(32));
    });
    expect(session.phase).toBe("locked");
    expect(session.lockReason).toBe("manual");
  });

  it("refreshing the list after the last vault was forgotten goes to the first run", async () => {
    let list = [vault("a".repeat(32), "Casa")];
    await start({ vault_list: () => okReply(list) });
    expect(session.phase).toBe("locked");
    list = [];
    await act(async () => {
      await session.refreshVaults();
    });
    expect(session.phase).toBe("setup");
    expect(session.activeVaultId).toBeNull();
  });

  it("lockNow shows the unlock screen before the back end is told", async () => {
    const backend = await start(twoVaults);
    act(() => session.markUnlocked("a".repeat(32)));
    act(() => session.lockNow());
    expect(session.phase).toBe("locked");
    await waitFor(() => expect(backend.sent).toContain("vault_lock"));
  });
});

describe("activity ping", () => {
  it("sends one session_touch per 15 seconds of activity, only while a vault is open", async () => {
    const backend = await start(twoVaults);
    const touches = () => backend.sent.filter((c) => c === "session_touch").length;
    const spy = vi.spyOn(Date, "now");
    try {
      spy.mockReturnValue(1_000_000);
      fireEvent.keyDown(window, { key: "a" });
      expect(touches()).toBe(0);

      act(() => session.markUnlocked("a".repeat(32)));
      fireEvent.keyDown(window, { key: "a" });
      spy.mockReturnValue(1_005_000);
      fireEvent.pointerDown(window);
      spy.mockReturnValue(1_014_999);
      fireEvent.keyDown(window, { key: "b" });
      expect(touches()).toBe(1);

      spy.mockReturnValue(1_015_000);
      fireEvent.keyDown(window, { key: "c" });
      expect(touches()).toBe(2);

      act(() => session.lockNow());
      spy.mockReturnValue(2_000_000);
      fireEvent.keyDown(window, { key: "d" });
      expect(touches()).toBe(2);
    } finally {
      spy.mockRestore();
    }
  });
});

describe("quick toggles", () => {
  function Toggles() {
    session = useSession();
    return (
      <TextProvider lang={resolveLanguage(session.settings.language)}>
        <QuickToggles />
      </TextProvider>
    );
  }

  it("a failed language press shows the other language during the call, then returns and shows the error", async () => {
    let release: (reply: Envelope) => void = () => undefined;
    fakeBackend({ vault_list: () => okReply([vault("a".repeat(32), "Casa")]) });
    const base = getBackend();
    const original = base.invoke;
    base.invoke = (cmd, args) => (cmd === "settings_set" ? new Promise<Envelope>((resolve) => (release = resolve)) : original(cmd, args));
    render(
      <SessionProvider>
        <Toggles />
      </SessionProvider>,
    );
    await waitFor(() => expect(session.phase).toBe("locked"));
    const button = screen.getByRole("button", { name: "IT, Lingua: Italiano, passa a English" });
    expect(button.textContent).toBe("IT");

    fireEvent.click(button);
    await waitFor(() => expect(session.settings.language).toBe("en"));
    expect(screen.getByRole("group").getAttribute("aria-label")).toBe("Language and theme");

    await act(async () => release(errReply("io", "disco pieno")));
    expect(session.settings.language).toBe("it");
    expect(screen.getByRole("alert").textContent).toBe(errorTextIt("io"));
  });

  it("theme press saves the opposite of the resolved theme", async () => {
    const saved: unknown[] = [];
    fakeBackend({
      vault_list: () => okReply([vault("a".repeat(32), "Casa")]),
      settings_get: () => okReply({ ...DEFAULT_SETTINGS, theme: "system" } as Settings),
      settings_set: (args) => {
        saved.push(args.settings);
        return okReply(args.settings as Settings);
      },
    });
    render(
      <SessionProvider>
        <Toggles />
      </SessionProvider>,
    );
    await waitFor(() => expect(session.settings.theme).toBe("system"));
    fireEvent.click(screen.getByRole("button", { name: "Tema notte, passa a giorno" }));
    await waitFor(() => expect(saved).toHaveLength(1));
    expect(saved[0]).toEqual({ ...DEFAULT_SETTINGS, theme: "light" });
    expect(Object.keys(saved[0] as object)).toEqual(Object.keys(DEFAULT_SETTINGS));
  });
});

function errorTextIt(code: string): string {
  // The Italian text as the text bundle gives it.
  return { io: "Impossibile leggere o scrivere il file." }[code] ?? "";
}

describe("theme resolution", () => {
  it.each([
    ["system", true, "light"],
    ["system", false, "dark"],
    ["dark", true, "dark"],
    ["light", false, "light"],
  ] as const)("%s with the system preferring light %s gives %s", (setting, prefersLight, expected) => {
    expect(resolveTheme(setting, prefersLight)).toBe(expected);
  });
});

describe("system theme", () => {
  it("follows the colour-scheme query live without a reload", async () => {
    const listeners = new Set<() => void>();
    const query = {
      matches: true,
      addEventListener: (_: string, fn: () => void) => listeners.add(fn),
      removeEventListener: (_: string, fn: () => void) => listeners.delete(fn),
    };
    const original = window.matchMedia;
    window.matchMedia = ((text: string) => {
      expect(text).toBe("(prefers-color-scheme: light)");
      return query;
    }) as unknown as typeof window.matchMedia;
    try {
      await start({
        vault_list: () => okReply([vault("a".repeat(32), "Casa")]),
        settings_get: () => okReply({ ...DEFAULT_SETTINGS, theme: "system" } as Settings),
      });
      await waitFor(() => expect(document.documentElement.getAttribute("data-theme")).toBe("light"));
      query.matches = false;
      act(() => listeners.forEach((fn) => fn()));
      expect(document.documentElement.getAttribute("data-theme")).toBe("dark");
    } finally {
      window.matchMedia = original;
    }
  });
});
