/*
 * Converts state records to and from JSON text: backup and cloud state per vault, installation
 * data, the registry and unlock attempts. Reading goes through a member table, while writing lists
 * its entries by hand, so renaming a key takes a change in both places. The readers take the whole
 * text and the writers return the whole text; neither opens a file. Most writers cannot report a
 * failure, but the registry writer can, because its path lists may be refused.
 */
#include "quorel/records/state_files.hpp"

#include <array>

#include "quorel/records/file_read.hpp"
#include "quorel/records/record_helpers.hpp"

namespace quorel::records {

namespace {

using enum MemberSort;

// No row is Required, so an empty object is a readable state and a key added later does not shut
// out older text. A new row should keep to that.
constexpr std::array kVaultBackupStateMembers = {
    file_member<&VaultBackupState::enabled>("enabled", Defaulted),
    file_member<&VaultBackupState::frequency>("frequency", Defaulted),
    file_member<&VaultBackupState::folder>("folder", OptionalDefaulted),
    file_member<&VaultBackupState::keep>("keep", Defaulted),
    file_member<&VaultBackupState::last_backup_at>("lastBackupAt", OptionalDefaulted),
    file_member<&VaultBackupState::last_backup_path>("lastBackupPath", OptionalDefaulted),
    file_member<&VaultBackupState::last_attempt_at>("lastAttemptAt", OptionalDefaulted),
    file_member<&VaultBackupState::last_error>("lastError", OptionalDefaulted),
};

constexpr std::array kCloudVaultStateMembers = {
    file_member<&CloudVaultState::enabled>("enabled", Defaulted),
    file_member<&CloudVaultState::last_upload_at>("lastUploadAt", OptionalDefaulted),
    file_member<&CloudVaultState::last_uploaded_counter>("lastUploadedCounter", OptionalDefaulted),
    file_member<&CloudVaultState::last_attempt_at>("lastAttemptAt", OptionalDefaulted),
    file_member<&CloudVaultState::last_error>("lastError", OptionalDefaulted),
};

constexpr std::array kBackupStateFileMembers = {
    file_member<&BackupStateFile::vaults>("vaults", Defaulted),
};

constexpr std::array kCloudStateFileMembers = {
    file_member<&CloudStateFile::vaults>("vaults", Defaulted),
};

// The pendingDelete key is read but installation_saved_write does not write it. A value found
// there has to be carried over to pending_deletes before saving if it is to survive the next
// write.
constexpr std::array kSavedMembers = {
    file_member<&Saved::id>("id", OptionalDefaulted),
    file_member<&Saved::pending_delete>("pendingDelete", OptionalDefaulted),
    file_member<&Saved::pending_deletes>("pendingDeletes", Defaulted),
};

constexpr std::array kRegistryDataMembers = {
    file_member<&RegistryData::external>("external", Defaulted),
    file_member<&RegistryData::hidden>("hidden", Defaulted),
    file_member<&RegistryData::names>("names", Defaulted),
};

// Both members are Required, unlike the rows of the other tables here: a record that lacks either
// one is refused instead of being filled with defaults.
constexpr std::array kUnlockAttemptsMembers = {
    file_member<&UnlockAttemptsRecord::failures>("failures", Required),
    file_member<&UnlockAttemptsRecord::last_failure>("lastFailure", Required),
};

}  // namespace

// Searches the same table the reader uses, so the two cannot disagree about which keys exist.
// Reordering the rows changes the positions returned.
std::optional<std::size_t> vault_backup_state_key_match(std::string_view key) noexcept {
  return member_position(key, kVaultBackupStateMembers);
}

// This overload and the next let a single vault's state be read as a value inside a larger
// document, such as the entries under vaults.
ReadResult<void> value_read(JsonReader& r, VaultBackupState& out) {
  return file_record_read(r, out, kVaultBackupStateMembers, "VaultBackupState");
}

ReadResult<void> value_read(JsonReader& r, CloudVaultState& out) {
  return file_record_read(r, out, kCloudVaultStateMembers, "CloudVaultState");
}

// Both vault state readers pass the name StateFile, so that name does not tell which of the two
// was being read.
ReadResult<BackupStateFile> backup_state_file_read(std::string_view bytes) {
  return file_document_read(bytes, kBackupStateFileMembers, "StateFile");
}

ReadResult<CloudStateFile> cloud_state_file_read(std::string_view bytes) {
  return file_document_read(bytes, kCloudStateFileMembers, "StateFile");
}

ReadResult<Saved> installation_saved_read(std::string_view bytes) {
  return file_document_read(bytes, kSavedMembers, "Saved");
}

ReadResult<RegistryData> registry_data_read(std::string_view bytes) {
  return file_document_read(bytes, kRegistryDataMembers, "RegistryData");
}

ReadResult<UnlockAttemptsRecord> unlock_attempts_record_read(std::string_view bytes) {
  return file_document_read(bytes, kUnlockAttemptsMembers, "Record");
}

// Optional members are handed to entry_write even when empty, so how an empty one looks is decided
// there. Compare installation_saved_write, which skips them itself.
void value_write(JsonWriter& w, const VaultBackupState& s) {
  w.begin_object();
  entry_write(w, "enabled", s.enabled);
  entry_write(w, "frequency", s.frequency);
  entry_write(w, "folder", s.folder);
  entry_write(w, "keep", s.keep);
  entry_write(w, "lastBackupAt", s.last_backup_at);
  entry_write(w, "lastBackupPath", s.last_backup_path);
  entry_write(w, "lastAttemptAt", s.last_attempt_at);
  entry_write(w, "lastError", s.last_error);
  w.end_object();
}

void value_write(JsonWriter& w, const CloudVaultState& s) {
  w.begin_object();
  entry_write(w, "enabled", s.enabled);
  entry_write(w, "lastUploadAt", s.last_upload_at);
  entry_write(w, "lastUploadedCounter", s.last_uploaded_counter);
  entry_write(w, "lastAttemptAt", s.last_attempt_at);
  entry_write(w, "lastError", s.last_error);
  w.end_object();
}

namespace {

// Both backup state files: {"vaults": {id: record, ...}}.
template <class File>
core::SecretString vaults_file_write(const File& file) {
  core::SecretString out;
  JsonWriter w(out, JsonStyle::Pretty);
  w.begin_object();
  entry_write(w, "vaults", file.vaults);
  w.end_object();
  return out;
}

}  // namespace

core::SecretString backup_state_file_write(const BackupStateFile& file) { return vaults_file_write(file); }

core::SecretString cloud_state_file_write(const CloudStateFile& file) { return vaults_file_write(file); }

core::SecretString installation_saved_write(const Saved& saved) {
  core::SecretString out;
  JsonWriter w(out, JsonStyle::Pretty);
  w.begin_object();
  // An absent id and an empty list are left out altogether, so a record with neither is written as
  // an empty object. Reading that back works because no row of kSavedMembers is Required.
  if (saved.id) entry_write(w, "id", saved.id);
  if (!saved.pending_deletes.empty()) entry_write(w, "pendingDeletes", saved.pending_deletes);
  w.end_object();
  return out;
}

std::expected<core::SecretString, std::string> registry_data_write(const RegistryData& data) {
  core::SecretString out;
  JsonWriter w(out, JsonStyle::Pretty);
  w.begin_object();
  // Writing paths can fail, and then the function returns at once with the error. The half-written
  // object stays in the local text and is dropped with it, so a caller gets either complete JSON
  // or an error, and can keep its earlier data in the second case.
  if (auto r = registry_paths_write(w, "external", data.external); !r) return std::unexpected(std::move(r.error()));
  if (auto r = registry_paths_write(w, "hidden", data.hidden); !r) return std::unexpected(std::move(r.error()));
  // Names are written last and have no failure to report, so once both path lists are through the
  // object is sure to be closed.
  entry_write(w, "names", data.names);
  w.end_object();
  return out;
}

core::SecretString unlock_attempts_record_write(const UnlockAttemptsRecord& record) {
  core::SecretString out;
  // Written compactly, while the other writers here indent their output. The reader does not
  // depend on the layout.
  JsonWriter w(out, JsonStyle::Compact);
  w.begin_object();
  entry_write(w, "failures", record.failures);
  entry_write(w, "lastFailure", record.last_failure);
  w.end_object();
  return out;
}

}  // namespace quorel::records
