#include "state_files_internal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "quorel/records/state_files.hpp"
#include "quorel/core/temp_sweep.hpp"

#include "file_util.hpp"
#include "error_internal.hpp"
#include "installation_internal.hpp"

namespace quorel::service {

using detail::file_read;
using detail::last_error;

AppResult<void> validate_settings(const Settings& s) {
  if (s.auto_lock_minutes > 240) return app_fail("minuti di blocco automatico fuori dai limiti", ErrorKind::InvalidInput);
  if (s.clipboard_clear_seconds < 10 || s.clipboard_clear_seconds > 90)
    return app_fail("tempo di svuotamento degli appunti fuori dai limiti", ErrorKind::InvalidInput);
  if (s.quick_unlock_days < 1 || s.quick_unlock_days > 30)
    return app_fail("giorni dello sblocco rapido fuori dai limiti", ErrorKind::InvalidInput);
  return {};
}

SettingsStore load_settings(const std::optional<std::filesystem::path>& path) {
  SettingsStore store;
  store.path = path;
  if (!path) return store;
  auto bytes = file_read(*path);
  if (!bytes) return store;
  auto parsed = records::settings_record_read(*bytes);
  if (!parsed || !validate_settings(*parsed)) return store;
  store.settings = *parsed;
  return store;
}

AppResult<Settings> save_settings(SettingsStore& store, const Settings& settings) {
  if (auto v = validate_settings(settings); !v) return std::unexpected(std::move(v.error()));
  if (!store.path) {
    store.settings = settings;
    return settings;
  }
  const auto text = records::settings_record_write(settings);
  if (auto w = write_json_atomic(*store.path, text.view()); !w) return std::unexpected(std::move(w.error()));
  store.settings = settings;
  return settings;
}

namespace detail {
namespace {
std::atomic<SyncFunction> g_sync{nullptr};
}  // namespace
void set_sync_function(SyncFunction function) noexcept { g_sync.store(function); }
}  // namespace detail

namespace {

int sync_fd(int fd) {
  if (auto f = detail::g_sync.load()) return f(fd);
  return ::fsync(fd);
}

using core::same_file;

// "<stem>.json.tmp" or "<stem>.json.unreadable.tmp", the stem of lower-case letters and hyphens:
// the temporary names of the state files, and nothing a user would keep in our folder.
bool state_temp_name(std::string_view name) {
  for (std::string_view tail : {std::string_view(".json.tmp"), std::string_view(".json.unreadable.tmp")}) {
    if (name.size() <= tail.size() || !name.ends_with(tail)) continue;
    const auto stem = name.substr(0, name.size() - tail.size());
    if (std::all_of(stem.begin(), stem.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; })) return true;
  }
  return false;
}

// Opens the temporary file and takes the writer's lock on it. A sweep may remove the name between
// the two; then the name is made again.
int temp_open_locked(const std::filesystem::path& temp) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    struct stat held {};
    struct stat named {};
    if (::flock(fd, LOCK_EX) == 0 && ::fstat(fd, &held) == 0 && ::lstat(temp.c_str(), &named) == 0 &&
        same_file(held, named)) {
      // Truncated again: another writer of the same file may have written between our open and lock.
      if (::ftruncate(fd, 0) == 0) return fd;
    }
    const int err = errno;
    ::close(fd);
    errno = err;
  }
  return -1;
}

}  // namespace

std::size_t state_temp_files_sweep(const std::filesystem::path& folder) {
  return core::held_temp_files_sweep(folder, state_temp_name);
}

AppResult<void> write_json_atomic(const std::filesystem::path& target, std::string_view bytes) {
  auto temp = target;
  temp.replace_extension(target.has_extension() ? target.extension().string().substr(1) + ".tmp" : "json.tmp");
  const auto folder = target.parent_path();
  (void)state_temp_files_sweep(folder);
  const int fd = temp_open_locked(temp);
  if (fd < 0) return std::unexpected(app_error_from_io(last_error()));
  ::fchmod(fd, 0600);
  auto fail = [fd] {
    const auto ec = last_error();
    ::close(fd);
    return std::unexpected(app_error_from_io(ec));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const auto n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail();
    }
    done += static_cast<std::size_t>(n);
  }
  // On the disk before the rename, so a crash never leaves a renamed but empty file.
  if (sync_fd(fd) != 0) return fail();
  // Renamed while still locked, so no sweep takes the finished file for a leftover.
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail();
  // Flushed already: closing cannot lose what the new file holds.
  (void)::close(fd);
  // The new name on the disk too; the file is in place already, so a failure here is not the write's.
  if (const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)sync_fd(dir);
    ::close(dir);
  }
  return {};
}

Settings settings_current(AppService& service) {
  std::lock_guard lock(service.settings_lock);
  return service.settings.settings;
}

AppResult<Settings> settings_set_run(AppService& service, const records::SettingsInput& input) {
  Settings next;
  bool old_stats = false;
  {
    std::lock_guard lock(service.settings_lock);
    const Settings& current = service.settings.settings;
    old_stats = current.installation_stats;
    next.auto_lock_minutes = input.auto_lock_minutes;
    next.lock_on_sleep = input.lock_on_sleep;
    next.lock_on_screen_lock = input.lock_on_screen_lock;
    next.lock_on_minimize = input.lock_on_minimize;
    next.clipboard_clear_seconds = input.clipboard_clear_seconds;
    next.screen_capture_protection = input.screen_capture_protection;
    next.language = input.language;
    next.theme = input.theme;
    next.breach_check = input.breach_check.value_or(current.breach_check);
    next.quick_unlock_days = input.quick_unlock_days.value_or(current.quick_unlock_days);
    next.update_channel = input.update_channel.value_or(current.update_channel);
    next.installation_stats = input.installation_stats.value_or(current.installation_stats);
    auto saved = save_settings(service.settings, next);
    if (!saved) return std::unexpected(std::move(saved.error()));
  }
  if (auto r = service.clipboard->set_clear_delay(next.clipboard_clear_seconds); !r)
    return std::unexpected(app_error_from_platform(r.error()));
  {
    std::lock_guard lock(service.installation_lock);
    if (old_stats && !next.installation_stats) {
      if (auto r = installation_id_retire(service.installation); !r) return std::unexpected(std::move(r.error()));
    } else if (!old_stats && next.installation_stats) {
      if (auto r = installation_id_ensure(service.installation, true); !r)
        return std::unexpected(std::move(r.error()));
    }
  }
  return next;
}

UnlockAttempts load_unlock_attempts(const std::optional<std::filesystem::path>& path, std::int64_t now) {
  UnlockAttempts attempts;
  attempts.path = path;
  if (!path) return attempts;
  auto bytes = file_read(*path);
  if (!bytes) {
    // Only a file that is not there means "never failed"; one we cannot read counts as the worst.
    std::error_code ec;
    if (!std::filesystem::exists(*path, ec) && !ec) return attempts;
    attempts.failures = 21;
    attempts.last_failure = now;
    return attempts;
  }
  auto record = records::unlock_attempts_record_read(*bytes);
  if (!record) {
    attempts.failures = 21;
    attempts.last_failure = now;
    return attempts;
  }
  attempts.failures = record->failures;
  attempts.last_failure = record->last_failure;
  return attempts;
}

void save_unlock_attempts(const UnlockAttempts& attempts) {
  if (!attempts.path) return;
  const auto text = records::unlock_attempts_record_write({attempts.failures, attempts.last_failure});
  (void)write_json_atomic(*attempts.path, text.view());
}

}  // namespace quorel::service
