/*
 * Works out the application's folders under a given root and creates the top one, leaving the two
 * below it as names only.
 */
#include "quorel/shell/folders.hpp"

#include <system_error>

namespace quorel::shell {
namespace fs = std::filesystem;

std::expected<AppFolders, std::string> app_folders_prepare(const fs::path& roaming) {
  AppFolders folders;
  folders.app = roaming / "Quorel";
  folders.vaults = folders.app / "vaults";
  folders.backups = folders.vaults / "copie-di-sicurezza";
  std::error_code ec;
  fs::create_directories(folders.app, ec);
  // Sets owner-only access even when the folder already existed with wider permissions.
  if (!ec) fs::permissions(folders.app, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return std::unexpected("errore di lettura o scrittura: " + ec.message());
  return folders;
}

}  // namespace quorel::shell
