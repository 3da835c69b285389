#pragma once
// Key-slot changes on an open vault (quick unlock, recovery, hardware keys), the queries on its
// hardware keys, and the trial of the primary slots at a master-password unlock. Every change is
// one counted write; slots are built before the write starts, so the write lock is held briefly.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/core/kdf.hpp"
#include "quorel/core/key_names.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/core/slot.hpp"
#include "quorel/core/values.hpp"
#include "quorel/storage/error.hpp"
#include "quorel/storage/rows.hpp"
#include "quorel/storage/vault_db.hpp"

namespace quorel::storage {

// The largest number of primary slots bound to hardware keys.
inline constexpr std::size_t MAX_HARDWARE_KEYS = 4;

// A key to register, as handed over after the authenticator registered it.
struct NewHardwareKey {
  core::HardwareKeyParams params;     // credential id and salt
  core::SecretArray<32> secret;       // the authenticator's hmac-secret output for the salt
  std::optional<std::string> name;    // already passed through key_name_check
  std::int64_t at = 0;                // registration time, Unix seconds
};

// Slot writes, each one counted write.
// Inserts the slot and stores the sealed name list.
StorageResult<void> add_key_slot(VaultDb& db, const core::KeySlot& slot, std::span<const std::uint8_t> names);
// Deletes the slot (an unknown id deletes nothing) and stores the sealed name list.
StorageResult<void> remove_key_slot(VaultDb& db, const core::Id& slot_id, std::span<const std::uint8_t> names);
// Deletes every slot of the kind; the primary kind is refused with LastPrimarySlot.
StorageResult<void> slot_kind_remove(VaultDb& db, core::SlotKind kind);
// Replaces every quick-unlock slot by one sealed under `slot_key`, expiring at `expires_at`.
StorageResult<void> quick_unlock_slot_replace(VaultDb& db, const core::Key& slot_key, std::int64_t expires_at);
// Replaces every recovery slot by a new one; returns its 32-byte recovery secret.
StorageResult<core::SecretArray<32>> recovery_slot_replace(VaultDb& db);
// Adds one more bound primary slot while hardware-key protection is on; returns its id.
StorageResult<core::Id> hardware_key_slot_add(VaultDb& db, std::string_view master_password,
                                              std::span<const std::uint8_t, 16> secret_key,
                                              const core::KdfParams& kdf, const NewHardwareKey& key);
// Removes one of at least two registered keys.
StorageResult<void> hardware_key_slot_remove(VaultDb& db, const core::Id& slot_id);
// Replaces every primary slot by one plain slot; returns its id.
StorageResult<core::Id> hardware_keys_disable(VaultDb& db, std::string_view master_password,
                                              std::span<const std::uint8_t, 16> secret_key,
                                              const core::KdfParams& kdf);

// Queries: the slots as stored, no transaction of their own and no integrity check.
StorageResult<std::vector<HardwareKeyCredential>> hardware_key_credentials_list(VaultDb& db);
StorageResult<bool> hardware_key_required(VaultDb& db);
// The registered names whose slot still exists; a stored list that does not open reads as empty.
StorageResult<std::vector<core::KeyName>> hardware_keys_list(VaultDb& db);

// Tries the primary slots in order: bound ones only with a hardware-key secret, plain ones only
// without. The first that opens gives the vault master key. When none opens: the last opening
// failure (Core), or Core HardwareKeyRequired when only bound slots were passed over, or
// UnlockMethodInactive when nothing was tried. A slot whose params do not decode ends the search.
StorageResult<core::Key> primary_slots_open(std::span<const core::KeySlot> slots, const core::Id& vault_id,
                                            std::uint32_t format_version, std::string_view master_password,
                                            std::span<const std::uint8_t, 16> secret_key,
                                            std::optional<std::span<const std::uint8_t, 32>> hardware_secret);

}  // namespace quorel::storage
