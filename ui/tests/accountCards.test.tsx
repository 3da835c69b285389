// The server-backup card and the account card: the warnings they give, linking again after
// this device was unlinked, and the advice when a device was lost.
import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { setBackendForTesting } from "../src/api/backend";
import { errReply, okReply, type Envelope } from "../src/api/envelope";
import { CloudBackupCard } from "../src/backup/CloudBackupCard";
import { it as IT } from "../src/i18n/it";
import { SessionProvider } from "../src/session/SessionProvider";
import { SyncSettingsCard } from "../src/settings/SyncSettingsCard";
import { SyncProvider } from "../src/sync/SyncProvider";

type Handler = (args: Record<string, unknown>) => Envelope | Promise<Envelope>;
const VAULT = "a".repeat(32);
// Generous waits: the suite runs beside heavy builds.
const SLOW = { timeout: 10_000 };

const syncStatus = (state: string) => ({
  state,
  accountEmail: state === "unlinked" ? null : "giulia@example.com",
  deviceId: state === "unlinked" ? null : "d-this",
  lastContactAt: null,
});
const cloudStatus = (over: Record<string, unknown> = {}) => ({
  enabled: true,
  lastUploadAt: null,
  lastAttemptAt: null,
  lastError: null,
  available: true,
  ...over,
});

function backend(handlers: Record<string, Handler>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  setBackendForTesting({
    kind: "desktop",
    invoke: async (cmd, args = {}) => {
      calls.push({ cmd, args: structuredClone(args) });
      const own = handlers[cmd];
      if (own) return own(args);
      if (cmd === "vault_list")
        return okReply([{ id: VAULT, name: "V", path: "/v", quickUnlockEnabled: false, requiresHardwareKey: false, external: false }]);
      if (cmd === "cloud_backup_list" || cmd === "cloud_backup_status" || cmd === "sync_refresh") return errReply("internal", "x");
      return errReply("unsupported", "x");
    },
    listen: async () => () => undefined,
  });
  return (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);
}

function show(card: React.ReactNode) {
  render(
    <SessionProvider>
      <SyncProvider>{card}</SyncProvider>
    </SessionProvider>,
  );
}

const cardOf = (title: string) => within(screen.getByRole("heading", { name: title, level: 2 }).closest("section")!);

describe("server-backup card warnings", { timeout: 30_000 }, () => {
  it.each([
    ["revoked", IT["cloudBackup.revoked"], "Collega di nuovo"],
    ["account_inactive", IT["cloudBackup.inactive"], null],
    ["paused", IT["cloudBackup.paused"], `Gestisci dispositivi (si apre nel browser)`],
  ])("a link %s shows its notice and its way out; Carica ora only while active", async (state, notice, button) => {
    backend({
      sync_status: () => okReply(syncStatus(state)),
      cloud_backup_status: () => okReply(cloudStatus({ available: false })),
      cloud_backup_list: () => okReply([]),
    });
    show(<CloudBackupCard />);
    const card = await waitFor(() => cardOf("Backup sul server"), SLOW);
    const shown = await card.findByText(notice, {}, SLOW);
    expect(shown.className).toBe("notice notice--info");
    const ways = ["Collega di nuovo", "Gestisci dispositivi (si apre nel browser)"].filter((name) => card.queryByRole("button", { name }));
    expect(ways).toEqual(button === null ? [] : [button]);
    const upload = card.queryByRole("button", { name: "Carica ora" });
    if (upload) expect((upload as HTMLButtonElement).disabled).toBe(true);
  });

  it.each([
    // A code of the sync family is a warning notice; the last attempt's row is not repeated for it.
    ["sync_quota_exceeded", "sync_quota_exceeded", "warn", false],
    ["sync_device_too_recent", "sync_offline", "warn", true],
    ["internal", "sync_offline", "error", true],
  ])("an upload refused with %s (last automatic attempt %s) shows a %s", async (code, lastError, kind, lastRow) => {
    backend({
      sync_status: () => okReply(syncStatus("active")),
      cloud_backup_status: () => okReply(cloudStatus({ lastError })),
      cloud_backup_list: () => okReply([]),
      cloud_backup_run_now: () => errReply(code as never, "x"),
    });
    show(<CloudBackupCard />);
    const card = await waitFor(() => cardOf("Backup sul server"), SLOW);
    const upload = await card.findByRole("button", { name: "Carica ora" }, SLOW);
    await act(async () => fireEvent.click(upload));
    const text = IT[`error.${code}` as keyof typeof IT];
    const shown = await card.findByText(text, {}, SLOW);
    if (kind === "warn") {
      expect(shown.className).toBe("notice notice--warn");
      expect(shown.getAttribute("role")).toBe("status");
      expect(card.queryByRole("alert")).toBeNull();
    } else {
      expect(shown.className).toBe("error-text");
      expect(card.queryByText(text, { selector: ".notice--warn" })).toBeNull();
    }
    const row = card.queryByText("Ultimo tentativo automatico");
    expect(row !== null).toBe(lastRow);
    if (row) {
      expect(row.nextElementSibling?.textContent).toBe(IT[`error.${lastError}` as keyof typeof IT]);
      expect(row.parentElement?.className).toBe("status-list__row--warn");
    }
  });
});

