/*
 * Reads the arguments of the server backup commands and runs each one as a blocking call on the
 * service. Commands that need input go through a reader first, and the job then works on the
 * struct it produced; the others need nothing but the service. Results and errors come back in the
 * service's own result type, and nothing is retained between calls.
 */
#include "cloud_commands.hpp"

#include <utility>

#include "quorel/records/args.hpp"
#include "quorel/service/cloud_backup.hpp"
#include "quorel/service/sync_request.hpp"

namespace quorel::commands {

std::expected<CloudBackupSetArgs, std::string> cloud_backup_set_read(const CallArgs& args) {
  CloudBackupSetArgs out;
  QUOREL_ARG_TAKE(out.enabled, args.required<bool>("enabled"));
  return out;
}

std::expected<CloudBackupRestoreArgs, std::string> cloud_backup_restore_read(const CallArgs& args) {
  CloudBackupRestoreArgs out;
  QUOREL_ARG_TAKE(out.backup_id, args.required<std::string>("backupId"));
  // Like the other required values here, the strategy has to come from the call; the Merge default
  // in the struct does not stand in for it.
  QUOREL_ARG_TAKE(out.strategy, args.required<records::RestoreStrategy>("strategy"));
  QUOREL_ARG_TAKE(out.credentials,
                  args.required<records::RestoreCredentials>("credentials", records::restore_credentials_read));
  QUOREL_ARG_TAKE(out.pin, args.optional<core::SecretString>("pin"));
  return out;
}

std::expected<CloudBackupIdArgs, std::string> cloud_backup_id_read(const CallArgs& args) {
  CloudBackupIdArgs out;
  QUOREL_ARG_TAKE(out.backup_id, args.required<std::string>("backupId"));
  return out;
}

service::AppResult<records::CloudBackupStatus> cloud_backup_status_job(service::AppService& service) {
  return service::cloud_backup_status_run(service);
}

service::AppResult<records::CloudBackupStatus> cloud_backup_set_job(service::AppService& service,
                                                                    CloudBackupSetArgs& args) {
  return service::cloud_backup_set_run(service, args.enabled);
}

service::AppResult<records::CloudBackupRunResult> cloud_backup_run_now_job(service::AppService& service) {
  return service::cloud_backup_now_run(service);
}

service::AppResult<std::vector<records::CloudEntry>> cloud_backup_list_job(service::AppService& service) {
  return service::cloud_backup_list_run(service);
}

// Differs from the local restore in its source: a backup id picks the copy, where
// backup_restore_job passes an optional path. Strategy, credentials and PIN play the same part in
// both.
service::AppResult<records::RestoreResult> cloud_backup_restore_job(service::AppService& service,
                                                                    CloudBackupRestoreArgs& args) {
  // The restore wipes the credentials itself, whatever the outcome; the PIN goes with the arguments.
  records::RestoreCredentials credentials = std::move(args.credentials);
  return service::cloud_backup_restore_run(service, args.backup_id, args.strategy, credentials, args.pin);
}

service::AppResult<void> cloud_backup_delete_job(service::AppService& service, CloudBackupIdArgs& args) {
  // The id goes through as the call gave it, with no check for an empty or unknown value at this
  // level.
  return service::cloud_backup_delete_run(service, args.backup_id);
}

service::AppResult<void> cloud_backup_delete_all_job(service::AppService& service) {
  // Every copy of every vault of the account; whatever a 2xx reply holds is dropped unread.
  auto sent = service::sync_request_send(service, service::SyncMethod::Delete, "/v1/backup",
                                         service::SyncRequestBody::none(), true);
  // Only the error is carried over, since the success type of the request differs from the void
  // result promised here.
  if (!sent) return std::unexpected(std::move(sent.error()));
  // Empty braces build the success state of the void result, so the caller learns that the request
  // succeeded and nothing more.
  return {};
}

}  // namespace quorel::commands
