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
};

// 36 characters, "-" at 8, 13, 18 and 23, lower-case hexadecimal elsewhere, "4" at 14 and one
// of 8, 9, a, b at 19.
bool installation_id_valid(std::string_view text) noexcept;
// A fresh id from the system's random source.
std::string new_installation_id();

// Never fails: a missing, unreadable or malformed file gives the empty state bound to the path.
// A stored id that is not an installation id is dropped; the older single "pendingDelete" joins
// the front of the list unless listed; entries that are not ids and adjacent repeats go; the
// first 16 stay.
InstallationState installation_load(const std::optional<std::filesystem::path>& path);
// Writes the file (nothing without a path): "id" when there is one, "pendingDeletes" when not empty.
AppResult<void> installation_save(const InstallationState& state);
// With statistics on, the id (made and saved when none is stored; a failed save answers the error
// and keeps the new id in memory); with statistics off, none and nothing changes.
AppResult<std::optional<std::string>> installation_id_ensure(InstallationState& state, bool statistics);
// Moves the id to the end of the pending list (unless it is listed already; the oldest goes when 16
// are pending), saves even when nothing changed, and answers the newest pending id. On a failed
// save the state keeps its change.
AppResult<std::optional<std::string>> installation_id_retire(InstallationState& state);
// The service's start with the loaded setting: with statistics on, `installation_id_ensure`; with
// statistics off, an id still stored (the settings were saved, the retirement was not) is retired
// as turning statistics off does. Errors are dropped.
void installation_start(InstallationState& state, bool statistics);

// The id to send with an update check: reads the setting under the settings lock, releases it,
// then ensures the id under the installation lock.
AppResult<std::optional<std::string>> installation_id_current(AppService& service);
// A copy of the pending list.
std::vector<std::string> installation_pending_list(AppService& service);
// Removes every entry equal to `id`; saves only when the list changed.
AppResult<void> installation_pending_remove(AppService& service, std::string_view id);

}  // namespace quorel::service
