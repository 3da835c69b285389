#pragma once
// The program's folders in the user's data folder (platform::roaming_folder): the application
// folder "Quorel" (made 0700), the vaults folder and the backups folder, and
// the start-up sweep of what interrupted runs left behind.

#include <expected>
#include <filesystem>
#include <string>

namespace quorel::shell {

struct AppFolders {
  std::filesystem::path app;      // DATA/Quorel
  std::filesystem::path vaults;   // DATA/Quorel/vaults
  std::filesystem::path backups;  // DATA/Quorel/vaults/copie-di-sicurezza
};

// Makes the application folder (with its parents; the folder itself 0700) and removes the stale
// temporary folders of the vaults and backups folders (a day or older). Only the making can fail.
std::expected<AppFolders, std::string> app_folders_prepare(const std::filesystem::path& roaming);

}  // namespace quorel::shell
