// Where the focus stands after each change of screen: never on the page itself (the next Tab would
// start again from the skip link), but on the control that replaced the one pressed, the saved
// item's first action, or the new screen's heading or first control.
import { describe, expect, it } from "vitest";
import { act, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { setBackendForTesting, type Backend } from "../src/api/backend";
import { errReply, type Envelope } from "../src/api/envelope";
import { AppRoot } from "../src/app/AppRoot";
import { createMockBackend } from "../src/demo/mock";
import { SessionProvider } from "../src/session/SessionProvider";
import { SAMPLE_MASTER_PASSWORD } from "../src/demo/sample";
import { useFocusKeeper } from "../src/shared/focus";
import { gatedDemo, newLogin, renderShell, shellDrawn, WAIT } from "./support/demoShell";
import { focusLeavesDisabledControls } from "./support/engineFocus";

const SLOW = { timeout: 30_000 };

focusLeavesDisabledControls();

/** The focus is on `expected`, a control or heading a person sees, not on the page. */
function expectFocusOn(expected: Element | null, where: string) {
  const active = document.activeElement;
  expect(active === null || active === document.body ? "the page" : active.outerHTML.slice(0, 80), where).not.toBe("the page");
  expect(active, where).toBe(expected);
  expect(active!.closest("[hidden], [aria-hidden='true'], [inert]"), where).toBeNull();
  expect((active as HTMLButtonElement).disabled ?? false, where).toBe(false);
}

const firstAction = () => document.querySelector<HTMLElement>(".detail__bar button");

/** A back end whose replies to `held` wait for the test, as a dialog of the system keeps them. */
function holdingBackend(demo: Backend, held: Set<string>) {
  const waiting: { cmd: string; release: () => void }[] = [];
  setBackendForTesting({
    kind: "mock",
    invoke: async (cmd, args) => {
      const reply = await demo.invoke(cmd, args);
      if (!held.has(cmd)) return reply;
      return new Promise<Envelope>((resolve) => waiting.push({ cmd, release: () => resolve(reply) }));
    },
    listen: (event, handler) => demo.listen(event, handler),
  });
  const answer = async (cmd: string) => {
    await waitFor(
      () =>
        expect(
          waiting.some((w) => w.cmd === cmd),
          `${cmd} waiting on its dialog`,
        ).toBe(true),
      WAIT,
    );
    const index = waiting.findIndex((w) => w.cmd === cmd);
    const [entry] = waiting.splice(index, 1);
    await act(async () => entry.release());
  };
  return answer;
}

/** Presses a button as a keyboard user does: it has the focus, then it is activated. */
function press(button: HTMLElement) {
  button.focus();
  fireEvent.click(button);
}

describe("focus after a change of screen", { timeout: 60_000 }, () => {
  it("through a first run: back on the kit's button after the save dialog, in the search field on arrival", async () => {
    const demo = createMockBackend();
    const answer = holdingBackend(demo, new Set(["emergency_kit_save"]));
    render(
      <SessionProvider>
        <AppRoot />
      </SessionProvider>,
    );
    press(await screen.findByRole("button", { name: "Crea o ripristina un'altra cassaforte" }, SLOW));
    press(await screen.findByRole("button", { name: /^Inizia/ }, SLOW));
    const master = await screen.findByLabelText("Password principale", {}, SLOW);
    fireEvent.change(master, { target: { value: "Granito-Vespa-Lanterna-Quercia-73" } });
    fireEvent.change(screen.getByLabelText("Ripeti la password principale"), { target: { value: "Granito-Vespa-Lanterna-Quercia-73" } });
    press(screen.getByRole("button", { name: "Crea la cassaforte" }));

    const kit = await screen.findByRole("button", { name: "Salva il Kit di emergenza (PDF)…" }, SLOW);
    press(kit);
    await waitFor(() => expect((kit as HTMLButtonElement).disabled, "the kit's button disabled during the dialog").toBe(true), WAIT);
    await answer("emergency_kit_save");
    await screen.findByText(/Kit salvato in/, {}, WAIT);
    expectFocusOn(kit, "after the kit's save dialog");

    fireEvent.click(screen.getByLabelText("Ho salvato il Kit di emergenza e la Chiave segreta"));
    press(screen.getByRole("button", { name: "Avanti" }));
    await screen.findByRole("heading", { name: "Sblocco e sicurezza", level: 1 }, WAIT);
    press(screen.getByRole("button", { name: "Avanti" }));
    press(await screen.findByRole("button", { name: "Salta" }, WAIT));
    press(await screen.findByRole("button", { name: /Apri la cassaforte/ }, WAIT));
    await waitFor(() => expect(document.querySelector(".shell"), "the open vault's screen").not.toBeNull(), SLOW);
    expectFocusOn(document.getElementById("search"), "on arrival in the open vault");
  });

  it("in the open vault: on the saved item's first action, the settings' heading, the backup button after its dialog", async () => {
    const gate = await gatedDemo();
    renderShell(gate.vaultId);
    await waitFor(() => expect(document.querySelectorAll(".item-row").length, "the list's rows").toBeGreaterThan(3), WAIT);
    expectFocusOn(document.getElementById("search"), "on arrival in the open vault");

    const newLogin = async (title: string) => {
      press(screen.getByRole("button", { name: "Nuova voce" }));
      press(await screen.findByRole("menuitem", { name: /Nuovo accesso/ }, WAIT));
      const field = await screen.findByLabelText("Titolo", {}, WAIT);
      fireEvent.change(field, { target: { value: title } });
      fireEvent.change(screen.getByLabelText("Nome utente"), { target: { value: "anna@example.com" } });
    };
    const savedAs = async (title: string) => {
      await waitFor(() => expect(document.querySelector(".editor"), `the editor of ${title} closed`).toBeNull(), WAIT);
      await screen.findByRole("heading", { name: title, level: 1 }, WAIT);
      await waitFor(() => expect(document.activeElement, `the focus on ${title}'s first action`).toBe(firstAction()), WAIT);
    };
    const enterIn = (label: string) => {
      const field = screen.getByLabelText(label);
      field.focus();
      fireEvent.submit(field.closest("form")!);
    };

    await newLogin("Prima voce");
    enterIn("Titolo");
    await savedAs("Prima voce");
    expectFocusOn(firstAction(), "after Enter in a new item's title");

    await newLogin("Seconda voce");
    enterIn("Nome utente");
    await savedAs("Seconda voce");
    expectFocusOn(firstAction(), "after Enter in a new item's user name");

    await newLogin("Terza voce");
    press(screen.getByRole("button", { name: "Salva" }));
    await savedAs("Terza voce");
    expectFocusOn(firstAction(), "after Salva on a new item");

    press(screen.getByRole("button", { name: "Modifica" }));
    fireEvent.change(await screen.findByLabelText("Titolo", {}, WAIT), { target: { value: "Terza voce cambiata" } });
    press(screen.getByRole("button", { name: "Salva" }));
    await savedAs("Terza voce cambiata");
    expectFocusOn(firstAction(), "after an edit saved");

    // Made a favourite from its own bar: the pane is drawn anew, the star takes the focus again.
    press(screen.getByRole("button", { name: "Aggiungi ai preferiti" }));
    const star = await screen.findByRole("button", { name: "Togli dai preferiti" }, WAIT);
    await waitFor(() => expect(document.activeElement, "the focus on the star again").toBe(star), WAIT);

    // Ctrl+, from a row of the list, which leaves the page with the list.
    const row = document.querySelector<HTMLElement>(".item-row")!;
    row.focus();
    fireEvent.keyDown(row, { key: ",", code: "Comma", ctrlKey: true });
    const settingsTitle = await screen.findByRole("heading", { name: "Impostazioni", level: 1 }, WAIT);
    expectFocusOn(settingsTitle, "on arrival in Settings by Ctrl+,");

    // The backup made into a folder chosen in the system's dialog.
    fireEvent.click(within(document.querySelector("aside")!).getByRole("button", { name: /^Backup/ }));
    gate.holding.add("backup_create");
    const create = await screen.findByRole("button", { name: "Crea backup…" }, WAIT);
    press(create);
    await waitFor(() => expect(gate.heldFor("backup_create"), "the backup waiting on its dialog").toHaveLength(1), WAIT);
    expect((create as HTMLButtonElement).disabled).toBe(true);
    await gate.release(gate.heldFor("backup_create")[0]);
    await screen.findByText(/Backup creato e verificato/, {}, WAIT);
    expectFocusOn(create, "after the backup's folder dialog");
  });
});

describe("the focus while a saved item loads", { timeout: 60_000 }, () => {
  it.each([
    { how: "a new login saved with Enter", edit: false },
    { how: "an edit saved with Salva", edit: true },
  ])("after $how, on the item's pane until its first action is drawn", async ({ edit }) => {
    const gate = await gatedDemo();
    renderShell(gate.vaultId);
    await waitFor(() => expect(document.querySelectorAll(".item-row").length, "the list's rows").toBeGreaterThan(3), WAIT);
    if (edit) {
      fireEvent.click(screen.getByText("Banca Demo"));
      await screen.findByRole("heading", { name: "Banca Demo", level: 1 }, WAIT);
      press(screen.getByRole("button", { name: "Modifica" }));
    } else {
      press(screen.getByRole("button", { name: "Nuova voce" }));
      press(await screen.findByRole("menuitem", { name: /Nuovo accesso/ }, WAIT));
    }
    const title = await screen.findByLabelText("Titolo", {}, WAIT);
    fireEvent.change(title, { target: { value: "Voce salvata" } });
    gate.holding.add("item_save");
    gate.holding.add("item_get");
    const save = screen.getByRole("button", { name: "Salva" });
    if (edit) press(save);
    else {
      title.focus();
      fireEvent.submit(title.closest("form")!);
    }
    // While the save runs, the focus stays where the key that saved was pressed.
    await waitFor(() => expect(gate.heldFor("item_save"), "the save running").toHaveLength(1), WAIT);
    expect(save.textContent, "the save button while the save runs").toBe("Attendere…");
    expect(document.activeElement, "the focus while the save runs").toBe(edit ? save : title);
    gate.holding.delete("item_save");
    await gate.release(gate.heldFor("item_save")[0]);
    await waitFor(() => expect(document.querySelector(".editor"), "the editor closed").toBeNull(), WAIT);
    await waitFor(() => expect(gate.heldFor("item_get").length, "the saved item asked for").toBeGreaterThan(0), WAIT);
    const active = document.activeElement;
    expect(active === null || active === document.body ? "the page" : "the pane", "the focus while the item loads").toBe("the pane");
    expect(active!.closest(".pane"), "the focus while the item loads").not.toBeNull();
    // Nothing after the loading pane takes the focus: a Tab there waits for the item's actions
    // rather than start again from the top of the page.
    await userEvent.setup().tab();
    expect(document.activeElement, "the focus after a Tab while the item loads").toBe(active);
    gate.holding.delete("item_get");
    for (const held of gate.heldFor("item_get")) await gate.release(held);
    await screen.findByRole("heading", { name: "Voce salvata", level: 1 }, WAIT);
    await waitFor(() => expect(document.activeElement, "the focus on the item's first action").toBe(firstAction()), WAIT);
  });
});

/** A screen that asks for the focus keeper and draws nothing. */
function Keeper() {
  useFocusKeeper();
  return null;
}

describe("the focus keeper's rules", () => {
  // The control with the focus (#pressed) goes away; the focus lands on the control named `place`.
  const usableOnlyOutside = (unusable: string) =>
    `<section><div>${unusable}<button id="pressed">pressed</button></div><button>usable</button></section>`;
  it.each([
    {
      rule: "the first control of the nearest part still shown, not of a farther one",
      html: `<section><button>far</button><div><button>near</button><button id="pressed">pressed</button></div></section>`,
      place: "near",
    },
    { rule: "no control inside a hidden part", html: usableOnlyOutside(`<div hidden><button>unusable</button></div>`), place: "usable" },
    { rule: "no control inside an inert part", html: usableOnlyOutside(`<div inert><button>unusable</button></div>`), place: "usable" },
    {
      rule: "no control inside a part hidden from assistive technology",
      html: usableOnlyOutside(`<div aria-hidden="true"><button>unusable</button></div>`),
      place: "usable",
    },
    {
      rule: "no control inside a disabled fieldset",
      html: usableOnlyOutside(`<fieldset disabled><button>unusable</button></fieldset>`),
      place: "usable",
    },
    { rule: "no disabled control", html: usableOnlyOutside(`<button disabled>unusable</button>`), place: "usable" },
    { rule: "not the skip link", html: usableOnlyOutside(`<a class="skip-link" href="#main">unusable</a>`), place: "usable" },
  ])("gives the focus of a control gone to $rule", async ({ html, place }) => {
    render(<Keeper />);
    const fixture = document.createElement("div");
    fixture.innerHTML = html;
    document.body.append(fixture);
    try {
      const pressed = document.getElementById("pressed")!;
      pressed.focus();
      pressed.remove();
      await waitFor(() => expect(document.activeElement?.textContent, "the focus given a place").toBe(place), WAIT);
    } finally {
      fixture.remove();
    }
  });
});

// Every action whose end takes away or gives back the control that ran it, checked by one rule:
// once its reply is drawn, the focus is on a control a person sees, not on the page.
describe("the focus once an action ends", { timeout: 60_000 }, () => {
  type Gate = Awaited<ReturnType<typeof gatedDemo>>;
  interface Action {
    name: string;
    /** Brings the screen up and answers the control to press. */
    open(gate: Gate): Promise<HTMLElement>;
    /** The command the press sends, held while its dialog or work runs. */
    cmd: string;
    /** What shows once the reply is drawn. */
    ended: RegExp;
    override?: Record<string, () => Envelope>;
    /**
     * The control keeps the focus while its work runs (no dialog of the system takes it), and a
     * Tab then goes where it would from the control: inside its confirmation, or on to the next
     * control, where the work's end leaves it.
     */
    holdsFocus?: "in its strip" | "moves on";
  }
  const tool = async (label: RegExp | string) => {
    fireEvent.click(within(document.querySelector("aside")!).getByRole("button", { name: label }));
    await screen.findByRole("heading", { level: 1, name: label }, WAIT);
  };
  const inShell = async (gate: Gate) => {
    renderShell(gate.vaultId);
    await shellDrawn();
  };
  const unlockScreen = async () => {
    render(
      <SessionProvider>
        <AppRoot />
      </SessionProvider>,
    );
    return screen.findByLabelText("Password principale", {}, SLOW);
  };
  const chooseImport = async (gate: Gate) => {
    await inShell(gate);
    await tool("Importa ed esporta");
    return screen.findByRole("button", { name: "Scegli il file da importare…" }, WAIT);
  };

  // An item put in the trash, and the trash shown.
  const inTrash = async (gate: Gate, title: string) => {
    const saved = await gate.demo.invoke("item_save", { item: newLogin(title) });
    expect((await gate.demo.invoke("item_trash", { id: (saved.data as { id: string }).id })).ok).toBe(true);
    await inShell(gate);
    fireEvent.click(within(document.querySelector("aside")!).getByRole("button", { name: /^Cestino/ }));
  };
  // The master-password change's form filled with `current` and a new password; its button.
  const passwordChange = async (current: string) => {
    await tool("Impostazioni");
    press(await screen.findByRole("button", { name: "Cambia la password principale…" }, WAIT));
    fireEvent.change(await screen.findByLabelText("Password principale attuale", {}, WAIT), { target: { value: current } });
    fireEvent.change(screen.getByLabelText("Nuova password principale"), { target: { value: "Granito-Vespa-Lanterna-Quercia-73" } });
    fireEvent.change(screen.getByLabelText("Ripeti la nuova password principale"), {
      target: { value: "Granito-Vespa-Lanterna-Quercia-73" },
    });
    return screen.getByRole("button", { name: "Cambia la password" });
  };

  const actions: Action[] = [
    {
      name: "Sì, svuota il cestino",
      open: async (gate) => {
        await inTrash(gate, "Da buttare");
        press(await screen.findByRole("button", { name: "Svuota il cestino" }, WAIT));
        return screen.findByRole("button", { name: "Sì, svuota il cestino" }, WAIT);
      },
      cmd: "trash_empty",
      ended: /Il cestino è vuoto/,
      holdsFocus: "in its strip",
    },
    {
      name: "Sì, elimina definitivamente",
      open: async (gate) => {
        await inTrash(gate, "Da eliminare");
        fireEvent.click(await screen.findByText("Da eliminare", {}, WAIT));
        press(await screen.findByRole("button", { name: "Elimina definitivamente" }, WAIT));
        return screen.findByRole("button", { name: "Sì, elimina definitivamente" }, WAIT);
      },
      cmd: "item_delete",
      ended: /Voce eliminata definitivamente/,
      holdsFocus: "in its strip",
    },
    { name: "the import's file dialog, answered", open: chooseImport, cmd: "import_preview", ended: /Importa \d+ voc/ },
    {
      name: "the import's file dialog, cancelled",
      open: chooseImport,
      cmd: "import_preview",
      ended: /Scegli il file da importare/,
      override: { import_preview: () => errReply("cancelled", "x") },
    },
    {
      name: "Importa N voci",
      open: async (gate) => {
        press(await chooseImport(gate));
        return screen.findByRole("button", { name: /^Importa \d+ voc/ }, WAIT);
      },
      cmd: "import_commit",
      ended: /importat/i,
      holdsFocus: "moves on",
    },
    {
      name: "the master-password change",
      open: async (gate) => {
        await inShell(gate);
        return passwordChange(SAMPLE_MASTER_PASSWORD);
      },
      cmd: "master_password_change",
      ended: /Password principale cambiata/,
      holdsFocus: "moves on",
    },
    {
      name: "the master-password change, refused",
      open: async (gate) => {
        await inShell(gate);
        return passwordChange("non è questa");
      },
      cmd: "master_password_change",
      ended: /Password principale o Chiave segreta non corretta/,
      holdsFocus: "moves on",
    },
    {
      name: "the stale notice's Emergency Kit save dialog",
      open: async (gate) => {
        await gate.demo.invoke("vault_lock", {});
        const master = await unlockScreen();
        fireEvent.change(master, { target: { value: SAMPLE_MASTER_PASSWORD } });
        fireEvent.submit(master.closest("form")!);
        return screen.findByRole("button", { name: "Salva il Kit di emergenza (PDF)…" }, SLOW);
      },
      cmd: "emergency_kit_save",
      ended: /Kit salvato in/,
      override: {},
    },
    {
      name: "Apri da file… on the unlock screen's vaults, cancelled",
      open: async (gate) => {
        gate.demo.setVaultFileDialog("cancel");
        await gate.demo.invoke("vault_lock", {});
        await unlockScreen();
        press(await screen.findByRole("button", { name: "Gestisci le casseforti" }, WAIT));
        return screen.findByRole("button", { name: "Apri da file…" }, WAIT);
      },
      cmd: "vault_open_file",
      ended: /Casseforti/,
    },
    {
      // The open vault's screen asked for the keeper as well; it goes on keeping once that screen goes.
      name: "once locked: Apri da file… on the unlock screen's vaults, cancelled",
      open: async (gate) => {
        gate.demo.setVaultFileDialog("cancel");
        await gate.demo.invoke("vault_lock", {});
        const master = await unlockScreen();
        fireEvent.change(master, { target: { value: SAMPLE_MASTER_PASSWORD } });
        fireEvent.submit(master.closest("form")!);
        press(await screen.findByRole("button", { name: "Blocca" }, SLOW));
        press(await screen.findByRole("button", { name: "Gestisci le casseforti" }, SLOW));
        return screen.findByRole("button", { name: "Apri da file…" }, WAIT);
      },
      cmd: "vault_open_file",
      ended: /Casseforti/,
    },
    {
      name: "Apri da file… in the settings, answered",
      open: async (gate) => {
        await inShell(gate);
        await tool("Impostazioni");
        return screen.findByRole("button", { name: "Apri da file…" }, WAIT);
      },
      cmd: "vault_open_file",
      ended: /aperta|aggiunta/,
    },
  ];

  it.each(actions)("$name", async ({ open, cmd, ended, override, holdsFocus }) => {
    const overrides: Record<string, (args: Record<string, unknown>) => Envelope | Promise<Envelope>> = { ...override };
    let gate: Gate | null = null;
    if (cmd === "emergency_kit_save") {
      // An unlock that finds the vault's keys changed without the user having seen the new kit.
      overrides.vault_unlock = async (args) => {
        const reply = await gate!.demo.invoke("vault_unlock", args);
        return reply.ok ? { ...reply, data: { ...(reply.data as object), kitStale: true } } : reply;
      };
    }
    gate = await gatedDemo(overrides);
    const control = await open(gate);
    gate.holding.add(cmd);
    press(control);
    await waitFor(() => expect(gate.heldFor(cmd), `${cmd} waiting on its dialog or work`).toHaveLength(1), WAIT);
    let moved: Element | null = null;
    if (holdsFocus) {
      expect(document.activeElement, "the focus while the work runs").toBe(control);
      expect(control.getAttribute("aria-disabled"), "the working control announced as disabled").toBe("true");
      await userEvent.setup().tab();
      moved = document.activeElement;
      const where = moved === null || moved === document.body ? "the page" : moved === control ? "in its strip" : "moves on";
      expect(where, "the focus after a Tab while the work runs").toBe(holdsFocus);
      if (holdsFocus === "in its strip") expect(moved!.closest("[role='alertdialog']")).not.toBeNull();
    }
    await gate.release(gate.heldFor(cmd)[0]);
    await waitFor(() => expect(document.body.textContent, "the action's end drawn").toMatch(ended), WAIT);
    const active = document.activeElement;
    expect(active === null || active === document.body ? "the page" : "a control", "the focus once the action ended").toBe("a control");
    expect(active!.closest("[hidden], [aria-hidden='true'], [inert]")).toBeNull();
    expect((active as HTMLButtonElement).disabled ?? false).toBe(false);
    // A focus the person moved while the work ran stays where it was moved to.
    if (holdsFocus === "moves on") expect(active, "the focus once the work ended").toBe(moved);
  });
});
