/*
 * Turns calls about local backups into typed arguments and passes them to the backup service. Each
 * reader fills one argument struct from the call, or gives back a message in place of it; the
 * matching job then receives that struct by reference together with the service. Jobs move out the
 * values whose lifetime should end with the operation and leave the others in the struct, which
 * outlives the service call. No state is kept here between calls.
 */
#include "backup_commands.hpp"

#include <utility>

#include "quorel/records/args.hpp"
#include "quorel/service/auto_backup.hpp"
#include "quorel/service/backup_ops.hpp"

namespace quorel::commands {

std::expected<BackupCreateArgs, std::string> backup_create_read(const CallArgs& args) {
  BackupCreateArgs out;
  QUOREL_ARG_TAKE(out.path, args.optional<std::string>("path"));
  // The mode is read as a required argument, so the Primary default in the struct is only an
  // initial value and not a fallback.
  QUOREL_ARG_TAKE(out.mode, args.required<records::BackupModeDto>("mode"));
  QUOREL_ARG_TAKE(out.backup_password, args.optional<core::SecretString>("backupPassword"));
  QUOREL_ARG_TAKE(out.pin, args.optional<core::SecretString>("pin"));
  // No reader compares this with backupPassword: whether the combination is acceptable is left to
  // the service call.
  QUOREL_ARG_TAKE(out.master_password, args.optional<core::SecretString>("masterPassword"));
  return out;
}

std::expected<BackupPathArgs, std::string> backup_path_read(const CallArgs& args) {
  BackupPathArgs out;
  QUOREL_ARG_TAKE(out.path, args.optional<std::string>("path"));
  return out;
}

std::expected<BackupRestoreArgs, std::string> backup_restore_read(const CallArgs& args) {
  BackupRestoreArgs out;
  QUOREL_ARG_TAKE(out.path, args.optional<std::string>("path"));
  QUOREL_ARG_TAKE(out.strategy, args.required<records::RestoreStrategy>("strategy"));
  // The credentials are a composite value, so their own reader function is passed along with the
  // key.
  QUOREL_ARG_TAKE(out.credentials,
                  args.required<records::RestoreCredentials>("credentials", records::restore_credentials_read));
  QUOREL_ARG_TAKE(out.pin, args.optional<core::SecretString>("pin"));
  return out;
}

std::expected<BackupAutoSetArgs, std::string> backup_auto_set_read(const CallArgs& args) {
  BackupAutoSetArgs out;
  QUOREL_ARG_TAKE(out.settings,
                  args.required<records::AutoBackupSettings>("settings", records::auto_backup_settings_read));
  QUOREL_ARG_TAKE(out.choose_folder, args.required<bool>("chooseFolder"));
  return out;
}

service::AppResult<records::BackupResult> backup_create_job(service::AppService& service, BackupCreateArgs& args) {
  // The path and the backup password are the operation's from here; the PIN and the master
  // password are wiped with the arguments when the job ends.
  const std::optional<std::string> path = std::move(args.path);
  // A moved-from optional still reports a value if it had one, so neither args.path nor
  // args.backup_password may be consulted after these moves.
  const std::optional<core::SecretString> backup_password = std::move(args.backup_password);
  return service::service_backup_create(service, path, args.mode, backup_password, args.pin, args.master_password);
}

service::AppResult<records::BackupCheck> backup_verify_job(service::AppService& service, BackupPathArgs& args) {
  const std::optional<std::string> path = std::move(args.path);
  return service::service_backup_verify(service, path);
}

service::AppResult<records::RestoreResult> backup_restore_job(service::AppService& service, BackupRestoreArgs& args) {
  // The operation wipes the credentials itself, whatever the outcome.
  const std::optional<std::string> path = std::move(args.path);
  // The local is not const, because the operation has to be able to overwrite the credentials in
  // place. The PIN stays in the arguments and is only lent to the call.
  records::RestoreCredentials credentials = std::move(args.credentials);
  return service::service_backup_restore(service, path, args.strategy, credentials, args.pin);
}

service::AppResult<records::AutoBackupStatus> backup_auto_get_job(service::AppService& service) {
  return service::service_backup_auto_get(service);
}

service::AppResult<records::AutoBackupStatus> backup_auto_set_job(service::AppService& service,
                                                                  BackupAutoSetArgs& args) {
  // Only the settings are moved out. The choose_folder flag travels beside them as a separate
  // parameter, so it is not part of the settings value the service receives.
  const records::AutoBackupSettings settings = std::move(args.settings);
  return service::service_backup_auto_set(service, settings, args.choose_folder);
}

service::AppResult<records::BackupResult> backup_auto_run_now_job(service::AppService& service) {
  return service::service_backup_auto_run_now(service);
}

}  // namespace quorel::commands
