// The open vault's sidebar status, toast, list filters and editor as a user meets them, on the
// demo vault with the replies each case needs.
import { describe, expect, it } from "vitest";
import { act, fireEvent, screen, waitFor, within } from "@testing-library/react";
import { okReply } from "../src/api/envelope";
import { getTextBundle } from "../src/i18n";
import { ICONS } from "../src/look/icons";
import { gatedDemo, renderShell, shellDrawn, WAIT } from "./support/demoShell";

const it_ = getTextBundle("it");
const widgetTitle = () => document.querySelector(".health-widget__title")?.textContent;
const widgetLine = () => document.querySelector(".health-widget__sub")?.textContent;
const widgetRing = () => document.querySelector(".health-widget .score-ring__value")?.textContent;
const sidebar = () => within(document.querySelector<HTMLElement>(".sidebar")!);

type Report = { checked: number; weak: string[]; reused: string[][]; old: string[]; missingTotp: string[] };
const report = (over: Partial<Report>) => ({
  checked: 4,
  checkedAt: 0,
  summary: { weak: 0, reused: 0, old: 0, missingTotp: 0 },
  weak: [],
  reused: [],
  old: [],
  missingTotp: [],
  ...over,
});

/** The demo vault answering `password_health` with a report made from its live item ids. */
async function withReport(make: (ids: string[]) => ReturnType<typeof report>, override: Parameters<typeof gatedDemo>[0] = {}) {
  let ids: string[] = [];
  const gate = await gatedDemo({ password_health: () => okReply(make(ids)), ...override });
  const rows = (await gate.demo.invoke("items_search", { query: "", filters: { scope: "all" }, sort: "title" })).data as { id: string }[];
  ids = rows.map((r) => r.id);
  return gate;
}

describe("health widget", { timeout: 30_000 }, () => {
  it.each([
    ["nothing checked", (_ids: string[]) => report({ checked: 0 }), "Nessuna password da analizzare", "–", ""],
    ["no findings", (_ids: string[]) => report({}), "Tutto in ordine", "100", " (punteggio 100 su 100)"],
    // One weak (weight 1) and one old (weight 0.5) of four: 100 × (1 − 1.5 / 4) = 62.5, rounded up.
    ["two to fix", (ids: string[]) => report({ weak: [ids[0]], old: [ids[1]] }), "2 da sistemare", "63", " (punteggio 63 su 100)"],
  ])("%s: reads its line, its ring and its spoken score", async (_case, make, line, ring, spoken) => {
    const { vaultId } = await withReport(make);
    renderShell(vaultId);
    await waitFor(() => expect(widgetLine()).toBe(line), WAIT);
    expect(widgetRing()).toBe(ring);
    expect(widgetTitle()).toBe(`Salute password${spoken}`);
  });

  it("reads Analisi in corso… with no score while a report is on its way, at the start and after a change", async () => {
    const { vaultId, holding, heldFor, release } = await gatedDemo();
    holding.add("password_health");
    renderShell(vaultId);
    await shellDrawn();
    const checking = () => {
      expect(widgetLine()).toBe("Analisi in corso…");
      expect(widgetRing()).toBe("–");
      expect(widgetTitle()).toBe("Salute password");
    };
    await waitFor(() => expect(heldFor("password_health")).toHaveLength(1), WAIT);
    checking();
    await release(heldFor("password_health")[0]);
    expect(widgetLine()).toMatch(/^\d+ da sistemare$/);

    fireEvent.click(await screen.findByText("Banca Demo", {}, WAIT));
    fireEvent.click(await screen.findByRole("button", { name: "Aggiungi ai preferiti" }, WAIT));
    await waitFor(() => expect(heldFor("password_health")).toHaveLength(2), WAIT);
    checking();
    await release(heldFor("password_health")[1]);
    expect(widgetLine()).toMatch(/^\d+ da sistemare$/);
  });

  it("counts every finding before the item counts arrive, then only live items", async () => {
    const gone = "f".repeat(32);
    // The count of the findings' items still listed is held until the widget has been read.
    let counted: () => void = () => undefined;
    const held = new Promise<void>((resolve) => (counted = resolve));
    const gate: Awaited<ReturnType<typeof gatedDemo>> = await withReport((ids) => report({ weak: [ids[0], gone], missingTotp: [ids[1]] }), {
      items_window: async (args) => {
        const reply = await gate.demo.invoke("items_window", args);
        if (Array.isArray(args.only)) await held;
        return reply;
      },
    });
    renderShell(gate.vaultId);
    await waitFor(() => expect(widgetLine()).toBe("3 da sistemare"), WAIT);
    await act(async () => counted());
    await waitFor(() => expect(widgetLine()).toBe("2 da sistemare"), WAIT);
  });
});

