// The backup screen's buttons that wait on a dialog of the system (a folder, a file) are disabled
// meanwhile and give the focus up to the page; once the answer is in, the button pressed has it
// again, so the next Tab goes on from there.
import { describe, expect, it } from "vitest";
import { fireEvent, screen, waitFor, within } from "@testing-library/react";
import { errReply } from "../src/api/envelope";
import { gatedDemo, renderShell, WAIT } from "./support/demoShell";
import { focusLeavesDisabledControls } from "./support/engineFocus";

focusLeavesDisabledControls();

/** Pressed as a keyboard user does: focused, then activated. */
function press(button: HTMLElement) {
  button.focus();
  fireEvent.click(button);
}

type Gate = Awaited<ReturnType<typeof gatedDemo>>;

/** The button pressed, its command held as by its dialog, then answered: the focus back on it. */
async function focusBackAfter(gate: Gate, button: HTMLButtonElement, cmd: string) {
  gate.holding.add(cmd);
  press(button);
  await waitFor(() => expect(gate.heldFor(cmd), `${cmd} waiting on its dialog`).toHaveLength(1), WAIT);
  expect(button.disabled, `the button disabled during ${cmd}`).toBe(true);
  expect(document.activeElement, `the focus given up during ${cmd}`).toBe(document.body);
  gate.holding.delete(cmd);
  await gate.release(gate.heldFor(cmd)[0]);
  await waitFor(() => expect(button.disabled, `the button enabled after ${cmd}`).toBe(false), WAIT);
  expect(document.activeElement, `the focus after ${cmd}`).toBe(button);
}

describe("the backup screen's dialog buttons", { timeout: 30_000 }, () => {
  it("give the focus back to the automatic backup's folder button and the restore button", async () => {
    // A restore that the back end refuses leaves its form, and the button, in place.
    const gate = await gatedDemo({ backup_restore: () => errReply("unlock_failed", "x") });
    expect((await gate.demo.invoke("backup_create", { path: null, mode: "primary" })).ok).toBe(true);
    renderShell(gate.vaultId);
    fireEvent.click(within(await screen.findByRole("complementary", {}, WAIT)).getByRole("button", { name: /^Backup/ }));

    const folder = (await screen.findByRole("button", { name: "Scegli la cartella…" }, WAIT)) as HTMLButtonElement;
    await focusBackAfter(gate, folder, "backup_auto_set");
    expect(folder.textContent).toBe("Cambia cartella…");

    fireEvent.click(screen.getByRole("button", { name: /Scegli il file e ripristina/ }));
    const restore = (await screen.findByRole("button", { name: "Ripristina" }, WAIT)) as HTMLButtonElement;
    await focusBackAfter(gate, restore, "backup_restore");
  });
});
