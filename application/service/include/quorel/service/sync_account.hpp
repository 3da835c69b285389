#pragma once
// The account as this computer sees it once linked (this device's status, the account's devices,
// renaming and revoking them, the background refresh) and the linking itself (start, page, poll,
// cancel).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quorel/records/app_replies.hpp"
#include "quorel/records/enums.hpp"
#include "quorel/service/customer_pages.hpp"
#include "quorel/service/error.hpp"
#include "quorel/service/sync_request.hpp"
#include "quorel/service/sync_state.hpp"

namespace quorel::service {

class AppService;

// ---- Overview and devices ----
AppResult<records::SyncOverview> sync_refresh_run(AppService& service);
AppResult<records::SyncDevice> sync_device_rename_run(AppService& service, std::string_view device_id,
                                                      std::string_view name);
AppResult<records::SyncOverview> sync_device_revoke_run(AppService& service, std::string_view device_id,
                                                        records::SyncRevokeReason reason);
// The background step: refreshes a linked device after six hours without contact.
bool sync_refresh_tick(AppService& service, std::int64_t now);

AppResult<records::LinkTicket> sync_link_start_run(AppService& service, records::NotesLanguage lang,
                                                   bool open_browser);
AppResult<void> sync_link_open_run(AppService& service, records::NotesLanguage lang);
AppResult<records::LinkPollResult> sync_link_poll_run(AppService& service);
void sync_link_cancel_run(AppService& service);

}  // namespace quorel::service
