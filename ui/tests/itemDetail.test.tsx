import { afterEach, describe, expect, it, vi } from "vitest";
import { act, fireEvent, render, screen } from "@testing-library/react";
import { createRef } from "react";
import { okReply } from "../src/api/envelope";
import { setBackendForTesting, type Backend } from "../src/api/backend";
import type { ItemDetail } from "../src/api/types";
import { favoriteToggleInput, ItemDetailView, type DetailHandle } from "../src/vault/ItemDetailView";

afterEach(() => {
  vi.useRealTimers();
});

// The page's timers on a clock that moves only when the test moves it; promises on the real one.
const CLOCK: Parameters<typeof vi.useFakeTimers>[0] = { toFake: ["setTimeout", "clearTimeout", "setInterval", "clearInterval"] };

/** The stub's replies and what they set drawn, with no time passing on the page's clock. */
async function replies() {
  await act(async () => {
    for (let i = 0; i < 10; i++) await Promise.resolve();
  });
}

const item = (over: Partial<ItemDetail> = {}): ItemDetail => ({
  id: "i1",
  kind: "login",
  title: "Site",
  urls: ["https://a.example/x", "https://b.example"],
  username: "",
  hasPassword: false,
  totp: { period: 30, digits: 6 },
  hasNotes: false,
  folderId: null,
  tags: ["t"],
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

function backend(detail: ItemDetail, reveal: { value: string; expiresIn: number | null } = { value: "v", expiresIn: null }) {
  const calls: { cmd: string; args: Record<string, unknown> }[] = [];
  const stub: Backend = {
    kind: "desktop",
    invoke: async (cmd, args) => {
      calls.push({ cmd, args });
      if (cmd === "item_get") return okReply(detail);
      if (cmd === "item_reveal") return okReply(reveal);
      if (cmd === "totp_code") return okReply({ code: "1234567", remaining: 20, period: 30 });
      return okReply({ clearsInSeconds: 30 });
    },
    listen: async () => () => undefined,
  };
  setBackendForTesting(stub);
  return calls;
}

function show(handle = createRef<DetailHandle | null>()) {
  render(
    <ItemDetailView
      id="i1"
      folderNames={new Map()}
      health={null}
      onEdit={() => undefined}
      onChanged={() => undefined}
      onDeleted={() => undefined}
      onCopied={() => undefined}
      handle={handle}
    />,
  );
  return handle;
}

describe("item detail", () => {
  it("sends no copy for a password, username or code the item does not have", async () => {
    const calls = backend(item({ totp: null }));
    const handle = show();
    await screen.findByRole("heading", { name: "Site", level: 1 });
    for (const field of ["password", "username", "totp"]) act(() => handle.current!.copy(field));
    await act(async () => undefined);
    expect(calls.filter((c) => c.cmd === "item_copy")).toEqual([]);
  });

  it("counts a revealed code down from expiresIn and hides it at the tick that finds 1", async () => {
    backend(item({ hasPassword: true, totp: null }), { value: "s3cret", expiresIn: 3 });
    show();
    const reveal = await screen.findByRole("button", { name: "Mostra Password" });
    // From here only the test moves the clock: the reply is in before the first second.
    vi.useFakeTimers(CLOCK);
    fireEvent.click(reveal);
    await replies();
    expect(screen.getByText("s3cret")).toBeTruthy();
    const seen: string[] = [];
    for (let i = 0; i < 3; i++) {
      seen.push(document.querySelector(".secret__expires")?.textContent ?? "");
      await act(async () => vi.advanceTimersByTime(1_000));
    }
    expect(seen).toEqual(["scade tra 3 s", "scade tra 2 s", "scade tra 1 s"]);
    expect(screen.queryByText("s3cret")).toBeNull();
  });

  it("shows a seven-digit code as four and three, and every URL when there are several", async () => {
    backend(item());
    show();
    expect((await screen.findByRole("img", { name: "Codice 1 2 3 4 5 6 7" })).textContent).toBe("1234 567");
    expect([...document.querySelectorAll(".fields__line")].map((e) => e.textContent)).toEqual(["https://a.example/x", "https://b.example"]);
    expect(document.querySelector(".detail__site")?.textContent).toBe("a.example");
  });

  it("a favourite press sends no secret and no section, so all stay as stored", () => {
    const input = favoriteToggleInput(item({ favorite: true }));
    expect(input).toMatchObject({ password: null, totp: null, notes: null, favorite: false });
    for (const key of ["fields", "card", "identity", "totpToken"]) expect(key in input).toBe(false);
  });
});

describe("2FA code ring", () => {
  function codeBackend(remaining: number) {
    setBackendForTesting({
      kind: "desktop",
      invoke: async (cmd) => {
        if (cmd === "item_get") return okReply(item());
        if (cmd === "totp_code") return okReply({ code: "123456", remaining, period: 30 });
        return okReply(null);
      },
      listen: async () => () => undefined,
    });
  }
  const ring = () => document.querySelector<SVGElement>(".totp__ring")!;
  const progress = () => ring().querySelector(".totp__progress")!;
  const warned = () => ring().classList.contains("totp__ring--warn");

  it.each([
    [6, false],
    [5, true],
    [1, true],
  ])("with %i seconds left the warning style is %s, and the ring shows the share left", async (remaining, warn) => {
    codeBackend(remaining);
    show();
    await screen.findByRole("img", { name: "Codice 1 2 3 4 5 6" });
    expect(warned()).toBe(warn);
    expect((progress().getAttribute("stroke") ?? "").startsWith("url(#")).toBe(!warn);
    const c = 2 * Math.PI * 15;
    expect(Number(progress().getAttribute("stroke-dashoffset"))).toBeCloseTo(c * (1 - remaining / 30), 6);
    expect(ring().querySelector(".totp__seconds")?.textContent).toBe(String(remaining));
  });

  it("takes the warning style at the tick that reaches 5 seconds", async () => {
    vi.useFakeTimers(CLOCK);
    codeBackend(7);
    show();
    await replies();
    expect(screen.getByRole("img", { name: "Codice 1 2 3 4 5 6" })).toBeTruthy();
    const seen: boolean[] = [];
    for (let i = 0; i < 3; i++) {
      seen.push(warned());
      await act(async () => vi.advanceTimersByTime(1_000));
    }
    expect(seen).toEqual([false, false, true]);
  });
});
