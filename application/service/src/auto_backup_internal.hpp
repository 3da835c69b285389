#pragma once
// The parts of quorel/service/auto_backup.hpp used only inside the service.

#include "quorel/service/auto_backup.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quorel/core/values.hpp"
#include "quorel/records/state_files.hpp"
#include "quorel/records/tool_replies.hpp"
#include "error_internal.hpp"
#include "quorel/service/service.hpp"
#include "quorel/storage/backup.hpp"

namespace quorel::service {

std::int64_t backup_frequency_seconds(records::BackupFrequency frequency) noexcept;
AutoBackupParse auto_backup_state_parse(std::string_view text);
// Never fails. Records with keep outside 1..100 or enabled without a folder are dropped. A file
// that cannot be read gives the empty map in memory only; one with a record or more that could not
// be read is set aside before the next change replaces it (state_file_update).
AutoBackupState auto_backup_state_load(const std::optional<std::filesystem::path>& path);
// The vault's record, or the default one (off, weekly, no folder, keep 10).
records::VaultBackupState auto_backup_state_get(const AutoBackupState& store, const core::Id& vault);
records::AutoBackupStatus auto_backup_status_compute(const records::VaultBackupState& state, std::int64_t now);
// Reads the file again into the store, so that what other programs wrote since counts; a file that
// cannot be read leaves the store as it was and is the error.
AppResult<void> auto_backup_state_refresh(AutoBackupState& store);
// Changes the vault's record as the file holds it now (state_file_update): `edit` changes only
// what the operation is about; every other record and field stays as the file has it. Answers the
// record written (the store lock must be held).
AppResult<records::VaultBackupState> auto_backup_state_change(
    AutoBackupState& store, const core::Id& vault, const std::function<void(records::VaultBackupState&)>& edit);
// Replaces the vault's whole record, on disk, then in memory (the store lock must be held).
AppResult<void> auto_backup_state_store(AutoBackupState& store, const core::Id& vault,
                                        const records::VaultBackupState& state);
// Removes what interrupted backups left in a backup folder: the temporary folders that we marked,
// that nobody holds and that are unchanged for a day (on a shared folder another computer's backup
// in progress may hold a lock this one does not see). Never fails.
void backup_folder_sweep(const std::filesystem::path& folder);
// The open vault's id (locked when none); counts as activity.
AppResult<core::Id> session_vault_id(AppService& service);
// Writes a backup of the open session's vault into `folder`, dated `created_at` (its local time
// names the file). The caller holds the session lock and has checked that a vault is open.
storage::StorageResult<storage::BackupReport> session_backup_write(AppService& service, core::BackupMode mode,
                                                                  const std::filesystem::path& folder,
                                                                  std::int64_t created_at,
                                                                  const core::KdfParams* kdf = nullptr,
                                                                  std::string_view backup_password = {});
AppResult<records::BackupResult> auto_backup_run(AppService& service, const core::Id& vault,
                                                 const records::VaultBackupState& state);
// A manual backup becomes the vault's latest; a store failure is dropped.
void auto_backup_result_record(AppService& service, const core::Id& vault, const records::BackupResult& result);
// Deletes the oldest copies of this vault beyond `keep`; answers how many were deleted. The copy
// `written` (the one just made, a file of `folder`) is never deleted and counts as the newest.
std::size_t auto_backup_prune(const std::filesystem::path& folder, std::string_view vault_name, const core::Id& vault,
                              std::uint32_t keep, const std::filesystem::path& written = {});

}  // namespace quorel::service
