import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { okReply } from "../src/api/envelope";
import { setBackendForTesting, type Backend } from "../src/api/backend";
import type { ItemDetail } from "../src/api/types";
import { newLogin, openDemoVault } from "./support/demoShell";
import { SessionProvider } from "../src/session/SessionProvider";
import { ItemEditor } from "../src/vault/ItemEditor";
import { VaultShell } from "../src/vault/VaultShell";

async function openDemo(delay?: (cmd: string, args: Record<string, unknown>) => number) {
  const { demo } = await openDemoVault();
  const backend: Backend = {
    kind: "mock",
    invoke: async (cmd, args) => {
      const ms = delay?.(cmd, args) ?? 0;
      if (ms > 0) await new Promise((resolve) => setTimeout(resolve, ms));
      return demo.invoke(cmd, args);
    },
    listen: (event, handler) => demo.listen(event, handler),
  };
  setBackendForTesting(backend);
  return demo;
}

const rowTitles = () => [...document.querySelectorAll(".item-row__title")].map((el) => el.textContent);

describe("item list search", () => {
  it("drops a reply to an older query that arrives after the newer one, also under fast typing", async () => {
    // The searches' replies are held and given back newest first, so every older reply lands
    // after the newest one whatever the machine's speed.
    const { demo } = await openDemoVault();
    const held = new Map<string, () => void>();
    setBackendForTesting({
      kind: "mock",
      invoke: async (cmd, args) => {
        const reply = await demo.invoke(cmd, args);
        if (cmd !== "items_window" || typeof args.query !== "string" || args.query === "") return reply;
        return new Promise((resolve) => held.set(args.query as string, () => resolve(reply)));
      },
      listen: (event, handler) => demo.listen(event, handler),
    });
    render(
      <SessionProvider>
        <VaultShell />
      </SessionProvider>,
    );
    await waitFor(() => expect(rowTitles().length).toBeGreaterThan(3));
    const all = rowTitles();
    const search = screen.getByRole("searchbox");
    for (const typed of ["b", "ba", "ban"]) fireEvent.change(search, { target: { value: typed } });
    await waitFor(() => expect([...held.keys()].sort()).toEqual(["b", "ba", "ban"]));
    expect(rowTitles()).toEqual(all);
    // Each reply, once given back, is taken in before the next (a task's turn: its promise chain
    // has run by then).
    const answer = (query: string) =>
      act(async () => {
        held.get(query)!();
        await new Promise((resolve) => setTimeout(resolve, 0));
      });
    await answer("ban");
    await waitFor(() => expect(rowTitles()).toEqual(["Banca Demo"]));
    await answer("ba");
    await answer("b");
    expect(rowTitles()).toEqual(["Banca Demo"]);
  });

  it("never asks for the whole vault: the list asks for the rows in view, afresh after a search, and the sidebar for counts", async () => {
    const demo = await openDemo();
    render(
      <SessionProvider>
        <VaultShell />
      </SessionProvider>,
    );
    await waitFor(() => expect(rowTitles().length).toBeGreaterThan(3));
    const whole = () =>
      demo.calls.filter((c) => c.cmd === "items_search" && JSON.stringify(c.args.filters) !== '{"scope":"all","kind":"folder"}').length;
    const stretches = () =>
      demo.calls.filter(
        (c) =>
          c.cmd === "items_window" &&
          c.args.query === "" &&
          c.args.only === null &&
          typeof c.args.count === "number" &&
          c.args.count > 0 &&
          c.args.count <= 100,
      ).length;
    await waitFor(() => expect(document.querySelector(".sidebar")?.textContent).toMatch(/\d/));
    expect(whole()).toBe(0);
    expect(stretches()).toBe(1);
    const all = rowTitles().length;
    const search = screen.getByRole("searchbox");
    fireEvent.change(search, { target: { value: "ban" } });
    await waitFor(() => expect(rowTitles()).toEqual(["Banca Demo"]));
    fireEvent.change(search, { target: { value: "" } });
    await waitFor(() => expect(rowTitles().length).toBe(all));
    expect(whole()).toBe(0);
    expect(stretches()).toBe(2);
  });

  it("keeps the typed search through a tool's screen, and starts empty for an item opened from the health screen", async () => {
    await openDemo();
    render(
      <SessionProvider>
        <VaultShell />
      </SessionProvider>,
    );
    await waitFor(() => expect(rowTitles()).toContain("Banca Demo"));
    fireEvent.change(screen.getByRole("searchbox"), { target: { value: "ban" } });
    await waitFor(() => expect(rowTitles()).toEqual(["Banca Demo"]));
    fireEvent.click(screen.getByRole("button", { name: /^Generatore/ }));
    await waitFor(() => expect(screen.queryByRole("searchbox"), "the list gone with the tool's screen").toBeNull());
    fireEvent.click(screen.getByRole("button", { name: /^Tutte le voci/ }));
    expect((await screen.findByRole("searchbox")) as HTMLInputElement).toHaveProperty("value", "ban");
    expect(rowTitles()).toEqual(["Banca Demo"]);

    fireEvent.click(screen.getByRole("button", { name: /^Salute password/ }));
    const row = await waitFor(() => {
      const found = document.querySelector<HTMLButtonElement>(".health-row");
      expect(found, "a row on the health screen").not.toBeNull();
      return found!;
    });
    fireEvent.click(row);
    expect((await screen.findByRole("searchbox")) as HTMLInputElement).toHaveProperty("value", "");
    await waitFor(() => expect(rowTitles().length, "the whole list again").toBeGreaterThan(1));
  });

  it("does not take Ctrl+C while the search field has focus or text is selected", async () => {
    const demo = await openDemo();
    render(
      <SessionProvider>
        <VaultShell />
      </SessionProvider>,
    );
    await waitFor(() => expect(rowTitles()).toContain("Banca Demo"));
    fireEvent.click(screen.getByText("Banca Demo"));
    await screen.findByRole("heading", { name: "Banca Demo", level: 1 });
    const copies = () => demo.calls.filter((c) => c.cmd === "item_copy").length;

    screen.getByRole("searchbox").focus();
    fireEvent.keyDown(window, { key: "c", ctrlKey: true });
    screen.getByRole("searchbox").blur();

    const selection = window.getSelection()!;
    selection.selectAllChildren(screen.getByRole("heading", { name: "Banca Demo", level: 1 }));
    fireEvent.keyDown(window, { key: "c", ctrlKey: true });
    selection.removeAllRanges();
    expect(copies()).toBe(0);

    fireEvent.keyDown(window, { key: "c", ctrlKey: true });
    await waitFor(() => expect(copies()).toBe(1));
    expect(demo.calls.find((c) => c.cmd === "item_copy")!.args.field).toBe("password");
    fireEvent.keyDown(window, { key: "C", ctrlKey: true, shiftKey: true });
    await waitFor(() => expect(demo.calls.filter((c) => c.cmd === "item_copy").map((c) => c.args.field)).toEqual(["password", "totp"]));
  });
});

