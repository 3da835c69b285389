import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, screen, waitFor } from "@testing-library/react";
import { errReply, okReply, type Envelope } from "../src/api/envelope";
import { setBackendForTesting, type Backend } from "../src/api/backend";
import type { VaultInfo } from "../src/api/types";
import { DEFAULT_SETTINGS } from "../src/session/defaults";
import { passwordStepError, uniqueVaultName } from "../src/firstRun/FirstRun";
import { vaultErrorKey } from "../src/unlock/VaultsPanel";
import { listRequest, listRequestKey } from "../src/vault/listWindow";
import { renderApp } from "./support/demoShell";
import { vaultInfo } from "./support/vaults";
import { OPENING_FILTER, OPENING_NAV, OPENING_SORT, vaultOpeningList } from "../src/vault/opening";

const vault = vaultInfo;

type Answer = Envelope<unknown> | Promise<Envelope<unknown>>;

/** A back end whose `vault_unlock` replies come from a queue; everything else succeeds. */
function stub(vaults: VaultInfo[], unlockReplies: Answer[], unanswered: string[] = []) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const backend: Backend = {
    kind: "mock",
    invoke: async (cmd, args) => {
      calls.push({ cmd, args: structuredClone(args) });
      if (unanswered.includes(cmd)) return new Promise<never>(() => undefined);
      if (cmd === "settings_get") return okReply({ ...DEFAULT_SETTINGS, language: "en" });
      if (cmd === "vault_list") return okReply(vaults);
      if (cmd === "vault_unlock") return (await (unlockReplies.shift() ?? okReply({ itemCount: 0 }))) as Envelope<never>;
      if (cmd === "items_search") return okReply([]);
      return errReply("unsupported", "x");
    },
    listen: async () => () => undefined,
  };
  setBackendForTesting(backend);
  return calls;
}

async function showApp() {
  renderApp();
  return screen.findByLabelText("Master password");
}

const unlocks = (calls: { cmd: string; args: Record<string, unknown> }[]) =>
  calls.filter((c) => c.cmd === "vault_unlock").map((c) => c.args);

async function typeAndSubmit(field: HTMLElement, text: string) {
  fireEvent.change(field, { target: { value: text } });
  (field as HTMLInputElement).value = text;
  await act(async () => {
    fireEvent.submit(field.closest("form")!);
  });
}

