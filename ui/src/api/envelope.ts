export const knownErrorCodes = [
  "locked",
  "unlock_failed",
  "rate_limited",
  "not_found",
  "invalid_input",
  "weak_password",
  "already_exists",
  "cancelled",
  "backup_invalid",
  "unsupported",
  "io",
  "internal",
  "rollback",
  "secret_key_missing",
  "secret_key_invalid",
  "hardware_key_required",
  "hardware_key_unsupported",
  "hardware_key_cancelled",
  "hardware_key_no_device",
  "hardware_key_multiple_devices",
  "hardware_key_not_registered",
  "hardware_key_already_registered",
  "hardware_key_missing",
  "hardware_key_downgrade",
  "hardware_key_pin_required",
  "hardware_key_pin_invalid",
  "hardware_key_pin_blocked",
  "hardware_key_pin_not_set",
  "hardware_key_error",
  "recovery_code_invalid",
  "quick_unlock_unavailable",
  "quick_unlock_password_required",
  "quick_unlock_failed",
  "qr_no_image",
  "qr_not_found",
  "qr_not_totp",
  "qr_multiple",
  "sync_offline",
  "sync_not_linked",
  "sync_link_expired",
  "sync_device_revoked",
  "sync_device_paused",
  "sync_account_inactive",
  "sync_quota_exceeded",
  "sync_backup_too_large",
  "sync_too_many_vaults",
  "sync_device_too_recent",
  "sync_server_error",
] as const;

export type ErrorCode = (typeof knownErrorCodes)[number];

export interface ApiError {
  code: ErrorCode;
  message: string;
}

export type Envelope<T = unknown> = { ok: true; data: T; error: null } | { ok: false; data: null; error: ApiError };

const codeSet: ReadonlySet<string> = new Set(knownErrorCodes);

export const INVALID_REPLY = "risposta non valida dal processo principale";
export const CALL_FAILED = "chiamata al comando non riuscita";

export function okReply<T>(data: T): Envelope<T> {
  return { ok: true, data, error: null };
}

export function errReply<T = never>(code: ErrorCode, message: string): Envelope<T> {
  return { ok: false, data: null, error: { code, message } };
}

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null;
}

export function isKnownError(value: unknown): value is ApiError {
  return isObject(value) && typeof value.code === "string" && codeSet.has(value.code) && typeof value.message === "string";
}

export function normalizeReply<T = unknown>(value: unknown): Envelope<T> {
  if (isObject(value) && "ok" in value) {
    if (value.ok === true && "data" in value) return okReply(value.data as T);
    if (value.ok === false && isKnownError(value.error)) {
      return errReply(value.error.code, value.error.message);
    }
  }
  if (isKnownError(value)) return errReply(value.code, value.message);
  return errReply("internal", INVALID_REPLY);
}

/** The envelope for a call that threw or rejected instead of answering. */
export function normalizeThrown<T = unknown>(thrown: unknown): Envelope<T> {
  const reply = normalizeReply<T>(thrown);
  if (!reply.ok && reply.error.code !== "internal") return reply;
  return errReply("internal", typeof thrown === "string" ? thrown : CALL_FAILED);
}