function recorder(reply: (item: Record<string, unknown>) => ItemDetail) {
  const saves: Record<string, unknown>[] = [];
  const backend: Backend = {
    kind: "desktop",
    invoke: async (cmd, args) => {
      if (cmd === "item_save") {
        const item = (args as { item: Record<string, unknown> }).item;
        saves.push(item);
        return okReply(reply(item));
      }
      return okReply(null);
    },
    listen: async () => () => undefined,
  };
  setBackendForTesting(backend);
  return saves;
}

const note = (over: Partial<ItemDetail> = {}): ItemDetail => ({
  id: "n1",
  kind: "note",
  title: "Imported",
  urls: ["https://a.example", "https://b.example"],
  username: "someone",
  hasPassword: false,
  totp: null,
  hasNotes: true,
  folderId: null,
  tags: ["a,b", "c"],
  favorite: false,
  fields: [],
  passwordHistoryCount: 0,
  passwordHistory: [],
  createdAt: 0,
  modifiedAt: 0,
  lastUsedAt: null,
  trashedAt: null,
  card: null,
  identity: null,
  ...over,
});

function renderEditor(
  initial: ItemDetail | null,
  kind: ItemDetail["kind"],
  onSaved: (d: ItemDetail, lost: boolean) => void = () => undefined,
) {
  return render(
    <ItemEditor kind={kind} initial={initial} defaultFolderId={null} folders={[]} onCancel={() => undefined} onSaved={onSaved} />,
  );
}

