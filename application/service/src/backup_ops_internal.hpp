#pragma once
// The parts of quorel/service/backup_ops.hpp used only inside the service.

#include "quorel/service/backup_ops.hpp"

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

class KeyChange;

// A given path unchanged ("percorso vuoto" when empty), else the open-backup dialog.
AppResult<std::filesystem::path> backup_file_choose(AppService& service, const std::optional<std::string>& path);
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
// Stores the counter of a restored vault, delivers its committed key change (the pending Secret
// Key becomes the kept one) and lists it; on a store failure the new file is deleted again and the
// change abandoned.
AppResult<void> restored_vault_register(AppService& service, const storage::RestoreOutcome& outcome,
                                        KeyChange& change, std::uint64_t counter, const std::filesystem::path& path);
bool vault_list_has_id(const std::vector<records::VaultInfo>& vaults, const core::BackupHeader& header);
// Opens a primary slot of the open vault `expected` with the master password, the stored Secret
// Key and, when every primary slot needs one, the hardware key; the key is wiped at once. A wrong
// password counts as a failed unlock; another vault open meanwhile is locked.
AppResult<void> master_password_prove(AppService& service, const core::Id& expected, std::string_view master_password,
                                      const std::optional<core::SecretString>& pin);

}  // namespace quorel::service
