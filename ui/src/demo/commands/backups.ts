// Demo commands: backups.
import { errReply, okReply } from "../../api/envelope";
import { estimateStrength } from "../codes";
import type { DemoContext, Handlers } from "../context";
import { now, isText, stamp, dashedStamp } from "../context";

export function backupsCommands(
  ctx: DemoContext,
): Pick<Handlers, "backup_create" | "backup_verify" | "backup_restore" | "backup_auto_get" | "backup_auto_set" | "backup_auto_run_now"> {
  const { DOCUMENTS, backups, open, LOCKED, INVALID, passwordCheck, autoStatus, writeBackup, restore, options } = ctx;
  return {
    backup_create: ({ path, mode, backupPassword, pin, masterPassword }) => {
      const rec = open();
      if (!rec) return LOCKED();
      const separate = mode === "separate_password";
      if (!separate && mode !== "primary") return INVALID("modalità non valida");
      if (separate) {
        if (!isText(backupPassword) || !backupPassword) return INVALID("password di backup mancante");
        if (!estimateStrength(backupPassword).acceptableAsPrimary) return errReply("weak_password", "password troppo debole");
        if (!isText(masterPassword) || !masterPassword) return INVALID("password principale mancante");
        const denied = passwordCheck(rec, masterPassword, pin);
        if (denied) return denied;
      }
      const t = now();
      const target = isText(path) && path ? path : `${DOCUMENTS}\\Quorel-${rec.info.name}-${dashedStamp(t)}.quorel-backup`;
      const snap = writeBackup(rec, target, separate ? "separate_password" : "primary", separate ? backupPassword : null);
      rec.auto.lastBackupAt = t;
      rec.auto.lastBackupPath = target;
      return okReply({ path: target, itemCount: snap.items.length, createdAt: snap.check.createdAt, verified: true });
    },

    backup_verify: ({ path }) => {
      const target = isText(path) ? path : ctx.latestBackupPath;
      if (!target) return errReply("cancelled", "operazione annullata dall'utente");
      const snap = backups.get(target);
      if (!snap) return errReply("backup_invalid", "backup non valido");
      const verified = snap.check.mode === "primary" && snap.vaultId === ctx.openId;
      return okReply({ ...snap.check, itemCount: verified ? snap.items.length : snap.check.itemCount, verified });
    },

    backup_restore: (args) => {
      const target = isText(args.path) ? args.path : ctx.latestBackupPath;
      if (!target) return errReply("cancelled", "operazione annullata dall'utente");
      const snap = backups.get(target);
      if (!snap) return errReply("backup_invalid", "backup non valido");
      return restore(snap, args, false);
    },

    backup_auto_get: () => {
      const rec = open();
      return rec ? okReply(autoStatus(rec)) : LOCKED();
    },

    backup_auto_set: ({ settings: s, chooseFolder }) => {
      const rec = open();
      if (!rec) return LOCKED();
      let folder = s?.folder ?? null;
      if (chooseFolder) {
        if (options.cancelFolderDialog) return errReply("cancelled", "operazione annullata dall'utente");
        folder = `${DOCUMENTS}\\Backup Quorel`;
      }
      if (typeof s !== "object" || s === null) return INVALID();
      if (!Number.isInteger(s.keep) || s.keep < 1 || s.keep > 100) return INVALID("numero di copie non valido");
      if (!["daily", "weekly", "monthly"].includes(s.frequency)) return INVALID("frequenza non valida");
      if (s.enabled && !folder) return INVALID("cartella mancante");
      rec.auto.settings = { enabled: s.enabled === true, frequency: s.frequency, folder, keep: s.keep };
      return okReply(autoStatus(rec));
    },

    backup_auto_run_now: () => {
      const rec = open();
      if (!rec) return LOCKED();
      if (!rec.auto.settings.folder) return INVALID("cartella mancante");
      const t = now();
      const target = `${rec.auto.settings.folder}\\${rec.info.name}-${stamp(t)}.quorel-backup`;
      const snap = writeBackup(rec, target, "primary", null);
      rec.auto.lastBackupAt = t;
      rec.auto.lastBackupPath = target;
      rec.auto.lastError = null;
      return okReply({ path: target, itemCount: snap.items.length, createdAt: t, verified: true });
    },
  };
}