describe("item editor", () => {
  it("saving an imported note sends its URLs, username and comma tag as stored", async () => {
    const saves = recorder(() => note());
    renderEditor(note(), "note");
    fireEvent.click(screen.getByRole("button", { name: "Salva" }));
    await waitFor(() => expect(saves).toHaveLength(1));
    expect(saves[0]).toMatchObject({
      id: "n1",
      urls: ["https://a.example", "https://b.example"],
      username: "someone",
      tags: ["a,b", "c"],
      notes: null,
    });
  });

  it("numbers a new row after the largest so far, also after a row was removed", async () => {
    const { container } = renderEditor(null, "note");
    const addHidden = () => fireEvent.click(screen.getByRole("button", { name: "Campo nascosto" }));
    addHidden();
    addHidden();
    addHidden();
    fireEvent.click(screen.getByRole("button", { name: "Rimuovi il campo Campo 2" }));
    addHidden();
    const names = [...container.querySelectorAll("input[name^='customField.']")].map((el) => el.getAttribute("name"));
    expect(names).toEqual(["customField.0", "customField.2", "customField.3"]);
    // The groups are named by position after the removal.
    expect(
      screen
        .getAllByRole("group")
        .map((g) => g.getAttribute("aria-label"))
        .filter((n) => n?.startsWith("Campo ")),
    ).toEqual(["Campo 1", "Campo 2", "Campo 3"]);
  });

  it("refuses a new hidden field without a value and sends nothing", async () => {
    const saves = recorder(() => note());
    renderEditor(null, "note");
    fireEvent.change(screen.getByRole("textbox", { name: "Titolo" }), { target: { value: "Wi-Fi" } });
    fireEvent.click(screen.getByRole("button", { name: "Campo nascosto" }));
    fireEvent.change(within(screen.getByRole("group", { name: "Campo 1" })).getByRole("textbox", { name: "Etichetta" }), {
      target: { value: "PIN" },
    });
    fireEvent.click(screen.getByRole("button", { name: "Salva" }));
    expect((await screen.findByRole("alert")).textContent).toBe("Scrivi il valore del nuovo campo nascosto.");
    expect(saves).toHaveLength(0);
  });

  it("tells the shell when the reply lost the custom fields, and empties every secret input after a save", async () => {
    const saves = recorder(() => note({ fields: [] }));
    let lost: boolean | null = null;
    const { container } = renderEditor(
      note({
        kind: "card",
        card: {
          holder: null,
          numberLast4: "1111",
          hasNumber: true,
          expMonth: null,
          expYear: null,
          brand: "visa",
          hasCvv: true,
          hasPin: false,
        },
      }),
      "card",
      (_d, l) => (lost = l),
    );
    fireEvent.click(screen.getByRole("button", { name: "Campo di testo" }));
    fireEvent.change(screen.getByRole("textbox", { name: "Etichetta" }), { target: { value: "Branch" } });
    const cvv = container.querySelector<HTMLInputElement>("input[name='card.cvv']")!;
    fireEvent.change(cvv, { target: { value: "987" } });
    fireEvent.click(screen.getByRole("checkbox", { name: "Rimuovi: Numero della carta" }));
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Salva" })));
    await waitFor(() => expect(lost).toBe(true));
    expect(saves[0].card).toMatchObject({ number: "", cvv: "987", pin: null, brand: "visa" });
    expect(cvv.value).toBe("");
  });
});

