#pragma once
// The anonymous installation identity: while statistics are on, a random UUID version 4 that the
// update check sends to the update server; when they are turned off the id is retired into a list
// of ids whose deletion the server still has to confirm (at most 16, oldest first). Both live in
// "installation.json" in the application folder, under the service's installation lock.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/records/state_files.hpp"
#include "quorel/service/error.hpp"

namespace quorel::service {

class AppService;

inline constexpr std::size_t kInstallationPendingMax = 16;

struct InstallationState {
  std::optional<std::filesystem::path> path;  // none: nothing is ever written
  records::Saved saved;                       // `pending_delete` is read only, never kept
  bool unread = false;                        // the file is there but could not be read: never written over
};

// Never fails: a missing or malformed file gives the empty state bound to the path; one that cannot
// be read gives it marked unread (read again before any save, which fails while it still cannot be).
// A stored id that is not an installation id is dropped; the older single "pendingDelete" joins
// the front of the list unless listed; entries that are not ids and adjacent repeats go; the
// first 16 stay.
InstallationState installation_load(const std::optional<std::filesystem::path>& path);

// The id to send with an update check: reads the setting under the settings lock, releases it,
// then ensures the id under the installation lock.
AppResult<std::optional<std::string>> installation_id_current(AppService& service);
// A copy of the pending list.
std::vector<std::string> installation_pending_list(AppService& service);
// Removes every entry equal to `id`; saves only when the list changed.
AppResult<void> installation_pending_remove(AppService& service, std::string_view id);

}  // namespace quorel::service
