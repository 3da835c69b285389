/*
 * Connects the account-link commands to the sync service. Where a command has arguments, a reader
 * converts them into a struct and the job passes its fields on to one operation. Nothing is kept
 * here between calls: opening, polling and cancelling a link carry no ticket or id, so what ties
 * them to the started link lies behind the service. Results and errors come back as the service
 * gave them.
 */
#include "sync_commands.hpp"

#include "quorel/records/args.hpp"
#include "quorel/service/sync_account.hpp"
#include "quorel/service/sync_state.hpp"

namespace quorel::commands {

// Both arguments are required, so a missing openBrowser is an error and is not taken as false.
std::expected<SyncLinkStartArgs, std::string> sync_link_start_read(const CallArgs& args) {
  SyncLinkStartArgs out;
  QUOREL_ARG_TAKE(out.lang, args.required<records::NotesLanguage>("lang"));
  QUOREL_ARG_TAKE(out.open_browser, args.required<bool>("openBrowser"));
  return out;
}

std::expected<SyncLinkOpenArgs, std::string> sync_link_open_read(const CallArgs& args) {
  SyncLinkOpenArgs out;
  QUOREL_ARG_TAKE(out.lang, args.required<records::NotesLanguage>("lang"));
  return out;
}

std::expected<SyncDeviceRenameArgs, std::string> sync_device_rename_read(const CallArgs& args) {
  SyncDeviceRenameArgs out;
  QUOREL_ARG_TAKE(out.device_id, args.required<std::string>("deviceId"));
  QUOREL_ARG_TAKE(out.name, args.required<std::string>("name"));
  return out;
}

std::expected<SyncDeviceRevokeArgs, std::string> sync_device_revoke_read(const CallArgs& args) {
  SyncDeviceRevokeArgs out;
  QUOREL_ARG_TAKE(out.device_id, args.required<std::string>("deviceId"));
  QUOREL_ARG_TAKE(out.reason, args.required<records::SyncRevokeReason>("reason"));
  return out;
}

service::AppResult<records::SyncStatus> sync_status_job(service::AppService& service) {
  return service::sync_status_run(service);
}

service::AppResult<records::LinkTicket> sync_link_start_job(service::AppService& service, SyncLinkStartArgs& args) {
  return service::sync_link_start_run(service, args.lang, args.open_browser);
}

// Success carries no value here: it says only that the operation reported no error.
service::AppResult<void> sync_link_open_job(service::AppService& service, SyncLinkOpenArgs& args) {
  return service::sync_link_open_run(service, args.lang);
}

service::AppResult<records::LinkPollResult> sync_link_poll_job(service::AppService& service) {
  return service::sync_link_poll_run(service);
}

void sync_link_cancel_job(service::AppService& service) { service::sync_link_cancel_run(service); }

service::AppResult<records::SyncOverview> sync_refresh_job(service::AppService& service) {
  return service::sync_refresh_run(service);
}

service::AppResult<records::SyncDevice> sync_device_rename_job(service::AppService& service,
                                                               SyncDeviceRenameArgs& args) {
  // The device id and the name are both strings, so swapping them would still compile; keep the id
  // first.
  return service::sync_device_rename_run(service, args.device_id, args.name);
}

service::AppResult<records::SyncOverview> sync_device_revoke_job(service::AppService& service,
                                                                 SyncDeviceRevokeArgs& args) {
  // Gives back a whole SyncOverview, where renaming returns just the one SyncDevice, so a caller
  // updates its view differently after each.
  return service::sync_device_revoke_run(service, args.device_id, args.reason);
}

service::AppResult<records::SyncStatus> sync_unlink_local_job(service::AppService& service) {
  return service::sync_unlink_local_run(service);
}

}  // namespace quorel::commands
