#pragma once
// The parts of quorel/service/cloud_backup.hpp used only inside the service.

#include "quorel/service/cloud_backup.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/core/secret.hpp"
#include "quorel/core/values.hpp"
#include "quorel/records/app_replies.hpp"
#include "quorel/records/command_args.hpp"
#include "quorel/records/enums.hpp"
#include "quorel/records/state_files.hpp"
#include "quorel/records/tool_replies.hpp"
#include "error_internal.hpp"
#include "quorel/service/service.hpp"
#include "state_files_internal.hpp"

namespace quorel::service {

// ---- State ----
// Sets the state path, loads the map and picks the work folder: "cloud-backup.json" and "cloud-tmp"
// in the application folder; without one the state lives in memory only and the work folder is
// "quorel-cloud-tmp" in the system's temporary folder. Empties the staged and due-check slots.
void cloud_backup_store_new(CloudBackupStore& store, const std::optional<std::filesystem::path>& app_folder);
// A missing, unreadable or malformed file gives an empty map (in memory only); keys that are not 32
// lower-case hex digits and records with a negative time are dropped.
CloudStateMap cloud_state_load(const std::filesystem::path& path);
// The same for the file's bytes; bytes that are not the record are damaged.
StateParsed<CloudStateMap> cloud_state_parse(std::string_view bytes);
// The vault's record, or the defaults (enabled, everything else null).
records::CloudVaultState cloud_state_get(const CloudStateMap& map, const core::Id& vault);
// Reads the file again into the map, so that what other programs wrote since counts; a file that
// cannot be read leaves the map as it was and is the error. The caller holds `service.cloud.lock`.
AppResult<void> cloud_state_refresh(AppService& service);
// Changes one vault's record as the file holds it now (state_file_update): `edit` gets that record
// (or the defaults) and changes only what the operation is about; every other record, and every
// other field, stays as the file has it. Answers the record written. The caller holds
// `service.cloud.lock`. On failure the file keeps its content and the map holds it.
AppResult<records::CloudVaultState> cloud_state_change(AppService& service, const core::Id& vault,
                                                       const std::function<void(records::CloudVaultState&)>& edit);
void cloud_attempt_record(AppService& service, const core::Id& vault, std::int64_t time,
                          const CloudAttemptOutcome& outcome);
// Vault id (32 lower-case hex digits) -> the vault's name on this computer; empty when unknown.
std::map<std::string, std::string> vault_names_by_id(AppService& service);
// ---- Schedule ----
// Whether the open vault's server backup is due at `now`.
bool cloud_backup_due(AppService& service, std::int64_t now);
// Before a lock or a session replacement: builds a due backup and parks it for the thread.
void cloud_backup_stage(AppService& service, std::int64_t now);

}  // namespace quorel::service
