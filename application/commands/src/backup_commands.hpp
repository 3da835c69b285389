#pragma once
// The local backup commands: a backup written by hand, a backup file checked, a backup restored
// by replacement, by merge or as a new vault, and the automatic backups of the open vault read,
// changed and run at once. Every rule is the backup service's; these read the arguments in
// declared order and hand them over.

#include <expected>
#include <optional>
#include <string>

#include "quorel/commands/call_args.hpp"
#include "quorel/commands/command_frame.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/records/command_args.hpp"
#include "quorel/records/enums.hpp"
#include "quorel/records/tool_replies.hpp"
#include "quorel/service/error.hpp"

namespace quorel::service {
class AppService;
}

namespace quorel::commands {

struct BackupCreateArgs {
  std::optional<std::string> path;
  records::BackupModeDto mode = records::BackupModeDto::Primary;
  std::optional<core::SecretString> backup_password;
  std::optional<core::SecretString> pin;
  // A backup under its own password opens without the vault's credentials, so the service has
  // the master password presented again before it writes one.
  std::optional<core::SecretString> master_password;
};
struct BackupPathArgs {
  std::optional<std::string> path;
};
struct BackupRestoreArgs {
  std::optional<std::string> path;
  records::RestoreStrategy strategy = records::RestoreStrategy::Merge;
  records::RestoreCredentials credentials;
  std::optional<core::SecretString> pin;
};
struct BackupAutoSetArgs {
  records::AutoBackupSettings settings;
  bool choose_folder = false;
};

std::expected<BackupCreateArgs, std::string> backup_create_read(const CallArgs& args);
std::expected<BackupPathArgs, std::string> backup_path_read(const CallArgs& args);
std::expected<BackupRestoreArgs, std::string> backup_restore_read(const CallArgs& args);
std::expected<BackupAutoSetArgs, std::string> backup_auto_set_read(const CallArgs& args);

service::AppResult<records::BackupResult> backup_create_job(service::AppService& service, BackupCreateArgs& args);
service::AppResult<records::BackupCheck> backup_verify_job(service::AppService& service, BackupPathArgs& args);
service::AppResult<records::RestoreResult> backup_restore_job(service::AppService& service, BackupRestoreArgs& args);
service::AppResult<records::AutoBackupStatus> backup_auto_get_job(service::AppService& service);
service::AppResult<records::AutoBackupStatus> backup_auto_set_job(service::AppService& service,
                                                                  BackupAutoSetArgs& args);
service::AppResult<records::BackupResult> backup_auto_run_now_job(service::AppService& service);

}  // namespace quorel::commands
