// An item moved to by key among the rows drawn is asked for before it is selected, so its row and its detail are drawn
// in one frame: drawn apart, each frame repaints most of the window. The move waits for the item at
// most two frames; a slower answer (the vault busy with other work) leaves the loading pane in
// between, as before.
import { useCallback, useRef } from "react";
import { itemApi } from "../api";
import type { Envelope } from "../api/envelope";
import type { ItemDetail } from "../api/types";
import { afterPaint } from "../shared/afterPaint";

export interface LoadedItem {
  reply: Promise<Envelope<ItemDetail>>;
  /** The answer, once it is in. */
  done: Envelope<ItemDetail> | null;
}

interface Entry extends LoadedItem {
  id: string;
}

const WAIT_FRAMES = 2;

/**
 * `refresh` tells the screen that the vault changed; the `refresh` answered forgets the item
 * asked for ahead as well, at once: a pane drawn after the change (even in the commit that the
 * change's own render has yet to follow) asks anew rather than show the item as it was.
 */
export function useDetailPreload(refresh: () => void) {
  const entry = useRef<Entry | null>(null);
  const cutWait = useRef<(() => void) | null>(null);

  /** Asks for the item; resolves once it is in or two frames have passed, or once a newer move asks. */
  const preload = useCallback((id: string): Promise<void> => {
    cutWait.current?.();
    const mine: Entry = { id, reply: itemApi.get(id), done: null };
    void mine.reply.then((reply) => {
      mine.done = reply;
    });
    entry.current = mine;
    return new Promise<void>((resolve) => {
      cutWait.current = resolve;
      void mine.reply.then(() => resolve());
      void (async () => {
        for (let i = 0; i < WAIT_FRAMES; i++) await afterPaint();
        resolve();
      })();
    });
  }, []);

  /**
   * The item asked for ahead, taken once by the pane that shows it: a pane drawn later (after the
   * editor, a tool) asks anew.
   */
  const takeLoaded = useCallback((id: string): LoadedItem | null => {
    const taken = entry.current;
    entry.current = null;
    return taken !== null && taken.id === id ? taken : null;
  }, []);

  const changed = useCallback(() => {
    entry.current = null;
    refresh();
  }, [refresh]);

  return { preload, takeLoaded, refresh: changed };
}
