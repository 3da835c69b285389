#pragma once
// Building slots and name lists through the vault core, with its errors wrapped for storage.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quorel/core/kdf.hpp"
#include "quorel/core/key_names.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/core/slot.hpp"
#include "quorel/storage/error.hpp"
#include "quorel/storage/sqlite.hpp"
#include "quorel/storage/vault_db.hpp"

namespace quorel::storage::detail {

// Tries `open(index, slot)` on each primary slot that fits the unlock (bound to a hardware key
// exactly when a hardware secret is given) until one opens. None opening answers the last error, or
// HardwareKeyRequired when only bound slots were passed over for want of a secret.
template <class Open>
StorageResult<core::Key> primary_slots_try(std::span<const core::KeySlot> slots, bool with_hardware_secret,
                                           Open&& open) {
  StorageError remembered = StorageError::unlock_method_inactive();
  bool tried = false;
  bool bound_passed_over = false;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    const auto& slot = slots[i];
    if (slot.kind != core::SlotKind::Primary) continue;
    auto params = core::slot_params_decode(slot.params);
    if (!params) return std::unexpected(StorageError(params.error()));
    const bool bound = params->hardware_key.has_value();
    if (bound != with_hardware_secret) {
      bound_passed_over = bound_passed_over || bound;
      continue;
    }
    tried = true;
    auto key = open(i, slot);
    if (key) return std::move(*key);
    remembered = StorageError(key.error());
  }
  if (!tried && bound_passed_over) {
    return std::unexpected(StorageError(core::CoreError(core::CoreErrorKind::HardwareKeyRequired)));
  }
  return std::unexpected(std::move(remembered));
}

// A primary slot under `vmk`: plain when `hardware_params` is null, else bound to that key with
// `hardware_secret` as its hmac-secret output.
StorageResult<core::KeySlot> build_primary_slot(const core::Key& vmk, const core::Id& vault_id,
                                                std::string_view password,
                                                std::span<const std::uint8_t, 16> secret_key,
                                                const core::KdfParams& kdf,
                                                const core::HardwareKeyParams* hardware_params,
                                                const core::SecretArray<32>* hardware_secret);

// The recovery secret and the recovery slot that wraps `vmk` under it.
struct BuiltRecovery {
  core::SecretArray<32> secret;
  core::KeySlot slot;
};
StorageResult<BuiltRecovery> build_recovery_slot(const core::Key& vmk, const core::Id& vault_id);

StorageResult<core::KeyNameList> seal_names(const core::Key& vmk, const core::Id& vault_id,
                                            std::span<const core::KeyName> names);

// The names stored under "hardware_keys" whose slot is among `slots`; a list that does not open
// reads as empty (that failure is not reported).
StorageResult<std::vector<core::KeyName>> names_of_existing_slots(Connection& connection, const core::Key& vmk,
                                                                  const core::Id& vault_id,
                                                                  std::span<const core::KeySlot> slots);

// The refusal of a slot change in a vault of a newer format, which this build only reads.
std::optional<StorageError> refuse_newer(const VaultDb& db);

// "DELETE FROM key_slots WHERE id = ?1".
StorageResult<void> delete_key_slot(Connection& connection, const core::Id& slot_id);

}  // namespace quorel::storage::detail
