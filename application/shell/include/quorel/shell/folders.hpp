#pragma once
// The program's folders in the user's data folder (platform::roaming_folder): the application
// folder "Quorel" (made 0700), the vaults folder and the backups folder. What interrupted runs
// left in them is swept later, off the window's thread (service::leftovers_sweep_start).

#include <expected>
#include <filesystem>
#include <string>

namespace quorel::shell {

struct AppFolders {
  std::filesystem::path app;      // DATA/Quorel
  std::filesystem::path vaults;   // DATA/Quorel/vaults
  std::filesystem::path backups;  // DATA/Quorel/vaults/copie-di-sicurezza
};

// Makes the application folder (with its parents; the folder itself 0700).
std::expected<AppFolders, std::string> app_folders_prepare(const std::filesystem::path& roaming);

}  // namespace quorel::shell
