#pragma once
// Unlocking a vault by password (with or without a hardware key) or by quick unlock, the
// unlock-attempt throttle, the change counter remembered on this computer, the item index and
// the installation of the new session under the lock generation.

#include <cstdint>
#include <optional>
#include <string_view>

#include "quorel/core/secret.hpp"
#include "quorel/records/command_args.hpp"
#include "quorel/records/vault_replies.hpp"
#include "quorel/service/error.hpp"
#include "quorel/service/service.hpp"
#include "quorel/storage/error.hpp"
#include "quorel/storage/vault_db.hpp"

namespace quorel::service {

inline constexpr std::size_t kPasswordMaxChars = 1024;

// Installs the vault's session and answers the item count, and whether this unlock found a change
// of the vault's keys whose reply never reached the user (its Emergency Kit or recovery code no
// longer opens the vault). The options are wiped by their owner.
AppResult<records::UnlockResult> vault_unlock_run(AppService& service, std::string_view vault_id,
                                                  const std::optional<core::SecretString>& master_password,
                                                  const std::optional<core::SecretString>& secret_key,
                                                  const records::UnlockOptions& options);

AppResult<ItemIndex> item_index_build(storage::VaultDb& vault);

}  // namespace quorel::service
