// Where the focus goes when the control that held it goes away or is disabled. Left alone, it
// falls to the page itself, and the next Tab starts again from the top of the page.
import { useLayoutEffect, useRef } from "react";

/** True when no control holds the focus: it fell to the page with a control removed or disabled. */
export function focusLost(): boolean {
  const active = document.activeElement;
  return active === null || active === document.body || !active.isConnected;
}

/** Gives `element` the focus; a heading is made focusable by script first. */
export function giveFocus(element: HTMLElement | null) {
  if (!element) return;
  if (/^H[1-6]$/.test(element.tagName) && !element.hasAttribute("tabindex")) element.tabIndex = -1;
  element.focus();
}

/**
 * Gives the focus to `target()` when `busy` ends and no control has it: a control disabled while
 * its work ran (a file dialog of the system, a key touch) gave the focus up to the page.
 */
export function useFocusBack(busy: boolean, target: () => HTMLElement | null) {
  const wasBusy = useRef(busy);
  const targetRef = useRef(target);
  targetRef.current = target;
  // In the commit that ends the work, so no task in between finds the focus on the page.
  useLayoutEffect(() => {
    if (wasBusy.current && !busy && focusLost()) giveFocus(targetRef.current());
    wasBusy.current = busy;
  }, [busy]);
}