describe("unlock screen", () => {
  it("sends nothing for an empty password", async () => {
    const calls = stub([vault()], []);
    const field = await showApp();
    await typeAndSubmit(field, "");
    expect(unlocks(calls)).toEqual([]);
    expect(document.querySelector(".error-text")).toBeNull();
  });

  it("takes the password out of its field before the attempt is sent, and leaves it out while the vault opens, the focus kept there", async () => {
    const calls = stub([vault()], [], ["vault_unlock"]);
    const field = await showApp();
    field.focus();
    await typeAndSubmit(field, "correct horse battery");
    await waitFor(() => expect(unlocks(calls), "the attempt sent").toHaveLength(1));
    expect((screen.getByLabelText("Master password") as HTMLInputElement).value).toBe("");
    expect(document.activeElement, "the emptied field still focused").toBe(field);
  });

  // The refusal hands the focus back to the password a frame later, and a frame can be long on a
  // busy computer: what the person did with the focus meanwhile stands.
  it.each([
    {
      moved: "to a button of the footer",
      move: () => document.querySelector<HTMLButtonElement>(".unlock .btn--link:not(:disabled)")!.focus(),
      stays: true,
      ends: "stays there",
    },
    {
      moved: "off the field, to the page",
      move: () => (document.activeElement as HTMLElement).blur(),
      stays: false,
      ends: "goes to the password",
    },
  ])("after a refusal, a focus moved $moved before the frame that returns it $ends", async ({ move, stays }) => {
    const original = window.requestAnimationFrame.bind(window);
    const held: FrameRequestCallback[] = [];
    let holding = false;
    const frames = vi.spyOn(window, "requestAnimationFrame").mockImplementation((run) => (holding ? held.push(run) : original(run)));
    try {
      // The frames are held from the moment the refusal comes.
      const refusal = { then: (done: (reply: Envelope<unknown>) => void) => ((holding = true), done(errReply("unlock_failed", "x"))) };
      stub([vault()], [refusal as unknown as Promise<Envelope<unknown>>]);
      await typeAndSubmit(await showApp(), "pw-one");
      await waitFor(() => expect(document.querySelector(".error-text"), "the refusal shown").not.toBeNull());
      expect(held.length, "a frame awaited after the refusal").toBeGreaterThan(0);
      move();
      const there = document.activeElement;
      await act(async () => {
        holding = false;
        for (const run of held.splice(0)) run(performance.now());
      });
      expect(document.activeElement).toBe(stays ? there : screen.getByLabelText("Master password"));
    } finally {
      frames.mockRestore();
    }
  });

  it("has the password field focused in its first frame, without waiting for another", async () => {
    // No animation frame ever comes: the focus must be there as the screen is first drawn.
    const frames = vi.spyOn(window, "requestAnimationFrame").mockImplementation(() => 0);
    try {
      stub([vault()], []);
      const field = await showApp();
      expect(document.activeElement).toBe(field);
    } finally {
      frames.mockRestore();
    }
  });

  it("answers hardware_key_required with exactly one resend using the key, showing the touch prompt", async () => {
    let release!: (reply: Envelope<unknown>) => void;
    const second = new Promise<Envelope<unknown>>((resolve) => (release = resolve));
    const calls = stub([vault()], [errReply("hardware_key_required", "x"), second]);
    const field = await showApp();
    await typeAndSubmit(field, "correct horse battery");
    await screen.findByText("Touch your security key");
    expect(unlocks(calls).map((a) => a.options)).toEqual([
      { quickUnlock: false, acceptRollback: false },
      { quickUnlock: false, acceptRollback: false, useHardwareKey: true },
    ]);
    expect(unlocks(calls)[1].masterPassword).toBe("correct horse battery");
    await act(async () => release(errReply("hardware_key_required", "x")));
    await screen.findByText("This vault requires the hardware key: plug it in and touch it when asked.");
    expect(unlocks(calls)).toHaveLength(2);
  });

  it("accumulates accepted rollback and downgrade warnings; Cancel resets both", async () => {
    const calls = stub([vault()], [errReply("rollback", "x"), errReply("hardware_key_downgrade", "x"), errReply("rollback", "x")]);
    const field = await showApp();
    await typeAndSubmit(field, "pw-one");
    const confirm1 = await screen.findByLabelText("Master password, to confirm");
    expect(screen.getByText("Older copy of the vault")).toBeTruthy();
    await typeAndSubmit(confirm1, "pw-two");
    await screen.findByText("The hardware key is no longer required");
    const confirm2 = screen.getByLabelText("Master password, to confirm");
    await typeAndSubmit(confirm2, "pw-three");
    await screen.findByText("Older copy of the vault");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await screen.findByText(/Opening cancelled. If you have the most recent version/);
    await typeAndSubmit(screen.getByLabelText("Master password"), "pw-four");
    await waitFor(() => expect(unlocks(calls)).toHaveLength(4));
    expect(unlocks(calls).map((a) => a.options)).toEqual([
      { quickUnlock: false, acceptRollback: false },
      { quickUnlock: false, acceptRollback: true },
      { quickUnlock: false, acceptRollback: true, acceptDowngrade: true },
      { quickUnlock: false, acceptRollback: false },
    ]);
  });

  it("locks again when a success arrives after the touch prompt was cancelled", async () => {
    let release!: (reply: Envelope<unknown>) => void;
    const late = new Promise<Envelope<unknown>>((resolve) => (release = resolve));
    const calls = stub([vault({ requiresHardwareKey: true, quickUnlockEnabled: true })], [late]);
    const field = await showApp();
    // A vault that needs the key never offers quick unlock.
    expect(screen.queryByRole("button", { name: "Unlock with system authentication" })).toBeNull();
    await typeAndSubmit(field, "pw");
    fireEvent.click(await screen.findByRole("button", { name: "Cancel" }));
    expect(calls.some((c) => c.cmd === "hardware_key_cancel")).toBe(true);
    await act(async () => release(okReply({ itemCount: 3 })));
    await screen.findByText(/Stopped waiting for the key/);
    expect(calls.filter((c) => c.cmd === "vault_lock")).toHaveLength(1);
    expect(screen.getByLabelText("Master password")).toBeTruthy();
  });

  it("locks again, leaving nothing of the vault for the next screen, when cancelled while its first rows are awaited", async () => {
    const calls = stub([vault({ requiresHardwareKey: true })], [okReply({ itemCount: 3 })], ["items_window"]);
    const field = await showApp();
    await typeAndSubmit(field, "pw");
    await waitFor(() => expect(calls.some((c) => c.cmd === "items_window")).toBe(true));
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await screen.findByText(/Stopped waiting for the key/);
    expect(calls.filter((c) => c.cmd === "vault_lock")).toHaveLength(1);
    const opening = listRequestKey(listRequest(OPENING_NAV, "", OPENING_SORT, OPENING_FILTER, new Map()));
    await waitFor(() => expect(vaultOpeningList(opening)).toBeNull());
  });

  it("offers quick unlock only for a vault with quick unlock and no hardware key", async () => {
    stub([vault({ quickUnlockEnabled: true })], []);
    await showApp();
    expect(screen.getByRole("button", { name: "Unlock with system authentication" })).toBeTruthy();
  });
});

