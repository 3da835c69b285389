/*
 * Builds the service object and brings it to its starting state. service_new is the way in: the
 * constructor takes over the adapters and fills an empty clock, calibrator or hook with a default,
 * then the saved state is loaded from the application folder into the object. The folder must
 * exist before the temporary key and the files in it are used, and the settings must be loaded
 * before the installation step and the clipboard delay that read them.
 */
#include "quorel/service/service.hpp"

#include <sodium.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdlib>

#include "quorel/core/kdf.hpp"
#include "quorel/core/temp_files.hpp"
#include "auto_backup_internal.hpp"
#include "cloud_backup_internal.hpp"
#include "hardware_internal.hpp"
#include "quick_unlock_internal.hpp"
#include "registry_internal.hpp"
#include "state_files_internal.hpp"

#include "installation_internal.hpp"

namespace quorel::service {

namespace {

std::chrono::nanoseconds timespec_ns(const timespec& ts) {
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// No folder gives no path; load_settings and load_unlock_attempts then start from defaults and
// touch no file.
std::optional<std::filesystem::path> join(const std::optional<std::filesystem::path>& folder, const char* name) {
  if (!folder) return std::nullopt;
  return *folder / name;
}

// Replaces only the hooks left empty, so a caller can swap one and keep the real functions for the
// rest.
ServiceHooks hooks_with_defaults(ServiceHooks hooks) {
  if (!hooks.auto_backup_due_check)
    hooks.auto_backup_due_check = [](AppService& service, std::int64_t now) { (void)auto_backup_due_check(service, now); };
  if (!hooks.cloud_backup_stage) hooks.cloud_backup_stage = &cloud_backup_stage;
  if (!hooks.quick_unlock_state) hooks.quick_unlock_state = &quick_unlock_state;
  if (!hooks.hello_slot_key) hooks.hello_slot_key = &hello_slot_key;
  if (!hooks.quick_unlock_failure_record) hooks.quick_unlock_failure_record = &quick_unlock_failure_record;
  if (!hooks.quick_unlock_renew) hooks.quick_unlock_renew = &quick_unlock_renew;
  if (!hooks.hardware_key_assert) hooks.hardware_key_assert = &hardware_key_assert;
  return hooks;
}

KdfCalibrator calibrator_or_default(KdfCalibrator calibrate) {
  if (calibrate) return calibrate;
  // Hands on only the iteration count of the calibrated parameters; a calibration error passes
  // through unchanged.
  return [](std::chrono::nanoseconds target) -> core::CoreResult<std::uint32_t> {
    auto params = core::calibrate_kdf(target);
    if (!params) return std::unexpected(params.error());
    return params->iterations;
  };
}

}  // namespace

std::int64_t SystemClock::unix_now() {
  timespec ts{};
  // A failed read or a time before 1970 gives 0, so the result is never negative.
  if (::clock_gettime(CLOCK_REALTIME, &ts) != 0 || ts.tv_sec < 0) return 0;
  return static_cast<std::int64_t>(ts.tv_sec);
}

std::chrono::nanoseconds SystemClock::activity_now() {
  timespec ts{};
  // CLOCK_BOOTTIME goes on counting while the machine sleeps, so a sleep counts as inactivity;
  // CLOCK_MONOTONIC, the fallback, stops then. Neither jumps when the wall clock is set.
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return timespec_ns(ts);
}

std::size_t IdHash::operator()(const core::Id& id) const noexcept {
  // Drawn at the first hash and kept for the life of the process: an id hashes differently in the
  // next run, so a hash must not be saved.
  static const auto key = [] {
    std::array<unsigned char, crypto_shorthash_KEYBYTES> k{};
    randombytes_buf(k.data(), k.size());
    return k;
  }();
  std::array<unsigned char, crypto_shorthash_BYTES> out{};
  crypto_shorthash(out.data(), id.data(), id.size(), key.data());
  std::size_t h = 0;
  // Packs the first byte highest: bytes 01 02 give 0x0102 after two rounds.
  for (std::size_t i = 0; i < sizeof(h) && i < out.size(); ++i) h = (h << 8) | out[i];
  return h;
}

AppService::AppService(ServiceFolders f, Adapters a, ServiceOptions options)
    : folders(std::move(f)),
      credential_store(std::move(a.credential_store)),
      clipboard(std::move(a.clipboard)),
      events(std::move(a.events)),
      dialogs(std::move(a.dialogs)),
      breach(std::move(a.breach)),
      hardware_keys(std::move(a.hardware_keys)),
      main_window(std::move(a.main_window)),
      quick_unlock(std::move(a.quick_unlock)),
      qr_images(std::move(a.qr_images)),
      sync_transport(std::move(a.sync_transport)),
      browser(std::move(a.browser)),
      clock(options.clock ? std::move(options.clock) : std::make_shared<SystemClock>()),
      calibrate(calibrator_or_default(std::move(options.calibrate))),
      hooks(hooks_with_defaults(std::move(options.hooks))) {}

std::shared_ptr<AppService> service_new(ServiceFolders folders, Adapters adapters, ServiceOptions options) {
  auto service = std::make_shared<AppService>(std::move(folders), std::move(adapters), std::move(options));
  AppService& s = *service;
  const std::int64_t now = s.now();
  const auto& app = s.folders.app_folder;
  if (app) {
    std::error_code ec;
    if (!std::filesystem::exists(*app, ec)) {
      std::filesystem::create_directories(*app, ec);
      // Only a folder made here is closed to other users; one already there keeps its mode.
      if (!ec) ::chmod(app->c_str(), 0700);
    }
  }
  // The key that marks our temporary folders, shared by every process of this user; the sweep of
  // what earlier runs left comes later, off the window's thread (leftovers_sweep_start).
  if (app) (void)core::temp_key_load(*app);
  s.settings = load_settings(join(app, "settings.json"));
  s.attempts = load_unlock_attempts(join(app, "unlock-attempts.json"), now);
  s.auto_backup = auto_backup_state_load(join(app, "auto-backup.json"));
  s.registry = registry_load(join(app, "vaults.json"));
  s.installation = installation_load(join(app, "installation.json"));
  // Settings that could not be read do not say whether statistics are on.
  if (!s.settings.unread) installation_start(s.installation, s.settings.settings.installation_stats);
  (void)s.clipboard->set_clear_delay(s.settings.settings.clipboard_clear_seconds);
  s.cloud.origin = s.folders.sync_origin.value_or(std::string(kSyncOrigin));
  s.cloud.state_path = join(app, "cloud-backup.json");
  s.cloud.temp_folder = join(app, "cloud-tmp");
  cloud_backup_store_new(s.cloud, app);
  // Idle time counts from the end of the loading, so a slow start is not taken for inactivity.
  s.last_activity = s.clock->activity_now();
  return service;
}

}  // namespace quorel::service
