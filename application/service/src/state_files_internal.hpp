#pragma once
// The parts of quorel/service/state_files.hpp used only inside the service.

#include "quorel/service/state_files.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quorel/records/settings.hpp"
#include "error_internal.hpp"
#include "quorel/service/service.hpp"

namespace quorel::service {

// autoLockMinutes 0..=240, clipboardClearSeconds 10..=90, quickUnlockDays 1..=30, tested in this order.
AppResult<void> validate_settings(const Settings& settings);
// A missing, unreadable, malformed or out-of-bounds file gives the whole defaults.
SettingsStore load_settings(const std::optional<std::filesystem::path>& path);
Settings settings_parse(const std::optional<std::string>& bytes);
// Changes the store only on success; without a path only the memory changes.
AppResult<Settings> save_settings(SettingsStore& store, const Settings& settings);
// Writes the bytes as the target: a 0600 file in a fresh temporary folder beside it (its own for
// each write), flushed to the disk, renamed over the target, the folder flushed: at every moment
// the target is the whole old file or the whole new one, whoever else writes it meanwhile.
AppResult<void> write_json_atomic(const std::filesystem::path& target, std::string_view bytes);

// ---- Read-modify-write of the shared state files ----
// Several programs may use one application folder at once (the window and the command runner, two
// sessions, a home shared over the network). No change may be made to a copy loaded earlier: each
// one is made under an exclusive lock, on the file as it is then.

// An exclusive flock on "<state file>.lock" beside a state file; the state file itself cannot carry
// the lock, as every write replaces it by a rename. Released when dropped.
class StateFileLock {
 public:
  // Waits up to kStateLockWait for a holder to let go; then fails (Io) rather than hang.
  static AppResult<StateFileLock> take(const std::filesystem::path& state_file);

  StateFileLock() noexcept = default;
  StateFileLock(StateFileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  StateFileLock& operator=(StateFileLock&& other) noexcept;
  StateFileLock(const StateFileLock&) = delete;
  StateFileLock& operator=(const StateFileLock&) = delete;
  ~StateFileLock();

 private:
  int fd_ = -1;
};

inline constexpr std::chrono::seconds kStateLockWait{10};

// The file's bytes now, none when missing or unreadable.
std::optional<std::string> state_file_read(const std::filesystem::path& path);

// One change of a state file kept in memory as `memory`. Under the file's lock, `memory` is first
// replaced by the file as it is now (`parse` of its bytes, none when missing or unreadable); `edit`
// then changes a copy (answering whether anything changed, or an error), `format` gives the copy's
// bytes, and only once they are in place does `memory` take the copy. Without a path only memory
// changes. On any failure the file is as it was and `memory` holds the file's content.
template <class T, class Parse, class Edit, class Format>
AppResult<void> state_file_update(const std::optional<std::filesystem::path>& path, T& memory, Parse&& parse,
                                  Edit&& edit, Format&& format) {
  std::optional<StateFileLock> lock;
  if (path) {
    auto taken = StateFileLock::take(*path);
    if (!taken) return std::unexpected(std::move(taken.error()));
    lock.emplace(std::move(*taken));
    memory = parse(state_file_read(*path));
  }
  T next = memory;
  AppResult<bool> changed = edit(next);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (!*changed) return {};
  if (path) {
    AppResult<std::string> text = format(next);
    if (!text) return std::unexpected(std::move(text.error()));
    if (auto written = write_json_atomic(*path, *text); !written) return written;
  }
  memory = std::move(next);
  return {};
}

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