describe("first run and vaults panel pieces", () => {
  it.each([
    ["", "x".repeat(12), "x".repeat(12), "firstRun.password.nameRequired"],
    ["  ", "x".repeat(12), "x".repeat(12), "firstRun.password.nameRequired"],
    ["V", "x".repeat(11), "x".repeat(11), "firstRun.password.tooShort"],
    // Eleven astral code points are 22 UTF-16 units and still too short; twelve pass.
    ["V", "😀".repeat(11), "😀".repeat(11), "firstRun.password.tooShort"],
    ["V", "😀".repeat(12), "😀".repeat(12), null],
    ["V", "x".repeat(12), "x".repeat(11) + "y", "firstRun.password.mismatch"],
    ["V", "x".repeat(12), "x".repeat(12), null],
  ])("password step %#", (name, password, repeat, expected) => {
    expect(passwordStepError(name, password, repeat)).toBe(expected);
  });

  it("numbers the default vault name from 2 upward, comparing names exactly", () => {
    expect(uniqueVaultName("Personale", [])).toBe("Personale");
    expect(uniqueVaultName("Personale", [{ name: "Personale" }, { name: "Personale 2" }])).toBe("Personale 3");
    expect(uniqueVaultName("Personale", [{ name: "personale" }])).toBe("Personale");
  });

  it("maps the panel's own failures and leaves the rest to the code's text", () => {
    expect(vaultErrorKey("open", "invalid_input")).toBe("vaults.error.notVault");
    expect(vaultErrorKey("rename", "invalid_input")).toBe("vaults.error.nameInvalid");
    expect(vaultErrorKey("forget", "invalid_input")).toBe("vaults.error.forgetOpen");
    expect(vaultErrorKey("forget", "already_exists")).toBeNull();
  });
});

// The vault shell behind an unlock takes seconds on a loaded machine.
const SLOW = { timeout: 10_000 };

/** Like `stub`, with replies by command and the back end's events. */
function eventStub(vaults: VaultInfo[], replies: Record<string, Answer[]>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  setBackendForTesting({
    kind: "mock",
    invoke: async (cmd, args) => {
      calls.push({ cmd, args: structuredClone(args) });
      const queued = replies[cmd]?.shift();
      if (queued) return (await queued) as Envelope<never>;
      if (cmd === "settings_get") return okReply({ ...DEFAULT_SETTINGS, language: "en" });
      if (cmd === "vault_list") return okReply(vaults);
      if (cmd === "items_search") return okReply([]);
      if (cmd === "vault_unlock" || cmd === "vault_lock") return okReply(cmd === "vault_lock" ? null : { itemCount: 0 });
      return errReply("unsupported", "x");
    },
    listen: async (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event)!.add(handler);
      return () => listeners.get(event)!.delete(handler);
    },
  });
  const emit = (event: string, payload: unknown) => act(() => listeners.get(event)?.forEach((h) => h(payload)));
  return { calls, emit };
}

