#include "state_files_internal.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "quorel/records/state_files.hpp"
#include "quorel/core/temp_files.hpp"

#include "file_util.hpp"
#include "error_internal.hpp"
#include "installation_internal.hpp"

namespace quorel::service {

using detail::file_read;

AppResult<void> validate_settings(const Settings& s) {
  if (s.auto_lock_minutes > 240) return app_fail("minuti di blocco automatico fuori dai limiti", ErrorKind::InvalidInput);
  if (s.clipboard_clear_seconds < 10 || s.clipboard_clear_seconds > 90)
    return app_fail("tempo di svuotamento degli appunti fuori dai limiti", ErrorKind::InvalidInput);
  if (s.quick_unlock_days < 1 || s.quick_unlock_days > 30)
    return app_fail("giorni dello sblocco rapido fuori dai limiti", ErrorKind::InvalidInput);
  return {};
}

Settings settings_parse(const std::optional<std::string>& bytes) {
  if (!bytes) return {};
  auto parsed = records::settings_record_read(*bytes);
  if (!parsed || !validate_settings(*parsed)) return {};
  return *parsed;
}

SettingsStore load_settings(const std::optional<std::filesystem::path>& path) {
  SettingsStore store;
  store.path = path;
  if (path) store.settings = settings_parse(file_read(*path));
  return store;
}

namespace {

AppResult<std::string> settings_format(const Settings& settings) {
  return std::string(records::settings_record_write(settings).view());
}

}  // namespace

AppResult<Settings> save_settings(SettingsStore& store, const Settings& settings) {
  if (auto v = validate_settings(settings); !v) return std::unexpected(std::move(v.error()));
  auto saved = state_file_update(
      store.path, store.settings, settings_parse,
      [&](Settings& current) -> AppResult<bool> {
        current = settings;
        return true;
      },
      settings_format);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return settings;
}

// ---- The lock beside a state file ----

AppResult<StateFileLock> StateFileLock::take(const std::filesystem::path& state_file) {
  std::filesystem::path name = state_file;
  name += ".lock";
  // Non-blocking open: whatever lies at the name (a FIFO) cannot stall it; never through a link.
  const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(app_error_from_io(detail::last_error()));
  StateFileLock lock;
  lock.fd_ = fd;
  // A holder keeps it for one read and one small write; a holder that does not let go (stopped,
  // or a lock server that lost it) makes this change fail instead of hanging the caller.
  const auto deadline = std::chrono::steady_clock::now() + kStateLockWait;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(app_error_from_io(detail::last_error()));
    if (std::chrono::steady_clock::now() >= deadline)
      return app_fail("file di stato in uso da un altro programma: riprova", ErrorKind::Io);
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
}

StateFileLock& StateFileLock::operator=(StateFileLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StateFileLock::~StateFileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing drops the flock
}

std::optional<std::string> state_file_read(const std::filesystem::path& path) { return file_read(path); }

namespace detail {
namespace {
std::atomic<SyncFunction> g_sync{nullptr};
}  // namespace
void set_sync_function(SyncFunction function) noexcept { g_sync.store(function); }
}  // namespace detail

AppResult<void> write_json_atomic(const std::filesystem::path& target, std::string_view bytes) {
  // A fresh temporary folder of its own for each write: a second writer never touches this one's
  // file, and nothing lying at a temporary name (a FIFO, a link) can stall or fail the write.
  auto file = core::TempFile::create(target);
  if (!file) return std::unexpected(app_error_from_io(file.error()));
  if (auto written = file->write(bytes); !written) return std::unexpected(app_error_from_io(written.error()));
  if (auto placed = file->commit(detail::g_sync.load()); !placed) return std::unexpected(app_error_from_io(placed.error()));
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
    // The optional members fall back to the settings as the file holds them now, not as this
    // program loaded them.
    auto saved = state_file_update(
        service.settings.path, service.settings.settings, settings_parse,
        [&](Settings& current) -> AppResult<bool> {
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
          if (auto v = validate_settings(next); !v) return std::unexpected(std::move(v.error()));
          current = next;
          return true;
        },
        settings_format);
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
