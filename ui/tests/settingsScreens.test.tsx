import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { setBackendForTesting, type Backend } from "../src/api/backend";
import { errReply, okReply, type Envelope } from "../src/api/envelope";
import type { Settings } from "../src/api/types";
import { formatBytes, shortVaultId } from "../src/backup/cloudLabels";
import { keepValid } from "../src/backup/AutoBackupCard";
import { separatePasswordError } from "../src/backup/BackupScreen";
import { TextProvider } from "../src/i18n";
import { SessionProvider } from "../src/session/SessionProvider";
import { DEFAULT_SETTINGS } from "../src/session/defaults";
import { SettingsScreen, quickUnlockDayChoices } from "../src/settings/SettingsScreen";
import { deviceLabel, utcDay } from "../src/settings/SyncSettingsCard";
import { LinkFlow } from "../src/sync/LinkFlow";
import { SyncProvider, useSync, type SyncContextValue } from "../src/sync/SyncProvider";
import { UpdateNotice, UPDATE_NOTICE_DELAY_MS, UPDATE_NOTICE_INTERVAL_MS } from "../src/updates/UpdatesScreen";

type Handler = (args: Record<string, unknown>) => Envelope | Promise<Envelope>;

function fakeBackend(handlers: Record<string, Handler>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const backend: Backend = {
    kind: "desktop",
    invoke: async (cmd, args = {}) => {
      calls.push({ cmd, args: structuredClone(args) });
      const handler = handlers[cmd];
      return handler ? await handler(args) : errReply("unsupported", "x");
    },
    listen: async (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    },
  };
  setBackendForTesting(backend);
  const emit = (event: string, payload: unknown) => listeners.get(event)?.forEach((h) => h(payload));
  return { calls, emit, of: (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args) };
}

afterEach(() => {
  vi.useRealTimers();
  setBackendForTesting(null);
});

describe("labels and checks of the backup and account screens", () => {
  it.each([
    [1_536, "en", "1.5 KB"],
    [1_536, "it", "1,5 KB"],
    [153_600, "en", "150 KB"],
    [153_600, "it", "150 KB"],
    [1_048_576, "en", "1 MB"],
    [1_048_576, "it", "1 MB"],
    [1_023, "en", "1,023 B"],
    [154_112, "en", "151 KB"],
    [-5, "en", "0 B"],
    [5 * 1024 ** 4, "en", "5,120 GB"],
  ] as const)("formats %d bytes in %s as %s", (bytes, lang, text) => {
    expect(formatBytes(bytes, lang)).toBe(text);
  });

  it("shortens only ids longer than eight characters", () => {
    expect(shortVaultId("0123456789abcdef0123456789abcdef")).toBe("0123…cdef");
    expect(shortVaultId("12345678")).toBe("12345678");
  });

  it("labels a device by its name, else by platform and the start of its id", () => {
    expect(deviceLabel({ id: "3f2a9c1e-0000-4000-8000-000000000000", name: null, platform: "windows" })).toBe("Windows · 3F2A");
    expect(deviceLabel({ id: "3f-2a9c1e", name: "", platform: "macos" })).toBe("macOS · 3F2A");
    expect(deviceLabel({ id: "3f2a9c1e", name: "Laptop", platform: "ios" })).toBe("Laptop");
  });

  it("takes the UTC calendar day of a last contact", () => {
    // 00:30 on 1 March in UTC+2 is still 28 February in UTC.
    expect(utcDay(Date.parse("2026-03-01T00:30:00+02:00") / 1000)).toBe("2026-02-28");
  });

  it.each([
    [0, false],
    [101, false],
    [2.5, false],
    [Number.NaN, false],
    [1, true],
    [100, true],
  ])("judges %d copies to keep as valid: %s", (keep, valid) => {
    expect(keepValid(keep)).toBe(valid);
  });

  it("counts a separate backup password in code points", () => {
    const eleven = "🔒".repeat(11);
    expect(eleven.length).toBe(22);
    expect(separatePasswordError(eleven, eleven)).toBe("error.weak_password");
    expect(separatePasswordError("🔒".repeat(12), "🔒".repeat(12))).toBeNull();
    expect(separatePasswordError("x".repeat(12), "x".repeat(11) + "y")).toBe("firstRun.password.mismatch");
  });

  it("adds a stored quick-unlock period outside the choices in its place", () => {
    expect(quickUnlockDayChoices(21)).toEqual([1, 3, 7, 14, 21, 30]);
    expect(quickUnlockDayChoices(14)).toEqual([1, 3, 7, 14, 30]);
  });
});