describe("clipboard toast", () => {
  it("counts down each second and reads cleared at the tick that finds 1, without a clearing event", async () => {
    const { demo } = await openDemoVault();
    setBackendForTesting({
      kind: "mock",
      // A two-second delay, and no event: only the toast's own countdown may clear it.
      invoke: async (cmd, args) => (cmd === "item_copy" ? okReply({ clearsInSeconds: 2 }) : demo.invoke(cmd, args)),
      listen: async () => () => undefined,
    });
    render(
      <SessionProvider>
        <VaultShell />
      </SessionProvider>,
    );
    fireEvent.click(await screen.findByText("Banca Demo"));
    await screen.findByRole("heading", { name: "Banca Demo", level: 1 });
    const seen: string[] = [];
    const region = document.querySelector(".toast-region")!;
    const observer = new MutationObserver(() => {
      const text = region.querySelector(".toast__text")?.textContent;
      if (text && seen.at(-1) !== text) seen.push(text);
    });
    observer.observe(region, { subtree: true, childList: true, characterData: true });
    // The countdown's seconds are the fake clock's: a busy machine can neither skip a tick nor
    // stretch the test past its limit.
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      await act(async () => {
        fireEvent.click(screen.getByRole("button", { name: "Copia Password" }));
        await vi.advanceTimersByTimeAsync(0);
      });
      const text = () => region.querySelector(".toast__text")?.textContent;
      expect(text()).toBe("Copiato: Password. Gli appunti verranno svuotati tra 2 secondi.");
      await act(() => vi.advanceTimersByTimeAsync(999));
      expect(text()).toBe("Copiato: Password. Gli appunti verranno svuotati tra 2 secondi.");
      await act(() => vi.advanceTimersByTimeAsync(1));
      expect(text()).toBe("Copiato: Password. Gli appunti verranno svuotati tra 1 secondo.");
      await act(() => vi.advanceTimersByTimeAsync(1_000));
      expect(text()).toBe("Appunti svuotati.");
    } finally {
      vi.useRealTimers();
      observer.disconnect();
    }
    // Nothing else showed in between.
    expect(seen).toEqual([
      "Copiato: Password. Gli appunti verranno svuotati tra 2 secondi.",
      "Copiato: Password. Gli appunti verranno svuotati tra 1 secondo.",
      "Appunti svuotati.",
    ]);
  });
});

describe("item list beyond the rows first loaded", () => {
  it("moves by keyboard over the whole list, loading the stretch it lands on, with each group's size", async () => {
    const demo = await openDemo();
    for (let i = 0; i < 250; i++) {
      await demo.invoke("item_save", { item: newLogin(`zz riga ${String(i).padStart(3, "0")}`) });
    }
    const whole = (await demo.invoke("items_search", { query: "", filters: { scope: "all" }, sort: "title" })).data as {
      title: string;
      favorite: boolean;
    }[];
    const favorites = whole.filter((r) => r.favorite).length;
    render(
      <SessionProvider>
        <VaultShell />
      </SessionProvider>,
    );
    await waitFor(() => expect(document.querySelector(".list__count")?.textContent).toContain(String(whole.length)));
    const focused = () => document.activeElement?.querySelector(".item-row__title")?.textContent ?? null;
    const list = document.querySelector(".list__scroll")!;
    fireEvent.keyDown(list, { key: "End" });
    await waitFor(() => expect(focused()).toBe("zz riga 249"));
    const slot = document.activeElement!.closest("li")!;
    expect(slot.getAttribute("aria-setsize")).toBe(String(whole.length - favorites));
    expect(slot.getAttribute("aria-posinset")).toBe(String(whole.length - favorites));
    fireEvent.keyDown(list, { key: "ArrowUp" });
    await waitFor(() => expect(focused()).toBe("zz riga 248"));
    fireEvent.keyDown(list, { key: "Home" });
    await waitFor(() => expect(focused()).toBe(whole.filter((r) => r.favorite)[0]?.title ?? whole[0].title));
  });
});
