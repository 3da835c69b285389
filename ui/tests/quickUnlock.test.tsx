import { describe, expect, it } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { errReply, okReply, type Envelope } from "../src/api/envelope";
import { setBackendForTesting } from "../src/api/backend";
import { TextProvider } from "../src/i18n";
import { QuickUnlockToggle, type QuickUnlockStatus } from "../src/shared/QuickUnlockToggle";

function stub(status: QuickUnlockStatus, setReplies: Envelope<unknown>[] = []) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  setBackendForTesting({
    kind: "mock",
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      if (cmd === "quick_unlock_status") return okReply(status);
      return (setReplies.shift() ?? okReply(status)) as Envelope<never>;
    },
    listen: async () => () => undefined,
  });
  return calls;
}

async function show() {
  render(
    <TextProvider lang="en">
      <QuickUnlockToggle />
    </TextProvider>,
  );
  await act(async () => undefined);
}

describe("quick-unlock toggle", () => {
  it.each([
    [
      { available: false, enabled: false, reason: "hardware_key", expiresAt: null },
      "Quick unlock is not available while the hardware key is on.",
    ],
    [
      { available: false, enabled: false, reason: "remote_session", expiresAt: null },
      "Quick unlock is not available on this computer. Quick unlock does not work in a remote session.",
    ],
    [
      { available: false, enabled: false, expiresAt: null },
      "Quick unlock is not available on this computer. System authentication is not available: it needs an active local session with an authentication agent (polkit) and the desktop's keyring unlocked.",
    ],
  ])("explains why it is unavailable %#", async (status, text) => {
    stub(status);
    await show();
    expect(document.querySelector(".quick-unlock")?.textContent).toBe(text);
    expect(screen.queryByRole("checkbox")).toBeNull();
  });

  it("opens the form on tick without a command, sends nothing for an empty password, keeps the form on a dismissed system authentication", async () => {
    const calls = stub({ available: true, enabled: false, expiresAt: null }, [errReply("cancelled", "x")]);
    await show();
    const box = screen.getByRole("checkbox", { name: "Quick unlock with system authentication" });
    fireEvent.click(box);
    expect(box).toHaveProperty("checked", true);
    const field = screen.getByLabelText("Current master password");
    expect(document.activeElement).toBe(field);
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Turn on with system authentication" }));
    });
    expect(screen.getByText("Enter the current master password.")).toBeTruthy();
    expect(calls.filter((c) => c.cmd === "quick_unlock_set")).toHaveLength(0);

    (field as HTMLInputElement).value = "pw";
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Turn on with system authentication" }));
    });
    expect(calls.filter((c) => c.cmd === "quick_unlock_set").map((c) => c.args)).toEqual([{ enabled: true, masterPassword: "pw" }]);
    expect(screen.getByText("System authentication cancelled: quick unlock was not turned on.")).toBeTruthy();
    expect((screen.getByLabelText("Current master password") as HTMLInputElement).value).toBe("");
    fireEvent.click(screen.getByRole("button", { name: "Cancel" }));
    expect(box).toHaveProperty("checked", false);
  });

  it("closes the form and reloads into the explanation on quick_unlock_unavailable", async () => {
    const calls = stub({ available: true, enabled: false, expiresAt: null }, [errReply("quick_unlock_unavailable", "x")]);
    await show();
    fireEvent.click(screen.getByRole("checkbox"));
    (screen.getByLabelText("Current master password") as HTMLInputElement).value = "pw";
    await act(async () => {
      fireEvent.click(screen.getByRole("button", { name: "Turn on with system authentication" }));
    });
    expect(screen.queryByLabelText("Current master password")).toBeNull();
    expect(calls.filter((c) => c.cmd === "quick_unlock_status")).toHaveLength(2);
  });

  it("unticking sends off without a password and shows the expiry while on", async () => {
    const on = { available: true, enabled: true, expiresAt: 1_900_000_000 };
    const calls = stub(on, [okReply({ ...on, enabled: false, expiresAt: null })]);
    await show();
    expect(document.querySelector(".quick-unlock .hint")?.textContent).toMatch(/^Active until .+\. After a restart/);
    await act(async () => {
      fireEvent.click(screen.getByRole("checkbox", { name: "Quick unlock with system authentication" }));
    });
    expect(calls.filter((c) => c.cmd === "quick_unlock_set").map((c) => c.args)).toEqual([{ enabled: false, masterPassword: null }]);
    expect(screen.getByRole("checkbox")).toHaveProperty("checked", false);
  });
});