describe("lock reason line", { timeout: 30_000 }, () => {
  it("tells why the vault locked, except while a warning or the touch prompt is shown", async () => {
    let release!: (reply: Envelope<unknown>) => void;
    const touched = new Promise<Envelope<unknown>>((resolve) => (release = resolve));
    const { emit } = eventStub([vault()], {
      vault_unlock: [okReply({ itemCount: 0 }), errReply("rollback", "x"), errReply("hardware_key_required", "x"), touched],
    });
    const reason = () => document.querySelector(".unlock__reason")?.textContent ?? null;
    const first = await showApp();
    expect(reason()).toBeNull();
    await typeAndSubmit(first, "pw");
    await screen.findByRole("button", { name: "Lock" }, SLOW);
    emit("quorel://locked", { reason: "idle" });
    const field = await screen.findByLabelText("Master password", {}, SLOW);
    expect(reason()).toBe("Vault locked after inactivity.");
    expect(document.querySelector(".unlock__reason")?.getAttribute("role")).toBe("status");

    await typeAndSubmit(field, "pw");
    await screen.findByLabelText("Master password, to confirm", {}, SLOW);
    expect(reason()).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    await screen.findByText(/Opening cancelled/, {}, SLOW);
    expect(reason()).toBe("Vault locked after inactivity.");

    await typeAndSubmit(screen.getByLabelText("Master password"), "pw");
    await screen.findByText("Touch your security key", {}, SLOW);
    expect(reason()).toBeNull();
    await act(async () => release(errReply("hardware_key_cancelled", "x")));
  });
});

describe("recovery", { timeout: 30_000 }, () => {
  const keyVault = vault({ requiresHardwareKey: true });
  const recovered = okReply({ vault: keyVault, hardwareKeyActive: true });

  async function toRecovery() {
    fireEvent.click(screen.getByRole("button", { name: "Lost your hardware key? Use the recovery code" }));
    return screen.findByLabelText("Recovery code", {}, SLOW);
  }

  it("Back from the code leaves nothing to lock; Cancel after the code locks at once, without waiting", async () => {
    let answerLock!: (reply: Envelope<unknown>) => void;
    const lockReply = new Promise<Envelope<unknown>>((resolve) => (answerLock = resolve));
    const { calls } = eventStub([keyVault], { vault_unlock_recovery: [recovered], vault_lock: [lockReply] });
    const locks = () => calls.filter((c) => c.cmd === "vault_lock").length;

    await showApp();
    await toRecovery();
    fireEvent.click(screen.getByRole("button", { name: "Back" }));
    await screen.findByLabelText("Master password", {}, SLOW);
    expect(locks()).toBe(0);

    const code = await toRecovery();
    await typeAndSubmit(code, "R1-AAAAA");
    await screen.findByRole("heading", { name: "New master password", level: 1 }, SLOW);
    expect(locks()).toBe(0);
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(locks()).toBe(1);
    await screen.findByLabelText("Master password", {}, SLOW);
    await act(async () => answerLock(okReply(null)));
  });
});

// The field's label holds its format hint too.
const SECRET_KEY_LABEL = /^Secret Key \(from the Emergency Kit\)/;

