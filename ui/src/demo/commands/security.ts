// Demo commands: security.
import { errReply, okReply } from "../../api/envelope";
import { estimateStrength, makeRecoveryCode, makeSecretKey, randomHex32, readRecoveryCode } from "../codes";
import type { DemoContext, Handlers } from "../context";
import { now, isText } from "../context";

export function securityCommands(
  ctx: DemoContext,
): Pick<
  Handlers,
  | "hardware_key_status"
  | "hardware_key_enable"
  | "hardware_key_add"
  | "hardware_key_remove"
  | "hardware_key_disable"
  | "master_password_change"
  | "recovery_code_create"
  | "vault_unlock_recovery"
  | "recovery_finish"
> {
  const { vaults, open, LOCKED, INVALID, keyCheck, passwordCheck, refreshInfo, checkName, liveEntries, isReply, hwStatus } = ctx;
  return {
    hardware_key_status: () => {
      const rec = open();
      return rec ? okReply(hwStatus(rec)) : LOCKED();
    },

    hardware_key_enable: ({ masterPassword, name, pin }) => {
      const rec = open();
      if (!rec) return LOCKED();
      const keyName = checkName(name);
      if (isReply(keyName)) return keyName;
      if (rec.hwKeys.length > 0) return INVALID("chiave già attiva");
      if (ctx.hardwareKey === "unsupported") return errReply("hardware_key_unsupported", "chiave hardware non supportata");
      const denied = passwordCheck(rec, masterPassword) ?? keyCheck(true, pin);
      if (denied) return denied;
      rec.hwKeys.push({ slotId: randomHex32(), name: keyName || null, registeredAt: now() });
      rec.recoveryCode = makeRecoveryCode();
      rec.expectKey = true;
      rec.quickUnlockUntil = null;
      refreshInfo(rec);
      return okReply({ status: hwStatus(rec), recoveryCode: rec.recoveryCode });
    },

    hardware_key_add: ({ masterPassword, name, pin }) => {
      const rec = open();
      if (!rec) return LOCKED();
      const keyName = checkName(name);
      if (isReply(keyName)) return keyName;
      if (rec.hwKeys.length === 0 || rec.hwKeys.length >= 4) return INVALID("impossibile aggiungere");
      const denied = passwordCheck(rec, masterPassword, pin);
      if (denied) return denied;
      rec.hwKeys.push({ slotId: randomHex32(), name: keyName || null, registeredAt: now() });
      return okReply(hwStatus(rec));
    },

    hardware_key_remove: ({ slotId, masterPassword, pin }) => {
      const rec = open();
      if (!rec) return LOCKED();
      const index = rec.hwKeys.findIndex((k) => k.slotId === slotId);
      if (index < 0) return errReply("not_found", "chiave sconosciuta");
      if (rec.hwKeys.length === 1) return INVALID("ultima chiave");
      const denied = passwordCheck(rec, masterPassword, pin);
      if (denied) return denied;
      rec.hwKeys.splice(index, 1);
      return okReply(hwStatus(rec));
    },

    hardware_key_disable: ({ masterPassword, pin }) => {
      const rec = open();
      if (!rec) return LOCKED();
      if (rec.hwKeys.length === 0) return INVALID("chiave non attiva");
      const denied = passwordCheck(rec, masterPassword, pin);
      if (denied) return denied;
      rec.hwKeys = [];
      rec.recoveryCode = null;
      rec.expectKey = false;
      refreshInfo(rec);
      return okReply(hwStatus(rec));
    },

    master_password_change: ({ currentPassword, newPassword, dropMissingKeys, rotate, pin }) => {
      const rec = open();
      if (!rec) return LOCKED();
      if (!isText(newPassword) || !estimateStrength(newPassword).acceptableAsPrimary)
        return errReply("weak_password", "password troppo debole");
      const denied = passwordCheck(rec, currentPassword, pin);
      if (denied) return denied;
      const touched = Math.min(rec.hwKeys.length, ctx.touchableKeys);
      const missing = rec.hwKeys.length - touched;
      if (missing > 0 && !dropMissingKeys) return errReply("hardware_key_missing", "chiavi non toccate");
      rec.hwKeys = rec.hwKeys.slice(0, touched);
      rec.masterPassword = newPassword;
      let recoveryCode: string | null = null;
      if (rotate) recoveryCode = rec.recoveryCode = makeRecoveryCode();
      refreshInfo(rec);
      return okReply({ keysKept: touched, keysRemoved: missing, recoveryCode });
    },

    recovery_code_create: ({ masterPassword, pin }) => {
      const rec = open();
      if (!rec) return LOCKED();
      const denied = passwordCheck(rec, masterPassword, pin);
      if (denied) return denied;
      rec.recoveryCode = makeRecoveryCode();
      return okReply({ recoveryCode: rec.recoveryCode });
    },

    vault_unlock_recovery: ({ vaultId, recoveryCode }) => {
      const code = isText(recoveryCode) ? readRecoveryCode(recoveryCode) : null;
      if (!code) return errReply("recovery_code_invalid", "codice di recupero non valido");
      if (ctx.failures >= 5) {
        ctx.failures = 0;
        return errReply("rate_limited", "troppi tentativi");
      }
      const rec = isText(vaultId) ? vaults.get(vaultId) : undefined;
      if (!rec || rec.forgotten) return errReply("not_found", "cassaforte sconosciuta");
      if (!rec.recoveryCode) return errReply("unsupported", "nessun codice di recupero");
      if (rec.recoveryCode !== code) {
        ctx.failures += 1;
        return errReply("unlock_failed", "codice errato");
      }
      ctx.failures = 0;
      ctx.openId = null;
      ctx.recoveryId = rec.info.id;
      return okReply({ vault: { ...refreshInfo(rec) }, hardwareKeyActive: rec.hwKeys.length > 0 });
    },

    recovery_finish: ({ newMasterPassword, mode, name, pin }) => {
      const rec = ctx.recoveryId ? vaults.get(ctx.recoveryId) : undefined;
      if (!rec) return LOCKED();
      if (!isText(newMasterPassword) || !estimateStrength(newMasterPassword).acceptableAsPrimary)
        return errReply("weak_password", "password troppo debole");
      const keyName = checkName(name ?? null);
      if (isReply(keyName)) return keyName;
      if (mode === "new_hardware_key") {
        const denied = keyCheck(true, pin);
        if (denied) return denied;
        rec.hwKeys = [{ slotId: randomHex32(), name: keyName || null, registeredAt: now() }];
      } else {
        rec.hwKeys = [];
      }
      rec.expectKey = rec.hwKeys.length > 0;
      rec.masterPassword = newMasterPassword;
      rec.recoveryCode = makeRecoveryCode();
      let secretKey: string | null = null;
      if (!rec.secretKeyStored) {
        secretKey = rec.secretKey = makeSecretKey();
        rec.secretKeyStored = true;
      }
      ctx.recoveryId = null;
      ctx.openId = rec.info.id;
      refreshInfo(rec);
      return okReply({ itemCount: liveEntries(rec).length, recoveryCode: rec.recoveryCode, secretKey });
    },
  };
}
