#pragma once
// The parts of quorel/service/installation.hpp used only inside the service.

#include "quorel/service/installation.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/records/state_files.hpp"
#include "error_internal.hpp"

namespace quorel::service {

// 36 characters, "-" at 8, 13, 18 and 23, lower-case hexadecimal elsewhere, "4" at 14 and one
// of 8, 9, a, b at 19.
bool installation_id_valid(std::string_view text) noexcept;
// A fresh id from the system's random source.
std::string new_installation_id();
// Writes the file (nothing without a path): "id" when there is one, "pendingDeletes" when not empty.
AppResult<void> installation_save(const InstallationState& state);
// With statistics on, the id (made and saved when none is stored; a failed save answers the error
// and keeps the new id in memory); with statistics off, none and nothing changes. A file that could
// not be read at start is read first; while it still cannot be, that is the error and nothing is
// made.
AppResult<std::optional<std::string>> installation_id_ensure(InstallationState& state, bool statistics);
// Moves the id to the end of the pending list (unless it is listed already; the oldest goes when 16
// are pending), saves even when nothing changed, and answers the newest pending id. On a failed
// save the state keeps its change. A file that could not be read at start is read first; while it
// still cannot be, that is the error and nothing changes.
AppResult<std::optional<std::string>> installation_id_retire(InstallationState& state);
// The service's start with the loaded setting: with statistics on, `installation_id_ensure`; with
// statistics off, an id still stored (the settings were saved, the retirement was not) is retired
// as turning statistics off does. Errors are dropped.
void installation_start(InstallationState& state, bool statistics);

}  // namespace quorel::service
