#pragma once
// Server backups: the open vault's automatic server backup read and switched, an upload at once,
// the account's copies listed, one restored, one deleted, all deleted. Every body but the last is
// one operation of the server-backup service; deleting every copy is a single signed request.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quorel/commands/call_args.hpp"
#include "quorel/commands/command_frame.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/records/app_replies.hpp"
#include "quorel/records/command_args.hpp"
#include "quorel/records/enums.hpp"
#include "quorel/records/tool_replies.hpp"
#include "quorel/service/error.hpp"

namespace quorel::service {
class AppService;
}

namespace quorel::commands {

struct CloudBackupSetArgs {
  bool enabled = false;
};
struct CloudBackupRestoreArgs {
  std::string backup_id;
  records::RestoreStrategy strategy = records::RestoreStrategy::Merge;
  records::RestoreCredentials credentials;
  std::optional<core::SecretString> pin;
};
struct CloudBackupIdArgs {
  std::string backup_id;
};

std::expected<CloudBackupSetArgs, std::string> cloud_backup_set_read(const CallArgs& args);
std::expected<CloudBackupRestoreArgs, std::string> cloud_backup_restore_read(const CallArgs& args);
std::expected<CloudBackupIdArgs, std::string> cloud_backup_id_read(const CallArgs& args);

service::AppResult<records::CloudBackupStatus> cloud_backup_status_job(service::AppService& service);
service::AppResult<records::CloudBackupStatus> cloud_backup_set_job(service::AppService& service,
                                                                    CloudBackupSetArgs& args);
service::AppResult<records::CloudBackupRunResult> cloud_backup_run_now_job(service::AppService& service);
service::AppResult<std::vector<records::CloudEntry>> cloud_backup_list_job(service::AppService& service);
service::AppResult<records::RestoreResult> cloud_backup_restore_job(service::AppService& service,
                                                                    CloudBackupRestoreArgs& args);
service::AppResult<void> cloud_backup_delete_job(service::AppService& service, CloudBackupIdArgs& args);
service::AppResult<void> cloud_backup_delete_all_job(service::AppService& service);

}  // namespace quorel::commands