describe("linking again after this device was unlinked", { timeout: 30_000 }, () => {
  it.each([
    ["the server-backup card", <CloudBackupCard key="c" />, "Backup sul server"],
    ["the account card", <SyncSettingsCard key="s" />, "Account e dispositivi"],
  ])("on %s, Collega di nuovo unlinks here and opens the link dialog", async (_case, card, title) => {
    const of = backend({
      sync_status: () => okReply(syncStatus("revoked")),
      sync_unlink_local: () => okReply(syncStatus("unlinked")),
    });
    show(card);
    const relink = await waitFor(() => cardOf(title).getByRole("button", { name: "Collega di nuovo" }), SLOW);
    await act(async () => fireEvent.click(relink));
    expect(of("sync_unlink_local")).toEqual([{}]);
    await screen.findByRole("dialog", {}, SLOW);
    expect(cardOf(title).queryByRole("button", { name: "Collega di nuovo" })).toBeNull();
  });

  it("on the account card, Dimentica il collegamento unlinks here without the dialog", async () => {
    const of = backend({
      sync_status: () => okReply(syncStatus("revoked")),
      sync_unlink_local: () => okReply(syncStatus("unlinked")),
    });
    show(<SyncSettingsCard />);
    const forget = await waitFor(() => cardOf("Account e dispositivi").getByRole("button", { name: "Dimentica il collegamento" }), SLOW);
    await act(async () => fireEvent.click(forget));
    expect(of("sync_unlink_local")).toEqual([{}]);
    await waitFor(() => expect(cardOf("Account e dispositivi").queryByRole("button", { name: "Collega di nuovo" })).toBeNull());
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("a refused relink shows its error and opens no dialog", async () => {
    backend({
      sync_status: () => okReply(syncStatus("revoked")),
      sync_unlink_local: () => errReply("internal", "x"),
    });
    show(<CloudBackupCard />);
    const relink = await waitFor(() => cardOf("Backup sul server").getByRole("button", { name: "Collega di nuovo" }), SLOW);
    await act(async () => fireEvent.click(relink));
    expect((await screen.findByRole("alert", {}, SLOW)).textContent).toBe(IT["error.internal"]);
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("unlinking a lost device", { timeout: 30_000 }, () => {
  const overview = {
    status: syncStatus("active"),
    devices: [
      { id: "d-this", name: "Portatile", platform: "windows", state: "active", linkedAt: 0, lastSeenOn: null, isThis: true },
      { id: "d-phone", name: "Telefono", platform: "android", state: "active", linkedAt: 0, lastSeenOn: null, isThis: false },
    ],
    pausedBySupport: false,
  };

  async function confirmFor(onChangePassword?: () => void) {
    backend({ sync_status: () => okReply(syncStatus("active")), sync_refresh: () => okReply(overview) });
    show(<SyncSettingsCard onChangePassword={onChangePassword} />);
    fireEvent.click(await screen.findByRole("button", { name: "Scollega: Telefono" }, SLOW));
    return screen.getByRole("group", { name: "Motivo" });
  }

  it("advises a new master password only while Perso o rubato is chosen, and offers the change", async () => {
    const change = vi.fn();
    const reasons = await confirmFor(change);
    const advice = () => screen.queryByText(IT["syncSettings.lostAdvice"]);
    expect((within(reasons).getByRole("radio", { name: "L'ho sostituito" }) as HTMLInputElement).checked).toBe(true);
    expect(advice()).toBeNull();

    fireEvent.click(within(reasons).getByRole("radio", { name: "Perso o rubato" }));
    const notice = advice()!.closest(".notice")!;
    expect(notice.className).toContain("notice--warn");
    expect(reasons.getAttribute("aria-describedby")).toBe(notice.id);
    fireEvent.click(within(notice as HTMLElement).getByRole("button", { name: "Cambia password principale" }));
    expect(change).toHaveBeenCalledOnce();

    fireEvent.click(within(reasons).getByRole("radio", { name: "Altro" }));
    expect(advice()).toBeNull();
    expect(reasons.getAttribute("aria-describedby")).toBeNull();
  });

  it("gives the advice without a change button when the card has no way to change the password", async () => {
    const reasons = await confirmFor();
    fireEvent.click(within(reasons).getByRole("radio", { name: "Perso o rubato" }));
    expect(screen.getByText(IT["syncSettings.lostAdvice"])).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Cambia password principale" })).toBeNull();
  });
});
