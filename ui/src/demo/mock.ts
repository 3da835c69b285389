// In-memory imitation of every command and event, for the page opened outside the window.
// The world and its shared checks live in ./context, the commands in one module per family.
import { errReply } from "../api/envelope";
import type { Backend } from "../api/backend";
import {
  clone,
  createDemoContext,
  type Args,
  type HardwareKeyState,
  type Handlers,
  type MockOptions,
  type Reply,
  type SyncState,
} from "./context";
import { vaultsCommands } from "./commands/vaults";
import { itemsCommands } from "./commands/items";
import { sessionCommands } from "./commands/session";
import { backupsCommands } from "./commands/backups";
import { healthCommands } from "./commands/health";
import { transferCommands } from "./commands/transfer";
import { securityCommands } from "./commands/security";
import { updatesCommands } from "./commands/updates";
import { syncCommands } from "./commands/sync";
import { cloudCommands } from "./commands/cloud";

export type { HardwareKeyState, MockOptions } from "./context";

export function createMockBackend(options: MockOptions = {}) {
  const ctx = createDemoContext(options);
  const { calls, listeners, lock, qrContent, setSyncState } = ctx;
  const handlers: Handlers = {
    ...vaultsCommands(ctx),
    ...itemsCommands(ctx),
    ...sessionCommands(ctx),
    ...backupsCommands(ctx),
    ...healthCommands(ctx),
    ...transferCommands(ctx),
    ...securityCommands(ctx),
    ...updatesCommands(ctx),
    ...syncCommands(ctx),
    ...cloudCommands(ctx),
  };
  const backend = {
    kind: "mock" as const,
    calls,
    get clipboard() {
      return ctx.clipboard;
    },
    async invoke(cmd: string, args: Record<string, unknown> = {}): Promise<Reply> {
      calls.push({ cmd, args: clone(args ?? {}) });
      if (ctx.latencyMs > 0) await new Promise((resolve) => setTimeout(resolve, ctx.latencyMs));
      const handler = Object.prototype.hasOwnProperty.call(handlers, cmd) ? handlers[cmd as keyof Handlers] : undefined;
      if (!handler) return errReply("unsupported", "comando sconosciuto");
      return handler((args ?? {}) as Args);
    },
    async listen(event: string, handler: (payload: unknown) => void): Promise<() => void> {
      let set = listeners.get(event);
      if (!set) listeners.set(event, (set = new Set()));
      const entry = (payload: unknown) => handler(payload);
      set.add(entry);
      return () => {
        set!.delete(entry);
      };
    },
    /** The wait before every answer; the benchmark sets 0 to time the page alone. */
    setLatency(ms: number) {
      ctx.latencyMs = ms;
    },
    simulateLock(reason = "idle") {
      lock(reason);
    },
    setHardwareKey(state: HardwareKeyState) {
      ctx.hardwareKey = state;
    },
    setHardwareKeyPin(pin: string | null) {
      ctx.hardwareKeyPin = pin;
    },
    setTouchableKeys(count: number) {
      ctx.touchableKeys = count;
    },
    /** As on another computer: no vault's Secret Key is stored here any more. */
    forgetStoredSecretKeys() {
      for (const rec of ctx.vaults.values()) rec.secretKeyStored = false;
    },
    setQuickUnlockOutcome(code: string | null) {
      ctx.quickUnlockOutcome = code;
    },
    setQrContent(source: "clipboard" | "file" | "screen", content: string | null) {
      qrContent[source] = content;
    },
    get screenCaptures() {
      return ctx.screenCaptures;
    },
    setVaultFileDialog(outcome: typeof ctx.vaultFileDialog) {
      ctx.vaultFileDialog = outcome;
    },
    setSyncServer(mode: typeof ctx.syncServer) {
      ctx.syncServer = mode;
    },
    setLinkOutcome(outcome: string) {
      ctx.linkOutcome = outcome;
    },
    simulateSyncState(state: SyncState) {
      setSyncState(state);
    },
    /** Which sample file the import dialog picks from now on. */
    setImportFile(kind: NonNullable<MockOptions["importFile"]>) {
      ctx.options.importFile = kind;
    },
    /** The release the next update checks report; null for none. */
    setUpdate(update: { version: string; critical: boolean } | null) {
      ctx.options.update = update ?? undefined;
    },
  };
  return backend satisfies Backend;
}

export type MockBackend = ReturnType<typeof createMockBackend>;

/** Reads the showcase switches of a query string; nothing when no showcase is asked for. */
export function showcaseFromSearch(search: string): { lang: "it" | "en"; theme: "dark" | "light" } | undefined {
  const params = new URLSearchParams(search);
  const lang = params.get("vetrina");
  if (lang !== "it" && lang !== "en") return undefined;
  const tema = params.get("tema");
  return { lang, theme: tema === "chiaro" || tema === "light" ? "light" : "dark" };
}
