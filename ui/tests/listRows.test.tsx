import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import type { ItemSummary } from "../src/api/types";
import { TextProvider } from "../src/i18n";
import { RowButton, type RowButtonProps } from "../src/vault/ItemList";
import type { HealthReport } from "../src/api/types";
import { setBackendForTesting } from "../src/api/backend";
import { AppRoot } from "../src/app/AppRoot";
import { createMockBackend } from "../src/demo/mock";
import { SAMPLE_MASTER_PASSWORD } from "../src/demo/sample";
import { SessionProvider } from "../src/session/SessionProvider";
import { SyncProvider } from "../src/sync/SyncProvider";
import { gatedDemo, openDemoVault, renderShell, WAIT } from "./support/demoShell";
import { vaultOpeningAsk } from "../src/vault/opening";
import { VaultShell } from "../src/vault/VaultShell";

afterEach(() => {
  vi.useRealTimers();
});

const row = (title: string) =>
  [...document.querySelectorAll<HTMLButtonElement>(".item-row")].find((r) => r.querySelector(".item-row__title")?.textContent === title)!;
const badges = (title: string) => [...row(title).querySelectorAll(".badge")].map((b) => b.textContent);

// The rows and the detail pane are drawn again only when what they show changes: each of these
// changes reaches the screen although the rows keep their ids and the list its request.
const SUMMARY: ItemSummary = {
  id: "a1",
  kind: "login",
  title: "Posta",
  site: "posta.example",
  username: "anna",
  folderId: null,
  tags: [],
  favorite: false,
  trashed: false,
  hasPassword: true,
  hasTotp: false,
  modifiedAt: 1_700_000_000,
};
const PLAIN: RowButtonProps = { item: SUMMARY, selected: false, tabbable: false, issues: undefined, onSelect: () => undefined };

describe("item list row", () => {
  const drawn = (props: RowButtonProps) => (
    <TextProvider lang="en">
      <RowButton {...props} />
    </TextProvider>
  );
  const shows = () => {
    const button = document.querySelector<HTMLButtonElement>(".item-row")!;
    return {
      text: button.textContent,
      current: button.getAttribute("aria-current"),
      tab: button.tabIndex,
      lit: button.querySelector(".avatar--lit") !== null,
    };
  };
  it.each<{ change: string; next: Partial<RowButtonProps> }>([
    { change: "a new title", next: { item: { ...SUMMARY, title: "Posta nuova" } } },
    { change: "a new user name", next: { item: { ...SUMMARY, username: "bruno" } } },
    { change: "a 2FA code", next: { item: { ...SUMMARY, hasTotp: true } } },
    { change: "made a favourite", next: { item: { ...SUMMARY, favorite: true } } },
    { change: "moved to the trash", next: { item: { ...SUMMARY, hasTotp: true, trashed: true } } },
    { change: "a weak password", next: { issues: { weak: true, reusedWith: 0, old: false, missingTotp: false } } },
    { change: "a reused password", next: { issues: { weak: false, reusedWith: 2, old: false, missingTotp: false } } },
    { change: "selected", next: { selected: true, tabbable: false } },
    { change: "the Tab stop", next: { tabbable: true } },
  ])("is drawn again for $change", ({ next }) => {
    const before = { ...PLAIN, ...(next.item?.trashed ? { item: { ...SUMMARY, hasTotp: true } } : {}) };
    const { rerender, unmount } = render(drawn(before));
    const old = shows();
    rerender(drawn({ ...before, ...next }));
    expect(shows()).not.toEqual(old);
    // Drawn afresh from the changed props, it shows the same.
    const now = shows();
    unmount();
    render(drawn({ ...before, ...next }));
    expect(shows()).toEqual(now);
  });

  it("calls the newest handler with its item's id", () => {
    const seen: string[] = [];
    const { rerender } = render(drawn(PLAIN));
    rerender(drawn({ ...PLAIN, onSelect: (id) => seen.push(`new ${id}`) }));
    fireEvent.click(document.querySelector(".item-row")!);
    expect(seen).toEqual(["new a1"]);
  });
});

