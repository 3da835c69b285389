#pragma once
// Creating a vault from a display name and a master password, and the Argon2id cost of every new
// master-password slot.

#include <filesystem>
#include <string>
#include <string_view>

#include "quorel/core/kdf.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/records/vault_replies.hpp"
#include "quorel/service/error.hpp"
#include "quorel/service/service.hpp"

namespace quorel::service {

// Makes "<name>.quorel" in the vaults folder, remembers its Secret Key and counter, lists it and
// opens it. A failure after the file was made removes the file and its entries again, so no vault
// is ever left whose Secret Key the user has not been shown.
AppResult<records::VaultCreated> vault_create_run(AppService& service, std::string_view name,
                                                  const core::SecretString& master_password);

// The longest file name Linux file systems take, in bytes, and the vault files' extension.
inline constexpr std::size_t kFileNameMaxBytes = 255;
inline constexpr std::string_view kVaultFileExtension = ".quorel";

}  // namespace quorel::service
