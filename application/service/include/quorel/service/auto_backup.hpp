#pragma once
// Automatic backups: the per-vault settings and history in "auto-backup.json", the status shown to
// the user, the due check run by the background thread and before every lock, a run on request,
// the record of a manual backup and the pruning of old copies.
//
// Lock order: the automatic-backup lock before the session lock. The due check and a run on
// request hold the automatic-backup lock for the whole backup, and the session lock while the
// snapshot is taken, so a lock of the vault requested meanwhile waits for the backup.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quorel/core/values.hpp"
#include "quorel/records/state_files.hpp"
#include "quorel/records/tool_replies.hpp"
#include "quorel/service/error.hpp"
#include "quorel/service/service.hpp"
#include "quorel/storage/backup.hpp"

namespace quorel::service {

inline constexpr std::int64_t kAutoBackupRetrySeconds = 3'600;
inline constexpr std::int64_t kBackupReminderSeconds = 2'592'000;
inline constexpr std::uint32_t kAutoBackupKeepDefault = 10;

// The parsed records of "auto-backup.json", record by record: a record that cannot be read is
// dropped alone (`damaged` is then set); a text that is no JSON object gives nothing.
struct AutoBackupParse {
  records::BackupStateFile data;
  bool damaged = false;
};

AppResult<records::AutoBackupStatus> service_backup_auto_get(AppService& service);
AppResult<records::AutoBackupStatus> service_backup_auto_set(AppService& service,
                                                             const records::AutoBackupSettings& settings,
                                                             bool choose_folder);
// True when a backup ran and was recorded, false when none was due or no vault is open.
AppResult<bool> auto_backup_due_check(AppService& service, std::int64_t now);
AppResult<records::BackupResult> service_backup_auto_run_now(AppService& service);

}  // namespace quorel::service
