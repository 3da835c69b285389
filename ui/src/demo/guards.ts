// The demo's guards: the clipboard, locking, the password and hardware-key checks.
import { errReply } from "../api/envelope";
import { hasControl, isText, now, type Reply, type VaultRec } from "./base";
import { INVALID } from "./records";
import type { DemoState } from "./state";
import type { StoreHelpers } from "./store";

export function guardHelpers(s: DemoState & StoreHelpers) {
  const { emit } = s;
  function clearClipboard(emitEvent: boolean) {
    if (s.clipboardTimer) clearTimeout(s.clipboardTimer);
    s.clipboardTimer = null;
    const held = s.clipboard !== null;
    s.clipboard = null;
    if (held && emitEvent) emit("quorel://clipboard-cleared", { cleared: true });
  }

  function putOnClipboard(value: string) {
    s.clipboard = value;
    if (s.clipboardTimer) clearTimeout(s.clipboardTimer);
    s.clipboardTimer = setTimeout(() => clearClipboard(true), s.settings.clipboardClearSeconds * 1000);
    return { clearsInSeconds: s.settings.clipboardClearSeconds };
  }

  function lock(reason: string) {
    s.openId = null;
    s.recoveryId = null;
    s.pendingQr = null;
    clearClipboard(true);
    emit("quorel://locked", { reason });
  }

  function keyCheck(registering = false, pin?: string | null): Reply | null {
    if (s.hardwareKey === "unsupported") return errReply("hardware_key_unsupported", "chiave hardware non supportata");
    if (s.hardwareKey === "absent") return errReply("hardware_key_no_device", "nessuna chiave hardware");
    if (s.hardwareKey === "cancel") return errReply("hardware_key_cancelled", "tocco annullato");
    if (s.hardwareKey === "unregistered" && !registering) return errReply("hardware_key_not_registered", "chiave non registrata");
    if (s.hardwareKeyPin !== null) {
      if (!pin) return errReply("hardware_key_pin_required", "serve il PIN");
      if (pin !== s.hardwareKeyPin) return errReply("hardware_key_pin_invalid", "PIN errato");
    }
    return null;
  }

  function passwordCheck(rec: VaultRec, password: unknown, pin?: string | null): Reply | null {
    if (s.failures >= 5) {
      s.failures = 0;
      return errReply("rate_limited", "troppi tentativi");
    }
    if (rec.hwKeys.length > 0) {
      const key = keyCheck(false, pin);
      if (key) return key;
    }
    if (password !== rec.masterPassword) {
      s.failures += 1;
      return errReply("unlock_failed", "password errata");
    }
    s.failures = 0;
    return null;
  }

  // A key's optional name: null (what the form sends for an empty field) and blanks mean none.
  function checkName(raw: unknown): string | Reply {
    if (raw === null) return "";
    if (!isText(raw)) return INVALID("nome non valido");
    const name = raw.trim();
    if (name.length > 64 || hasControl(name)) return INVALID("nome non valido");
    return name;
  }

  function hwStatus(rec: VaultRec) {
    return {
      supported: s.hardwareKey !== "unsupported",
      reason: s.hardwareKey === "unsupported" ? "api_too_old" : null,
      active: rec.hwKeys.length > 0,
      keys: rec.hwKeys.map((k) => ({ ...k })),
      maxKeys: 4,
      recoveryCode: rec.recoveryCode !== null,
    };
  }

  function quickStatus(rec: VaultRec) {
    const requiresKey = rec.hwKeys.length > 0;
    const enabled = rec.quickUnlockUntil !== null && rec.quickUnlockUntil > now();
    return {
      available: s.quickUnlockAvailable && !requiresKey,
      enabled,
      method: s.quickUnlockAvailable ? "windows_hello" : null,
      reason: requiresKey ? "hardware_key" : s.quickUnlockAvailable ? null : s.quickUnlockReason,
      expiresAt: enabled ? rec.quickUnlockUntil : null,
    };
  }

  return { clearClipboard, putOnClipboard, lock, keyCheck, passwordCheck, checkName, hwStatus, quickStatus };
}

export type GuardHelpers = ReturnType<typeof guardHelpers>;
