import { describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { errReply, okReply, type Envelope } from "../src/api/envelope";
import { setBackendForTesting } from "../src/api/backend";
import { TextProvider } from "../src/i18n";
import { SessionProvider } from "../src/session/SessionProvider";
import type { HardwareKeyStatus } from "../src/api/types";
import { HardwareKeyCard } from "../src/shared/HardwareKeyCard";
import { HardwareKeyForm, RecoveryCodePanel, splitGroups, TouchPrompt } from "../src/shared/TouchPrompt";

const status = (over: Partial<HardwareKeyStatus> = {}): HardwareKeyStatus => ({
  supported: true,
  reason: null,
  active: false,
  keys: [],
  maxKeys: 4,
  recoveryCode: false,
  ...over,
});

function stub(replies: Record<string, Envelope<unknown>[]>) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  setBackendForTesting({
    kind: "mock",
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      const queue = replies[cmd];
      return (queue?.shift() ?? okReply(cmd === "vault_list" ? [] : null)) as Envelope<never>;
    },
    listen: async () => () => undefined,
  });
  return calls;
}

async function showCard(props: Parameters<typeof HardwareKeyCard>[0] = {}) {
  render(
    <SessionProvider>
      <TextProvider lang="en">
        <HardwareKeyCard {...props} />
      </TextProvider>
    </SessionProvider>,
  );
  await act(async () => undefined);
}

