// The first run's steps: decided by "Get started" (with the account step on a computer with no vault
// and no link) and kept so while linking makes the computer linked.
import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { setBackendForTesting } from "../src/api/backend";
import { errReply, okReply, type Envelope } from "../src/api/envelope";
import { AppRoot } from "../src/app/AppRoot";
import { TextProvider } from "../src/i18n";
import { SessionProvider } from "../src/session/SessionProvider";
import { WAIT } from "./support/demoShell";

afterEach(() => {
  vi.useRealTimers();
});

/** A computer with no vault, not linked until the link is approved. */
function unlinkedComputer() {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  let sync = { state: "unlinked", accountEmail: null as string | null, deviceId: null as string | null, lastContactAt: null };
  setBackendForTesting({
    kind: "mock",
    invoke: async (cmd) => {
      const reply = (): Envelope<unknown> => {
        switch (cmd) {
          case "vault_list":
            return okReply([]);
          case "sync_status":
            return okReply(sync);
          case "sync_link_start":
            return okReply({ code: "ABCD-EFGH", expiresAt: Date.now() / 1000 + 600, url: "http://127.0.0.1:9/link" });
          case "sync_link_poll":
            sync = { ...sync, state: "active", accountEmail: "anna@example.org", deviceId: "d1" };
            for (const [event, handlers] of listeners) if (event.endsWith("sync-state-changed")) handlers.forEach((h) => h(sync));
            return okReply({ state: "approved", accountEmail: sync.accountEmail });
          case "cloud_backup_list":
            return okReply([]);
          default:
            return errReply("unsupported", "x");
        }
      };
      return reply() as Envelope<never>;
    },
    listen: async (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    },
  });
}

describe("the first run's steps", { timeout: 30_000 }, () => {
  it("keep the account step they started with once linking has made the computer linked", async () => {
    unlinkedComputer();
    render(
      <SessionProvider>
        <TextProvider lang="en">
          <AppRoot />
        </TextProvider>
      </SessionProvider>,
    );
    await screen.findByText("Six steps, about two minutes.", {}, WAIT);
    fireEvent.click(screen.getByRole("button", { name: /Get started/ }));
    await screen.findByRole("heading", { level: 1, name: "Link Quorel® Vedu to your account" }, WAIT);
    expect(screen.getByText("Step 2 of 6")).toBeTruthy();

    // The poll's wait, on a clock the test moves.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: /^Continue in the browser/ }));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(screen.getByRole("heading", { level: 1, name: "Confirm in your browser" })).toBeTruthy();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5_000);
    });
    vi.useRealTimers();
    await screen.findByRole("heading", { level: 1, name: "Device linked" }, WAIT);
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    await screen.findByText("Step 3 of 6", {}, WAIT);
  });
});
