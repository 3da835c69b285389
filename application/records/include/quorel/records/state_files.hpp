#pragma once
// The small JSON state files of the application folder besides "settings.json": their records,
// their readers (from the whole file content; all or nothing; no meaning checked) and their
// writers. Owners load and save them and decide what a failed read means.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/core/secret.hpp"
#include "quorel/records/enums.hpp"
#include "quorel/records/error_codes.hpp"
#include "quorel/records/json.hpp"
#include "quorel/records/read_common.hpp"

namespace quorel::records {

// One vault's automatic-backup settings and last outcome ("auto-backup.json").
struct VaultBackupState {
  bool enabled = false;
  BackupFrequency frequency = BackupFrequency::Weekly;
  std::optional<std::string> folder;
  std::uint32_t keep = 0;
  std::optional<std::int64_t> last_backup_at;
  std::optional<std::string> last_backup_path;
  std::optional<std::int64_t> last_attempt_at;
  std::optional<ErrorKind> last_error;

  friend bool operator==(const VaultBackupState&, const VaultBackupState&) = default;
};

// One vault's server-backup state ("cloud-backup.json").
struct CloudVaultState {
  bool enabled = true;
  std::optional<std::int64_t> last_upload_at;
  std::optional<std::uint64_t> last_uploaded_counter;
  std::optional<std::int64_t> last_attempt_at;
  std::optional<ErrorKind> last_error;

  friend bool operator==(const CloudVaultState&, const CloudVaultState&) = default;
};

// The root record of "auto-backup.json" (named StateFile in failure texts): states by vault id.
struct BackupStateFile {
  std::map<std::string, VaultBackupState> vaults;
  friend bool operator==(const BackupStateFile&, const BackupStateFile&) = default;
};

// The root record of "cloud-backup.json" (also named StateFile in failure texts).
struct CloudStateFile {
  std::map<std::string, CloudVaultState> vaults;
  friend bool operator==(const CloudStateFile&, const CloudStateFile&) = default;
};

// The record of "installation.json". "pendingDelete" is an older single form, read and never written.
struct Saved {
  std::optional<std::string> id;
  std::optional<std::string> pending_delete;
  std::vector<std::string> pending_deletes;
  friend bool operator==(const Saved&, const Saved&) = default;
};

// The record of "vaults.json".
struct RegistryData {
  std::vector<std::filesystem::path> external;
  std::vector<std::filesystem::path> hidden;
  std::map<std::string, std::string> names;  // display names by path text
  friend bool operator==(const RegistryData&, const RegistryData&) = default;
};

// The record of "unlock-attempts.json" (named Record in failure texts).
struct UnlockAttemptsRecord {
  std::uint32_t failures = 0;
  std::int64_t last_failure = 0;
  friend bool operator==(const UnlockAttemptsRecord&, const UnlockAttemptsRecord&) = default;
};

// ---- Readers of whole files ----
ReadResult<BackupStateFile> backup_state_file_read(std::string_view bytes);
ReadResult<CloudStateFile> cloud_state_file_read(std::string_view bytes);
ReadResult<Saved> installation_saved_read(std::string_view bytes);
ReadResult<RegistryData> registry_data_read(std::string_view bytes);
ReadResult<UnlockAttemptsRecord> unlock_attempts_record_read(std::string_view bytes);

// One per-vault record at the reader's position (also the value readers of the vault maps).
ReadResult<void> value_read(JsonReader& r, VaultBackupState& out);
ReadResult<void> value_read(JsonReader& r, CloudVaultState& out);
inline ReadResult<void> vault_backup_state_read(JsonReader& r, VaultBackupState& out) { return value_read(r, out); }
inline ReadResult<void> cloud_vault_state_read(JsonReader& r, CloudVaultState& out) { return value_read(r, out); }

// ---- Writers ----
// The per-vault records, every key every time, absent values as null.
void value_write(JsonWriter& w, const VaultBackupState& state);
void value_write(JsonWriter& w, const CloudVaultState& state);
inline void vault_backup_state_write(JsonWriter& w, const VaultBackupState& s) { value_write(w, s); }
inline void cloud_vault_state_write(JsonWriter& w, const CloudVaultState& s) { value_write(w, s); }

// Whole files, pretty, no line break after the last brace; maps in ascending key order.
core::SecretString backup_state_file_write(const BackupStateFile& file);
core::SecretString cloud_state_file_write(const CloudStateFile& file);
// "id" only when present, "pendingDeletes" only when not empty: "{}" when neither.
core::SecretString installation_saved_write(const Saved& saved);
// Fails with "path contains invalid UTF-8 characters" when a path is not valid UTF-8.
std::expected<core::SecretString, std::string> registry_data_write(const RegistryData& data);
// Compact: {"failures":n,"lastFailure":t}.
core::SecretString unlock_attempts_record_write(const UnlockAttemptsRecord& record);

}  // namespace quorel::records
