#pragma once
// The parts of quorel/service/registry.hpp used only inside the service.

#include "quorel/service/registry.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/records/state_files.hpp"
#include "quorel/records/vault_replies.hpp"
#include "error_internal.hpp"
#include "quorel/service/service.hpp"
#include "state_files_internal.hpp"
#include "quorel/storage/unlock.hpp"

namespace quorel::service {

// Never fails: a missing, unreadable or malformed file is an empty registry (in memory: the next
// change reads the file again, and fails while it cannot be read); more than 256 external entries
// are cut to the first 256; names that break the name rules are dropped.
RegistryState registry_load(const std::optional<std::filesystem::path>& path);
// Bytes that are not the record: the empty registry, damaged.
StateParsed<records::RegistryData> registry_parse(std::string_view bytes);
// One change of "vaults.json", made on the file as it is now (state_file_update): written only
// when `edit` changed something; an error of `edit` changes nothing.
AppResult<void> registry_change(RegistryState& registry,
                                const std::function<AppResult<void>(records::RegistryData&)>& edit);
AppResult<void> registry_external_add(RegistryState& registry, const std::filesystem::path& path, bool in_vault_folder);
// For a vault file just created or restored: out of the hidden list, no kept name. A failure is
// the caller's to answer: a vault left hidden, or under another vault's old name, is not listed
// as created.
AppResult<void> registry_vault_add(AppService& service, const std::filesystem::path& path);
std::optional<std::string> registry_name_of(const records::RegistryData& registry, const std::filesystem::path& path);
void registry_name_remove(records::RegistryData& registry, const std::filesystem::path& path);
// A listed file whose header cannot be read, and why (never a file gone since the scan).
struct VaultUnreadable {
  std::filesystem::path path;
  AppError error;
};
// The header of each readable listed vault; the unreadable files go to `unreadable` when given.
AppResult<std::vector<VaultHeader>> vault_list_build(AppService& service,
                                                     std::vector<VaultUnreadable>* unreadable = nullptr);
// vault_list_run without the rows of files that cannot be read: for callers that need vault ids.
AppResult<std::vector<records::VaultInfo>> vault_list_readable(AppService& service);
AppResult<VaultHeader> vault_find(AppService& service, std::string_view vault_id);
records::VaultInfo vault_info_refresh(AppService& service, const VaultHeader& header);
// vault_info_refresh of each listed vault, in order.
std::vector<records::VaultInfo> vault_infos_collect(AppService& service, std::span<const VaultHeader> headers);
AppResult<bool> vault_name_taken(AppService& service, std::string_view name,
                                 const std::optional<std::filesystem::path>& exclude);
// The trimmed name, or why it cannot be a display name.
AppResult<std::string> vault_name_check(std::string_view name);
// A file the vaults-folder scan lists: directly in the vaults folder, with the exact extension
// ".quorel". Any other file is known by its path (an external entry), wherever it lies.
bool in_vault_folder(const AppService& service, const std::filesystem::path& path);
bool path_same(const std::filesystem::path& a, const std::filesystem::path& b);
// The regular files (links followed) directly in `folder` whose extension is exactly ".quorel"
// (lower case), in listing order; entries whose type cannot be read are passed over. `error` is
// set only when the folder cannot be listed.
std::vector<std::filesystem::path> vault_files_collect(const std::filesystem::path& folder, std::error_code& error);
// Appends `text` with control characters and < > : " / \ | ? * replaced by "_".
void sanitize_file_name(std::string_view text, std::string& out);

}  // namespace quorel::service
