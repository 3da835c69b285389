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

// A given path unchanged ("percorso vuoto" when empty), else the open-backup dialog.
AppResult<std::filesystem::path> backup_file_choose(AppService& service, const std::optional<std::string>& path);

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

// ---- Steps ----
// Wrong credentials count as a failed unlock; other errors as their kinds.
AppError restore_error_to_app(AppService& service, const storage::StorageError& error);
// The typed Secret Key, or the one stored for the backup's vault.
AppResult<core::SecretKeyBytes> backup_secret_key_resolve(AppService& service, const core::BackupHeader& header,
                                                          const records::RestoreCredentials& credentials);
// The hardware key's secret when every slot copy of a primary backup needs one, else none.
AppResult<std::optional<core::SecretArray<32>>> backup_hardware_secret(AppService& service,
                                                                       const core::BackupHeader& header,
                                                                       const std::optional<core::SecretString>& pin);
// Makes the pending Secret Key of a restored vault the kept one, stores its counter and lists it;
// on a store failure the new file is deleted again and the pending entry with it.
AppResult<void> restored_vault_register(AppService& service, const storage::RestoreOutcome& outcome,
                                        std::span<const std::uint8_t, 16> secret_key, std::uint64_t counter,
                                        const std::filesystem::path& path);
bool vault_list_has_id(const std::vector<records::VaultInfo>& vaults, const core::BackupHeader& header);
// Opens a primary slot of the open vault `expected` with the master password, the stored Secret
// Key and, when every primary slot needs one, the hardware key; the key is wiped at once. A wrong
// password counts as a failed unlock; another vault open meanwhile is locked.
AppResult<void> master_password_prove(AppService& service, const core::Id& expected, std::string_view master_password,
                                      const std::optional<core::SecretString>& pin);

}  // namespace quorel::service
