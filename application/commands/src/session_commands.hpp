#pragma once
// Quick unlock of the open vault (its state, switching it on and off) and the activity ping that
// keeps the inactivity lock from running out while the user works in the window.

#include <expected>
#include <optional>
#include <string>

#include "quorel/commands/call_args.hpp"
#include "quorel/commands/command_frame.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/records/app_replies.hpp"
#include "quorel/service/error.hpp"

namespace quorel::service {
class AppService;
}

namespace quorel::commands {

struct QuickUnlockSetArgs {
  bool enabled = false;
  std::optional<core::SecretString> master_password;
};

std::expected<QuickUnlockSetArgs, std::string> quick_unlock_set_read(const CallArgs& args);

service::AppResult<records::QuickUnlockStatus> quick_unlock_status_job(service::AppService& service);
service::AppResult<records::QuickUnlockStatus> quick_unlock_set_job(service::AppService& service,
                                                                    QuickUnlockSetArgs& args);
// No service operation: the activity instant is stored here, with or without an open vault.
void session_touch_job(service::AppService& service);

}  // namespace quorel::commands
