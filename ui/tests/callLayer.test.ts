import { describe, expect, it } from "vitest";
import { callCommand, onLockedReply, setBackendForTesting, type Backend } from "../src/api/backend";
import { errReply, okReply, type Envelope } from "../src/api/envelope";
import { itemApi, transferApi, vaultApi } from "../src/api";

function recordingBackend(reply: (cmd: string) => Envelope) {
  const sent: { cmd: string; args: Record<string, unknown> }[] = [];
  const backend: Backend = {
    kind: "desktop",
    invoke: async (cmd, args) => {
      sent.push({ cmd, args });
      return reply(cmd);
    },
    listen: async () => () => undefined,
  };
  setBackendForTesting(backend);
  return sent;
}

describe("lock handlers", () => {
  it("run synchronously, in order, before the caller sees a locked reply, and can be removed", async () => {
    recordingBackend(() => errReply("locked", "cassaforte bloccata"));
    const order: string[] = [];
    const removers = [
      onLockedReply(() => order.push("first")),
      onLockedReply(() => order.push("second")),
      onLockedReply(() => order.push("third")),
    ];
    removers[1]();

    const reply = await itemApi.get("ab".repeat(16));
    order.push("caller");
    expect(reply.ok).toBe(false);
    expect(order).toEqual(["first", "third", "caller"]);

    removers[0]();
    removers[2]();
    await callCommand("item_get", { id: "x" });
    expect(order).toEqual(["first", "third", "caller"]);
  });

  it("are not called for other failures or successes", async () => {
    let next: Envelope = errReply("not_found", "m");
    recordingBackend(() => next);
    let calls = 0;
    const remove = onLockedReply(() => calls++);
    await callCommand("item_get", {});
    next = okReply(null);
    await callCommand("item_get", {});
    remove();
    expect(calls).toBe(0);
  });
});

describe("API table", () => {
  it("sends the arguments of the two reordered methods with their defaults in the documented order", async () => {
    const sent = recordingBackend(() => okReply(null));
    await vaultApi.unlock("v1", "pw");
    await transferApi.exportFile("quorel_json", "pw");
    expect(sent[0]).toEqual({
      cmd: "vault_unlock",
      args: { vaultId: "v1", masterPassword: "pw", secretKey: null, options: { quickUnlock: false, acceptRollback: false } },
    });
    expect(Object.keys(sent[0].args)).toEqual(["vaultId", "masterPassword", "secretKey", "options"]);
    expect(sent[1].cmd).toBe("export_file");
    expect(Object.entries(sent[1].args)).toEqual([
      ["format", "quorel_json"],
      ["path", null],
      ["masterPassword", "pw"],
      ["pin", null],
    ]);
  });
});
