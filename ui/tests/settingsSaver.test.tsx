import { describe, expect, it } from "vitest";
import { act, render, screen, waitFor } from "@testing-library/react";
import { errReply, okReply, type Envelope } from "../src/api/envelope";
import { setBackendForTesting, type Backend } from "../src/api/backend";
import type { Settings } from "../src/api/types";
import { DEFAULT_SETTINGS } from "../src/session/defaults";
import { QuickToggles } from "../src/session/QuickToggles";
import { SessionProvider, useSession } from "../src/session/SessionProvider";
import { SettingsSaver } from "../src/session/settingsSaver";
import { TextProvider, resolveLanguage } from "../src/i18n";
import type { ReactNode } from "react";

interface Pending {
  sent: Settings;
  answer(reply: Envelope<Settings>): void;
}

/** A settings_set that answers only when told to, with what the test says. */
function manualSend() {
  const pending: Pending[] = [];
  let inFlight = 0;
  let most = 0;
  const send = (sent: Settings) =>
    new Promise<Envelope<Settings>>((resolve) => {
      inFlight += 1;
      most = Math.max(most, inFlight);
      pending.push({
        sent,
        answer: (reply) => {
          inFlight -= 1;
          resolve(reply);
        },
      });
    });
  return { send, pending, most: () => most };
}

describe("settings saves", () => {
  it("send one save at a time and then the latest state, merged over what was saved", async () => {
    const io = manualSend();
    const shown: Settings[] = [];
    const saver = new SettingsSaver(DEFAULT_SETTINGS, io.send, (s) => shown.push(s));
    const first = saver.save({ language: "en" }, true);
    const second = saver.save({ theme: "light" }, true);
    const third = saver.save({ autoLockMinutes: 10 });
    expect(io.pending).toHaveLength(1);
    expect(io.pending[0].sent.language).toBe("en");
    io.pending[0].answer(okReply({ ...DEFAULT_SETTINGS, language: "en" }));
    await waitFor(() => expect(io.pending).toHaveLength(2));
    expect(io.pending[1].sent).toEqual({ ...DEFAULT_SETTINGS, language: "en", theme: "light", autoLockMinutes: 10 });
    const saved = { ...io.pending[1].sent };
    io.pending[1].answer(okReply(saved));
    for (const outcome of await Promise.all([first, second, third])) expect(outcome).toEqual({ ok: true, error: null, settings: saved });
    expect(io.most()).toBe(1);
    expect(shown.at(-1)).toEqual(saved);
  });

  it("after a late failure the page shows what was saved, with the error", async () => {
    const io = manualSend();
    const shown: Settings[] = [];
    const saver = new SettingsSaver(DEFAULT_SETTINGS, io.send, (s) => shown.push(s));
    const first = saver.save({ language: "en" }, true);
    const second = saver.save({ theme: "light" }, true);
    io.pending[0].answer(errReply("io", "disco pieno"));
    await waitFor(() => expect(io.pending).toHaveLength(2));
    // The failed language change is not carried into the next save.
    expect(io.pending[1].sent).toEqual({ ...DEFAULT_SETTINGS, theme: "light" });
    io.pending[1].answer(okReply({ ...DEFAULT_SETTINGS, theme: "light" }));
    const outcome = await second;
    expect(await first).toEqual(outcome);
    expect(outcome.ok).toBe(false);
    expect(outcome.error?.code).toBe("io");
    expect(shown.at(-1)).toEqual({ ...DEFAULT_SETTINGS, theme: "light" });
  });

  it("two quick toggle presses end on the saved settings, not on the order the replies came", async () => {
    const io = manualSend();
    const backend: Backend = {
      kind: "desktop",
      invoke: async (cmd, args) => {
        if (cmd === "settings_set") return io.send((args as { settings: Settings }).settings);
        if (cmd === "settings_get") return okReply(DEFAULT_SETTINGS);
        if (cmd === "vault_list")
          return okReply([{ id: "v", name: "V", path: "p", quickUnlockEnabled: false, requiresHardwareKey: false, external: false }]);
        return okReply(null);
      },
      listen: async () => () => undefined,
    };
    setBackendForTesting(backend);
    function Texts({ children }: { children: ReactNode }) {
      const { settings } = useSession();
      return <TextProvider lang={resolveLanguage(settings.language)}>{children}</TextProvider>;
    }
    function Probe() {
      const { settings } = useSession();
      return <output data-testid="probe">{`${settings.language}/${settings.theme}`}</output>;
    }
    render(
      <SessionProvider>
        <Texts>
          <QuickToggles />
          <Probe />
        </Texts>
      </SessionProvider>,
    );
    await waitFor(() => expect(screen.getByTestId("probe").textContent).toBe("it/dark"));
    act(() => screen.getByRole("button", { name: /Lingua/ }).click());
    act(() => screen.getByRole("button", { name: /Night theme|Tema notte/ }).click());
    expect(screen.getByTestId("probe").textContent).toBe("en/light");
    expect(io.pending).toHaveLength(1);
    await act(async () => io.pending[0].answer(errReply("io", "disco pieno")));
    await waitFor(() => expect(io.pending).toHaveLength(2));
    await act(async () => io.pending[1].answer(okReply({ ...io.pending[1].sent })));
    await waitFor(() => expect(screen.getByTestId("probe").textContent).toBe("it/light"));
    expect(screen.getByRole("alert").textContent).toBe("Impossibile leggere o scrivere il file.");
    expect(io.most()).toBe(1);
  });
});