describe("after a crash in a change of the vault's keys", { timeout: 30_000 }, () => {
  it("asks for the Secret Key on the warning form too, and sends it with the confirmation", async () => {
    const calls = stub([vault()], [errReply("secret_key_missing", "x"), errReply("rollback", "x"), okReply({ itemCount: 0 })]);
    await typeAndSubmit(await showApp(), "pw-one");
    const key = await screen.findByLabelText(SECRET_KEY_LABEL);
    fireEvent.change(key, { target: { value: "A1-KEY" } });
    await typeAndSubmit(screen.getByLabelText("Master password"), "pw-two");
    const confirm = await screen.findByLabelText("Master password, to confirm");
    // The warning's form takes the focus as it shows (a frame later), before anything is typed there.
    await waitFor(() => expect(document.activeElement, "the confirmation field focused").toBe(confirm));
    // The field was emptied with the attempt: the form says why it is there and will not send without it.
    expect(screen.getByText(/The Secret Key is not stored on this computer/)).toBeTruthy();
    await typeAndSubmit(confirm, "pw-three");
    expect(unlocks(calls)).toHaveLength(2);
    // Refused for want of the key: the focus goes to its field (a frame later, as above).
    await waitFor(() => expect(document.activeElement, "the Secret Key field focused").toBe(screen.getByLabelText(SECRET_KEY_LABEL)));
    fireEvent.change(screen.getByLabelText(SECRET_KEY_LABEL), { target: { value: "A1-KEY" } });
    await typeAndSubmit(screen.getByLabelText("Master password, to confirm"), "pw-three");
    await waitFor(() => expect(unlocks(calls)).toHaveLength(3));
    expect(unlocks(calls).map((a) => [a.secretKey, a.options])).toEqual([
      [null, { quickUnlock: false, acceptRollback: false }],
      ["A1-KEY", { quickUnlock: false, acceptRollback: false }],
      ["A1-KEY", { quickUnlock: false, acceptRollback: true }],
    ]);
  });

  // Spaces are no Secret Key: sent as one, the service would try the keys it holds and the user
  // would be asked again for nothing.
  it.each(["the unlock form", "the warning form"])("sends nothing while the Secret Key field holds only spaces: %s", async (form) => {
    const warned = form === "the warning form";
    const replies = warned ? [errReply("secret_key_missing", "x"), errReply("rollback", "x")] : [errReply("secret_key_missing", "x")];
    // Should the spaces go out after all, the refusal keeps the form where it is.
    const calls = stub([vault()], [...replies, errReply("unlock_failed", "x")]);
    await typeAndSubmit(await showApp(), "pw-one");
    await screen.findByLabelText(SECRET_KEY_LABEL);
    // The refusal hands the focus back to the password a frame later; the next try comes after.
    await waitFor(() =>
      expect(document.activeElement, "the password field focused after the refusal").toBe(screen.getByLabelText("Master password")),
    );
    let passwordLabel = "Master password";
    if (warned) {
      fireEvent.change(screen.getByLabelText(SECRET_KEY_LABEL), { target: { value: "A1-KEY" } });
      await typeAndSubmit(screen.getByLabelText("Master password"), "pw-two");
      passwordLabel = "Master password, to confirm";
      const confirm = await screen.findByLabelText(passwordLabel);
      await waitFor(() => expect(document.activeElement, "the confirmation field focused").toBe(confirm));
    }
    const sent = unlocks(calls).length;
    fireEvent.change(screen.getByLabelText(SECRET_KEY_LABEL), { target: { value: " \t  " } });
    await typeAndSubmit(screen.getByLabelText(passwordLabel), "pw-three");
    await waitFor(() => expect(document.activeElement, "the Secret Key field focused").toBe(screen.getByLabelText(SECRET_KEY_LABEL)));
    expect(unlocks(calls)).toHaveLength(sent);
    fireEvent.change(screen.getByLabelText(SECRET_KEY_LABEL), { target: { value: "A1-KEY" } });
    await typeAndSubmit(screen.getByLabelText(passwordLabel), "pw-three");
    await waitFor(() => expect(unlocks(calls)).toHaveLength(sent + 1));
    expect(unlocks(calls)[sent].secretKey).toBe("A1-KEY");
  });

  // What the service answers, over one vault and the Secret Key entries this computer keeps: the
  // key typed, the kept one, then a pending one; nothing typed and nothing kept is a missing key.
  function entriesStub(held: { password: string; key: string; kept: string | null; pending: string | null }) {
    const calls: { cmd: string; args: Record<string, unknown> }[] = [];
    setBackendForTesting({
      kind: "mock",
      invoke: async (cmd, args) => {
        calls.push({ cmd, args: structuredClone(args) });
        if (cmd === "settings_get") return okReply({ ...DEFAULT_SETTINGS, language: "en" });
        if (cmd === "vault_list") return okReply([vault()]);
        if (cmd === "items_search") return okReply([]);
        if (cmd !== "vault_unlock") return errReply("unsupported", "x");
        const typed = typeof args.secretKey === "string" && args.secretKey.trim() !== "" ? args.secretKey : null;
        const tried = [typed, held.kept, held.pending].filter((k): k is string => k !== null);
        const opener = args.masterPassword === held.password ? tried.find((k) => k === held.key) : undefined;
        if (opener === undefined) {
          if (typed === null && held.kept === null) return errReply("secret_key_missing", "x");
          return errReply("unlock_failed", "x");
        }
        const kitStale = opener === held.pending && opener !== typed;
        held.kept = opener;
        held.pending = null;
        return okReply({ itemCount: 0, kitStale }) as Envelope<never>;
      },
      listen: async () => () => undefined,
    });
    return calls;
  }

  // A recovery on a computer that keeps no Secret Key, stopped anywhere: before it wrote anything,
  // with its new key pending and the vault unchanged, or with the vault changed and the reply lost.
  it.each([
    { state: "stopped before anything was written", password: "old-pw", key: "A1-KIT", pending: null },
    { state: "stopped with a new key pending, the vault unchanged", password: "old-pw", key: "A1-KIT", pending: "A1-NEW" },
    { state: "stopped after the vault changed, before the reply", password: "new-pw", key: "A1-NEW", pending: "A1-NEW" },
  ])("lets the right password and the Kit's key in from the window: $state", async ({ password, key, pending }) => {
    const calls = entriesStub({ password, key, kept: null, pending });
    await typeAndSubmit(await showApp(), password);
    let asked = false;
    await waitFor(() => {
      asked = screen.queryByLabelText(SECRET_KEY_LABEL) !== null;
      const told = screen.queryByRole("heading", { name: "A change to the vault was never shown to you", level: 1 });
      expect(asked || told !== null, "the Secret Key field or the notice of the change").toBe(true);
    }, SLOW);
    if (asked) {
      fireEvent.change(screen.getByLabelText(SECRET_KEY_LABEL), { target: { value: "A1-KIT" } });
      await typeAndSubmit(screen.getByLabelText("Master password"), password);
    } else {
      expect(screen.getByText(/The Secret Key printed on your Emergency Kit no longer opens this vault/)).toBeTruthy();
      fireEvent.click(screen.getByRole("button", { name: "Open the vault" }));
    }
    await screen.findByRole("button", { name: "Lock" }, SLOW);
    expect(screen.queryByText(/Incorrect master password or Secret Key/)).toBeNull();
    expect(unlocks(calls).length).toBe(asked ? 2 : 1);
  });

  it("says once what no longer works, saves the Kit on request, then opens the vault", async () => {
    const { calls } = eventStub([vault()], {
      vault_unlock: [okReply({ itemCount: 2, kitStale: true, recoveryCodeStale: true })],
      emergency_kit_save: [okReply({ path: "/home/u/Kit.pdf" })],
    });
    await typeAndSubmit(await showApp(), "pw");
    await screen.findByRole("heading", { name: "A change to the vault was never shown to you", level: 1 }, SLOW);
    expect(screen.getByText(/The Secret Key printed on your Emergency Kit no longer opens this vault/)).toBeTruthy();
    // No hardware key here: a new code comes from changing the internal keys with the password.
    expect(
      screen.getByText(/The recovery code you keep no longer works: to get a new recovery code, go to Settings, under Master password/),
    ).toBeTruthy();
    expect(screen.queryByText(/under Hardware key/)).toBeNull();
    // The vault's screen waits until the user has read it.
    expect(screen.queryByRole("button", { name: "Lock" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Save the Emergency Kit (PDF)…" }));
    await screen.findByText(/Kit saved to \/home\/u\/Kit.pdf/);
    expect(calls.filter((c) => c.cmd === "emergency_kit_save").map((c) => c.args)).toEqual([{ vaultId: "v1" }]);
    fireEvent.click(screen.getByRole("button", { name: "Open the vault" }));
    await screen.findByRole("button", { name: "Lock" }, SLOW);
  });

  it("tells of a recovery code alone without offering a Kit", async () => {
    eventStub([vault({ requiresHardwareKey: true })], {
      vault_unlock: [okReply({ itemCount: 0, recoveryCodeStale: true })],
    });
    await typeAndSubmit(await showApp(), "pw");
    await screen.findByText(
      /The recovery code you keep no longer works: create a new recovery code in Settings, under Hardware key/,
      {},
      SLOW,
    );
    expect(screen.queryByRole("button", { name: "Save the Emergency Kit (PDF)…" })).toBeNull();
    fireEvent.click(screen.getByRole("button", { name: "Open the vault" }));
    await screen.findByRole("button", { name: "Lock" }, SLOW);
  });
});
