// Demo commands: sync.
import { errReply, okReply } from "../../api/envelope";
import { makeLinkCode } from "../codes";
import type { DemoContext, Handlers } from "../context";
import { now, isText, hasControl } from "../context";

export function syncCommands(
  ctx: DemoContext,
): Pick<
  Handlers,
  | "sync_status"
  | "sync_link_start"
  | "sync_link_open"
  | "sync_link_poll"
  | "sync_link_cancel"
  | "sync_refresh"
  | "sync_device_rename"
  | "sync_device_revoke"
  | "sync_unlink_local"
> {
  const { emit, linkThisDevice, setSyncState, INVALID, accountCheck, overview, options } = ctx;
  return {
    sync_status: () => okReply({ ...ctx.sync }),

    sync_link_start: ({ lang }) => {
      if (lang !== "it" && lang !== "en") return INVALID("lingua non valida");
      if (ctx.syncServer === "offline") return errReply("sync_offline", "server non raggiungibile");
      if (ctx.syncServer === "rate_limited") return errReply("rate_limited", "troppe richieste");
      ctx.linkRequest = { code: makeLinkCode(), expiresAt: now() + 900, polls: 0 };
      if (ctx.sync.state === "unlinked" || ctx.sync.state === "revoked") {
        ctx.sync = { ...ctx.sync, state: "linking" };
        emit("sync-state-changed", { ...ctx.sync });
      }
      const url = `https://account.quorel.example${lang === "it" ? "/it/collega/" : "/en/link/"}${ctx.linkRequest.code}`;
      return okReply({ code: ctx.linkRequest.code, expiresAt: ctx.linkRequest.expiresAt, url });
    },

    sync_link_open: ({ lang }) => {
      if (lang !== "it" && lang !== "en") return INVALID("lingua non valida");
      if (!ctx.linkRequest || ctx.linkRequest.expiresAt <= now()) return errReply("sync_link_expired", "richiesta scaduta");
      return okReply(null);
    },

    sync_link_poll: () => {
      if (!ctx.linkRequest || ctx.linkRequest.expiresAt <= now()) return errReply("sync_link_expired", "richiesta scaduta");
      if (ctx.syncServer === "offline") return errReply("sync_offline", "server non raggiungibile");
      if (ctx.syncServer === "rate_limited") return errReply("rate_limited", "troppe richieste");
      ctx.linkRequest.polls += 1;
      if (ctx.linkRequest.polls <= (options.linkPolls ?? 2)) return okReply({ state: "pending", accountEmail: null });
      ctx.linkRequest = null;
      if (ctx.linkOutcome === "approve") {
        linkThisDevice();
        emit("sync-state-changed", { ...ctx.sync });
        return okReply({ state: "approved", accountEmail: ctx.sync.accountEmail });
      }
      if (ctx.sync.state === "linking") setSyncState("unlinked");
      return okReply({ state: ctx.linkOutcome === "deny" ? "denied" : "expired", accountEmail: null });
    },

    sync_link_cancel: () => {
      ctx.linkRequest = null;
      if (ctx.sync.state === "linking") setSyncState("unlinked");
      return okReply(null);
    },

    sync_refresh: () => accountCheck() ?? okReply(overview()),

    sync_device_rename: ({ deviceId, name }) => {
      const denied = accountCheck();
      if (denied) return denied;
      const device = ctx.devices.find((d) => d.id === deviceId);
      if (!device) return errReply("not_found", "dispositivo sconosciuto");
      const trimmed = isText(name) ? name.trim() : "";
      if (trimmed.length > 60 || hasControl(trimmed)) return INVALID("nome non valido");
      device.name = trimmed || null;
      return okReply({ ...device, isThis: device.id === ctx.sync.deviceId });
    },

    sync_device_revoke: ({ deviceId, reason }) => {
      const denied = accountCheck();
      if (denied) return denied;
      if (!["replaced", "lost", "other"].includes(reason)) return INVALID("motivo non valido");
      const device = ctx.devices.find((d) => d.id === deviceId);
      if (!device) return errReply("not_found", "dispositivo sconosciuto");
      if (device.id === ctx.sync.deviceId) {
        setSyncState("unlinked");
        return okReply(overview());
      }
      ctx.devices = ctx.devices.filter((d) => d !== device);
      return okReply(overview());
    },

    sync_unlink_local: () => {
      const denied = accountCheck();
      if (denied) return denied;
      setSyncState("unlinked");
      return okReply({ ...ctx.sync });
    },
  };
}
