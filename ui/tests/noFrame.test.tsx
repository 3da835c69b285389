// A window that draws no frame (hidden, or minimised by the system) still does what a key asked: the
// work held until the next frame goes out without one.
import { afterEach, describe, expect, it, vi } from "vitest";
import { fireEvent, screen, waitFor } from "@testing-library/react";
import { errReply } from "../src/api/envelope";
import { oneVaultUnlocking, renderApp, shellAskingSearches, WAIT } from "./support/demoShell";

afterEach(() => {
  vi.unstubAllGlobals();
});

/** From here on no frame is ever drawn. */
function noFrames() {
  vi.stubGlobal("requestAnimationFrame", () => 1);
  vi.stubGlobal("cancelAnimationFrame", () => undefined);
}

describe("a window that draws no frame", () => {
  it("sends the unlock", async () => {
    const sent: string[] = [];
    oneVaultUnlocking(async () => {
      sent.push("vault_unlock");
      return errReply("unlock_failed", "x");
    });
    renderApp();
    const field = (await screen.findByLabelText("Master password", {}, WAIT)) as HTMLInputElement;
    noFrames();
    field.value = "a password";
    fireEvent.submit(field.closest("form")!);
    await waitFor(() => expect(sent, "the unlock sent").toEqual(["vault_unlock"]), WAIT);
    // Answered, the form is no longer busy.
    await waitFor(
      () => expect(document.querySelector(".unlock__form button[type='submit']")?.textContent, "the form again").not.toBe("Please wait…"),
      WAIT,
    );
  });

  it("asks for the list of a typed search", async () => {
    const asked = await shellAskingSearches();
    noFrames();
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "banca" } });
    await waitFor(() => expect(asked, "the typed search asked for").toContain("banca"), WAIT);
    await waitFor(() => expect(document.querySelector(".item-row__title")?.textContent, "its rows drawn").toMatch(/banca/i), WAIT);
  });
});
