// The open vault's shortcuts: never with Alt held (Ctrl+Alt combinations belong to the desktop and
// to the layouts' third level), and by the letter typed on a Latin layout with its letters
// elsewhere (Dvorak), by the key's place only on a layout without Latin letters.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { setBackendForTesting } from "../src/api/backend";
import { SessionProvider } from "../src/session/SessionProvider";
import { SyncProvider } from "../src/sync/SyncProvider";
import { forgetKeyboardLayout, noteTyped, shortcutKey } from "../src/vault/logic";
import { VaultShell } from "../src/vault/VaultShell";
import { openDemoVault, WAIT } from "./support/demoShell";

beforeEach(() => forgetKeyboardLayout());
afterEach(() => {
  delete (navigator as { keyboard?: unknown }).keyboard;
  forgetKeyboardLayout();
});

describe("the key a shortcut means", () => {
  it.each([
    { layout: "US", key: "c", code: "KeyC", means: "c" },
    // Dvorak types c on the key printed I, and j on the one printed C.
    { layout: "Dvorak, c", key: "c", code: "KeyI", means: "c" },
    { layout: "Dvorak, j", key: "j", code: "KeyC", means: "j" },
    { layout: "Dvorak, Shift+c", key: "C", code: "KeyI", shiftKey: true, means: "c" },
    { layout: "Dvorak, the apostrophe", key: "'", code: "KeyQ", means: "'" },
    { layout: "Russian, д", key: "д", code: "KeyL", means: "l" },
    { layout: "Russian, Shift+д", key: "Д", code: "KeyL", shiftKey: true, means: "l" },
    // The comma's key, with and without Shift, as WebKitGTK gives it: the shifted sign with Shift.
    { layout: "US, the comma", key: ",", code: "Comma", means: "," },
    { layout: "US, Shift+the comma", key: "<", code: "Comma", shiftKey: true, means: "," },
    { layout: "Dvorak, the comma", key: ",", code: "KeyW", means: "," },
    { layout: "Dvorak, Shift+the comma", key: "<", code: "KeyW", shiftKey: true, means: "," },
    { layout: "German, the comma", key: ",", code: "Comma", means: "," },
    { layout: "German, Shift+the comma", key: ";", code: "Comma", shiftKey: true, means: "," },
    { layout: "French, the comma", key: ",", code: "KeyM", means: "," },
    { layout: "French, Shift+the comma", key: "?", code: "KeyM", shiftKey: true, means: "," },
    // French has ; and . on the US comma's place: neither is the comma.
    { layout: "French, the semicolon", key: ";", code: "Comma", means: ";" },
    { layout: "French, Shift+the semicolon", key: ".", code: "Comma", shiftKey: true, means: "." },
    { layout: "US, Shift+m", key: "M", code: "KeyM", shiftKey: true, means: "m" },
  ])("$layout: $key on $code means $means", ({ key, code, shiftKey, means }) => {
    expect(shortcutKey({ key, code, shiftKey })).toBe(means);
  });

  it("on a layout none of the above: Shift on the place seen typing a comma still means the comma", () => {
    // A layout that puts the comma on the key printed Z, with "|" above it.
    expect(shortcutKey({ key: "|", code: "KeyZ", shiftKey: true })).not.toBe(",");
    noteTyped({ key: ",", code: "KeyZ", shiftKey: false, altKey: false });
    expect(shortcutKey({ key: "|", code: "KeyZ", shiftKey: true })).toBe(",");
    // The layout changed: that place types a letter again.
    noteTyped({ key: "z", code: "KeyZ", shiftKey: false, altKey: false });
    expect(shortcutKey({ key: "|", code: "KeyZ", shiftKey: true })).not.toBe(",");
  });

  it("where the engine has a layout map, the key's own sign without Shift decides", async () => {
    const map = new Map([
      ["KeyZ", ","],
      ["Comma", ";"],
    ]);
    (navigator as { keyboard?: unknown }).keyboard = { getLayoutMap: () => Promise.resolve(map) };
    noteTyped({ key: "Shift", code: "ShiftLeft", shiftKey: true, altKey: false });
    await waitFor(() => expect(shortcutKey({ key: "|", code: "KeyZ", shiftKey: true }), "the layout map read").toBe(","));
    expect(shortcutKey({ key: "<", code: "Comma", shiftKey: true })).toBe(";");
  });
});

