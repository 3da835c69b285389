// A listed file the program cannot read: shown with its name, path and why, and never chosen,
// made the active vault or sent as an id.
import { describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, within } from "@testing-library/react";
import { setBackendForTesting } from "../src/api/backend";
import { errReply, okReply, type Envelope } from "../src/api/envelope";
import type { VaultInfo } from "../src/api/types";
import { TextProvider } from "../src/i18n";
import { DEFAULT_SETTINGS } from "../src/session/defaults";
import { SessionProvider, useSession } from "../src/session/SessionProvider";
import { FirstRun } from "../src/firstRun/FirstRun";
import { SyncProvider } from "../src/sync/SyncProvider";
import { VaultsPanel } from "../src/unlock/VaultsPanel";
import { WAIT } from "./support/demoShell";
import { vaultInfo } from "./support/vaults";

const REASON = "il file non è una cassaforte di Quorel Vedu o è danneggiato";

const personal = vaultInfo();
const damaged: VaultInfo = { ...personal, id: "", name: "Archivio", path: "/v/Archivio.quorel", error: REASON };

let active: string | null | undefined;
function ActiveVault() {
  active = useSession().activeVaultId;
  return null;
}

function showPanel(list: VaultInfo[], lang: "it" | "en", firstRun = false) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  setBackendForTesting({
    kind: "mock",
    invoke: async (cmd, args) => {
      calls.push({ cmd, args: structuredClone(args) });
      if (cmd === "settings_get") return okReply({ ...DEFAULT_SETTINGS, language: lang });
      if (cmd === "vault_list") return okReply(list);
      return errReply("unsupported", "x") as Envelope<never>;
    },
    listen: async () => () => undefined,
  });
  const chosen: string[] = [];
  active = undefined;
  render(
    <SessionProvider>
      <TextProvider lang={lang}>
        <ActiveVault />
        {firstRun ? (
          <SyncProvider>
            <FirstRun />
          </SyncProvider>
        ) : (
          <VaultsPanel mode="unlock" onChoose={(id) => chosen.push(id)} />
        )}
      </TextProvider>
    </SessionProvider>,
  );
  return { chosen, calls };
}

describe("a vault file that cannot be read", () => {
  it.each([
    { lang: "it" as const, label: `Impossibile leggere questa cassaforte: ${REASON}` },
    { lang: "en" as const, label: `This vault cannot be read: ${REASON}` },
  ])("is listed with its name, path and error ($lang), with nothing to unlock", async ({ lang, label }) => {
    const { chosen, calls } = showPanel([damaged, personal], lang);
    const text = await screen.findByText(label, {}, WAIT);
    const row = text.closest("li")!;
    expect(within(row).getByText("Archivio")).toBeTruthy();
    expect(within(row).getByText("/v/Archivio.quorel")).toBeTruthy();
    expect(within(row).queryAllByRole("button")).toEqual([]);

    // The readable vault beside it is the one chosen and unlocked.
    expect(active).toBe("v1");
    const buttons = screen.getAllByRole("button", { name: lang === "en" ? "Unlock this one" : "Sblocca questa" });
    expect(buttons).toHaveLength(1);
    await act(async () => {
      fireEvent.click(buttons[0]);
    });
    expect(chosen).toEqual(["v1"]);
    expect(calls.filter((c) => "vaultId" in c.args)).toEqual([]);
  });

  it("alone, becomes no active vault", async () => {
    const { chosen } = showPanel([damaged], "en");
    await screen.findByText(`This vault cannot be read: ${REASON}`, {}, WAIT);
    expect(active).toBeNull();
    expect(screen.queryByRole("button", { name: "Unlock this one" })).toBeNull();
    expect(chosen).toEqual([]);
  });

  it("with no other vault, shows on the first screen instead of vanishing", async () => {
    showPanel([damaged], "en", true);
    const text = await screen.findByText(`This vault cannot be read: ${REASON}`, {}, WAIT);
    const row = text.closest("li")!;
    expect(within(row).getByText("/v/Archivio.quorel")).toBeTruthy();
    expect(active).toBeNull();
  });
});