describe("item list rows", () => {
  it("show a later health report's badges, the selection as it moves, and a favourite set in the pane", async () => {
    const gate = await gatedDemo();
    const report = (await gate.demo.invoke("password_health", {})).data as HealthReport;
    const weakIds = new Set(report.weak);
    gate.holding.add("password_health");
    renderShell(gate.vaultId);
    await waitFor(() => expect(document.querySelectorAll(".item-row").length).toBeGreaterThan(3), WAIT);
    const titles = [...document.querySelectorAll(".item-row")].map((r) => ({
      id: (r as HTMLElement).dataset.itemId!,
      title: r.querySelector(".item-row__title")!.textContent!,
      favorite: r.querySelector(".item-row__star") !== null,
    }));
    const weak = titles.find((r) => weakIds.has(r.id) && !r.favorite)!;
    const issueIds = new Set([...report.weak, ...report.reused.flat(), ...report.old, ...report.missingTotp]);
    // A row the report leaves without badges: drawn again only for its own change.
    const clean = titles.find((r) => !issueIds.has(r.id) && !r.favorite)!;
    expect(badges(weak.title)).not.toContain("Debole");

    // Selected before the report: the row is current and the one Tab reaches.
    fireEvent.click(row(weak.title));
    await screen.findByRole("button", { name: "Aggiungi ai preferiti" }, WAIT);
    const current = () => [...document.querySelectorAll(".item-row[aria-current='true']")].map((r) => r.textContent);
    const tabbable = () => [...document.querySelectorAll<HTMLButtonElement>(".item-row")].filter((r) => r.tabIndex === 0);
    expect(current()).toHaveLength(1);
    expect(row(weak.title).getAttribute("aria-current")).toBe("true");
    expect(tabbable()).toEqual([row(weak.title)]);
    expect(screen.queryByText("Questa voce è da sistemare")).toBeNull();

    // The report comes in: the same rows, now with their badges, and the pane's verdict.
    gate.holding.delete("password_health");
    for (const held of gate.heldFor("password_health")) await gate.release(held);
    await waitFor(() => expect(badges(weak.title)).toContain("Debole"), WAIT);
    expect(await screen.findByText("Questa voce è da sistemare", {}, WAIT)).toBeTruthy();

    // The selection moves: the old row lets it go, the new one takes it and the Tab stop.
    fireEvent.click(row(clean.title));
    await waitFor(() => expect(row(clean.title).getAttribute("aria-current")).toBe("true"), WAIT);
    expect(row(weak.title).getAttribute("aria-current")).toBeNull();
    expect(tabbable()).toEqual([row(clean.title)]);
    expect(current()).toHaveLength(1);

    // Made a favourite in the pane: the list's new reply brings the same id with the star (in the
    // list by date, which does not move favourites to a group of their own).
    fireEvent.change(screen.getByRole("combobox", { name: "Ordina per" }), { target: { value: "modified" } });
    await waitFor(() => expect(gate.calls("items_window").at(-1)?.sort).toBe("modified"), WAIT);
    const favorite = await screen.findByRole("button", { name: "Aggiungi ai preferiti" }, WAIT);
    expect(screen.queryByText("Questa voce è da sistemare")).toBeNull();
    fireEvent.click(favorite);
    await waitFor(() => expect(within(row(clean.title)).queryByText("(Preferito)")).not.toBeNull(), WAIT);
  });
});

/** The whole page on the current back end, unlocked from its unlock screen. */
async function unlockInApp() {
  render(
    <SessionProvider>
      <SyncProvider>
        <AppRoot />
      </SyncProvider>
    </SessionProvider>,
  );
  const field = await screen.findByLabelText("Password principale", {}, WAIT);
  fireEvent.change(field, { target: { value: SAMPLE_MASTER_PASSWORD } });
  fireEvent.submit(field.closest("form")!);
}

