// A key's effect shows in the frame after the key: the unlock's busy form is drawn before the call
// that takes every core goes out, and a letter typed in the search field is drawn before the list
// is asked for it (its reply and rows would otherwise come into the same frame as the letter).
import { Profiler, StrictMode } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { setBackendForTesting } from "../src/api/backend";
import { AppRoot } from "../src/app/AppRoot";
import { TextProvider } from "../src/i18n";
import { SessionProvider } from "../src/session/SessionProvider";
import { SyncProvider } from "../src/sync/SyncProvider";
import { VaultShell } from "../src/vault/VaultShell";
import { errReply, type Envelope } from "../src/api/envelope";
import { oneVaultUnlocking, openDemoVault, renderApp, shellAskingSearches, WAIT } from "./support/demoShell";

// The page's frames and its timers on the fake clock; promises and the rest on the real one.
const FRAMES: Parameters<typeof vi.useFakeTimers>[0] = {
  toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"],
};

afterEach(() => {
  vi.useRealTimers();
});

// One frame drawn: its callbacks, then the tasks they queued for after the drawing.
async function nextFrame() {
  await act(async () => {
    vi.advanceTimersToNextFrame();
    // The fake clock runs a task queued with no delay from inside a frame 1 ms later.
    await vi.advanceTimersByTimeAsync(1);
  });
}

const submitButton = () => document.querySelector<HTMLButtonElement>(".unlock__form button[type='submit']");

// One vault whose unlock never answers; each unlock asked notes whether the busy form was drawn then.
function unlockNeverAnswered() {
  const sent: { busyShown: boolean }[] = [];
  oneVaultUnlocking(() => {
    const button = submitButton();
    sent.push({ busyShown: button?.disabled === true && button.textContent === "Please wait…" });
    return new Promise(() => undefined);
  });
  return sent;
}