function settingsHandlers(stored: Settings, setSettings: Handler): Record<string, Handler> {
  return {
    settings_get: () => okReply(stored),
    settings_set: setSettings,
    vault_list: () =>
      okReply([{ id: "a".repeat(32), name: "V", path: "/v", quickUnlockEnabled: false, requiresHardwareKey: false, external: false }]),
    sync_status: () => okReply({ state: "unlinked", accountEmail: null, deviceId: null, lastContactAt: null }),
    quick_unlock_status: () => okReply({ available: false, enabled: false, reason: "not_configured", expiresAt: null }),
    hardware_key_status: () => okReply({ supported: true, reason: null, active: false, keys: [], recoveryCodePresent: false }),
    installation_info: () => okReply({ enabled: true, id: null, pendingDelete: false }),
  };
}

async function showSettings(handlers: Record<string, Handler>) {
  const backend = fakeBackend(handlers);
  render(
    <SessionProvider>
      <TextProvider lang="en">
        <SyncProvider>
          <SettingsScreen />
        </SyncProvider>
      </TextProvider>
    </SessionProvider>,
  );
  await waitFor(() => expect(backend.of("settings_get").length).toBe(1));
  return backend;
}

describe("settings screen", () => {
  it("lists a vault file from elsewhere that cannot be read with a control that takes it off the list by its path", async () => {
    const stored = { ...DEFAULT_SETTINGS, language: "en" as const };
    const readable = { id: "a".repeat(32), name: "V", path: "/v", quickUnlockEnabled: false, requiresHardwareKey: false, external: false };
    const unreadable = { ...readable, id: "", name: "Lontana", path: "/altrove/Lontana.quorel", external: true, error: "permesso negato" };
    let list = [readable, unreadable];
    const backend = await showSettings({
      ...settingsHandlers(stored, (args) => okReply(args.settings)),
      vault_list: () => okReply(list),
      vault_forget: (args) => {
        list = list.filter((v) => v.path !== args.path);
        return okReply(null);
      },
    });
    fireEvent.click(await screen.findByRole("button", { name: "Remove from list: Lontana" }, { timeout: 3000 }));
    await act(async () => {
      fireEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Remove from list" }));
    });
    expect(backend.of("vault_forget")).toEqual([{ path: "/altrove/Lontana.quorel" }]);
    await waitFor(() => expect(screen.queryByText("/altrove/Lontana.quorel")).toBeNull());
    expect(screen.getByText("“Lontana” is no longer in the list. The file was not touched.")).toBeTruthy();
  });

  it("sends 0 for Never and shows a stored period of 21 days", async () => {
    const stored = { ...DEFAULT_SETTINGS, language: "en" as const, quickUnlockDays: 21 };
    const backend = await showSettings(settingsHandlers(stored, (args) => okReply(args.settings)));
    const days = await screen.findByLabelText("With quick unlock, ask for the password every");
    await waitFor(() => expect((days as HTMLSelectElement).value).toBe("21"));
    expect(Array.from((days as HTMLSelectElement).options).map((o) => o.value)).toEqual(["1", "3", "7", "14", "21", "30"]);
    const autoLock = screen.getByLabelText("Lock automatically after inactivity") as HTMLSelectElement;
    const never = Array.from(autoLock.options).find((o) => o.textContent === "Never")!;
    expect(autoLock.options[autoLock.options.length - 1]).toBe(never);
    fireEvent.change(autoLock, { target: { value: never.value } });
    await screen.findByText("Settings saved.");
    expect((backend.of("settings_set")[0].settings as Settings).autoLockMinutes).toBe(0);
  });

  it("keeps two quick changes of different settings, one save in flight at a time", async () => {
    const stored = { ...DEFAULT_SETTINGS, language: "en" as const };
    let saved: Settings = stored;
    const waiting: (() => void)[] = [];
    let inFlight = 0;
    let most = 0;
    await showSettings(
      settingsHandlers(
        stored,
        (args) =>
          new Promise((resolve) => {
            inFlight += 1;
            most = Math.max(most, inFlight);
            waiting.push(() => {
              inFlight -= 1;
              saved = args.settings as Settings;
              resolve(okReply(saved));
            });
          }),
      ),
    );
    const sleep = await screen.findByLabelText("Lock when the computer sleeps");
    const screenLock = screen.getByLabelText("Lock when the screen is locked");
    await waitFor(() => expect((sleep as HTMLInputElement).checked).toBe(true));
    fireEvent.click(sleep);
    fireEvent.click(screenLock);
    // Answer whatever is waiting until nothing more is sent.
    for (let i = 0; i < 5; i++) {
      await act(async () => {
        waiting.shift()?.();
        await Promise.resolve();
      });
    }
    await waitFor(() => expect(waiting.length).toBe(0));
    expect(most).toBe(1);
    expect(saved.lockOnSleep).toBe(false);
    expect(saved.lockOnScreenLock).toBe(false);
    expect((sleep as HTMLInputElement).checked).toBe(false);
    expect((screenLock as HTMLInputElement).checked).toBe(false);
  });

  it("puts a control back to the stored value when its save fails", async () => {
    const stored = { ...DEFAULT_SETTINGS, language: "en" as const };
    await showSettings(settingsHandlers(stored, () => errReply("invalid_input", "x")));
    const minimise = await screen.findByLabelText("Lock when the window is minimised");
    fireEvent.click(minimise);
    await waitFor(() => expect(screen.getByRole("alert")).toBeTruthy());
    expect((minimise as HTMLInputElement).checked).toBe(false);
    expect(screen.queryByText("Settings saved.")).toBeNull();
  });
});

