#pragma once
// Creating a vault file: built complete in a private temporary folder beside the target, closed,
// then moved into place without ever replacing anything, and unlocked.

#include <filesystem>
#include <optional>
#include <string_view>

#include "quorel/core/kdf.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/core/slot.hpp"
#include "quorel/storage/error.hpp"
#include "quorel/storage/vault_db.hpp"

namespace quorel::storage {

struct CreatedVault {
  VaultDb db;
  core::SecretArray<16> secret_key;  // exists nowhere else: the caller shows it and stores it
};

// FileExists(target) when anything is at the target; Core when the password is refused or a key
// cannot be made (nothing created then). A failure before the move removes the temporary folder;
// a failure after it removes the file this call put at the target, so no vault is ever left whose
// Secret Key was wiped.
StorageResult<CreatedVault> create_vault(const std::filesystem::path& target, std::string_view master_password,
                                         const core::KdfParams& kdf,
                                         const std::optional<core::BoundHardwareKey>& hardware_key = std::nullopt);

}  // namespace quorel::storage
