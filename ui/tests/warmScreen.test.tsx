// While the unlock screen waits for its password, the vault's screen is built once unseen and taken
// down again in the same task.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { warmupDoneForTesting } from "../src/unlock/warmup";
import { oneVaultUnlocking, renderApp, WAIT } from "./support/demoShell";

// The page's idle moments, given by the test.
let idle: (() => void)[] = [];
function idleNow() {
  const waiting = idle;
  idle = [];
  for (const run of waiting) run();
}

beforeEach(() => {
  warmupDoneForTesting(false);
  idle = [];
  window.requestIdleCallback = (run: IdleRequestCallback) => {
    idle.push(() => run({ didTimeout: false, timeRemaining: () => 50 }));
    return idle.length;
  };
});

afterEach(() => {
  warmupDoneForTesting(true);
  delete (window as { requestIdleCallback?: unknown }).requestIdleCallback;
});

// Every element put into the page, with whether it was still there when a page script first
// could see it.
function watchPage() {
  const built: { element: Element; connectedWhenSeen: boolean }[] = [];
  const observer = new MutationObserver((records) => {
    for (const r of records)
      for (const n of r.addedNodes)
        if (n instanceof Element && n.classList.contains("warm-screen")) built.push({ element: n, connectedWhenSeen: n.isConnected });
  });
  observer.observe(document.body, { childList: true, subtree: true });
  return { built, stop: () => observer.disconnect() };
}

async function passwordField() {
  const field = (await screen.findByLabelText("Master password", {}, WAIT)) as HTMLInputElement;
  await waitFor(() => expect(idle.length, "the build waiting for an idle moment").toBeGreaterThan(0), WAIT);
  return field;
}

// What the build waits for once the page is idle, and the turn after it.
async function buildChance() {
  await act(async () => {
    idleNow();
    await import("../src/vault/VaultShell");
  });
  await act(async () => undefined);
}

describe("the vault's screen built while the unlock screen waits", { timeout: 30_000 }, () => {
  it("is not built once an unlock is on its way", async () => {
    oneVaultUnlocking(() => new Promise(() => undefined));
    renderApp();
    const page = watchPage();
    const field = await passwordField();
    field.value = "a password";
    await act(async () => {
      fireEvent.submit(field.closest("form")!);
    });
    await screen.findByText("Please wait…", {}, WAIT);
    await buildChance();
    page.stop();
    expect(page.built).toEqual([]);
  });

  it("is built once out of sight and reach, asks nothing, and is gone before any script can see it", async () => {
    const asked = oneVaultUnlocking(() => new Promise(() => undefined));
    renderApp();
    const page = watchPage();
    const field = await passwordField();
    expect(document.activeElement).toBe(field);
    const before = asked.length;
    await buildChance();
    await waitFor(() => expect(page.built, "the screen built").toHaveLength(1), WAIT);
    page.stop();

    const { element: built, connectedWhenSeen } = page.built[0];
    expect(connectedWhenSeen, "taken down in the task that built it").toBe(false);
    expect(built.getAttribute("aria-hidden")).toBe("true");
    expect(built.hasAttribute("inert"), "no focus or pointer can reach it").toBe(true);
    expect(built.querySelectorAll(".sidebar .nav__item").length, "the side bar built").toBeGreaterThan(5);
    expect(built.querySelectorAll(".list__rows .item-row").length, "the list's rows built").toBeGreaterThan(5);
    expect(document.querySelector(".warm-screen, .shell")).toBeNull();
    expect(document.activeElement, "the focus stays in the field").toBe(field);
    expect(asked.slice(before), "nothing asked of the back end").toEqual([]);
  });
});
