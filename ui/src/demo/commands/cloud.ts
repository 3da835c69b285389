// Demo commands: cloud.
import { errReply, okReply, type ErrorCode } from "../../api/envelope";
import { randomUuid } from "../codes";
import type { DemoContext, Handlers, CloudRec } from "../context";
import { CLOUD_VERSIONS_KEPT, now, isText } from "../context";

export function cloudCommands(
  ctx: DemoContext,
): Pick<
  Handlers,
  | "cloud_backup_status"
  | "cloud_backup_set"
  | "cloud_backup_run_now"
  | "cloud_backup_list"
  | "cloud_backup_restore"
  | "cloud_backup_delete"
  | "cloud_backup_delete_all"
> {
  const { thisDeviceName, cloud, snapshotOf, open, LOCKED, INVALID, accountCheck, cloudEntry, restore } = ctx;
  const commands: Pick<
    Handlers,
    | "cloud_backup_status"
    | "cloud_backup_set"
    | "cloud_backup_run_now"
    | "cloud_backup_list"
    | "cloud_backup_restore"
    | "cloud_backup_delete"
    | "cloud_backup_delete_all"
  > = {
    cloud_backup_status: () => {
      const rec = open();
      if (!rec) return LOCKED();
      return okReply({
        enabled: rec.cloud.enabled,
        lastUploadAt: rec.cloud.lastUploadAt,
        lastAttemptAt: rec.cloud.lastAttemptAt,
        lastError: rec.cloud.lastError,
        available: ctx.sync.state === "active",
      });
    },

    cloud_backup_set: ({ enabled }) => {
      const rec = open();
      if (!rec) return LOCKED();
      if (typeof enabled !== "boolean") return INVALID();
      rec.cloud.enabled = enabled;
      return commands.cloud_backup_status({});
    },

    cloud_backup_run_now: () => {
      const rec = open();
      if (!rec) return LOCKED();
      const t = now();
      rec.cloud.lastAttemptAt = t;
      const fail = (code: ErrorCode, message: string) => {
        rec.cloud.lastError = code;
        return errReply(code, message);
      };
      const denied = accountCheck();
      if (denied) return fail(denied.error!.code, denied.error!.message);
      if (ctx.sync.state === "paused") return fail("sync_device_paused", "dispositivo in pausa");
      if (ctx.syncServer === "quota") return fail("sync_quota_exceeded", "spazio esaurito");
      if (ctx.syncServer === "too_large") return fail("sync_backup_too_large", "backup troppo grande");
      if (ctx.syncServer === "too_many_vaults") return fail("sync_too_many_vaults", "troppe casseforti");
      rec.cloud.lastError = null;
      const mine = [...cloud.values()].filter((c) => c.entry.vaultId === rec.info.id).sort((a, b) => b.entry.createdAt - a.entry.createdAt);
      if (rec.cloud.lastRevision === rec.revision && mine[0]) return okReply({ entry: cloudEntry(mine[0]), unchanged: true });
      const entryId = randomUuid();
      const created: CloudRec = {
        entry: {
          id: entryId,
          vaultId: rec.info.id,
          createdAt: t,
          uploadedAt: t,
          sizeBytes: 40_000 + 2_048 * rec.items.size,
          appVersion: "0.2.0",
          deviceName: ctx.devices.find((d) => d.id === ctx.sync.deviceId)?.name ?? thisDeviceName,
          weekly: false,
        },
        snapshot: snapshotOf(rec, "", "primary", null),
        revision: rec.revision,
      };
      cloud.set(entryId, created);
      for (const stale of [created, ...mine].slice(CLOUD_VERSIONS_KEPT)) cloud.delete(stale.entry.id);
      rec.cloud.lastRevision = rec.revision;
      rec.cloud.lastUploadAt = t;
      return okReply({ entry: cloudEntry(created), unchanged: false });
    },

    cloud_backup_list: () => {
      const denied = accountCheck();
      if (denied) return denied;
      const entries = [...cloud.values()]
        .sort((a, b) =>
          a.entry.vaultId < b.entry.vaultId ? -1 : a.entry.vaultId > b.entry.vaultId ? 1 : b.entry.createdAt - a.entry.createdAt,
        )
        .map(cloudEntry);
      return okReply(entries);
    },

    cloud_backup_restore: (args) => {
      const denied = accountCheck();
      if (denied) return denied;
      const rec = isText(args.backupId) ? cloud.get(args.backupId) : undefined;
      if (!rec) return errReply("not_found", "backup sconosciuto");
      return restore(rec.snapshot, args, true);
    },

    cloud_backup_delete: ({ backupId }) => {
      const denied = accountCheck();
      if (denied) return denied;
      if (!isText(backupId) || !cloud.delete(backupId)) return errReply("not_found", "backup sconosciuto");
      return okReply(null);
    },

    cloud_backup_delete_all: () => {
      const denied = accountCheck();
      if (denied) return denied;
      cloud.clear();
      return okReply(null);
    },
  };
  return commands;
}
