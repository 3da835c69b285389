// The open demo vault behind a gate the tests control: replies can be replaced, held back and
// released in any order, and events sent as the back end would.
import { act, render, waitFor } from "@testing-library/react";
import { expect } from "vitest";
import { useEffect } from "react";
import { setBackendForTesting, type Backend } from "../../src/api/backend";
import { errReply, okReply, type Envelope } from "../../src/api/envelope";
import { createMockBackend } from "../../src/demo/mock";
import { SAMPLE_MASTER_PASSWORD } from "../../src/demo/sample";
import { AppRoot } from "../../src/app/AppRoot";
import { TextProvider } from "../../src/i18n";
import { DEFAULT_SETTINGS } from "../../src/session/defaults";
import { SessionProvider, useSession } from "../../src/session/SessionProvider";
import { SyncProvider } from "../../src/sync/SyncProvider";
import { VaultShell } from "../../src/vault/VaultShell";

/** The demo back end with its sample vault open. */
export async function openDemoVault() {
  const demo = createMockBackend();
  const vaultId = ((await demo.invoke("vault_list", {})).data as { id: string }[])[0].id;
  await demo.invoke("vault_unlock", {
    vaultId,
    masterPassword: SAMPLE_MASTER_PASSWORD,
    secretKey: null,
    options: { quickUnlock: false, acceptRollback: false },
  });
  return { demo, vaultId };
}

export interface Held {
  cmd: string;
  release: () => void;
}

type Override = (args: Record<string, unknown>) => Envelope | Promise<Envelope>;

/**
 * While a command is in `holding`, its replies are worked out when asked (as the real back end
 * does) but kept until the test releases them; a command in `override` answers from there.
 */
export async function gatedDemo(override: Record<string, Override> = {}) {
  const { demo, vaultId } = await openDemoVault();
  const holding = new Set<string>();
  const held: Held[] = [];
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const log: { cmd: string; args: Record<string, unknown>; reply: Envelope }[] = [];
  const backend: Backend = {
    kind: "mock",
    invoke: async (cmd, args) => {
      const own = override[cmd];
      const sent = structuredClone(args);
      const reply = own ? await own(args) : await demo.invoke(cmd, args);
      log.push({ cmd, args: sent, reply });
      if (!holding.has(cmd)) return reply;
      return new Promise<Envelope>((resolve) => held.push({ cmd, release: () => resolve(reply) }));
    },
    listen: async (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      const fromDemo = await demo.listen(event, handler);
      return () => {
        listeners.get(event)!.delete(handler);
        fromDemo();
      };
    },
  };
  setBackendForTesting(backend);
  const heldFor = (cmd: string) => held.filter((h) => h.cmd === cmd);
  const release = async (entry: Held) => {
    await act(async () => {
      entry.release();
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
  };
  const emit = (event: string, payload: unknown) => act(() => listeners.get(event)?.forEach((h) => h(payload)));
  // What the screen sent and what it was answered, in the order the answers were worked out.
  const calls = (cmd: string) => log.filter((c) => c.cmd === cmd).map((c) => c.args);
  const replies = (cmd: string) => log.filter((c) => c.cmd === cmd).map((c) => c.reply);
  return { demo, vaultId, holding, heldFor, release, emit, calls, replies };
}

/** The session marked unlocked on the given vault, as a successful unlock leaves it. */
function Unlocked({ vaultId, downgraded }: { vaultId: string; downgraded: boolean }) {
  const { phase, markUnlocked } = useSession();
  useEffect(() => {
    if (phase === "locked") markUnlocked(vaultId, { hardwareKeyDowngraded: downgraded });
  }, [phase, markUnlocked, vaultId, downgraded]);
  return phase === "unlocked" ? <VaultShell /> : null;
}

export function renderShell(vaultId: string, options: { downgraded?: boolean } = {}) {
  return render(
    <SessionProvider>
      <SyncProvider>
        <Unlocked vaultId={vaultId} downgraded={options.downgraded === true} />
      </SyncProvider>
    </SessionProvider>,
  );
}

/** An unlock screen in English with one vault, whose unlock `unlock` answers; gives the commands asked, in turn. */
export function oneVaultUnlocking(unlock: () => Promise<Envelope>): string[] {
  const asked: string[] = [];
  setBackendForTesting({
    kind: "mock",
    invoke: async (cmd) => {
      asked.push(cmd);
      if (cmd === "settings_get") return okReply({ ...DEFAULT_SETTINGS, language: "en" });
      if (cmd === "vault_list")
        return okReply([
          { id: "v1", name: "Personal", path: "/v", quickUnlockEnabled: false, requiresHardwareKey: false, external: false },
        ]);
      if (cmd === "vault_unlock") return unlock();
      return errReply("unsupported", "x");
    },
    listen: async () => () => undefined,
  });
  return asked;
}

/** The whole page from its first screen, in the given language. */
export function renderApp(lang: "it" | "en" = "en") {
  return render(
    <SessionProvider>
      <TextProvider lang={lang}>
        <AppRoot />
      </TextProvider>
    </SessionProvider>,
  );
}

/** A new login with nothing but its title, as the editor sends it. */
export const newLogin = (title: string) => ({
  id: null,
  kind: "login",
  title,
  urls: [],
  username: null,
  password: null,
  totp: null,
  totpToken: null,
  notes: null,
  folderId: null,
  tags: [],
  favorite: false,
  fields: [],
});

// The shell's first render takes seconds on a loaded machine.
export const WAIT = { timeout: 10_000 };

/** Waits for the open vault's screen: its first rows, then the sidebar drawn in the frame after them. */
export async function shellDrawn() {
  await waitFor(() => expect(document.querySelectorAll(".item-row").length, "the list's first rows").toBeGreaterThan(3), WAIT);
  await waitFor(() => expect(document.querySelector(".sidebar nav"), "the sidebar").not.toBeNull(), WAIT);
}

/** The open demo vault's shell with its first rows drawn; the answer lists each search's query as the list asks for it. */
export async function shellAskingSearches(): Promise<string[]> {
  const { demo, vaultId } = await openDemoVault();
  const asked: string[] = [];
  setBackendForTesting({
    kind: "mock",
    invoke: (cmd, args) => {
      if (cmd === "items_window") asked.push(args.query as string);
      return demo.invoke(cmd, args);
    },
    listen: (event, handler) => demo.listen(event, handler),
  });
  renderShell(vaultId);
  await waitFor(() => expect(document.querySelectorAll(".item-row").length, "the list's first rows").toBeGreaterThan(3), WAIT);
  return asked;
}
