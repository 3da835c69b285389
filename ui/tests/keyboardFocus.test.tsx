import { describe, expect, it } from "vitest";
import { fireEvent, render, screen, waitFor } from "@testing-library/react";
import { setBackendForTesting, type Backend } from "../src/api/backend";
import { createMockBackend } from "../src/demo/mock";
import { SAMPLE_MASTER_PASSWORD } from "../src/demo/sample";
import { SessionProvider } from "../src/session/SessionProvider";
import { SyncProvider } from "../src/sync/SyncProvider";
import { VaultShell } from "../src/vault/VaultShell";

async function openDemo() {
  const demo = createMockBackend();
  const vaultId = ((await demo.invoke("vault_list", {})).data as { id: string }[])[0].id;
  await demo.invoke("vault_unlock", {
    vaultId,
    masterPassword: SAMPLE_MASTER_PASSWORD,
    secretKey: null,
    options: { quickUnlock: false, acceptRollback: false },
  });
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