async function openShell() {
  const { demo } = await openDemoVault();
  setBackendForTesting(demo);
  render(
    <SessionProvider>
      <SyncProvider>
        <VaultShell />
      </SyncProvider>
    </SessionProvider>,
  );
  await waitFor(() => expect(document.querySelectorAll(".item-row").length, "the list's rows").toBeGreaterThan(3), WAIT);
  fireEvent.click(screen.getByText("Banca Demo"));
  await screen.findByRole("heading", { name: "Banca Demo", level: 1 }, WAIT);
  // Out of the search field, so Ctrl+C may copy.
  (document.activeElement as HTMLElement | null)?.blur();
  const sent = (cmd: string) => demo.calls.filter((c) => c.cmd === cmd).map((c) => c.args);
  return { sent };
}

describe("vault shortcuts", { timeout: 30_000 }, () => {
  it("are never taken with Alt held: Ctrl+Alt+L does not lock, Ctrl+Alt+C copies nothing", async () => {
    const { sent } = await openShell();
    for (const key of ["l", "c", "b"]) {
      const untouched = fireEvent.keyDown(window, { key, code: `Key${key.toUpperCase()}`, ctrlKey: true, altKey: true });
      expect(untouched, `Ctrl+Alt+${key.toUpperCase()} left to the system`).toBe(true);
    }
    // The same keys without Alt do act, so the ones above had the chance to.
    fireEvent.keyDown(window, { key: "b", code: "KeyB", ctrlKey: true });
    await waitFor(
      () => expect(sent("item_copy"), "the user name copied by Ctrl+B").toEqual([expect.objectContaining({ field: "username" })]),
      WAIT,
    );
    expect(sent("vault_lock")).toEqual([]);
  });

  it.each([
    { layout: "US", key: "<", code: "Comma" },
    { layout: "Dvorak", key: "<", code: "KeyW" },
    { layout: "German", key: ";", code: "Comma" },
    { layout: "French", key: "?", code: "KeyM" },
    // None of the common layouts: the comma typed on the key printed Z, "|" above it. The shifted
    // presses that follow (with Alt, then without) keep the place learnt.
    { layout: "one with the comma on Z", key: "|", code: "KeyZ", learnt: true },
  ])("Ctrl+Shift+, on $layout opens Settings, and not with Alt held", async ({ key, code, learnt }) => {
    await openShell();
    if (learnt) fireEvent.keyDown(window, { key: ",", code });
    const untouched = fireEvent.keyDown(window, { key, code, ctrlKey: true, shiftKey: true, altKey: true });
    expect(untouched, "Ctrl+Alt+Shift+, left to the system").toBe(true);
    expect(screen.queryByRole("heading", { name: "Impostazioni", level: 1 })).toBeNull();
    fireEvent.keyDown(window, { key, code, ctrlKey: true, shiftKey: true });
    expect(await screen.findByRole("heading", { name: "Impostazioni", level: 1 }, WAIT)).toBeTruthy();
  });

  it("on Dvorak, take the letter typed: c copies the password, the key printed C does not, the comma opens Settings", async () => {
    const { sent } = await openShell();
    fireEvent.keyDown(window, { key: "j", code: "KeyC", ctrlKey: true });
    fireEvent.keyDown(window, { key: "c", code: "KeyI", ctrlKey: true });
    await waitFor(() => expect(sent("item_copy"), "the password copied by Ctrl+C").toHaveLength(1), WAIT);
    expect(sent("item_copy")).toEqual([expect.objectContaining({ field: "password" })]);

    fireEvent.keyDown(window, { key: ",", code: "KeyW", ctrlKey: true });
    expect(await screen.findByRole("heading", { name: "Impostazioni", level: 1 }, WAIT)).toBeTruthy();
  });
});
