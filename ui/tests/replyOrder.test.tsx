// Replies that cross: a screen that asks again before the first answer is back applies only the
// answer to its newest request, whatever order the answers arrive in.
import { describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { setBackendForTesting } from "../src/api/backend";
import { okReply, type Envelope } from "../src/api/envelope";
import { getTextBundle } from "../src/i18n";
import { SessionProvider } from "../src/session/SessionProvider";
import { AutoBackupCard, type AutoBackupStatus } from "../src/backup/AutoBackupCard";
import { CloudBackupCard } from "../src/backup/CloudBackupCard";
import { SyncProvider } from "../src/sync/SyncProvider";
import { ItemEditor } from "../src/vault/ItemEditor";
import { gatedDemo, renderShell, WAIT } from "./support/demoShell";

const widgetLine = () => document.querySelector(".health-widget__sub")?.textContent;

describe("crossed replies in the open vault", { timeout: 30_000 }, () => {
  it("keeps the health report of the newest request when an older one arrives last", async () => {
    const { demo, vaultId, holding, heldFor, release } = await gatedDemo();
    const report = (await demo.invoke("password_health", {})).data as {
      weak: string[];
      reused: string[][];
      old: string[];
      missingTotp: string[];
    };
    const ids = new Set([...report.weak, ...report.reused.flat(), ...report.old, ...report.missingTotp]);
    const rows = (await demo.invoke("items_search", { query: "", filters: { scope: "all" }, sort: "title" })).data as {
      id: string;
      title: string;
    }[];
    const toFix = ids.size;
    renderShell(vaultId);
    fireEvent.click(await screen.findByText("Negozio online", {}, WAIT));
    await screen.findByText("Questa voce è da sistemare", {}, WAIT);
    await waitFor(() => expect(widgetLine()).toBe(`${toFix} da sistemare`), WAIT);

    // Two quick favourite toggles, each a fresh report; the first answer is held back longest.
    holding.add("password_health");
    fireEvent.click(await screen.findByRole("button", { name: "Aggiungi ai preferiti" }, WAIT));
    fireEvent.click(await screen.findByRole("button", { name: "Togli dai preferiti" }, WAIT));
    await screen.findByRole("button", { name: "Aggiungi ai preferiti" }, WAIT);
    await waitFor(() => expect(heldFor("password_health")).toHaveLength(2), WAIT);
    expect(widgetLine()).toBe("Analisi in corso…");
    const [older, newer] = heldFor("password_health");
    await release(newer);
    await release(older);

    expect(widgetLine()).toBe(`${toFix} da sistemare`);
    expect(screen.getByText("Questa voce è da sistemare")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "Da sistemare" }));
    // The list asks for the filtered rows afresh.
    await waitFor(
      () =>
        expect([...document.querySelectorAll(".item-row__title")].map((el) => el.textContent)).toEqual(
          rows.filter((r) => ids.has(r.id)).map((r) => r.title),
        ),
      WAIT,
    );
  });

  it("keeps the backup status of the newest request, so a backup made meanwhile ends the reminder", async () => {
    const { demo, vaultId, holding, heldFor, release } = await gatedDemo();
    renderShell(vaultId);
    await screen.findByRole("button", { name: "Nessun backup: creane uno" }, WAIT);

    holding.add("backup_auto_get");
    fireEvent.click(screen.getByRole("button", { name: "Generatore" }));
    await waitFor(() => expect(heldFor("backup_auto_get")).toHaveLength(1), WAIT);
    const made = await demo.invoke("backup_create", { path: null, mode: "primary", backupPassword: null, pin: null, masterPassword: null });
    expect(made.ok).toBe(true);
    fireEvent.click(screen.getByRole("button", { name: "Importa ed esporta" }));
    await waitFor(() => expect(heldFor("backup_auto_get")).toHaveLength(2), WAIT);
    const [older, newer] = heldFor("backup_auto_get");
    await release(newer);
    await release(older);

    expect(screen.queryByRole("button", { name: "Nessun backup: creane uno" })).toBeNull();
    const at = (made.data as { createdAt: number }).createdAt;
    expect(document.querySelector(".sidebar__last-backup")?.textContent).toBe(`Ultimo backup ${getTextBundle("it").formatDate(at)}`);
  });
});

