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

/**
 * Keeps a focus the person moved elsewhere while work ran in view once the work's end reshapes the
 * screen (a long form replaced by a short notice moves what follows it): `shape` names the shape.
 */
export function useFocusInView(shape: unknown) {
  const first = useRef(true);
  useLayoutEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    if (!focusLost()) (document.activeElement as HTMLElement).scrollIntoView?.({ block: "nearest", inline: "nearest" });
  }, [shape]);
}

// Controls Tab stops on; the skip link leads back to the top of the page, so it is no place.
const CONTROLS = "a[href], button, input:not([type='hidden']), select, textarea, summary, [tabindex]:not([tabindex='-1'])";

function usable(element: Element): boolean {
  return (
    element instanceof HTMLElement &&
    element.isConnected &&
    !(element as HTMLButtonElement).disabled &&
    !element.classList.contains("skip-link") &&
    element.closest("[hidden], [inert], [aria-hidden='true'], fieldset:disabled") === null
  );
}

/**
 * One rule for every action whose end takes the focused control away: once the page has changed
 * (before any task or frame that follows it), a focus left on the page goes back to the control
 * that held it if it is usable again (a button disabled while a dialog of the system was open), or
 * else to the first control inside the nearest part of the page that is still there. A place the
 * screen gives itself in the commit comes first; a focus the user moved away is left alone.
 */
function startKeeper(): () => void {
  let last: HTMLElement | null = null;
  let around: Element[] = [];
  let dropped = false;
  const onFocusIn = (event: FocusEvent) => {
    const target = event.target;
    if (!(target instanceof HTMLElement) || target === document.body) return;
    last = target;
    around = [];
    for (let node = target.parentElement; node; node = node.parentElement) around.push(node);
    dropped = false;
  };
  const observer = new MutationObserver(() => {
    if (last === null) return;
    if (!usable(last) && last.isConnected) {
      // Disabled or hidden while its work runs: it gets the focus back when that ends.
      dropped = true;
      return;
    }
    if (!focusLost()) return;
    if (last.isConnected) {
      if (dropped) last.focus();
      else last = null;
      return;
    }
    for (const part of around) {
      if (!part.isConnected) continue;
      const place = [...part.querySelectorAll<HTMLElement>(CONTROLS)].find(usable);
      if (place) {
        // Brought into view only as far as needed: a list's row scrolled away must not pull it back.
        place.focus({ preventScroll: true });
        place.scrollIntoView?.({ block: "nearest", inline: "nearest" });
        return;
      }
    }
  });
  document.addEventListener("focusin", onFocusIn);
  observer.observe(document.body, {
    childList: true,
    subtree: true,
    attributes: true,
    attributeFilter: ["disabled", "hidden", "inert", "aria-hidden"],
  });
  return () => {
    observer.disconnect();
    document.removeEventListener("focusin", onFocusIn);
  };
}

let keepers = 0;
let stopKeeper: (() => void) | null = null;

/** Keeps the focus off the page while the calling screen is up; any number of screens may ask. */
export function useFocusKeeper() {
  useLayoutEffect(() => {
    if (keepers++ === 0) stopKeeper = startKeeper();
    return () => {
      if (--keepers === 0) {
        stopKeeper?.();
        stopKeeper = null;
      }
    };
  }, []);
}
