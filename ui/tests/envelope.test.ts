import { describe, expect, it } from "vitest";
import { CALL_FAILED, INVALID_REPLY, knownErrorCodes, normalizeReply } from "../src/api/envelope";
import { callCommand, createDesktopBackend, getBackend, isBrowserProtocol } from "../src/api/backend";

const invalid = { ok: false, data: null, error: { code: "internal", message: INVALID_REPLY } };

describe("normalizeReply", () => {
  it.each([
    ["success without data", { ok: true, data: null, error: null }, { ok: true, data: null, error: null }],
    ["success with data", { ok: true, data: { n: 1 }, error: null }, { ok: true, data: { n: 1 }, error: null }],
    ["success missing its data key", { ok: true, error: null }, invalid],
    [
      "known failure",
      { ok: false, data: null, error: { code: "rate_limited", message: "m" } },
      { ok: false, data: null, error: { code: "rate_limited", message: "m" } },
    ],
    ["failure with an unknown code", { ok: false, data: null, error: { code: "exploded", message: "m" } }, invalid],
    ["failure whose message is not text", { ok: false, data: null, error: { code: "io", message: 5 } }, invalid],
    ["bare known error", { code: "not_found", message: "m" }, { ok: false, data: null, error: { code: "not_found", message: "m" } }],
    ["ok that is not a boolean", { ok: "yes", data: 1 }, invalid],
    ["null", null, invalid],
    ["a string", "boom", invalid],
  ])("%s", (_name, input, expected) => {
    const reply = normalizeReply(input);
    expect(reply).toEqual(expected);
    expect(Object.keys(reply)).toEqual(["ok", "data", "error"]);
  });

  it("knows the 48 error codes", () => {
    expect(new Set(knownErrorCodes).size).toBe(48);
  });
});

/** Plays the window's script world: answers each bridge call with the given outcome. */
function fakeBridge(answer: (cmd: string) => { ok: boolean; value?: unknown; error?: unknown }) {
  document.documentElement.setAttribute("data-quorel-bridge", "");
  const seen: { cmd: string; args: unknown }[] = [];
  const onInvoke = (event: Event) => {
    const { id, cmd, args } = JSON.parse((event as CustomEvent<string>).detail);
    seen.push({ cmd, args });
    const reply = { id, ...answer(cmd) };
    queueMicrotask(() => document.dispatchEvent(new CustomEvent("quorel:reply", { detail: JSON.stringify(reply) })));
  };
  document.addEventListener("quorel:invoke", onInvoke);
  return { seen, stop: () => document.removeEventListener("quorel:invoke", onInvoke) };
}

describe("desktop backend", () => {
  it.each([
    ["an answered envelope", { ok: true, value: { ok: true, data: [1], error: null } }, { ok: true, data: [1], error: null }],
    ["a malformed answer", { ok: true, value: { ok: true } }, invalid],
    [
      "a thrown rate_limited",
      { ok: false, error: { code: "rate_limited", message: "attendi" } },
      { ok: false, data: null, error: { code: "rate_limited", message: "attendi" } },
    ],
    [
      "a thrown internal error loses its message",
      { ok: false, error: { code: "internal", message: "dettaglio" } },
      { ok: false, data: null, error: { code: "internal", message: CALL_FAILED } },
    ],
    [
      "a thrown string",
      { ok: false, error: "bridge rotto" },
      { ok: false, data: null, error: { code: "internal", message: "bridge rotto" } },
    ],
    [
      "a thrown unknown object",
      { ok: false, error: { reason: 1 } },
      { ok: false, data: null, error: { code: "internal", message: CALL_FAILED } },
    ],
  ])("turns %s into one envelope", async (_name, outcome, expected) => {
    const bridge = fakeBridge(() => outcome);
    try {
      expect(getBackend().kind).toBe("desktop");
      expect(await callCommand("vault_list", {})).toEqual(expected);
      expect(bridge.seen).toEqual([{ cmd: "vault_list", args: {} }]);
    } finally {
      bridge.stop();
    }
  });

  it("is chosen whenever the bridge is present, and the demo only on an ordinary browser page", () => {
    expect(isBrowserProtocol("http:")).toBe(true);
    expect(isBrowserProtocol("https:")).toBe(true);
    expect(isBrowserProtocol("quorel:")).toBe(false);
    expect(getBackend().kind).toBe("mock");
  });
});

describe("desktop backend without its bridge", () => {
  it("fails every call at once instead of waiting, and refuses event subscriptions", async () => {
    const backend = createDesktopBackend();
    expect(await backend.invoke("vault_list", {})).toEqual({
      ok: false,
      data: null,
      error: { code: "internal", message: "bridge non disponibile" },
    });
    await expect(backend.listen("quorel://locked", () => undefined)).rejects.toBe("bridge non disponibile");
  });
});
