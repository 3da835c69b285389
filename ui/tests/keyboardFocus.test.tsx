import { useState, type ReactNode } from "react";
import { describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { okReply } from "../src/api/envelope";
import { setBackendForTesting, type Backend } from "../src/api/backend";
import { AppRoot } from "../src/app/AppRoot";
import { TextProvider } from "../src/i18n";
import { ConfirmStrip } from "../src/shared/ConfirmStrip";
import { useFocusKeeper } from "../src/shared/focus";
import { HardwareKeyCard } from "../src/shared/HardwareKeyCard";
import { VaultsPanel } from "../src/unlock/VaultsPanel";
import { openDemoVault } from "./support/demoShell";
import { SessionProvider } from "../src/session/SessionProvider";
import { SyncProvider } from "../src/sync/SyncProvider";
import { VaultShell } from "../src/vault/VaultShell";

async function openDemo(extraNotes = 0) {
  const { demo } = await openDemoVault();
  for (let i = 0; i < extraNotes; i++) {
    const item = { kind: "note", title: `Zeta ${String(i).padStart(3, "0")}`, urls: [], fields: [], tags: [], favorite: false };
    expect((await demo.invoke("item_save", { item })).ok).toBe(true);
  }
  const backend: Backend = { kind: "mock", invoke: (cmd, args) => demo.invoke(cmd, args), listen: (e, h) => demo.listen(e, h) };
  setBackendForTesting(backend);
  render(
    <SessionProvider>
      <SyncProvider>
        <VaultShell />
      </SyncProvider>
    </SessionProvider>,
  );
  await waitFor(() => expect(document.querySelectorAll(".item-row").length).toBeGreaterThan(3));
  return demo;
}

describe("vault shortcuts", () => {
  it.each([
    // Shift turns the comma into "<" on most layouts; the key's place is what the user pressed.
    { name: "Ctrl+Shift+, typing <", key: "<", code: "Comma", shiftKey: true },
    { name: "Ctrl+, typing ,", key: ",", code: "Comma", shiftKey: false },
  ])("open Settings on $name", async ({ key, code, shiftKey }) => {
    await openDemo();
    fireEvent.keyDown(window, { key, code, ctrlKey: true, shiftKey });
    expect(await screen.findByRole("heading", { name: "Impostazioni", level: 1 })).toBeTruthy();
  });

  it("takes a letter shortcut by the key's place on a layout without Latin letters", async () => {
    const demo = await openDemo();
    // Ctrl+L on a Russian layout types "д".
    fireEvent.keyDown(window, { key: "д", code: "KeyL", ctrlKey: true });
    await waitFor(() => expect(demo.calls.some((c) => c.cmd === "vault_lock")).toBe(true));
  });
});

describe("landmarks and headings", () => {
  it("gives the loading screen the main landmark the skip link points at", async () => {
    setBackendForTesting({ kind: "mock", invoke: () => new Promise(() => undefined), listen: async () => () => undefined });
    render(
      <SessionProvider>
        <AppRoot />
      </SessionProvider>,
    );
    expect(document.querySelector("main.splash")?.id).toBe("main");
  });

  it.each([
    { card: 2, code: 3 },
    // The first run shows the card under its own h2 with an h3 title.
    { card: 3, code: 4 },
  ])("puts the recovery code one level below a card titled at level $card", async ({ card, code }) => {
    const on = { supported: true, active: true, keys: [{ slotId: "s0", name: null, registeredAt: null }], maxKeys: 4, recoveryCode: true };
    setBackendForTesting({
      kind: "mock",
      invoke: async (cmd) => {
        if (cmd === "hardware_key_status") return okReply({ ...on, active: false, keys: [], recoveryCode: false });
        if (cmd === "hardware_key_enable") return okReply({ status: on, recoveryCode: "R1-ABCDE-FGHIJ" });
        return okReply(cmd === "vault_list" ? [] : null);
      },
      listen: async () => () => undefined,
    });
    render(
      <SessionProvider>
        <TextProvider lang="en">
          <HardwareKeyCard headingLevel={card} />
        </TextProvider>
      </SessionProvider>,
    );
    await act(async () => undefined);
    expect(screen.getByRole("heading", { name: "Hardware key", level: card })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Turn on the hardware key…" }));
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    (screen.getByLabelText("Current master password") as HTMLInputElement).value = "pw";
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Register and turn on" })));
    expect(screen.getByRole("heading", { name: "Recovery code", level: code })).toBeTruthy();
  });

  it.each([
    { mode: "unlock" as const, level: 1 },
    { mode: "settings" as const, level: 2 },
  ])("titles the vaults panel at level $level in mode $mode", async ({ mode, level }) => {
    setBackendForTesting({
      kind: "mock",
      invoke: async (cmd) => okReply(cmd === "vault_list" ? [] : null),
      listen: async () => () => undefined,
    });
    render(
      <SessionProvider>
        <TextProvider lang="en">
          <VaultsPanel mode={mode} />
        </TextProvider>
      </SessionProvider>,
    );
    expect(await screen.findByRole("heading", { name: "Vaults", level })).toBeTruthy();
  });
});

function StripOpener() {
  const [asking, setAsking] = useState(false);
  return (
    <div>
      <button type="button">Before</button>
      {asking ? (
        <ConfirmStrip
          text="Delete?"
          cancelLabel="Annulla"
          confirmLabel="Elimina"
          workingLabel="…"
          busy={false}
          onCancel={() => setAsking(false)}
          onConfirm={() => undefined}
        />
      ) : (
        <button type="button" className="btn" onClick={() => setAsking(true)}>
          Delete
        </button>
      )}
    </div>
  );
}

function FocusKept({ children }: { children: ReactNode }) {
  useFocusKeeper();
  return <>{children}</>;
}

describe("confirmation strip", () => {
  it.each([
    { how: "Escape", close: () => fireEvent.keyDown(screen.getByRole("alertdialog"), { key: "Escape" }) },
    { how: "Annulla", close: () => fireEvent.click(screen.getByRole("button", { name: "Annulla" })) },
  ])("gives focus back to the button that opened it after $how", async ({ close }) => {
    // As in the app, with the page's focus keeper at work.
    render(
      <FocusKept>
        <StripOpener />
      </FocusKept>,
    );
    const opener = screen.getByRole("button", { name: "Delete" });
    opener.focus();
    fireEvent.click(opener);
    expect(document.activeElement?.textContent).toBe("Annulla");
    close();
    // The strip took the opener's place: the button drawn again is the one that gets focus.
    await waitFor(() => expect(document.activeElement?.textContent).toBe("Delete"));
  });
});

describe("item list", () => {
  it("keeps the selected row in the tab order after it is scrolled far away", async () => {
    await openDemo(60);
    const first = document.querySelector<HTMLButtonElement>(".item-row")!;
    const id = first.dataset.itemId!;
    const rowsBefore = [...document.querySelectorAll<HTMLButtonElement>(".item-row")].map((row) => row.dataset.itemId);
    fireEvent.click(first);
    const scroller = document.querySelector<HTMLElement>(".list__scroll")!;
    scroller.scrollTop = 4000;
    fireEvent.scroll(scroller);
    // The rows near the top are no longer drawn.
    await waitFor(() =>
      expect(document.querySelector(".list__scroll .item-row:not([aria-current])")?.getAttribute("data-item-id")).not.toBe(rowsBefore[1]),
    );
    const reachable = [...document.querySelectorAll<HTMLButtonElement>(".list__scroll .item-row")].filter((row) => row.tabIndex === 0);
    expect(reachable.map((row) => row.dataset.itemId)).toEqual([id]);
  });
});
