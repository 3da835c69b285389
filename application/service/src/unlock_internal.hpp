#pragma once
// The parts of quorel/service/unlock.hpp used only inside the service.

#include "quorel/service/unlock.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

#include "quorel/core/secret.hpp"
#include "quorel/records/command_args.hpp"
#include "error_internal.hpp"
#include "quorel/service/service.hpp"
#include "quorel/storage/error.hpp"
#include "quorel/storage/vault_db.hpp"

namespace quorel::service {

// The seconds to wait before the next password attempt (0: none).
std::int64_t unlock_throttle_wait(std::uint32_t failures, std::int64_t last_failure, std::int64_t now) noexcept;
AppResult<void> unlock_throttle_check(AppService& service);
// A wrong-credential error counts one failure and answers unlock_failed; any other is converted.
AppError unlock_failure_record(AppService& service, const storage::StorageError& error);
void unlock_attempts_reset(AppService& service);
// Compares the vault's counter with the one this computer keeps, `stored`, read before the vault's
// own counter: the vault's counter is then lower only for an older copy of the file, never
// because another process saved (raising the kept one) in between. Below it: Rollback, unless
// `accept`, which lowers the kept counter to the vault's. Otherwise the kept counter is raised.
AppResult<void> rollback_check(AppService& service, const storage::VaultDb& vault, bool accept,
                               const PlatformResult<std::optional<std::uint64_t>>& stored);
// Raises the remembered counter to the vault's; errors dropped.
void rollback_counter_save(AppService& service, const storage::VaultDb& vault);
// Installs the session when the lock generation still equals `generation`.
AppResult<void> session_install(AppService& service, VaultSession session, std::uint64_t generation);
// "Chiave segreta non valida: controlla prefisso, lunghezza e caratteri" (secret_key_invalid).
AppResult<core::SecretKeyBytes> secret_key_parse_checked(std::string_view text);

}  // namespace quorel::service
