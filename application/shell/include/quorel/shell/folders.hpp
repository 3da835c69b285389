#pragma once
// The program's folders: the user's data folder ($XDG_DATA_HOME, else ~/.local/share), the
// application folder "Quorel" in it (made 0700), the vaults folder and the backups folder, and
// the start-up sweep of what interrupted runs left behind.

#include <expected>
#include <filesystem>
#include <string>

namespace quorel::shell {

inline constexpr std::string_view kNoDataFolder = "cartella dei dati dell'utente non trovata";

struct AppFolders {
  std::filesystem::path app;      // DATA/Quorel
  std::filesystem::path vaults;   // DATA/Quorel/vaults
  std::filesystem::path backups;  // DATA/Quorel/vaults/copie-di-sicurezza
};

// The user's data folder from the environment; kNoDataFolder when neither variable names one.
std::expected<std::filesystem::path, std::string> roaming_folder();

// Makes the application folder (with its parents; the folder itself 0700) and removes the stale
// temporary folders of the vaults and backups folders (a day or older). Only the making can fail.
std::expected<AppFolders, std::string> app_folders_prepare(const std::filesystem::path& roaming);

}  // namespace quorel::shell
