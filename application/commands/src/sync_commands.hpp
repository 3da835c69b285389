/*
 * Declares the argument structs, readers and jobs through which the account-link commands reach
 * the sync service. A reader returns the struct or an error text, and the job then takes it by
 * reference. Commands without arguments have a job alone, which needs only the service.
 */
#pragma once
// The account link: its status, linking this computer (start, page, poll, cancel), the account's
// devices (overview, rename, revoke) and forgetting the link here. Every body is one operation of
// the sync service; the commands add nothing of their own.

#include <expected>
#include <string>

#include "quorel/commands/call_args.hpp"
#include "quorel/commands/command_frame.hpp"
#include "quorel/records/app_replies.hpp"
#include "quorel/records/enums.hpp"
#include "quorel/service/error.hpp"

namespace quorel::service {
// Named but not defined here, since the declarations below only refer to it; the full type is
// needed where its members are used.
class AppService;
}

namespace quorel::commands {

struct SyncLinkStartArgs {
  // Italian is no fallback for callers: sync_link_start_read requires lang and overwrites this
  // value, so a call without it fails.
  records::NotesLanguage lang = records::NotesLanguage::It;
  bool open_browser = false;
};
struct SyncLinkOpenArgs {
  records::NotesLanguage lang = records::NotesLanguage::It;
};
struct SyncDeviceRenameArgs {
  std::string device_id;
  std::string name;
};
struct SyncDeviceRevokeArgs {
  std::string device_id;
  // Other is just the starting value. sync_device_revoke_read requires a reason, so a call without
  // one is refused and does not pass as Other.
  records::SyncRevokeReason reason = records::SyncRevokeReason::Other;
};

std::expected<SyncLinkStartArgs, std::string> sync_link_start_read(const CallArgs& args);
std::expected<SyncLinkOpenArgs, std::string> sync_link_open_read(const CallArgs& args);
std::expected<SyncDeviceRenameArgs, std::string> sync_device_rename_read(const CallArgs& args);
std::expected<SyncDeviceRevokeArgs, std::string> sync_device_revoke_read(const CallArgs& args);

service::AppResult<records::SyncStatus> sync_status_job(service::AppService& service);
service::AppResult<records::LinkTicket> sync_link_start_job(service::AppService& service, SyncLinkStartArgs& args);
service::AppResult<void> sync_link_open_job(service::AppService& service, SyncLinkOpenArgs& args);
service::AppResult<records::LinkPollResult> sync_link_poll_job(service::AppService& service);
// The one job in this group without an AppResult, so it has no way to report a failure through its
// return value.
void sync_link_cancel_job(service::AppService& service);
service::AppResult<records::SyncOverview> sync_refresh_job(service::AppService& service);
service::AppResult<records::SyncDevice> sync_device_rename_job(service::AppService& service,
                                                               SyncDeviceRenameArgs& args);
service::AppResult<records::SyncOverview> sync_device_revoke_job(service::AppService& service,
                                                                 SyncDeviceRevokeArgs& args);
service::AppResult<records::SyncStatus> sync_unlink_local_job(service::AppService& service);

}  // namespace quorel::commands
