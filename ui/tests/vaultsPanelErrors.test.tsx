// A listed file the program cannot read: shown with its name, path and why, and never chosen,
// made the active vault or sent as an id; one from outside the vaults folder leaves the list by its path.
import { describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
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
const outside: VaultInfo = { ...damaged, name: "Lontana", path: "/altrove/Lontana.quorel", external: true };

let active: string | null | undefined;
function ActiveVault() {
  active = useSession().activeVaultId;
  return null;
}

function showPanel(
  shown: VaultInfo[],
  lang: "it" | "en",
  firstRun = false,
  forget?: Envelope<null>,
  mode: "unlock" | "settings" = "unlock",
) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  let list = shown;
  setBackendForTesting({
    kind: "mock",
    invoke: async (cmd, args) => {
      calls.push({ cmd, args: structuredClone(args) });
      if (cmd === "settings_get") return okReply({ ...DEFAULT_SETTINGS, language: lang });
      if (cmd === "vault_list") return okReply(list);
      if (cmd === "vault_forget" && forget) {
        if (forget.ok) list = list.filter((v) => v.path !== args?.path);
        return forget as Envelope<never>;
      }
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
          <VaultsPanel mode={mode} onChoose={(id) => chosen.push(id)} />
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

  it.each([{ mode: "unlock" as const }, { mode: "settings" as const }])(
    "from outside the vaults folder, leaves the list by its path, by keyboard ($mode)",
    async ({ mode }) => {
      const { calls } = showPanel([outside, damaged, personal], "en", false, okReply(null), mode);
      const user = userEvent.setup();
      const remove = await screen.findByRole("button", { name: "Remove from list: Lontana" }, WAIT);
      expect(remove.closest("li")!.textContent).toContain(`This vault cannot be read: ${REASON}`);
      // The folder file beside it has nothing to remove it by: it is no entry of its own.
      const folderRow = screen.getByText("/v/Archivio.quorel").closest("li")!;
      expect(within(folderRow).queryAllByRole("button")).toEqual([]);

      for (let stop = 0; document.activeElement !== remove && stop < 20; stop++) await user.tab();
      expect(document.activeElement, "the Remove control reached by Tab").toBe(remove);
      await user.keyboard("{Enter}");
      const strip = screen.getByRole("alertdialog", { name: /^Remove “Lontana” from the list\?/ });
      await user.tab();
      expect(document.activeElement).toBe(within(strip).getByRole("button", { name: "Remove from list" }));
      await user.keyboard("{Enter}");

      const done = await screen.findByText("“Lontana” is no longer in the list. The file was not touched.", {}, WAIT);
      expect(done.closest("[aria-live]")).not.toBeNull();
      expect(calls.filter((c) => c.cmd === "vault_forget").map((c) => c.args)).toEqual([{ path: "/altrove/Lontana.quorel" }]);
      await waitFor(() => expect(screen.queryByText("/altrove/Lontana.quorel")).toBeNull(), WAIT);
      expect(screen.getByText("/v/Archivio.quorel")).toBeTruthy();
    },
  );

  it("from outside the vaults folder, says so in the panel's words when it is the open one", async () => {
    showPanel([outside], "en", false, errReply("invalid_input", "la cassaforte è aperta"));
    fireEvent.click(await screen.findByRole("button", { name: "Remove from list: Lontana" }, WAIT));
    await act(async () => {
      fireEvent.click(within(screen.getByRole("alertdialog")).getByRole("button", { name: "Remove from list" }));
    });
    expect(await screen.findByText("The vault is open: lock it before removing it from the list.", {}, WAIT)).toBeTruthy();
    expect(screen.getByText("/altrove/Lontana.quorel")).toBeTruthy();
  });
});
