// While the key derivation runs, the vault's screen is built once where nothing can see or reach
// it, and taken down in the same task: no frame, event or script of the page ever meets it.
import { useCallback, useLayoutEffect, useRef, useState, type ComponentType, type MutableRefObject, type ReactNode } from "react";
import { createPortal, flushSync } from "react-dom";

type Show = (screen: ComponentType | null) => void;

function WarmSlot({ show }: { show: MutableRefObject<Show | null> }) {
  const [Screen, setScreen] = useState<ComponentType | null>(null);
  useLayoutEffect(() => {
    show.current = (screen) => setScreen(() => screen);
    return () => {
      show.current = null;
    };
  }, [show]);
  return Screen ? createPortal(<Screen />, document.body) : null;
}

/** The slot to render, and the call that builds `load`'s screen once in it and takes it down. */
export function useWarmup(load: () => Promise<ComponentType>): { slot: ReactNode; warm(): Promise<void> } {
  const show = useRef<Show | null>(null);
  const warm = useCallback(async () => {
    const screen = await load().catch(() => null);
    if (!screen || !show.current) return;
    const set = show.current;
    flushSync(() => set(screen));
    flushSync(() => set(null));
  }, [load]);
  return { slot: <WarmSlot show={show} />, warm };
}
