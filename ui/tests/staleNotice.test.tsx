// The notice after an unlock that found a change of keys never shown: opening the vault from it
// keeps what that same unlock accepted.
import { describe, expect, it } from "vitest";
import { act, fireEvent, screen } from "@testing-library/react";
import { setBackendForTesting } from "../src/api/backend";
import { errReply } from "../src/api/envelope";
import { createMockBackend } from "../src/demo/mock";
import { SAMPLE_MASTER_PASSWORD } from "../src/demo/sample";
import { renderApp, WAIT } from "./support/demoShell";

async function typeAndSubmit(field: HTMLElement, text: string) {
  fireEvent.change(field, { target: { value: text } });
  await act(async () => {
    fireEvent.submit(field.closest("form")!);
  });
}

describe("the stale notice", { timeout: 30_000 }, () => {
  it("opens the vault with the hardware-key downgrade accepted in the same unlock still shown", async () => {
    const demo = createMockBackend();
    let unlocks = 0;
    setBackendForTesting({
      kind: "mock",
      invoke: async (cmd, args) => {
        if (cmd !== "vault_unlock") return demo.invoke(cmd, args);
        // The key's slot is gone from the file: refused until accepted, then a reply the user never saw.
        if (++unlocks === 1) return errReply("hardware_key_downgrade", "x");
        const reply = await demo.invoke(cmd, args);
        return reply.ok ? { ...reply, data: { ...(reply.data as object), kitStale: true } } : reply;
      },
      listen: (event, handler) => demo.listen(event, handler),
    });
    renderApp("it");
    await typeAndSubmit(await screen.findByLabelText("Password principale", {}, WAIT), SAMPLE_MASTER_PASSWORD);
    await typeAndSubmit(await screen.findByLabelText("Password principale, per confermare", {}, WAIT), SAMPLE_MASTER_PASSWORD);
    fireEvent.click(await screen.findByRole("button", { name: "Apri la cassaforte" }, WAIT));
    expect(await screen.findByRole("button", { name: "Chiave hardware non attiva: riattivala" }, WAIT)).toBeTruthy();
  });
});
