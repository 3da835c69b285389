import { afterEach, beforeEach } from "vitest";

/**
 * The engine takes the focus from a control that becomes disabled (jsdom leaves it there): the
 * buttons that wait on a dialog of the system lose it so in the real window. Call once per file.
 */
export function focusLeavesDisabledControls() {
  let observer: MutationObserver | null = null;
  beforeEach(() => {
    observer = new MutationObserver(() => {
      const active = document.activeElement as HTMLButtonElement | null;
      if (active?.disabled !== true) return;
      // jsdom's blur() leaves a disabled control focused: the page takes it as the engine gives it.
      document.body.tabIndex = -1;
      document.body.focus();
      document.body.removeAttribute("tabindex");
    });
    observer.observe(document.body, { attributes: true, attributeFilter: ["disabled"], subtree: true });
  });
  afterEach(() => {
    observer?.disconnect();
    observer = null;
  });
}