describe("a vault just opened", () => {
  it("is shown without its first rows when they do not come at once", async () => {
    const demo = createMockBackend();
    setBackendForTesting({
      kind: "mock",
      invoke: (cmd, args) => (cmd === "items_window" ? new Promise(() => undefined) : demo.invoke(cmd, args)),
      listen: (event, handler) => demo.listen(event, handler),
    });
    await unlockInApp();
    await waitFor(() => expect(document.querySelector(".list")).not.toBeNull(), WAIT);
  });

  it("draws its rows in its first frame, and its sidebar in the next with the counts whose replies came in before the screen was built", async () => {
    const { demo } = await openDemoVault();
    setBackendForTesting(demo);
    // Done once the rows, counts and folders are in.
    await vaultOpeningAsk();
    const asked = demo.calls.length;
    // The page's frames and timers move only when the test moves them.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    // Nothing awaited after the render: its first commit is what the screen's first frame shows.
    render(
      <SessionProvider>
        <VaultShell />
      </SessionProvider>,
    );
    expect(document.querySelectorAll(".item-row").length).toBeGreaterThan(3);
    // The sidebar does not hold the rows back; it is drawn once, in the next frame, counts and all.
    expect(document.querySelector(".sidebar nav")).toBeNull();
    await act(async () => {
      vi.advanceTimersToNextFrame();
      await vi.advanceTimersByTimeAsync(1);
    });
    expect([...document.querySelectorAll(".sidebar .nav__count")].some((count) => /[1-9]/.test(count.textContent ?? ""))).toBe(true);
    // Past the frames after which a search goes out, and past the wait for a frame that never comes.
    await act(async () => {
      for (let i = 0; i < 3; i++) {
        vi.advanceTimersToNextFrame();
        await vi.advanceTimersByTimeAsync(1);
      }
      await vi.advanceTimersByTimeAsync(1_000);
    });
    // Neither is asked for again.
    const again = demo.calls.slice(asked).filter((c) => (c.cmd === "items_window" && c.args.count === 100) || c.cmd === "items_counts");
    expect(again).toEqual([]);
  });

  it("shows its list and sidebar from the replies asked for at the unlock, asking for none of them again, and the health report once the rows are drawn", async () => {
    const demo = createMockBackend();
    const sent: { cmd: string; args: Record<string, unknown>; shell: boolean; rows: number }[] = [];
    setBackendForTesting({
      kind: "mock",
      invoke: async (cmd, args) => {
        const rows = document.querySelectorAll(".item-row").length;
        sent.push({ cmd, args: structuredClone(args), shell: document.querySelector(".list") !== null, rows });
        // The first rows come a little after the unlock, as from the real back end.
        if (cmd === "items_window") await new Promise((resolve) => setTimeout(resolve, 30));
        return demo.invoke(cmd, args);
      },
      listen: (event, handler) => demo.listen(event, handler),
    });
    // The rows in the list as the vault's screen first enters the page.
    let firstRows: number | null = null;
    const watch = new MutationObserver(() => {
      if (firstRows === null && document.querySelector(".list")) firstRows = document.querySelectorAll(".item-row").length;
    });
    watch.observe(document.body, { childList: true, subtree: true });
    await unlockInApp();
    await waitFor(() => expect(document.querySelectorAll(".item-row").length).toBeGreaterThan(3), WAIT);
    // The report's badges and the sidebar's counts are drawn.
    await waitFor(() => expect([...document.querySelectorAll(".item-row .badge")].map((b) => b.textContent)).toContain("Debole"), WAIT);
    await waitFor(() => expect(document.querySelector(".sidebar")?.textContent).toMatch(/\d/), WAIT);
    watch.disconnect();
    // Shown once its first rows were in: drawn once, with them.
    expect(firstRows).toBeGreaterThan(3);

    const after = sent.slice(sent.findIndex((c) => c.cmd === "vault_unlock") + 1);
    const firstBlocks = after.filter((c) => c.cmd === "items_window" && c.args.from === 0 && c.args.count === 100);
    expect(firstBlocks).toHaveLength(1);
    expect(after.filter((c) => c.cmd === "items_counts")).toHaveLength(1);
    expect(after.filter((c) => c.cmd === "password_health")).toHaveLength(1);
    expect(after.filter((c) => c.cmd === "items_search")).toHaveLength(1);
    // Asked for before the vault's screen was drawn; the report, which takes every core, after its rows.
    const opening = ["items_window", "items_search", "items_counts"];
    expect(after.filter((c) => !c.shell && [...opening, "password_health"].includes(c.cmd)).map((c) => c.cmd)).toEqual(opening);
    expect(after.find((c) => c.cmd === "password_health")?.rows).toBeGreaterThan(3);
  });
});
