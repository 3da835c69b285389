// Latest request wins: for a reply a screen may ask for again before the first one is back.
import { useEffect, useMemo, useRef } from "react";

export interface Latest {
  /**
   * Applies `sent`'s reply, unless a newer request went through this same gate meanwhile, `drop`
   * was called, or the screen is gone. Replies may come back in any order; an older one is dropped.
   */
  <T>(sent: Promise<T>, apply: (reply: T) => void): Promise<void>;
  /** Makes every reply still on its way stale: newer data arrived by another path. */
  drop(): void;
}

export function useLatest(): Latest {
  const counter = useRef(0);
  useEffect(
    () => () => {
      counter.current += 1;
    },
    [],
  );
  return useMemo(() => {
    const latest = (async <T>(sent: Promise<T>, apply: (reply: T) => void) => {
      const mine = ++counter.current;
      const reply = await sent;
      if (mine === counter.current) apply(reply);
    }) as Latest;
    latest.drop = () => {
      counter.current += 1;
    };
    return latest;
  }, []);
}
