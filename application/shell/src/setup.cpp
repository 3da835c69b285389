#include "setup.hpp"

#include <chrono>

#include "adapters_setup.hpp"
#include "quorel/adapters/session_events.hpp"
#include "quorel/commands/updates.hpp"
#include "quorel/platform/folders.hpp"
#include "quorel/service/leftovers.hpp"
#include "quorel/service/service.hpp"
#include "quorel/shell/background.hpp"
#include "quorel/shell/config.hpp"
#include "quorel/shell/folders.hpp"

namespace quorel::shell {

std::expected<void, std::string> setup_app(Shell& shell) {
  auto roaming = platform::roaming_folder();
  if (!roaming) return std::unexpected(platform::platform_error_text(roaming.error()));
  auto folders = app_folders_prepare(*roaming);
  if (!folders) return std::unexpected(folders.error());

  service::ServiceFolders config;
  config.vaults = folders->vaults;
  config.app_version = std::string(app_config().version);
  config.app_folder = folders->app;
  // Tests start with the smallest cost the format admits; a real start calibrates to one second.
  if (!shell.options().fast_kdf) config.kdf_calibration_target = std::chrono::seconds(1);
  if (!shell.options().sync_origin.empty()) config.sync_origin = shell.options().sync_origin;

  auto adapters = adapters_build(shell);
  if (!adapters) return std::unexpected(adapters.error());
  auto service = service::service_new(std::move(config), std::move(*adapters));
  commands::update_hooks_attach(shell.host(), *service);
  shell.host().state().register_service(service);

  // Capture protection of the window has no Linux counterpart: the setting is kept, nothing applied.

  if (auto failed = background_start(service, background_tasks()); failed)
    return std::unexpected("thread non avviato: " + failed.message());
  // What earlier runs left, the packages beside the program too, goes on a thread of its own now
  // that the window is up: a slow or unreadable folder delays nothing.
  std::vector<core::TempSweepPlace> more;
  if (const auto& program = shell.host().facilities().updater.install_path; !program.empty())
    more.push_back({program.parent_path(), 0});
  if (auto failed = service::leftovers_sweep_start(service, std::move(more)); failed)
    return std::unexpected("thread non avviato: " + failed.message());
  // Screen lock, suspend and log-off lock the vault; without a system bus the program runs on without.
  shell.session_monitor = adapters::start_session_monitor(service);
  return {};
}

}  // namespace quorel::shell