describe("the frame after a key", { timeout: 30_000 }, () => {
  it("draws the unlock's busy form before the unlock is sent", async () => {
    const sent = unlockNeverAnswered();
    renderApp();
    const field = (await screen.findByLabelText("Master password", {}, WAIT)) as HTMLInputElement;

    vi.useFakeTimers(FRAMES);
    field.value = "a password";
    await act(async () => {
      fireEvent.submit(field.closest("form")!);
    });
    expect(submitButton()?.textContent, "the busy form right after Enter").toBe("Please wait…");
    expect(sent, "no unlock sent before the busy form was drawn").toEqual([]);

    await nextFrame();
    expect(sent).toEqual([{ busyShown: true }]);
  });

  it("changes only the button in the busy form's frame, holds the links below the card from the next, and frees them when the unlock fails", async () => {
    let answer: (reply: Envelope) => void = () => undefined;
    oneVaultUnlocking(() => new Promise((done) => (answer = done)));
    renderApp();
    const field = (await screen.findByLabelText("Master password", {}, WAIT)) as HTMLInputElement;
    const links = () =>
      ["Open from file…", "Manage vaults", "Create or restore another vault"].map((name) =>
        screen.getByRole<HTMLButtonElement>("button", { name }),
      );

    vi.useFakeTimers(FRAMES);
    field.value = "a password";
    await act(async () => {
      fireEvent.submit(field.closest("form")!);
    });
    expect(submitButton()?.disabled, "the busy form").toBe(true);
    expect(
      links().map((l) => l.disabled),
      "the links as they were in the busy form's frame",
    ).toEqual([false, false, false]);
    // Pressed before they are held, they do nothing while the unlock runs.
    await act(async () => {
      for (const link of links()) fireEvent.click(link);
    });
    expect(screen.queryByRole("heading", { name: "Vaults" }), "no vaults panel over the running unlock").toBeNull();
    expect(submitButton()?.disabled, "the same busy form").toBe(true);

    await nextFrame();
    expect(
      links().map((l) => l.disabled),
      "held from the frame after",
    ).toEqual([true, true, true]);

    vi.useRealTimers();
    await act(async () => answer(errReply("unlock_failed", "x")));
    await waitFor(() => expect(submitButton()?.disabled, "the form again").toBe(false), WAIT);
    expect(
      links().map((l) => l.disabled),
      "freed with the form",
    ).toEqual([false, false, false]);
  });

  it("submits the unlock at Enter's own keydown, and leaves an Enter that ends a composition to the input method", async () => {
    const sent = unlockNeverAnswered();
    renderApp();
    const field = (await screen.findByLabelText("Master password", {}, WAIT)) as HTMLInputElement;
    field.value = "a password";

    await act(async () => {
      fireEvent.keyDown(field, { key: "Enter", isComposing: true });
    });
    expect(submitButton()?.disabled, "an Enter that composes submits nothing").toBe(false);

    let defaultDone = true;
    await act(async () => {
      defaultDone = fireEvent.keyDown(field, { key: "Enter" });
    });
    expect(submitButton()?.textContent, "the busy form from the keydown alone").toBe("Please wait…");
    expect(defaultDone, "the browser's own submission of the key is held back").toBe(false);
    await waitFor(() => expect(sent).toEqual([{ busyShown: true }]), WAIT);
  });

  it("draws the unlock form again at a key only when Caps Lock turns", async () => {
    unlockNeverAnswered();
    let commits = 0;
    render(
      <Profiler id="app" onRender={() => (commits += 1)}>
        <SessionProvider>
          <TextProvider lang="en">
            <AppRoot />
          </TextProvider>
        </SessionProvider>
      </Profiler>,
    );
    const field = (await screen.findByLabelText("Master password", {}, WAIT)) as HTMLInputElement;
    const keys = (init: object) =>
      act(() => {
        fireEvent.keyDown(field, { key: "a", ...init });
        fireEvent.keyUp(field, { key: "a", ...init });
      });

    commits = 0;
    keys({});
    expect(commits, "a letter with Caps Lock off, as before").toBe(0);
    keys({ modifierCapsLock: true });
    expect(screen.getByText("Caps Lock is on.")).toBeTruthy();
    commits = 0;
    keys({ modifierCapsLock: true });
    expect(commits, "a letter with Caps Lock still on").toBe(0);
    keys({});
    expect(screen.queryByText("Caps Lock is on.")).toBeNull();
  });

  it("draws a typed letter in the search field before the list is asked for it", async () => {
    const asked = await shellAskingSearches();
    const search = document.getElementById("search") as HTMLInputElement;

    vi.useFakeTimers(FRAMES);
    asked.length = 0;
    await act(async () => {
      fireEvent.change(search, { target: { value: "b" } });
    });
    expect(search.value, "the letter in the field right after the key").toBe("b");
    expect(asked, "no list asked for before the letter was drawn").toEqual([]);
    // Another key before that frame: each text is asked for in turn, once drawn.
    await act(async () => {
      fireEvent.change(search, { target: { value: "ba" } });
    });
    expect(search.value).toBe("ba");

    await nextFrame();
    expect(asked).toEqual(["b", "ba"]);
  });

  it("lets the list follow the field in strict mode, whose effects start, stop and start again", async () => {
    const { demo } = await openDemoVault();
    setBackendForTesting(demo);
    render(
      <StrictMode>
        <SessionProvider>
          <SyncProvider>
            <VaultShell />
          </SyncProvider>
        </SessionProvider>
      </StrictMode>,
    );
    await waitFor(() => expect(document.querySelectorAll(".item-row").length, "the list's first rows").toBeGreaterThan(3), WAIT);
    fireEvent.change(document.getElementById("search")!, { target: { value: "cucina" } });
    await waitFor(
      () =>
        expect(
          [...document.querySelectorAll(".item-row__title")].map((e) => e.textContent),
          "the rows found",
        ).toEqual(["Forum di cucina"]),
      WAIT,
    );
  });
});
