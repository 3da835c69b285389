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

// autoLockMinutes 0..=240, clipboardClearSeconds 10..=90, quickUnlockDays 1..=30, tested in this order.
AppResult<void> validate_settings(const Settings& settings);

// A missing, unreadable, malformed or out-of-bounds file gives the whole defaults.
SettingsStore load_settings(const std::optional<std::filesystem::path>& path);
// Changes the store only on success; without a path only the memory changes.
AppResult<Settings> save_settings(SettingsStore& store, const Settings& settings);

// Writes the bytes to the target's sibling "<name>.tmp" (created 0600), flushes it to the disk
// and renames it over the target: a crash leaves either the old file or the new one.
AppResult<void> write_json_atomic(const std::filesystem::path& target, std::string_view bytes);

// The body of settings_set: saves under the settings lock, then sets the clipboard delay and
// follows the installation statistics switch.
AppResult<Settings> settings_set_run(AppService& service, const records::SettingsInput& input);

// A missing file is no failure; an unreadable or malformed one counts as 21 failures at `now`.
UnlockAttempts load_unlock_attempts(const std::optional<std::filesystem::path>& path, std::int64_t now);
// Written beside and renamed into place; a write failure is dropped.
void save_unlock_attempts(const UnlockAttempts& attempts);

}  // namespace quorel::service
