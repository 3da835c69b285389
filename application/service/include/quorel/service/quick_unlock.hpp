#pragma once
// Quick unlock: the system's user verification stands in for the master password on this computer
// for a limited number of days. The vault keeps a quick_unlock key slot sealed under a key derived
// from the system key's signature; this computer keeps a record (switch-on time, failure counter,
// a session secret protected for the current logon) in the credential store.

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
#include "quorel/service/error.hpp"
#include "quorel/service/service.hpp"
#include "quorel/storage/unlock.hpp"
#include "quorel/storage/vault_db.hpp"

namespace quorel::service {

// The same with the existing key.
std::expected<core::Key, QuickUnlockError> hello_slot_key(QuickUnlockProvider& provider, const core::Id& vault);

// Whether quick unlock may be tried now on a vault read without a key: the record, or the refusal.
AppResult<QuickUnlockRecord> quick_unlock_state(AppService& service, const storage::VaultFile& vault, std::int64_t now);

AppResult<records::QuickUnlockStatus> quick_unlock_status_run(AppService& service);
AppResult<records::QuickUnlockStatus> quick_unlock_set_run(AppService& service, bool enabled,
                                                           const std::optional<core::SecretString>& master_password);

}  // namespace quorel::service