describe("crossed replies on the backup screen", { timeout: 30_000 }, () => {
  it("the automatic-backup card keeps the status read after a backup, not the one read before it", async () => {
    const { demo, holding, heldFor, release } = await gatedDemo();
    holding.add("backup_auto_get");
    const reported: AutoBackupStatus[] = [];
    const onStatus = (status: AutoBackupStatus) => reported.push(status);
    const { rerender } = render(<AutoBackupCard revision={0} onStatus={onStatus} />);
    await waitFor(() => expect(heldFor("backup_auto_get")).toHaveLength(1), WAIT);
    const made = await demo.invoke("backup_create", { path: null, mode: "primary", backupPassword: null, pin: null, masterPassword: null });
    const at = (made.data as { createdAt: number }).createdAt;
    rerender(<AutoBackupCard revision={1} onStatus={onStatus} />);
    await waitFor(() => expect(heldFor("backup_auto_get")).toHaveLength(2), WAIT);
    const [older, newer] = heldFor("backup_auto_get");
    await release(newer);
    await release(older);

    const last = screen.getByText("Ultimo backup").nextElementSibling;
    expect(last?.textContent).toBe(getTextBundle("it").formatDate(at));
    expect(reported.at(-1)?.lastBackupAt).toBe(at);
  });

  it("the server-backup card keeps the list read after the copies were deleted", async () => {
    const { demo, holding, heldFor, release } = await gatedDemo();
    demo.simulateSyncState("active");
    expect((await demo.invoke("cloud_backup_run_now", {})).ok).toBe(true);
    holding.add("cloud_backup_list");
    render(
      <SessionProvider>
        <SyncProvider>
          <CloudBackupCard />
        </SyncProvider>
      </SessionProvider>,
    );
    await waitFor(() => expect(heldFor("cloud_backup_list").length).toBeGreaterThan(0), WAIT);
    const before = heldFor("cloud_backup_list").length;
    expect((await demo.invoke("cloud_backup_delete_all", {})).ok).toBe(true);
    await act(async () => demo.simulateSyncState("paused"));
    await waitFor(() => expect(heldFor("cloud_backup_list").length).toBe(before + 1), WAIT);
    for (const entry of heldFor("cloud_backup_list").reverse()) await release(entry);

    expect(screen.getByText("Ancora nessuna copia sul server per questa cassaforte.")).toBeTruthy();
    expect(document.querySelector(".cloud-card__entry")).toBeNull();
  });
});

describe("crossed replies in the editor", { timeout: 30_000 }, () => {
  it("a second press of Genera leaves the second password in the field", async () => {
    const pending: ((reply: Envelope) => void)[] = [];
    setBackendForTesting({
      kind: "mock",
      invoke: (cmd) =>
        cmd === "generator_generate" ? new Promise<Envelope>((resolve) => pending.push(resolve)) : Promise.resolve(okReply(null)),
      listen: async () => () => undefined,
    });
    render(
      <ItemEditor kind="login" initial={null} defaultFolderId={null} folders={[]} onCancel={() => undefined} onSaved={() => undefined} />,
    );
    fireEvent.click(screen.getByRole("button", { name: "Genera" }));
    fireEvent.click(screen.getByRole("button", { name: "Genera" }));
    await waitFor(() => expect(pending).toHaveLength(2), WAIT);
    const answer = (password: string) => okReply({ password, entropyBits: 120, strength: { score: 4 } });
    await act(async () => pending[1](answer("seconda-Password-7!")));
    await act(async () => pending[0](answer("prima-Password-3!")));
    expect((screen.getByLabelText("Password") as HTMLInputElement).value).toBe("seconda-Password-7!");
  });
});
