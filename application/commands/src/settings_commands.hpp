#pragma once
// The settings commands and the Emergency Kit save. settings_set is a task of its own: besides its
// job it reads the values in force before the change and, after a successful save, applies what
// lies outside the service (the deletion flush, the pending update, capture protection).

#include <expected>
#include <string>

#include "quorel/commands/call_args.hpp"
#include "quorel/commands/command_frame.hpp"
#include "quorel/records/app_replies.hpp"
#include "quorel/records/settings.hpp"
#include "quorel/service/error.hpp"

namespace quorel::service {
class AppService;
}

namespace quorel::commands {

struct SettingsSetArgs {
  records::SettingsInput settings;
};
struct EmergencyKitArgs {
  std::string vault_id;
};

std::expected<SettingsSetArgs, std::string> settings_set_read(const CallArgs& args);
std::expected<EmergencyKitArgs, std::string> emergency_kit_save_read(const CallArgs& args);

// A copy of the settings in force, taken under the settings lock.
records::Settings settings_get_job(service::AppService& service);
service::AppResult<records::KitSaveResult> emergency_kit_save_job(service::AppService& service, EmergencyKitArgs& args);

// The whole settings_set call, on the blocking pool like every command task.
void settings_set_command_run(const CommandRuntime& runtime, PendingCall& call);

}  // namespace quorel::commands
