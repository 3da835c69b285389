#pragma once
// The parts of quorel/service/state_files.hpp used only inside the service.

#include "quorel/service/state_files.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "quorel/records/settings.hpp"
#include "error_internal.hpp"
#include "quorel/service/service.hpp"

namespace quorel::service {

// autoLockMinutes 0..=240, clipboardClearSeconds 10..=90, quickUnlockDays 1..=30, tested in this order.
AppResult<void> validate_settings(const Settings& settings);
// A missing, unreadable, malformed or out-of-bounds file gives the whole defaults.
SettingsStore load_settings(const std::optional<std::filesystem::path>& path);
// Changes the store only on success; without a path only the memory changes.
AppResult<Settings> save_settings(SettingsStore& store, const Settings& settings);
// Writes the bytes as the target: a 0600 file in a fresh temporary folder beside it (its own for
// each write), flushed to the disk, renamed over the target, the folder flushed: at every moment
// the target is the whole old file or the whole new one, whoever else writes it meanwhile.
AppResult<void> write_json_atomic(const std::filesystem::path& target, std::string_view bytes);
// A missing file is no failure; an unreadable or malformed one counts as 21 failures at `now`.
UnlockAttempts load_unlock_attempts(const std::optional<std::filesystem::path>& path, std::int64_t now);
// Written beside and renamed into place; a write failure is dropped.
void save_unlock_attempts(const UnlockAttempts& attempts);

namespace detail {
// Test seam: replaces fsync(2) in the state-file write (files and their folder); nullptr restores it.
using SyncFunction = int (*)(int fd);
void set_sync_function(SyncFunction function) noexcept;
}  // namespace detail

}  // namespace quorel::service
