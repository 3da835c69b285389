import { dropCallback, invoke, transformCallback } from "./core";

export type UnlistenFn = () => void;

export async function listen(event: string, handler: (payload: unknown) => void): Promise<UnlistenFn> {
  const handlerId = transformCallback(handler);
  let eventId: unknown;
  try {
    eventId = await invoke("plugin:event|listen", { event, target: { kind: "Any" }, handler: handlerId });
  } catch (reason) {
    dropCallback(handlerId);
    throw reason;
  }
  return () => {
    dropCallback(handlerId);
    void invoke("plugin:event|unlisten", { event, eventId }).catch(() => undefined);
  };
}
