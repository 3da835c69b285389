#include "update_setup.hpp"

#include <filesystem>
#include <string>
#include <system_error>

#include "quorel/shell/config.hpp"

namespace quorel::shell {

void app_facilities_prepare(commands::AppFacilities& facilities) {
  const AppConfig& config = app_config();
  facilities.updater.pubkey = std::string(config.updater.pubkey);
  facilities.updater.current_version = std::string(config.version);
#if defined(__aarch64__)
  facilities.updater.arch = "aarch64";
#else
  facilities.updater.arch = "x86_64";
#endif
  // An update replaces the program file this process runs from.
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  // Packages a killed or failed download left beside it go with the start's sweep, off this thread.
  facilities.updater.install_path = std::move(self);
}

}  // namespace quorel::shell