let sync: SyncContextValue;
function SyncProbe() {
  sync = useSync();
  return <span data-testid="state">{sync.status?.state ?? "none"}</span>;
}

describe("sync context", () => {
  it("shares one sync_refresh among callers and follows a revoked device", async () => {
    let answer: (() => void) | null = null;
    let state = "active";
    const backend = fakeBackend({
      sync_status: () => okReply({ state, accountEmail: "a@b.c", deviceId: "d", lastContactAt: null }),
      sync_refresh: () =>
        new Promise((resolve) => {
          answer = () => resolve(errReply("sync_device_revoked", "x"));
        }),
    });
    render(
      <TextProvider lang="en">
        <SyncProvider>
          <SyncProbe />
        </SyncProvider>
      </TextProvider>,
    );
    await screen.findByText("active");
    act(() => {
      sync.ensureOverview();
      void sync.refresh();
      sync.ensureOverview();
    });
    expect(backend.of("sync_refresh").length).toBe(1);
    state = "revoked";
    await act(async () => {
      answer?.();
    });
    await screen.findByText("revoked");
    expect(backend.of("sync_status").length).toBe(2);
  });

  it("empties the overview when an event brings a new state", async () => {
    const status = { state: "active", accountEmail: "a@b.c", deviceId: "d", lastContactAt: null };
    const backend = fakeBackend({
      sync_status: () => okReply(status),
      sync_refresh: () => okReply({ status, devices: [], pausedBySupport: false }),
    });
    render(
      <TextProvider lang="en">
        <SyncProvider>
          <SyncProbe />
        </SyncProvider>
      </TextProvider>,
    );
    await screen.findByText("active");
    await act(async () => {
      await sync.refresh();
    });
    expect(sync.overview).not.toBeNull();
    act(() => backend.emit("sync-state-changed", { ...status, state: "paused" }));
    await screen.findByText("paused");
    expect(sync.overview).toBeNull();
  });
});

describe("link flow", () => {
  it("sends no poll while the page is hidden, yet ends as expired by the clock", async () => {
    vi.useFakeTimers();
    let now = 1_000;
    const backend = fakeBackend({
      sync_status: () => okReply({ state: "unlinked", accountEmail: null, deviceId: null, lastContactAt: null }),
      sync_link_start: () => okReply({ code: "AB12-CD34", expiresAt: 1_012, url: "https://x" }),
      sync_link_poll: () => okReply({ state: "pending", accountEmail: null }),
    });
    const hidden = vi.spyOn(document, "visibilityState", "get").mockReturnValue("hidden");
    render(
      <TextProvider lang="en">
        <SyncProvider>
          <LinkFlow
            headingLevel={1}
            headingId="t"
            context="setup"
            onLinked={() => undefined}
            onBack={() => undefined}
            nowSeconds={() => now}
          />
        </SyncProvider>
      </TextProvider>,
    );
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: /Continue in the browser/ }));
    });
    expect(screen.getByText("Confirm in your browser")).toBeTruthy();
    expect(screen.getByRole("img").getAttribute("aria-label")).toBe("A B 1 2 C D 3 4");
    await act(async () => {
      now += 5;
      await vi.advanceTimersByTimeAsync(5_000);
      now += 5;
      await vi.advanceTimersByTimeAsync(5_000);
    });
    expect(backend.of("sync_link_poll").length).toBe(0);
    await act(async () => {
      now += 5;
      await vi.advanceTimersByTimeAsync(5_000);
    });
    expect(screen.getByText("Code no longer valid")).toBeTruthy();
    expect(backend.of("sync_link_poll").length).toBe(0);
    hidden.mockRestore();
  });
});

describe("update notice", () => {
  it("checks 8,000 ms after it is shown and again 21,600,000 ms after it was shown", async () => {
    vi.useFakeTimers();
    const backend = fakeBackend({
      update_check: () => okReply({ currentVersion: "0.1.5", available: false, version: null, notes: null, critical: false }),
    });
    render(
      <TextProvider lang="en">
        <UpdateNotice />
      </TextProvider>,
    );
    await act(async () => {
      await vi.advanceTimersByTimeAsync(UPDATE_NOTICE_DELAY_MS - 1);
    });
    expect(backend.of("update_check").length).toBe(0);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(1);
    });
    expect(backend.of("update_check")).toEqual([{ lang: "en" }]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(UPDATE_NOTICE_INTERVAL_MS - UPDATE_NOTICE_DELAY_MS);
    });
    expect(backend.of("update_check").length).toBe(2);
  });
});
