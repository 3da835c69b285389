import { afterEach, describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { setBackendForTesting, type Backend } from "../src/api/backend";
import { errReply, okReply, type Envelope } from "../src/api/envelope";
import { RestoreForm } from "../src/backup/RestoreForm";
import type { CloudEntry } from "../src/backup/cloudLabels";
import { TextProvider } from "../src/i18n";
import { SessionProvider } from "../src/session/SessionProvider";
import { LinkDialog } from "../src/sync/LinkFlow";
import { SyncProvider } from "../src/sync/SyncProvider";

type Handler = (args: Record<string, unknown>) => Envelope;

function fakeBackend(handlers: Record<string, Handler>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const backend: Backend = {
    kind: "desktop",
    invoke: async (cmd, args = {}) => {
      calls.push({ cmd, args: structuredClone(args) });
      return handlers[cmd]?.(args) ?? errReply("unsupported", "x");
    },
    listen: async () => () => undefined,
  };
  setBackendForTesting(backend);
  return (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);
}

afterEach(() => setBackendForTesting(null));

const entry: CloudEntry = {
  id: "11111111-2222-4333-8444-555555555555",
  vaultId: "a".repeat(32),
  localVaultName: "V",
  createdAt: 1_700_000_000,
  uploadedAt: 1_700_000_005,
  sizeBytes: 1_536,
  appVersion: "0.1.5",
  deviceName: "PC",
  weekly: false,
};

function showInline(replies: Envelope[]) {
  const of = fakeBackend({
    settings_get: () => errReply("unsupported", "x"),
    vault_list: () => okReply([]),
    cloud_backup_restore: () => replies.shift() ?? okReply({ itemCount: 1, vault: null, newSecretKey: null }),
  });
  const done: unknown[] = [];
  render(
    <SessionProvider>
      <TextProvider lang="en">
        <RestoreForm source={{ kind: "server", entries: [entry] }} onBack={() => undefined} inline={{ onDone: (r) => done.push(r) }} />
      </TextProvider>
    </SessionProvider>,
  );
  return { of, done };
}

describe("restore form, inline", () => {
  it("merges with no credentials, then asks for the Secret Key when the back end misses it", async () => {
    const { of, done } = showInline([errReply("secret_key_missing", "x")]);
    expect(screen.queryByLabelText("Master password of the vault")).toBeNull();
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: /Restore/ }));
    });
    expect(of("cloud_backup_restore")[0]).toEqual({
      backupId: entry.id,
      strategy: "merge",
      credentials: { password: null, secretKey: null, newMasterPassword: null, currentPassword: null },
      pin: null,
    });
    const password = (await screen.findByLabelText("Master password of the vault")) as HTMLInputElement;
    const key = screen.getByLabelText("Secret Key (from the Emergency Kit)") as HTMLInputElement;
    password.value = "pw-typed-here";
    key.value = "A1-KEY";
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: /Restore/ }));
    });
    const second = of("cloud_backup_restore")[1] as { credentials: Record<string, unknown> };
    expect(second.credentials).toEqual({ password: "pw-typed-here", secretKey: "A1-KEY", newMasterPassword: null, currentPassword: null });
    await waitFor(() => expect(done.length).toBe(1));
  });

  it("asks again for the replace confirmation after the strategy changes", async () => {
    const { of } = showInline([]);
    const submit = () => screen.getByRole("button", { name: /Restore/ }) as HTMLButtonElement;
    fireEvent.click(screen.getByLabelText(/Replace the current vault/));
    expect(submit().disabled).toBe(true);
    fireEvent.click(screen.getByLabelText(/I confirm/));
    expect(submit().disabled).toBe(false);
    fireEvent.click(screen.getByLabelText("Merge with the current vault"));
    fireEvent.click(screen.getByLabelText(/Replace the current vault/));
    expect(submit().disabled).toBe(true);
    // Confirmed but without the current password: the field takes the focus and nothing is sent.
    fireEvent.click(screen.getByLabelText(/I confirm/));
    await act(async () => {
      fireEvent.click(submit());
    });
    expect(of("cloud_backup_restore").length).toBe(0);
    expect(document.activeElement).toBe(screen.getByLabelText("Current master password, to confirm"));
  });
});

describe("link dialog", () => {
  it("sends sync_link_cancel on Escape, even on the first step, and closes", async () => {
    const of = fakeBackend({
      sync_status: () => okReply({ state: "unlinked", accountEmail: null, deviceId: null, lastContactAt: null }),
      sync_link_cancel: () => okReply(null),
    });
    let closed = 0;
    render(
      <TextProvider lang="en">
        <SyncProvider>
          <LinkDialog onClose={() => (closed += 1)} />
        </SyncProvider>
      </TextProvider>,
    );
    const heading = screen.getByRole("heading", { name: "Link Quorel® Vedu to your account" });
    expect(document.activeElement).toBe(heading);
    fireEvent.keyDown(heading, { key: "Escape" });
    expect(closed).toBe(1);
    await waitFor(() => expect(of("sync_link_cancel").length).toBe(1));
  });
});

describe("first run, account and server copies", () => {
  async function showFirstRun(vaults: unknown[], state: string, entries: CloudEntry[]) {
    const of = fakeBackend({
      settings_get: () => errReply("unsupported", "x"),
      vault_list: () => okReply(vaults),
      sync_status: () => okReply({ state, accountEmail: null, deviceId: state === "active" ? "d" : null, lastContactAt: null }),
      cloud_backup_list: () => okReply(entries),
    });
    const { AppRoot } = await import("../src/app/AppRoot");
    render(
      <SessionProvider>
        <TextProvider lang="en">
          <AppRoot />
        </TextProvider>
      </SessionProvider>,
    );
    return of;
  }

  it("with no vault and no link, has six steps and goes to the account step", async () => {
    await showFirstRun([], "unlinked", []);
    await screen.findByText("Six steps, about two minutes.");
    expect(screen.getAllByRole("listitem").length).toBeGreaterThanOrEqual(6);
    fireEvent.click(screen.getByRole("button", { name: /Get started/ }));
    await screen.findByRole("heading", { level: 1, name: "Link Quorel® Vedu to your account" });
  });

  it("on a linked computer whose account holds copies, offers the server copy and numbers it as the password step", async () => {
    const of = await showFirstRun([], "active", [entry]);
    await screen.findByText("Five steps, about two minutes.");
    fireEvent.click(screen.getByRole("button", { name: /Get started/ }));
    await screen.findByRole("heading", { level: 1, name: "Your vault" });
    expect(of("cloud_backup_list").length).toBe(1);
    expect(screen.getByText("Step 2 of 5")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /Create a new vault/ }));
    fireEvent.click(await screen.findByRole("button", { name: "Back" }));
    await screen.findByRole("heading", { level: 1, name: "Your vault" });
  });
});
