/*
 * Holds the plain value types that command replies are built from and declares a value_write
 * overload for each, which turns a filled record into JSON through a JsonWriter. Code elsewhere
 * fills a record, often by nesting one in another, as a status inside an enable result or an entry
 * inside a run result. SyncDevice and CloudEntry are also what the server reply conversions
 * produce. The types check nothing themselves: flags, optionals and states are independent
 * members, so whoever fills a record must keep them consistent. Enumerations carry their text
 * names beside them.
 */
#pragma once
// Reply records of the hardware-key, recovery, quick-unlock, sync, server-backup, update,
// installation and Emergency Kit commands, with the enumerations only they write.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorel/core/secret.hpp"
#include "quorel/records/error_codes.hpp"
#include "quorel/records/settings.hpp"
#include "quorel/records/vault_replies.hpp"

namespace quorel::records {

enum class HardwareKeyUnsupportedReason : std::uint8_t { Os, ApiMissing, ApiTooOld, Extension, Transport };
// The names stand in enumerator order: ApiTooOld is third and so is "api_too_old". Adding or
// moving an enumerator needs the same change in this list.
QUOREL_ENUM_NAMES(HardwareKeyUnsupportedReason, "os", "api_missing", "api_too_old", "extension", "transport");

struct HardwareKeyInfo {
  std::string slot_id;
  std::optional<std::string> name;
  std::optional<std::int64_t> registered_at;
};

struct HardwareKeyStatus {
  bool supported = false;
  std::optional<HardwareKeyUnsupportedReason> reason;
  bool active = false;
  std::vector<HardwareKeyInfo> keys;
  // Nothing here ties this number to the length of keys; the vector itself accepts more than four.
  std::uint32_t max_keys = 4;
  // A flag here, unlike the member of the same name in HardwareKeyEnableResult, which carries the
  // code itself.
  bool recovery_code = false;
};

struct HardwareKeyEnableResult {
  HardwareKeyStatus status;
  // Kept in a SecretString, which wipes itself on release; a copy in an ordinary std::string would
  // lose that.
  core::SecretString recovery_code;
};

struct RecoveryCodeResult {
  core::SecretString recovery_code;
};

struct RecoveryUnlockResult {
  VaultInfo vault;
  bool hardware_key_active = false;
};

struct RecoveryFinishResult {
  std::uint64_t item_count = 0;
  core::SecretString recovery_code;
  std::optional<core::SecretString> secret_key;
};

enum class QuickUnlockMethod : std::uint8_t { WindowsHello, TouchId };
QUOREL_ENUM_NAMES(QuickUnlockMethod, "windows_hello", "touch_id");
enum class QuickUnlockReason : std::uint8_t { Os, NotImplemented, NotConfigured, RemoteSession, HardwareKey };
QUOREL_ENUM_NAMES(QuickUnlockReason, "os", "not_implemented", "not_configured", "remote_session", "hardware_key");

// The defaults describe a feature that is neither available nor enabled, with no reason given, so
// code reporting it as unavailable has to set reason itself.
struct QuickUnlockStatus {
  bool available = false;
  bool enabled = false;
  std::optional<QuickUnlockMethod> method;
  std::optional<QuickUnlockReason> reason;
  std::optional<std::int64_t> expires_at;
};

enum class SyncState : std::uint8_t { Unlinked, Linking, Active, Paused, Revoked, AccountInactive };
QUOREL_ENUM_NAMES(SyncState, "unlinked", "linking", "active", "paused", "revoked", "account_inactive");

struct SyncStatus {
  SyncState state = SyncState::Unlinked;
  std::optional<std::string> account_email;
  std::optional<std::string> device_id;
  std::optional<std::int64_t> last_contact_at;
};

struct LinkTicket {
  std::string code;
  std::int64_t expires_at = 0;
  std::string url;
};

struct LinkPollResult {
  // Starts as Pending, so a result that was never filled in does not report an approval.
  LinkPollState state = LinkPollState::Pending;
  std::optional<std::string> account_email;
};

// Windows and Active are only starting values. When the record comes from device_reply_convert, an
// unknown system or state refuses the device instead of leaving these defaults in place.
struct SyncDevice {
  std::string id;
  std::optional<std::string> name;
  DevicePlatform platform = DevicePlatform::Windows;
  DeviceState state = DeviceState::Active;
  std::int64_t linked_at = 0;
  // None can also mean that the server sent a last contact that could not be read, since the
  // conversion drops that value and keeps the device.
  std::optional<std::int64_t> last_seen_on;
  bool is_this = false;
};

struct SyncOverview {
  SyncStatus status;
  std::vector<SyncDevice> devices;
  bool paused_by_support = false;
};

// The last attempt and the last upload are separate, so a failed run can be recorded without
// losing the time of the last successful one.
struct CloudBackupStatus {
  bool enabled = false;
  std::optional<std::int64_t> last_upload_at;
  std::optional<std::int64_t> last_attempt_at;
  std::optional<ErrorKind> last_error;
  bool available = false;
};

struct CloudEntry {
  std::string id;
  std::string vault_id;
  // The server's reply has no such member; the name comes from the map of local vault names,
  // looked up by vault id.
  std::optional<std::string> local_vault_name;
  std::int64_t created_at = 0;
  std::int64_t uploaded_at = 0;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> app_version;
  std::optional<std::string> device_name;
  bool weekly = false;
};

struct CloudBackupRunResult {
  // Not optional, so an entry is present even when unchanged is true.
  CloudEntry entry;
  bool unchanged = false;
};

struct UpdateCheckResult {
  std::string current_version;
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  bool critical = false;
};

enum class UpdateInstallState : std::uint8_t { NotAvailable, ReadyToRestart };
QUOREL_ENUM_NAMES(UpdateInstallState, "not_available", "ready_to_restart");

struct UpdateInstallResult {
  UpdateInstallState state = UpdateInstallState::NotAvailable;
};

struct InstallationInfo {
  bool enabled = false;
  std::optional<std::string> id;
  bool pending_delete = false;
};

struct KitSaveResult {
  std::string path;
};

// Record writers (the settings reply is written by the settings record's own writer).
void value_write(JsonWriter& w, const HardwareKeyInfo& r);
void value_write(JsonWriter& w, const HardwareKeyStatus& r);
// This record carries the recovery code, so the text it is written to is as sensitive as the field
// and belongs in a SecretString buffer.
void value_write(JsonWriter& w, const HardwareKeyEnableResult& r);
void value_write(JsonWriter& w, const RecoveryCodeResult& r);
void value_write(JsonWriter& w, const RecoveryUnlockResult& r);
// The same care applies here, where the optional secret key may accompany the recovery code.
void value_write(JsonWriter& w, const RecoveryFinishResult& r);
void value_write(JsonWriter& w, const QuickUnlockStatus& r);
void value_write(JsonWriter& w, const SyncStatus& r);
void value_write(JsonWriter& w, const LinkTicket& r);
void value_write(JsonWriter& w, const LinkPollResult& r);
void value_write(JsonWriter& w, const SyncDevice& r);
void value_write(JsonWriter& w, const SyncOverview& r);
void value_write(JsonWriter& w, const CloudBackupStatus& r);
void value_write(JsonWriter& w, const CloudEntry& r);
void value_write(JsonWriter& w, const CloudBackupRunResult& r);
void value_write(JsonWriter& w, const UpdateCheckResult& r);
void value_write(JsonWriter& w, const UpdateInstallResult& r);
void value_write(JsonWriter& w, const InstallationInfo& r);
void value_write(JsonWriter& w, const KitSaveResult& r);

}  // namespace quorel::records
