// The list of known vaults: what a rename sends, and what the panel says when a file is refused.
import { describe, expect, it } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { setBackendForTesting } from "../src/api/backend";
import { errReply, okReply, type Envelope } from "../src/api/envelope";
import { TextProvider } from "../src/i18n";
import { DEFAULT_SETTINGS } from "../src/session/defaults";
import { SessionProvider } from "../src/session/SessionProvider";
import { VaultsPanel } from "../src/unlock/VaultsPanel";
import { WAIT } from "./support/demoShell";
import { vaultInfo } from "./support/vaults";

const personal = vaultInfo();

function showPanel(replies: Record<string, Envelope<unknown>>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  setBackendForTesting({
    kind: "mock",
    invoke: async (cmd, args) => {
      calls.push({ cmd, args: structuredClone(args) });
      if (cmd === "settings_get") return okReply({ ...DEFAULT_SETTINGS, language: "en" });
      if (cmd === "vault_list") return okReply([personal]);
      return (replies[cmd] ?? errReply("unsupported", "x")) as Envelope<never>;
    },
    listen: async () => () => undefined,
  });
  render(
    <SessionProvider>
      <TextProvider lang="en">
        <VaultsPanel mode="unlock" />
      </TextProvider>
    </SessionProvider>,
  );
  return (cmd: string) => calls.filter((c) => c.cmd === cmd).map((c) => c.args);
}

describe("the vaults panel", () => {
  it.each([
    { what: "blanks only, sends no name (back to the file's)", typed: "   ", sent: null },
    { what: "a name with blanks around it, sends the name alone", typed: "  Lavoro \t", sent: "Lavoro" },
  ])("renamed to $what", async ({ typed, sent }) => {
    const of = showPanel({ vault_rename: okReply({ ...personal, name: sent ?? "Personal" }) });
    fireEvent.click(await screen.findByRole("button", { name: "Rename: Personal" }, WAIT));
    fireEvent.change(screen.getByRole("textbox", { name: /^Display name of “Personal”/ }), { target: { value: typed } });
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Save" }));
    });
    expect(of("vault_rename")).toEqual([{ vaultId: "v1", name: sent }]);
  });

  it("says a copy of a listed vault is refused in its own words, not the code's", async () => {
    showPanel({ vault_open_file: errReply("already_exists", "vault gia presente") });
    fireEvent.click(await screen.findByRole("button", { name: "Open from file…" }, WAIT));
    expect(
      await screen.findByText(
        "This vault is already in the list from another path (it is a copy of the same file). Remove it from the list before opening this copy.",
        {},
        WAIT,
      ),
    ).toBeTruthy();
  });
});
