#pragma once
// The parts of quorel/service/create.hpp used only inside the service.

#include "quorel/service/create.hpp"

#include <filesystem>
#include <string>
#include <string_view>

#include "quorel/core/kdf.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/records/vault_replies.hpp"
#include "error_internal.hpp"
#include "quorel/service/service.hpp"

namespace quorel::service {

// The default cost with the pass count calibrated once per service (when a target is set).
AppResult<core::KdfParams> kdf_params_choose(AppService& service);
// The vault file name for a display name: the trimmed name and ".quorel", or InvalidVaultName.
// Names stay portable to other systems (no reserved device names such as CON or LPT9) and within
// the file-name length of this one.
PlatformResult<std::string> validate_vault_name(std::string_view name);
// Removes a vault file with its "-wal" and "-shm" companions; failures ignored.
void vault_file_delete(const std::filesystem::path& path);

}  // namespace quorel::service
