// The page's engine builds a screen it has never built at about half the speed of a second time:
// its code is compiled on first use, its styles matched, its glyphs measured. So while the unlock
// screen waits for its password, the vault's screen is built once where nothing can see or reach
// it, and taken down in the same task: no frame, event or script of the page ever meets it. Never
// while an unlock runs, which would take that time from the key derivation.
import { useEffect, useLayoutEffect, useRef, useState, type ComponentType, type MutableRefObject, type ReactNode } from "react";
import { createPortal, flushSync } from "react-dom";
import { afterPaint } from "../shared/afterPaint";

type Show = (screen: ComponentType | null) => void;

// Once per page: after the first opening the engine knows the screen anyway.
let warmed = false;

/** Whether the build counts as done; the test files of a worker share this module. */
export function warmupDoneForTesting(done: boolean): void {
  warmed = done;
}

// How long the build may wait for a moment when the page has nothing else to do.
const IDLE_WAIT_MS = 1000;
// Where the engine tells no idle moments (WebKitGTK): a short spell after the screen's first frame,
// so that frame reaches the screen before the build takes the page, even on a busy computer.
const AFTER_FIRST_FRAME_MS = 300;

function whenIdle(): Promise<void> {
  return new Promise((done) => {
    if (typeof window.requestIdleCallback === "function") window.requestIdleCallback(() => done(), { timeout: IDLE_WAIT_MS });
    else setTimeout(done, AFTER_FIRST_FRAME_MS);
  });
}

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

/**
 * The slot to render. Once the screen is drawn and the page idle, `load`'s screen is built in it
 * and taken down, unless `mayBuild` then says no (an unlock is on its way).
 */
export function useWarmup(load: () => Promise<ComponentType>, mayBuild: () => boolean): ReactNode {
  const show = useRef<Show | null>(null);
  const allowed = useRef(mayBuild);
  allowed.current = mayBuild;
  useEffect(() => {
    if (warmed) return;
    let gone = false;
    void (async () => {
      await afterPaint();
      await whenIdle();
      if (gone) return;
      const screen = await load().catch(() => null);
      const set = show.current;
      if (gone || warmed || !screen || !set || !allowed.current()) return;
      warmed = true;
      flushSync(() => set(screen));
      flushSync(() => set(null));
    })();
    return () => {
      gone = true;
    };
  }, [load]);
  return <WarmSlot show={show} />;
}
