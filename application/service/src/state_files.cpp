#include "state_files_internal.hpp"


#include <atomic>
#include <string>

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