describe("clipboard toast", { timeout: 30_000 }, () => {
  it("turns a running countdown into Appunti svuotati. at the clearing event, and shows nothing without a toast", async () => {
    const { vaultId, emit } = await gatedDemo();
    renderShell(vaultId);
    await shellDrawn();
    const region = () => document.querySelector(".toast-region")!;

    emit("quorel://clipboard-cleared", null);
    expect(region().textContent).toBe("");

    fireEvent.click(screen.getByText("Banca Demo"));
    fireEvent.click(await screen.findByRole("button", { name: "Copia Password" }, WAIT));
    await waitFor(() => expect(region().querySelector(".toast__text")?.textContent).toMatch(/^Copiato: Password\. /), WAIT);
    expect(region().querySelector(".toast__bar")).not.toBeNull();
    emit("quorel://clipboard-cleared", null);
    expect(region().querySelector(".toast__text")?.textContent).toBe("Appunti svuotati.");
    expect(region().querySelector(".toast__bar")).toBeNull();
  });
});

const autoStatus = (over: { lastBackupAt: number | null; reminderDue: boolean }) => ({
  settings: { enabled: false, frequency: "weekly", folder: null, keep: 10 },
  lastBackupPath: null,
  lastError: null,
  nextDueAt: null,
  ...over,
});

describe("sidebar reminders", { timeout: 30_000 }, () => {
  const OLD = 1_700_000_000;
  it.each([
    ["never made", { lastBackupAt: null, reminderDue: true }, "Nessun backup: creane uno", null],
    ["too old", { lastBackupAt: OLD, reminderDue: true }, `Ultimo backup: ${it_.formatDate(OLD)}`, `Ultimo backup ${it_.formatDate(OLD)}`],
    ["recent", { lastBackupAt: OLD, reminderDue: false }, null, `Ultimo backup ${it_.formatDate(OLD)}`],
  ])("backup %s: the reminder opens the backup view, where only the last-backup line stays", async (_case, status, reminder, line) => {
    const { vaultId } = await gatedDemo({ backup_auto_get: () => okReply(autoStatus(status)) });
    renderShell(vaultId);
    await shellDrawn();
    const lastLine = () => document.querySelector(".sidebar__last-backup")?.textContent ?? null;
    if (reminder === null) {
      await waitFor(() => expect(lastLine()).toBe(line), WAIT);
      expect(document.querySelector(".sidebar__reminder")).toBeNull();
      return;
    }
    const button = await sidebar().findByRole("button", { name: reminder }, WAIT);
    expect(button.querySelector("path")?.getAttribute("d")).toBe(ICONS.alert);
    expect(lastLine()).toBeNull();
    fireEvent.click(button);
    await screen.findByRole("heading", { name: "Backup", level: 1 }, WAIT);
    expect(sidebar().queryByRole("button", { name: reminder })).toBeNull();
    await waitFor(() => expect(lastLine()).toBe(line), WAIT);
  });

  it.each([
    ["a downgraded unlock", true, false, true],
    ["a plain unlock", false, false, false],
    ["a vault that still requires its key", true, true, false],
  ])("hardware-key reminder after %s", async (_case, downgraded, requiresKey, shown) => {
    const { demo, vaultId } = await gatedDemo({
      vault_list: async () => {
        const list = (await demo.invoke("vault_list", {})).data as { requiresHardwareKey: boolean }[];
        return okReply(list.map((v) => ({ ...v, requiresHardwareKey: requiresKey })));
      },
    });
    renderShell(vaultId, { downgraded });
    await shellDrawn();
    const reminder = () => sidebar().queryByRole("button", { name: "Chiave hardware non attiva: riattivala" });
    expect(reminder() !== null).toBe(shown);
    if (!shown) return;
    fireEvent.click(reminder()!);
    await screen.findByRole("heading", { name: "Impostazioni", level: 1 }, WAIT);
    expect(reminder()).toBeNull();
    fireEvent.click(sidebar().getByRole("button", { name: /^Generatore/ }));
    expect(reminder()).not.toBeNull();
  });
});

