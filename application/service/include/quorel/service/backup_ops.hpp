#pragma once
// The backup operations of the open vault: a manual backup, the choice of a backup file, the
// verification of a backup and its restore by replacement, by merge or as a new vault.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorel/core/backup_keys.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/core/secret_key.hpp"
#include "quorel/records/command_args.hpp"
#include "quorel/records/enums.hpp"
#include "quorel/records/tool_replies.hpp"
#include "quorel/records/vault_replies.hpp"
#include "quorel/service/error.hpp"
#include "quorel/service/service.hpp"
#include "quorel/storage/backup.hpp"

namespace quorel::service {

// Writes a backup of the open vault into the given folder (or one picked in the folder dialog) and
// records it as the vault's latest. A backup with its own password is a copy that opens without
// the vault's credentials, so it is made only after the master password (and the hardware key
// where the vault needs one) has been presented again: `master_password` is required then.
AppResult<records::BackupResult> service_backup_create(AppService& service, const std::optional<std::string>& path,
                                                       records::BackupModeDto mode,
                                                       const std::optional<core::SecretString>& backup_password,
                                                       const std::optional<core::SecretString>& pin,
                                                       const std::optional<core::SecretString>& master_password);

// The header of a backup file; fully checked when it is a primary backup of the open vault.
AppResult<records::BackupCheck> service_backup_verify(AppService& service, const std::optional<std::string>& path);

// Restores a backup file; the credentials are wiped before it returns, whatever the outcome.
AppResult<records::RestoreResult> service_backup_restore(AppService& service, const std::optional<std::string>& path,
                                                         records::RestoreStrategy strategy,
                                                         records::RestoreCredentials& credentials,
                                                         const std::optional<core::SecretString>& pin);

}  // namespace quorel::service