describe("hardware-key pieces", () => {
  it("splits codes without empty groups", () => {
    expect(splitGroups("R1--AB-C-")).toEqual(["R1", "AB", "C"]);
  });

  it("touch prompt: a count line only for two or more touches; cancel without a host sends hardware_key_cancel", async () => {
    const calls = stub({});
    const { unmount } = render(
      <TextProvider lang="en">
        <TouchPrompt />
      </TextProvider>,
    );
    expect(screen.queryByText(/touches, one at a time/)).toBeNull();
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Cancel" })));
    expect(calls.map((c) => c.cmd)).toEqual(["hardware_key_cancel"]);
    expect(screen.getByText(/^Cancelling…/)).toBeTruthy();
    unmount();
    render(
      <TextProvider lang="en">
        <TouchPrompt touches={3} />
      </TextProvider>,
    );
    expect(screen.getByText("Up to 3 touches, one at a time: wait for the key to blink again.")).toBeTruthy();
  });

  it.each([
    [1, null],
    [2, "Up to 2 touches, one at a time: wait for the key to blink again."],
    [3, "Up to 3 touches, one at a time: wait for the key to blink again."],
  ])("touch prompt for %i touch(es): count line %s", (touches, line) => {
    render(
      <TextProvider lang="en">
        <TouchPrompt touches={touches} />
      </TextProvider>,
    );
    expect(screen.queryByText(/touches, one at a time/)?.textContent ?? null).toBe(line);
  });

  it("form: an empty password sends nothing; a PIN asked for is shown and sent the next time", async () => {
    stub({});
    const onSubmit = vi.fn().mockResolvedValueOnce({ code: "hardware_key_pin_required", message: "x" }).mockResolvedValueOnce(undefined);
    render(
      <TextProvider lang="en">
        <HardwareKeyForm submitLabel="Go" touches={0} onSubmit={onSubmit} onCancel={() => undefined} />
      </TextProvider>,
    );
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Go" })));
    expect(onSubmit).not.toHaveBeenCalled();
    expect(screen.getByText("Enter the current master password.")).toBeTruthy();
    (screen.getByLabelText("Current master password") as HTMLInputElement).value = "pw";
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Go" })));
    expect(screen.getByText("The key asks for its PIN: enter the master password again and the PIN.")).toBeTruthy();
    expect((screen.getByLabelText("Current master password") as HTMLInputElement).value).toBe("");
    (screen.getByLabelText("Current master password") as HTMLInputElement).value = "pw";
    (screen.getByLabelText("Hardware key PIN") as HTMLInputElement).value = "1234";
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Go" })));
    expect(onSubmit.mock.calls.map((c) => c[0])).toEqual([
      { password: "pw", name: null, pin: null },
      { password: "pw", name: null, pin: "1234" },
    ]);
  });

  it("recovery-code panel refuses to go on without the tick", () => {
    const onDone = vi.fn();
    render(
      <TextProvider lang="en">
        <RecoveryCodePanel code="R1-AAAAA-BBBBB" continueLabel="Continue" onDone={onDone} />
      </TextProvider>,
    );
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    expect(onDone).not.toHaveBeenCalled();
    expect(screen.getByText("Confirm that you kept the code to continue.")).toBeTruthy();
    fireEvent.click(screen.getByRole("checkbox"));
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    expect(onDone).toHaveBeenCalledOnce();
  });

  it.each([
    [1, false, true],
    [2, true, false],
  ])("card with %i key(s): remove offered %s, only-key warning %s", async (n, removable, onlyKey) => {
    const keys = Array.from({ length: n }, (_, i) => ({ slotId: `s${i}`, name: i === 0 ? null : "Blue", registeredAt: null }));
    stub({ hardware_key_status: [okReply(status({ active: true, keys, recoveryCode: true }))] });
    await showCard();
    expect(screen.getByText("Key 1")).toBeTruthy();
    expect(screen.queryAllByRole("button", { name: /^Remove / }).length > 0).toBe(removable);
    expect(screen.queryByText(/This is the only registered key/) !== null).toBe(onlyKey);
  });

  it.each([0, 1, 2])("card: removing key %i sends that key's slot", async (chosen) => {
    const keys = ["s-first", "s-second", "s-third"].map((slotId, i) => ({
      slotId,
      name: i === 0 ? null : `Key ${i}b`,
      registeredAt: null,
    }));
    const calls = stub({ hardware_key_status: [okReply(status({ active: true, keys, recoveryCode: true }))] });
    await showCard();
    const label = chosen === 0 ? "Key 1" : `Key ${chosen}b`;
    fireEvent.click(screen.getByRole("button", { name: `Remove ${label}` }));
    // Asked to confirm first, then the password for the key's touch.
    const confirm = screen.queryByRole("button", { name: "Continue" });
    if (confirm) fireEvent.click(confirm);
    (screen.getByLabelText("Current master password") as HTMLInputElement).value = "pw";
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "Remove the key" })));
    expect(calls.filter((c) => c.cmd === "hardware_key_remove").map((c) => c.args.slotId)).toEqual([keys[chosen].slotId]);
  });

  it("card: turning on shows the recovery code first and blocks until it is confirmed", async () => {
    const on = status({ active: true, keys: [{ slotId: "s0", name: null, registeredAt: null }], recoveryCode: true });
    const calls = stub({
      hardware_key_status: [okReply(status())],
      hardware_key_enable: [errReply("hardware_key_no_device", "x"), okReply({ status: on, recoveryCode: "R1-ABCDE-FGHIJ" })],
    });
    const blocking = vi.fn();
    const statuses = vi.fn();
    await showCard({ onBlockingChange: blocking, onStatusChange: statuses });
    expect(blocking).toHaveBeenLastCalledWith(false);
    fireEvent.click(screen.getByRole("button", { name: "Turn on the hardware key…" }));
    expect(blocking).toHaveBeenLastCalledWith(true);
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    const submit = async () => {
      (screen.getByLabelText("Current master password") as HTMLInputElement).value = "pw";
      await act(async () => fireEvent.click(screen.getByRole("button", { name: "Register and turn on" })));
    };
    await submit();
    expect(screen.getByText("No hardware key found: plug it in (or hold it close, if it is NFC) and try again.")).toBeTruthy();
    await submit();
    expect(calls.filter((c) => c.cmd === "hardware_key_enable").map((c) => c.args)).toEqual([
      { masterPassword: "pw", name: null, pin: null },
      { masterPassword: "pw", name: null, pin: null },
    ]);
    expect(statuses).toHaveBeenCalledWith(on);
    expect(screen.getByRole("img", { name: "R 1 - A B C D E - F G H I J" })).toBeTruthy();
    expect(blocking).toHaveBeenLastCalledWith(true);
    fireEvent.click(screen.getByRole("checkbox"));
    fireEvent.click(screen.getByRole("button", { name: "Continue" }));
    expect(blocking).toHaveBeenLastCalledWith(false);
    expect(screen.getByText("Recommended next steps")).toBeTruthy();
    expect(screen.getByText("Hardware key on.")).toBeTruthy();
  });

  it("card: not supported disables turning on and names the reason", async () => {
    stub({ hardware_key_status: [okReply(status({ supported: false, reason: "api_too_old" }))] });
    await showCard();
    expect(screen.getByRole("button", { name: "Turn on the hardware key…" })).toHaveProperty("disabled", true);
    expect(
      screen.getByText(
        "Not available on this computer. The security-key library (libfido2) is too old: update it to use the hardware key.",
      ),
    ).toBeTruthy();
  });
});

describe("touch prompt wording", () => {
  // On Linux no window of the system comes with a key touch: the key's light says when to touch
  // it, and a PIN is asked for in the program's own field.
  it.each([
    { lang: "en" as const, light: /\blight blinks\b/, ownPin: /\bPIN\b.*\bhere\b/, window: /\bwindow\b/i },
    { lang: "it" as const, light: /\bluce lampeggia\b/, ownPin: /\bPIN\b.*\bqui\b/, window: /\bfinestra\b/i },
  ])("in $lang, the lead speaks of the key's light and our own PIN field, not of a system window", ({ lang, light, ownPin, window }) => {
    render(
      <TextProvider lang={lang}>
        <TouchPrompt />
      </TextProvider>,
    );
    const lead = document.querySelector(".touch__body .hint")!.textContent!;
    expect(lead).toMatch(light);
    expect(lead).toMatch(ownPin);
    expect(lead).not.toMatch(window);
  });
});
