#pragma once
// The vaults the program knows: the files directly in the vaults folder (by a scan), vaults added
// from elsewhere by path, folder vaults taken off the list, and display names, kept in
// "vaults.json"; the vault list with each file's header, and the operations behind vault_list,
// vault_open_file, vault_rename and vault_forget.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/records/state_files.hpp"
#include "quorel/records/vault_replies.hpp"
#include "quorel/service/error.hpp"
#include "quorel/service/service.hpp"
#include "quorel/storage/unlock.hpp"

namespace quorel::service {

using VaultHeader = storage::VaultFile;

inline constexpr std::size_t kRegistryExternalMax = 256;

// Sorted by name; a listed file that cannot be read comes with its error and no id.
AppResult<std::vector<records::VaultInfo>> vault_list_run(AppService& service);
records::VaultInfo vault_info_build(AppService& service, const VaultHeader& header);
AppResult<records::VaultInfo> vault_open_file_run(AppService& service, const std::optional<std::string>& path);
AppResult<records::VaultInfo> vault_rename_run(AppService& service, std::string_view vault_id,
                                               const std::optional<std::string>& name);
AppResult<void> vault_forget_run(AppService& service, std::string_view vault_id);
// An external entry taken off the list by its path (as the list shows it, or naming the same
// file): the way to forget a file that cannot be read, whose row has no id. Refused like
// vault_forget_run while the vault in that file is open; a path no external entry holds is unknown.
AppResult<void> vault_forget_path_run(AppService& service, std::string_view path);

}  // namespace quorel::service