describe("list quick filters", { timeout: 30_000 }, () => {
  const iconOf = (el: Element | null) => el?.querySelector("svg path")?.getAttribute("d");

  it("Da sistemare before the health report shows the filter's empty state with the check icon, then the items", async () => {
    const { vaultId, holding, heldFor, release } = await gatedDemo();
    holding.add("password_health");
    renderShell(vaultId);
    await shellDrawn();
    fireEvent.click(screen.getByRole("button", { name: "Da sistemare" }));
    const empty = await screen.findByText("Nessuna voce corrisponde al filtro.", {}, WAIT);
    expect(iconOf(empty.closest(".list-empty"))).toBe(ICONS.check);
    await release(heldFor("password_health")[0]);
    expect(screen.queryByText("Nessuna voce corrisponde al filtro.")).toBeNull();
    expect(screen.getByText("Negozio online")).toBeTruthy();
  });

  it("Con 2FA among notes shows the filter's empty state with the search icon", async () => {
    const { vaultId } = await gatedDemo();
    renderShell(vaultId);
    await shellDrawn();
    fireEvent.click(sidebar().getByRole("button", { name: /^Note sicure/ }));
    await screen.findByText("Wi-Fi di casa", {}, WAIT);
    fireEvent.click(screen.getByRole("button", { name: "Con 2FA" }));
    const empty = await screen.findByText("Nessuna voce corrisponde al filtro.", {}, WAIT);
    expect(iconOf(empty.closest(".list-empty"))).toBe(ICONS.search);
  });
});

describe("a 2FA code read from a QR code in the editor", { timeout: 30_000 }, () => {
  const QR = "otpauth://totp/Esempio:giulia?secret=JBSWY3DPEHPK3PXPJBSWY3DP&issuer=Esempio";

  async function scannedInNewLogin() {
    const gate = await gatedDemo();
    gate.demo.setQrContent("clipboard", QR);
    const { unmount } = renderShell(gate.vaultId);
    await screen.findByText("Banca Demo", {}, WAIT);
    fireEvent.keyDown(window, { key: "n", ctrlKey: true });
    fireEvent.click(await screen.findByRole("button", { name: "Leggi QR" }, WAIT));
    fireEvent.click(screen.getByRole("button", { name: "Dagli appunti" }));
    fireEvent.click(await screen.findByRole("button", { name: "Usa questo codice" }, WAIT));
    await screen.findByText("Codice 2FA letto dal QR: Esempio · giulia. Sarà salvato con la voce.", {}, WAIT);
    const [scan] = gate.replies("totp_qr_scan");
    return { ...gate, unmount, token: (scan.data as { token: string }).token };
  }

  it.each([
    ["Annulla", () => fireEvent.click(screen.getByRole("button", { name: "Annulla" }))],
    ["another sidebar entry", () => fireEvent.click(sidebar().getByRole("button", { name: /^Tutte le voci/ }))],
    ["a tool", () => fireEvent.click(sidebar().getByRole("button", { name: /^Generatore/ }))],
    ["Ctrl+K", () => fireEvent.keyDown(window, { key: "k", ctrlKey: true })],
    ["the lock", () => fireEvent.keyDown(window, { key: "l", ctrlKey: true })],
  ])("is discarded on the back end when the editor closes by %s", async (_case, close) => {
    const { calls, token } = await scannedInNewLogin();
    expect(calls("totp_qr_discard")).toEqual([]);
    act(close);
    await waitFor(() => expect(calls("totp_qr_discard")).toEqual([{ token }]), WAIT);
  });

  it("is not discarded once a save used it", async () => {
    const { calls, token, unmount } = await scannedInNewLogin();
    fireEvent.click(screen.getByRole("button", { name: "Salva" }));
    await screen.findByRole("heading", { name: "Esempio", level: 1 }, WAIT);
    expect(calls("item_save")[0]).toMatchObject({ item: { totpToken: token } });
    unmount();
    expect(calls("totp_qr_discard")).toEqual([]);
  });
});
