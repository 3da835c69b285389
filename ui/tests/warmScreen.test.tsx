// While the key derivation runs, the vault's screen is built once unseen and taken down again.
import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { errReply } from "../src/api/envelope";
import { oneVaultUnlocking, renderApp, WAIT } from "./support/demoShell";

const FRAMES: Parameters<typeof vi.useFakeTimers>[0] = {
  toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"],
};

async function nextFrame() {
  await act(async () => {
    vi.advanceTimersToNextFrame();
    await vi.advanceTimersByTimeAsync(1);
  });
}

// Every element put into the page and taken out of it, with what it held, as a page script sees them.
function watchPage() {
  const added: Element[] = [];
  const removed: Element[] = [];
  const observer = new MutationObserver((records) => {
    for (const r of records) {
      for (const n of r.addedNodes) if (n instanceof Element) added.push(n);
      for (const n of r.removedNodes) if (n instanceof Element) removed.push(n);
    }
  });
  observer.observe(document.body, { childList: true, subtree: true });
  return { added, removed, stop: () => observer.disconnect() };
}

async function submitPassword() {
  const field = (await screen.findByLabelText("Master password", {}, WAIT)) as HTMLInputElement;
  field.focus();
  field.value = "a password";
  vi.useFakeTimers(FRAMES);
  await act(async () => {
    fireEvent.submit(field.closest("form")!);
  });
  return field;
}

afterEach(() => {
  vi.useRealTimers();
});

describe("the vault's screen built while the unlock runs", { timeout: 30_000 }, () => {
  it("is built once out of sight and reach, asks nothing, and is gone before any script can see it", async () => {
    const asked = oneVaultUnlocking(() => new Promise(() => undefined));
    renderApp();
    const page = watchPage();
    const field = await submitPassword();
    await nextFrame(); // the busy form drawn: the unlock goes out
    expect(asked.at(-1)).toBe("vault_unlock");
    await nextFrame(); // the emptied fields drawn
    vi.useRealTimers();
    await waitFor(
      () =>
        expect(
          page.added.filter((e) => e.classList.contains("warm-screen")),
          "the screen built",
        ).toHaveLength(1),
      WAIT,
    );
    page.stop();

    const built = page.added.find((e) => e.classList.contains("warm-screen"))!;
    expect(page.removed, "taken down in the task that built it").toContain(built);
    expect(built.isConnected).toBe(false);
    expect(built.getAttribute("aria-hidden")).toBe("true");
    expect(built.hasAttribute("inert"), "no focus or pointer can reach it").toBe(true);
    expect(built.querySelectorAll(".sidebar .nav__item").length, "the side bar built").toBeGreaterThan(5);
    expect(built.querySelectorAll(".list__rows .item-row").length, "the list's rows built").toBeGreaterThan(5);
    expect(document.querySelector(".warm-screen, .shell")).toBeNull();
    expect(document.activeElement, "the focus stays in the field").toBe(field);
    expect(asked.slice(asked.indexOf("vault_unlock")), "nothing asked of the back end but the unlock").toEqual(["vault_unlock"]);
  });

  it("is not built once the unlock has answered", async () => {
    oneVaultUnlocking(async () => errReply("unlock_failed", "x"));
    renderApp();
    const page = watchPage();
    await submitPassword();
    await nextFrame();
    await nextFrame();
    vi.useRealTimers();
    // What the build would wait for, and the turn after it.
    await import("../src/vault/VaultShell");
    await act(async () => undefined);
    page.stop();
    expect(screen.getByText("Incorrect master password or Secret Key.")).toBeTruthy();
    expect(page.added.filter((e) => e.classList.contains("warm-screen"))).toEqual([]);
  });
});
