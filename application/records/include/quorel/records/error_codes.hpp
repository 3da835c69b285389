#pragma once
// The error codes that leave the back end, as names only (the position is never written), the
// error object of the reply envelope, and the warning codes of an import preview.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quorel/import/error.hpp"
#include "quorel/records/enums.hpp"
#include "quorel/records/json.hpp"
#include "quorel/records/read_common.hpp"

namespace quorel::records {

enum class ErrorKind : std::uint8_t {
  Locked,
  UnlockFailed,
  RateLimited,
  NotFound,
  InvalidInput,
  WeakPassword,
  AlreadyExists,
  Cancelled,
  BackupInvalid,
  Unsupported,
  Io,
  Internal,
  Rollback,
  SecretKeyMissing,
  SecretKeyInvalid,
  HardwareKeyRequired,
  HardwareKeyUnsupported,
  HardwareKeyCancelled,
  HardwareKeyNoDevice,
  HardwareKeyMultipleDevices,
  HardwareKeyNotRegistered,
  HardwareKeyAlreadyRegistered,
  HardwareKeyMissing,
  HardwareKeyDowngrade,
  HardwareKeyPinRequired,
  HardwareKeyPinInvalid,
  HardwareKeyPinBlocked,
  HardwareKeyPinNotSet,
  HardwareKeyError,
  RecoveryCodeInvalid,
  QuickUnlockUnavailable,
  QuickUnlockPasswordRequired,
  QuickUnlockFailed,
  QrNoImage,
  QrNotFound,
  QrNotTotp,
  QrMultiple,
  SyncOffline,
  SyncNotLinked,
  SyncLinkExpired,
  SyncDeviceRevoked,
  SyncDevicePaused,
  SyncAccountInactive,
  SyncQuotaExceeded,
  SyncBackupTooLarge,
  SyncTooManyVaults,
  SyncDeviceTooRecent,
  SyncServerError,
};

QUOREL_ENUM_NAMES(ErrorKind, "locked", "unlock_failed", "rate_limited", "not_found", "invalid_input", "weak_password",
                  "already_exists", "cancelled", "backup_invalid", "unsupported", "io", "internal", "rollback",
                  "secret_key_missing", "secret_key_invalid", "hardware_key_required", "hardware_key_unsupported",
                  "hardware_key_cancelled", "hardware_key_no_device", "hardware_key_multiple_devices",
                  "hardware_key_not_registered", "hardware_key_already_registered", "hardware_key_missing",
                  "hardware_key_downgrade", "hardware_key_pin_required", "hardware_key_pin_invalid",
                  "hardware_key_pin_blocked", "hardware_key_pin_not_set", "hardware_key_error",
                  "recovery_code_invalid", "quick_unlock_unavailable", "quick_unlock_password_required",
                  "quick_unlock_failed", "qr_no_image", "qr_not_found", "qr_not_totp", "qr_multiple", "sync_offline",
                  "sync_not_linked", "sync_link_expired", "sync_device_revoked", "sync_device_paused",
                  "sync_account_inactive", "sync_quota_exceeded", "sync_backup_too_large", "sync_too_many_vaults",
                  "sync_device_too_recent", "sync_server_error");

static_assert(EnumNames<ErrorKind>::kNames.size() == 48);

// The import engine's own warning code, under its own names.
using ImportWarningCode = import::ImportWarningCode;
template <>
struct EnumNames<ImportWarningCode> {
  static constexpr std::string_view kType = "ImportWarningCode";
  static constexpr auto kNames = import::kImportWarningCodeNames;
};

// The error object of the reply envelope: {"code": name, "message": text}, code first.
// Built unchanged from the service's error (message and kind).
struct ErrorReply {
  ErrorKind code = ErrorKind::Internal;
  std::string message;
};

// Writes the code's name as a JSON string (either style).
inline void error_kind_write(JsonWriter& w, ErrorKind kind) { value_write(w, kind); }
inline void import_warning_code_write(JsonWriter& w, ImportWarningCode code) { value_write(w, code); }

// The ErrorReply object.
void value_write(JsonWriter& w, const ErrorReply& reply);
inline void error_reply_write(JsonWriter& w, const ErrorReply& reply) { value_write(w, reply); }
// The envelope's entry "error": null on success, else the object.
inline void reply_error_write(JsonWriter& w, const std::optional<ErrorReply>& error) {
  entry_write(w, "error", error);
}

// The code named exactly `name`, or "unknown variant ..." listing all 48 names in order.
inline std::expected<ErrorKind, std::string> error_kind_from_name(std::string_view name) {
  return enum_from_name<ErrorKind>(name);
}

// A code at the reader's position: a string holding a name, or an object whose only member is a
// name with null beside it; white space around the tokens.
ReadResult<ErrorKind> error_kind_read(JsonReader& r);

}  // namespace quorel::records
