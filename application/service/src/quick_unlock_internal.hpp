#pragma once
// The parts of quorel/service/quick_unlock.hpp used only inside the service.

#include "quorel/service/quick_unlock.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorel/core/secret.hpp"
#include "quorel/core/secret_key.hpp"
#include "quorel/core/values.hpp"
#include "quorel/records/app_replies.hpp"
#include "quorel/service/adapters.hpp"
#include "quorel/service/credentials.hpp"
#include "error_internal.hpp"
#include "quorel/service/service.hpp"
#include "quorel/storage/unlock.hpp"
#include "quorel/storage/vault_db.hpp"

namespace quorel::service {

// ---- Routines over the provider ----
// "Quorel Vedu quick unlock " followed by the vault id in hexadecimal.
std::string hello_key_name(const core::Id& vault);
// The smaller of `limit` and enabled_at + days × 86,400, the sum saturating at the largest
// signed 64-bit value.
std::int64_t quick_unlock_expiry(std::int64_t limit, std::uint64_t enabled_at, std::uint32_t days) noexcept;
// Creates the vault's system key (replacing one of that name), has it sign the vault's challenge
// and derives the 32-byte slot key. The key stays when a later step fails.
std::expected<core::Key, QuickUnlockError> hello_slot_key_enroll(QuickUnlockProvider& provider, const core::Id& vault);
// 32 random bytes protected for this logon, followed by their 32-byte check value.
std::expected<core::SecretBytes, QuickUnlockError> quick_unlock_session_new(QuickUnlockProvider& provider,
                                                                             const core::Id& vault);
// True only when the value still opens in this logon and its check value matches.
bool quick_unlock_session_check(QuickUnlockProvider& provider, const core::Id& vault,
                                std::span<const std::uint8_t> value);
// ---- Service steps ----
// The current quickUnlockDays, read under the settings lock.
std::uint32_t quick_unlock_days(AppService& service);
// The error to report when the system gave no usable signature; updates the record as needed.
AppError quick_unlock_failure_record(AppService& service, const core::Id& vault, const QuickUnlockRecord& record,
                                     const QuickUnlockError& error);
// After a password unlock, before the session is installed: renews a waiting quick unlock, or
// removes one that has expired or lost its record. Never fails.
void quick_unlock_renew(AppService& service, storage::VaultDb& vault);
// Removes the vault's system key and its record on this computer; failures are dropped.
void quick_unlock_forget(AppService& service, const core::Id& vault);
// The latest expiry among the vault's quick_unlock slots, if any.
AppResult<std::optional<std::int64_t>> quick_unlock_slot_expiry(storage::VaultDb& vault);
// Proves the master password (and, when the open vault needs one, a hardware key) against the open
// vault's primary slots with the Secret Key kept on this computer; answers that Secret Key. A wrong
// password counts as a failed unlock attempt; the attempt throttle applies.
AppResult<core::SecretKeyBytes> primary_slot_unwrap(AppService& service, std::string_view master_password,
                                                    const std::optional<core::SecretString>& pin);

}  // namespace quorel::service
