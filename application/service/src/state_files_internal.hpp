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

// What a state file's bytes read as: the value (the defaults, or what of it could be read) and
// whether anything in them could not be read.
template <class T>
struct StateParsed {
  T value;
  bool damaged = false;
};

// autoLockMinutes 0..=240, clipboardClearSeconds 10..=90, quickUnlockDays 1..=30, tested in this order.
AppResult<void> validate_settings(const Settings& settings);
// Missing, malformed or out of bounds: the whole defaults. A file that cannot be read gives the
// defaults too, marked unread: nothing that depends on the stored values acts on them.
SettingsStore load_settings(const std::optional<std::filesystem::path>& path);
// Not the record, or out of bounds: the defaults, damaged.
StateParsed<Settings> settings_parse(std::string_view bytes);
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
  // Waits up to kStateLockWait for a holder to let go; then fails (Io) rather than hang. What lies
  // at the lock's name and cannot serve as a lock (a link, a folder, a FIFO, a file this user
  // cannot open) is set aside, with a log line, and made anew. On a file system without locks the
  // change goes on without one (logged once). Every error names the file.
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

// An error about a state file: the file's name, then the cause.
AppError state_file_error(const std::filesystem::path& path, const AppError& cause);

// The file's bytes now: none only when there is no file; any other failure is an error that names
// the file.
AppResult<std::optional<std::string>> state_file_read(const std::filesystem::path& path);

// The file parsed as it is now, for a load or a refresh: the defaults when there is none; the
// read's error otherwise (the caller keeps what it has, or falls back in memory only).
template <class T, class Parse>
AppResult<T> state_file_load(const std::filesystem::path& path, Parse&& parse) {
  auto bytes = state_file_read(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return T{};
  StateParsed<T> parsed = parse(std::string_view(**bytes));
  return std::move(parsed.value);
}

// A load that could not read its file (the error names it): a log line; the caller goes on with
// the defaults in memory only.
void state_file_unread_log(const AppError& error);

// Keeps the bytes of a state file that could not be read whole beside it, under a name never read
// again ("<name>.aside-<UTC time>-<random>"), and logs it: done before the file is replaced.
AppResult<void> state_file_set_aside(const std::filesystem::path& path, std::string_view bytes);

// One change of a state file kept in memory as `memory`. Under the file's lock, `memory` is first
// replaced by the file as it is now (the defaults when there is none, else `parse` of its bytes);
// `edit` then changes a copy (answering whether anything changed, or an error), `format` gives the
// copy's bytes, and only once they are in place does `memory` take the copy. A file that cannot be
// read fails the change and nothing is written; one whose bytes did not read whole is set aside
// before it is replaced. Without a path only memory changes. On any failure the file is as it was
// and `memory` holds the file's content (or what it held, when the file could not be read).
template <class T, class Parse, class Edit, class Format>
AppResult<void> state_file_update(const std::optional<std::filesystem::path>& path, T& memory, Parse&& parse,
                                  Edit&& edit, Format&& format) {
  std::optional<StateFileLock> lock;
  std::optional<std::string> damaged;
  if (path) {
    auto taken = StateFileLock::take(*path);
    if (!taken) return std::unexpected(std::move(taken.error()));
    lock.emplace(std::move(*taken));
    auto bytes = state_file_read(*path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (!*bytes) {
      memory = T{};
    } else {
      StateParsed<T> parsed = parse(std::string_view(**bytes));
      memory = std::move(parsed.value);
      if (parsed.damaged) damaged = std::move(**bytes);
    }
  }
  T next = memory;
  AppResult<bool> changed = edit(next);
  if (!changed) return std::unexpected(std::move(changed.error()));
  if (!*changed) return {};
  if (path) {
    AppResult<std::string> text = format(next);
    if (!text) return std::unexpected(std::move(text.error()));
    if (damaged) {
      if (auto kept = state_file_set_aside(*path, *damaged); !kept) return kept;
    }
    if (auto written = write_json_atomic(*path, *text); !written)
      return std::unexpected(state_file_error(*path, written.error()));
  }
  memory = std::move(next);
  return {};
}

// A missing file is no failure; an unreadable or malformed one counts as 21 failures at `now`.
UnlockAttempts load_unlock_attempts(const std::optional<std::filesystem::path>& path, std::int64_t now);
// Written beside and renamed into place; a write failure is dropped.
void save_unlock_attempts(const UnlockAttempts& attempts);

namespace detail {
// Where the state files' log lines go (null: standard error, after "quorel: ").
using StateLogFunction = void (*)(const std::string& line);
void set_state_log_function(StateLogFunction function) noexcept;
// Test seam: consulted by each read of a state file in place of its open(2); an errno other than 0
// makes the open fail with it. Null: reads are left alone.
using ReadFault = int (*)(const std::filesystem::path& path);
void set_read_fault(ReadFault fault) noexcept;
// Test seam: replaces flock(2) on the state files' locks; nullptr restores it.
using FlockFunction = int (*)(int fd, int operation);
void set_flock_function(FlockFunction function) noexcept;
// Test seam: replaces fsync(2) in the state-file write (files and their folder); nullptr restores it.
using SyncFunction = int (*)(int fd);
void set_sync_function(SyncFunction function) noexcept;
}  // namespace detail

}  // namespace quorel::service
