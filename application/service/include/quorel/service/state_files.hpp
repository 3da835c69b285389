#pragma once
// The settings with their bounds, "settings.json" and "unlock-attempts.json", and the atomic
// JSON write every state file shares.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "quorel/records/settings.hpp"
#include "quorel/service/error.hpp"
#include "quorel/service/service.hpp"

namespace quorel::service {

// The settings as they are now (a copy taken under the settings lock): settings_get, and what the
// layers above read of them.
Settings settings_current(AppService& service);
// The body of settings_set: saves under the settings lock, then sets the clipboard delay and
// follows the installation statistics switch.
AppResult<Settings> settings_set_run(AppService& service, const records::SettingsInput& input);

}  // namespace quorel::service
