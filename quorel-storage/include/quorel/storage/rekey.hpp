#pragma once
// Rewriting the primary slots of an open vault in one counted write, and, for the rotating
// operations, replacing the vault master key: every item key of `records` and `record_history` is
// re-wrapped under the new key, every other slot dropped, a new recovery slot made, and the
// integrity tag keyed by the new key. The file is entirely under the old key or the new one.
//
// Everything (slots, names, keys) is built before the write starts. The master password is not
// compared with the existing slots: the caller has proved it. Secrets handed in stay the caller's.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "quorel/core/kdf.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/core/slot.hpp"
#include "quorel/core/values.hpp"
#include "quorel/storage/error.hpp"
#include "quorel/storage/key_slots.hpp"
#include "quorel/storage/vault_db.hpp"

namespace quorel::storage {

// A registered hardware key carried over into the new primary slots.
struct KeptHardwareKey {
  core::HardwareKeyParams params;  // credential id and salt of the key's current slot
  core::SecretArray<32> secret;    // the key's hmac-secret output for that salt
  core::Id slot{};                 // the key's current slot
  core::KdfParams kdf;             // for the key's new slot
};

struct RekeyRequest {
  const NewHardwareKey* new_key = nullptr;  // bind the new primary slot to this key, or none
  std::string_view password;
  std::span<const std::uint8_t, 16> secret_key;
  core::KdfParams kdf;
};

struct RekeyResult {
  core::SecretArray<32> recovery_secret;
  core::Id primary_slot{};
};

struct RekeyWithKeysResult {
  std::vector<core::Id> primary_slots;
  core::SecretArray<32> recovery_secret;
};

// New vault master key; one primary slot (bound to `new_key`, or plain), opened once as a check;
// one new recovery slot; quick-unlock slots dropped.
StorageResult<RekeyResult> vault_rekey(VaultDb& db, const RekeyRequest& request);

// Same vault master key; the primary slots replaced by one per kept key (their names carried
// over), or by one plain slot when none is kept. Quick-unlock and recovery slots stay.
// Invalid "troppe chiavi hardware" for more than four kept keys.
StorageResult<std::vector<core::Id>> primary_slots_rewrite(VaultDb& db, std::string_view password,
                                                           std::span<const std::uint8_t, 16> secret_key,
                                                           const core::KdfParams& kdf,
                                                           std::span<const KeptHardwareKey> kept);

// As primary_slots_rewrite under a new vault master key, with a new recovery slot.
StorageResult<RekeyWithKeysResult> vault_rekey_with_keys(VaultDb& db, std::string_view password,
                                                         std::span<const std::uint8_t, 16> secret_key,
                                                         const core::KdfParams& kdf,
                                                         std::span<const KeptHardwareKey> kept);

}  // namespace quorel::storage
