import { errReply, normalizeReply, normalizeThrown, type Envelope } from "./envelope";
import { bridgePresent } from "./bridge/marker";
import type { CommandName } from "./commands";

export type BackendKind = "desktop" | "mock";

export interface Backend {
  kind: BackendKind;
  invoke(cmd: string, args: Record<string, unknown>): Promise<Envelope>;
  listen(event: string, handler: (payload: unknown) => void): Promise<() => void>;
}

export const DEMO_LATENCY_MS = 120;

/** The showcase switch: constant off, so the demo page always starts from the everyday sample. */
const isShowcase: boolean = false;

/** Under the window's own scheme but without its bridge: every call fails, and the page says so. */
export function bridgeMissing(): boolean {
  return getBackend().kind === "desktop" && !isDesktopShell();
}

export function isDesktopShell(): boolean {
  return bridgePresent();
}

/**
 * An ordinary browser page (served over http(s) or from a file) without the bridge. Under the
 * application's own scheme a missing bridge is a fault to report, never a reason to serve
 * sample data that saves nothing.
 */
export function isDemoPage(): boolean {
  if (isDesktopShell() || typeof location === "undefined") return false;
  return isBrowserProtocol(location.protocol);
}

export function isBrowserProtocol(protocol: string): boolean {
  return protocol === "http:" || protocol === "https:" || protocol === "file:";
}

export function createDesktopBackend(): Backend {
  let core: Promise<typeof import("./bridge/core")> | null = null;
  // Once loaded, a call reaches the bridge in its caller's turn: a request sent from an input's
  // handler leaves before the page draws the input.
  let bridge: typeof import("./bridge/core") | null = null;
  let events: Promise<typeof import("./bridge/event")> | null = null;
  return {
    kind: "desktop",
    async invoke(cmd, args) {
      try {
        bridge ??= await (core ??= import("./bridge/core"));
        const answer = await bridge.invoke(cmd, args);
        return normalizeReply(answer);
      } catch (thrown) {
        return normalizeThrown(thrown);
      }
    },
    async listen(event, handler) {
      events ??= import("./bridge/event");
      return (await events).listen(event, handler);
    },
  };
}

function demoBackend(): Backend {
  let instance: Promise<Backend> | null = null;
  let ready: Backend | null = null;
  const load = () =>
    (instance ??= import("../demo/mock").then((mod) => {
      const showcase = isShowcase ? mod.showcaseFromSearch(location.search) : undefined;
      const mock = mod.createMockBackend({ seed: "demo", latencyMs: DEMO_LATENCY_MS, ...(showcase ? { showcase } : {}) });
      // The demo's test controls, reachable from the console of the demo page.
      (window as unknown as { quorelDemo?: unknown }).quorelDemo = mock;
      return (ready = mock);
    }));
  return {
    kind: "mock",
    async invoke(cmd, args) {
      // Asked in the caller's turn once loaded, as the window's bridge is.
      return (ready ?? (await load())).invoke(cmd, args);
    },
    async listen(event, handler) {
      return (await load()).listen(event, handler);
    },
  };
}

let backend: Backend | null = null;

export function getBackend(): Backend {
  backend ??= isDemoPage() ? demoBackend() : createDesktopBackend();
  return backend;
}

/** For tests: put a backend in place (or drop it so the next use chooses again). */
export function setBackendForTesting(next: Backend | null): void {
  backend = next;
}

const lockHandlers = new Set<() => void>();

export function onLockedReply(handler: () => void): () => void {
  // A wrapper keeps a handler registered twice as two entries, each removed by its own remover.
  const entry = () => handler();
  lockHandlers.add(entry);
  return () => {
    lockHandlers.delete(entry);
  };
}

export async function callCommand<T = unknown>(cmd: CommandName, args: Record<string, unknown> = {}): Promise<Envelope<T>> {
  let reply: Envelope;
  try {
    reply = await getBackend().invoke(cmd, args);
  } catch (thrown) {
    reply = normalizeThrown(thrown);
  }
  if (!reply.ok && reply.error.code === "locked") {
    for (const handler of [...lockHandlers]) handler();
  }
  return reply as Envelope<T>;
}

export function subscribe<T = unknown>(event: string, handler: (payload: T) => void): Promise<() => void> {
  return getBackend().listen(event, handler as (payload: unknown) => void);
}

export { errReply };
