// Page side of the window's command bridge.
//
// The shell's script world marks the page with the attribute "data-quorel-bridge" on the root
// element and listens on `document` for "quorel:invoke" events whose detail is the JSON text
// {id, cmd, args}. It answers with a "quorel:reply" event whose detail is the JSON text
// {id, ok: true, value} (value: the command's reply) or {id, ok: false, error} when the call was
// refused before it ran. Event deliveries come as "quorel:event" with {handler, event, payload}.
// Details travel as JSON text so nothing depends on objects crossing script worlds.

import { bridgePresent } from "./marker";

const INVOKE_EVENT = "quorel:invoke";
const REPLY_EVENT = "quorel:reply";
const DELIVERY_EVENT = "quorel:event";

type Pending = { resolve: (value: unknown) => void; reject: (reason: unknown) => void };

let nextId = 1;
const pending = new Map<number, Pending>();
const callbacks = new Map<number, (payload: unknown) => void>();
let wired = false;

function parseDetail(event: Event): Record<string, unknown> | null {
  const detail = (event as CustomEvent<unknown>).detail;
  if (typeof detail !== "string") return null;
  try {
    const parsed: unknown = JSON.parse(detail);
    return typeof parsed === "object" && parsed !== null ? (parsed as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

function wire(): void {
  if (wired) return;
  wired = true;
  document.addEventListener(REPLY_EVENT, (event) => {
    const reply = parseDetail(event);
    if (!reply || typeof reply.id !== "number") return;
    const waiting = pending.get(reply.id);
    if (!waiting) return;
    pending.delete(reply.id);
    if (reply.ok === true) waiting.resolve(reply.value);
    else waiting.reject(reply.error ?? "chiamata rifiutata");
  });
  document.addEventListener(DELIVERY_EVENT, (event) => {
    const delivery = parseDetail(event);
    if (!delivery || typeof delivery.handler !== "number") return;
    callbacks.get(delivery.handler)?.(delivery.payload);
  });
}

export function invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
  if (!bridgePresent()) return Promise.reject("bridge non disponibile");
  wire();
  const id = nextId++;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent(INVOKE_EVENT, { detail: JSON.stringify({ id, cmd, args }) }));
  });
}

export function transformCallback(handler: (payload: unknown) => void): number {
  wire();
  const id = nextId++;
  callbacks.set(id, handler);
  return id;
}

export function dropCallback(id: number): void {
  callbacks.delete(id);
}
