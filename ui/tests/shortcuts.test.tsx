// The open vault's shortcuts: never with Alt held (Ctrl+Alt combinations belong to the desktop and
// to the layouts' third level), and by the letter typed on a Latin layout with its letters
// elsewhere (Dvorak), by the key's place only on a layout without Latin letters.
import { describe, expect, it } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { setBackendForTesting } from "../src/api/backend";
import { SessionProvider } from "../src/session/SessionProvider";
import { SyncProvider } from "../src/sync/SyncProvider";
import { shortcutKey } from "../src/vault/logic";
import { VaultShell } from "../src/vault/VaultShell";
import { openDemoVault, WAIT } from "./support/demoShell";

describe("the key a shortcut means", () => {
  it.each([
    { layout: "US", key: "c", code: "KeyC", means: "c" },
    { layout: "US, Shift+,", key: "<", code: "Comma", means: "," },
    // Dvorak types c on the key printed I, and j on the one printed C.
    { layout: "Dvorak, c", key: "c", code: "KeyI", means: "c" },
    { layout: "Dvorak, j", key: "j", code: "KeyC", means: "j" },
    { layout: "Dvorak, the comma", key: ",", code: "KeyW", means: "," },
    { layout: "Dvorak, the apostrophe", key: "'", code: "KeyQ", means: "'" },
    { layout: "Russian, д", key: "д", code: "KeyL", means: "l" },
  ])("$layout: $key on $code means $means", ({ key, code, means }) => {
    expect(shortcutKey({ key, code })).toBe(means);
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
