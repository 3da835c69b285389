// The saved theme is on the page in the commit that draws the first screen: no frame of the
// default theme comes first (a flash a person sees, and a restart that seems to forget the theme).
import { describe, expect, it } from "vitest";
import { screen } from "@testing-library/react";
import { setBackendForTesting } from "../src/api/backend";
import { errReply, okReply } from "../src/api/envelope";
import { DEFAULT_SETTINGS } from "../src/session/defaults";
import { renderApp, WAIT } from "./support/demoShell";

describe("the page's look at start", () => {
  it("takes the saved theme in the commit that draws the unlock screen", async () => {
    const saved = DEFAULT_SETTINGS.theme === "light" ? "dark" : "light";
    document.documentElement.removeAttribute("data-theme");
    setBackendForTesting({
      kind: "mock",
      invoke: async (cmd) => {
        if (cmd === "settings_get") return okReply({ ...DEFAULT_SETTINGS, theme: saved, language: "en" });
        if (cmd === "vault_list")
          return okReply([
            { id: "v1", name: "Personal", path: "/v", quickUnlockEnabled: false, requiresHardwareKey: false, external: false },
          ]);
        return errReply("unsupported", "x");
      },
      listen: async () => () => undefined,
    });
    // Read as soon as the field is in the page, before any later task.
    let themeWhenDrawn: string | null | undefined;
    const observer = new MutationObserver(() => {
      if (themeWhenDrawn === undefined && document.querySelector("input[autocomplete='current-password']"))
        themeWhenDrawn = document.documentElement.getAttribute("data-theme");
    });
    observer.observe(document.body, { childList: true, subtree: true });
    renderApp();
    await screen.findByLabelText("Master password", {}, WAIT);
    observer.disconnect();
    expect(themeWhenDrawn, "the theme on the page when the unlock screen was drawn").toBe(saved);
  });
});
