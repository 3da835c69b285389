#pragma once
// Server backups: what this computer remembers of each vault's uploads ("cloud-backup.json"), the
// work folders the backup files pass through (marked temporary folders in "cloud-tmp"), the transfers (build, upload, list, delete, download
// and restore) and the schedule that uploads a changed vault at most once a day.
//
// Locks (members of AppService::cloud): the transfer lock is taken first and held across a whole
// upload, network included; the state, staged-slot and due-check locks are held only briefly, none
// while another of them is held, and the state lock never while the session lock is held.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/core/secret.hpp"
#include "quorel/core/temp_files.hpp"
#include "quorel/core/values.hpp"
#include "quorel/records/app_replies.hpp"
#include "quorel/records/command_args.hpp"
#include "quorel/records/enums.hpp"
#include "quorel/records/state_files.hpp"
#include "quorel/records/tool_replies.hpp"
#include "quorel/service/error.hpp"
#include "quorel/service/service.hpp"

namespace quorel::service {

// The largest download accepted, in bytes (exactly this size passes).
inline constexpr std::uint64_t kCloudDownloadLimit = 1'073'741'824;
// Files are hashed, sent and received in blocks of this size.
inline constexpr std::size_t kCloudBlockBytes = 65'536;
// The schedule: one day between uploads, an hour after a failure, the thread's check every 600 s.
inline constexpr std::int64_t kCloudUploadSpacing = 86'400;
inline constexpr std::int64_t kCloudRetrySpacing = 3'600;
inline constexpr std::int64_t kCloudCheckSpacing = 600;
// The name of a downloaded copy inside its work folder.
inline constexpr std::string_view kCloudDownloadName = "server.quorel-backup";

using CloudStateMap = std::map<std::string, records::CloudVaultState>;

// Success carries the uploaded snapshot's change counter, failure the error's kind. Never fails.
using CloudAttemptOutcome = std::expected<std::uint64_t, ErrorKind>;
// The open vault's setting and times, and whether this computer may upload at all.
AppResult<records::CloudBackupStatus> cloud_backup_status_run(AppService& service);
// Switches the open vault's automatic server backup; switching it on clears the last error.
AppResult<records::CloudBackupStatus> cloud_backup_set_run(AppService& service, bool enabled);

// ---- Transfers ----
// A new marked temporary folder of this process inside `root` (created with its parents, 0700),
// removed when released. What a killed run left there goes with the start's sweep (leftovers.hpp).
AppResult<core::TempDir> cloud_tmp_dir_create(const std::filesystem::path& root);
// Writes a primary backup of the open vault into a new work folder.
AppResult<StagedBackup> cloud_backup_build(AppService& service);
// Hashes and streams the file to the server, records the outcome in the vault's state and always
// removes the backup's work folder.
AppResult<records::CloudBackupRunResult> cloud_backup_upload(AppService& service, StagedBackup staged,
                                                             std::int64_t now);
// Builds and uploads the open vault's backup now, under the transfer lock.
AppResult<records::CloudBackupRunResult> cloud_backup_now_run(AppService& service);
// The copies the server keeps, in the server's order.
AppResult<std::vector<records::CloudEntry>> cloud_backup_list_run(AppService& service);
AppResult<void> cloud_backup_delete_run(AppService& service, std::string_view backup_id);
// Downloads the copy into `folder` as "server.quorel-backup", checking its size against `limit`
// and its SHA-256 against the server's; answers the file's path. The caller owns the folder.
AppResult<std::filesystem::path> cloud_backup_download(AppService& service, std::string_view backup_id,
                                                       const std::filesystem::path& folder, std::uint64_t limit);
// Downloads the copy into a work folder of its own and restores it through the local restore. The
// credentials are wiped before it returns, whatever the outcome; the work folder is removed.
AppResult<records::RestoreResult> cloud_backup_restore_run(AppService& service, std::string_view backup_id,
                                                           records::RestoreStrategy strategy,
                                                           records::RestoreCredentials& credentials,
                                                           const std::optional<core::SecretString>& pin);

// One pass of the "quorel-cloud-backup" thread; true when a build or an upload was attempted.
bool cloud_backup_tick(AppService& service, std::int64_t now);

}  // namespace quorel::service
