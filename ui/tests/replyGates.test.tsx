// The reply gates of the backup cards and the sidebar: each read has a gate of its own (a gate
// shared by two reads drops one of them), and newer data that came by another path makes a read
// still on its way stale, so its older answer never lands over it.
import { describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { AutoBackupCard } from "../src/backup/AutoBackupCard";
import { CloudBackupCard } from "../src/backup/CloudBackupCard";
import { getTextBundle } from "../src/i18n";
import { SessionProvider } from "../src/session/SessionProvider";
import { SyncProvider, useSync } from "../src/sync/SyncProvider";
import { gatedDemo, renderShell, WAIT } from "./support/demoShell";

// The card as the backup view shows it in an open vault: the link's state is known before it comes.
function CardOnceLinkKnown() {
  const { status } = useSync();
  return status ? <CloudBackupCard /> : null;
}

function showCloudCard() {
  render(
    <SessionProvider>
      <SyncProvider>
        <CardOnceLinkKnown />
      </SyncProvider>
    </SessionProvider>,
  );
}

const serverSwitch = () => screen.findByRole("checkbox", { name: "Backup automatico sul server" }, WAIT) as Promise<HTMLInputElement>;

describe("the server-backup card", { timeout: 30_000 }, () => {
  it("on a device already linked, shows its status panel beside the copies", async () => {
    const gate = await gatedDemo();
    gate.demo.simulateSyncState("active");
    showCloudCard();
    expect((await serverSwitch()).checked).toBe(true);
    expect(screen.getByRole("button", { name: "Carica ora" })).toBeTruthy();
    expect(screen.getByRole("group", { name: "Copie di questa cassaforte" })).toBeTruthy();
  });

  it("keeps the switch as turned, not as a read sent before it said", async () => {
    const gate = await gatedDemo();
    gate.demo.simulateSyncState("active");
    showCloudCard();
    const before = await serverSwitch();
    expect(before.checked).toBe(true);

    // A read on its way (the link's state changed), answered with the switch still on.
    gate.holding.add("cloud_backup_status");
    await act(async () => gate.demo.simulateSyncState("paused"));
    await waitFor(() => expect(gate.heldFor("cloud_backup_status"), "the status read after the link paused").toHaveLength(1), WAIT);
    fireEvent.click(await serverSwitch());
    await waitFor(() => expect(gate.calls("cloud_backup_set"), "the switch turned off").toEqual([{ enabled: false }]), WAIT);
    await waitFor(async () => expect((await serverSwitch()).checked, "the switch shown off").toBe(false), WAIT);
    await gate.release(gate.heldFor("cloud_backup_status")[0]);

    expect((await serverSwitch()).checked).toBe(false);
  });
});

describe("the automatic-backup card", { timeout: 30_000 }, () => {
  it("keeps the settings just saved, not those of a read sent before the save", async () => {
    const gate = await gatedDemo();
    const { rerender } = render(<AutoBackupCard revision={0} />);
    const frequency = (await screen.findByLabelText("Frequenza", {}, WAIT)) as HTMLSelectElement;
    const before = frequency.value;
    const other = before === "monthly" ? "weekly" : "monthly";

    gate.holding.add("backup_auto_get");
    rerender(<AutoBackupCard revision={1} />);
    await waitFor(() => expect(gate.heldFor("backup_auto_get"), "the status read again").toHaveLength(1), WAIT);
    fireEvent.change(frequency, { target: { value: other } });
    fireEvent.click(screen.getByRole("button", { name: "Salva" }));
    await screen.findByText("Impostazioni dei backup automatici salvate.", {}, WAIT);
    await gate.release(gate.heldFor("backup_auto_get")[0]);

    expect((screen.getByLabelText("Frequenza") as HTMLSelectElement).value).toBe(other);
    expect(screen.getByRole("button", { name: "Salva" }).hasAttribute("disabled")).toBe(true);
  });
});

describe("the sidebar's backup line", { timeout: 30_000 }, () => {
  it("keeps a backup the backup view reported, not the status of a read sent before it", async () => {
    const gate = await gatedDemo();
    renderShell(gate.vaultId);
    await screen.findByRole("button", { name: "Nessun backup: creane uno" }, WAIT);

    // The view's change asks the sidebar's status and the card's at once; the sidebar's is held
    // until after the card has reported a backup made meanwhile.
    gate.holding.add("backup_auto_get");
    fireEvent.click(within(document.querySelector("aside")!).getByRole("button", { name: /^Backup/ }));
    await waitFor(() => expect(gate.heldFor("backup_auto_get"), "the sidebar's and the card's reads").toHaveLength(2), WAIT);
    // React runs the card's effects before the shell's: the card's read was sent first.
    const [cardRead, sidebarRead] = gate.heldFor("backup_auto_get");
    await gate.release(cardRead);
    await screen.findByLabelText("Frequenza", {}, WAIT);
    fireEvent.click(await screen.findByRole("button", { name: "Crea backup…" }, WAIT));
    await screen.findByText(/Backup creato e verificato/, {}, WAIT);
    // Held reads stay listed once released: the third is the card's read after the backup.
    await waitFor(() => expect(gate.heldFor("backup_auto_get"), "the card's read after the backup").toHaveLength(3), WAIT);
    await gate.release(gate.heldFor("backup_auto_get")[2]);
    const made = gate.replies("backup_create")[0].data as { createdAt: number };
    const line = `Ultimo backup ${getTextBundle("it").formatDate(made.createdAt)}`;
    await waitFor(() => expect(document.querySelector(".sidebar__last-backup")?.textContent, "the sidebar's line").toBe(line), WAIT);
    await gate.release(sidebarRead);

    expect(screen.queryByRole("button", { name: "Nessun backup: creane uno" })).toBeNull();
    expect(document.querySelector(".sidebar__last-backup")?.textContent).toBe(line);
  });
});
