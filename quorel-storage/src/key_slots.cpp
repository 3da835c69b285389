/*
 * Creates, stores, replaces and removes the key slots that wrap a vault's master key, and keeps
 * the sealed list of hardware key names in step with them. Operations that need a new slot build
 * it first from the handle's master key and then change the database inside one
 * vault_counted_write callback, so a failed build touches no stored slot. Names live in one meta
 * entry and point to slots by id; reading them filters out ids that no longer exist. Some of the
 * helpers in `detail` also serve the key rotation code, which passes them a master key the handle
 * does not hold yet.
 */
#include "quorel/storage/key_slots.hpp"

#include <algorithm>

#include "quorel/storage/connection.hpp"
#include "quorel/storage/schema.hpp"
#include "quorel/storage/unlock.hpp"
#include "slot_build.hpp"

namespace quorel::storage {

namespace detail {

// Binds the slot to a hardware key when both pointers are given; if either is null, the result is
// a plain slot resting on the password and secret key. The master key is a parameter and not taken
// from a handle, so a rotation can build slots for a key that is not in use yet.
StorageResult<core::KeySlot> build_primary_slot(const core::Key& vmk, const core::Id& vault_id,
                                                std::string_view password,
                                                std::span<const std::uint8_t, 16> secret_key,
                                                const core::KdfParams& kdf,
                                                const core::HardwareKeyParams* hardware_params,
                                                const core::SecretArray<32>* hardware_secret) {
  std::optional<core::BoundHardwareKey> binding;
  if (hardware_params != nullptr && hardware_secret != nullptr) {
    binding.emplace(core::BoundHardwareKey{*hardware_params, *hardware_secret});
  }
  auto slot = core::primary_slot_create(vmk, vault_id, password, secret_key, kdf, std::move(binding));
  if (!slot) return std::unexpected(StorageError(slot.error()));
  return std::move(*slot);
}

// Returns the secret beside its slot because the two are created together. Callers store the slot
// first and hand out the secret only after that write has succeeded.
StorageResult<BuiltRecovery> build_recovery_slot(const core::Key& vmk, const core::Id& vault_id) {
  auto made = core::recovery_slot_create(vmk, vault_id);
  if (!made) return std::unexpected(StorageError(made.error()));
  return BuiltRecovery{std::move(made->recovery_secret), std::move(made->slot)};
}

// The list is sealed as a whole, for this master key and vault id. Changing one name therefore
// means sealing the full list again, and a new master key needs a newly sealed list.
StorageResult<core::KeyNameList> seal_names(const core::Key& vmk, const core::Id& vault_id,
                                            std::span<const core::KeyName> names) {
  auto sealed = core::key_names_seal(vmk, vault_id, names);
  if (!sealed) return std::unexpected(StorageError(sealed.error()));
  return std::move(*sealed);
}

// A missing meta entry and an entry that does not open both give an empty list, not an error; a
// failed meta read is reported. Slots without a name have no element in the result, so it must not
// be paired with `slots` by index.
StorageResult<std::vector<core::KeyName>> names_of_existing_slots(Connection& connection, const core::Key& vmk,
                                                                  const core::Id& vault_id,
                                                                  std::span<const core::KeySlot> slots) {
  auto stored = meta_get(connection, kMetaHardwareKeys);
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::vector<core::KeyName> names;
  if (stored->has_value()) {
    auto opened = core::key_names_open(vmk, vault_id, **stored);
    if (opened) names = std::move(*opened);
  }
  // Matching is by slot id: with slots A and B and names for A and C, the name for C is dropped.
  // Adding or removing a hardware key seals this filtered list again, which also clears such
  // leftovers from the stored entry.
  std::erase_if(names, [&](const core::KeyName& n) {
    return std::none_of(slots.begin(), slots.end(), [&](const core::KeySlot& s) { return s.id == n.slot; });
  });
  return names;
}

// Deletes by id whatever the slot's kind and does not tell whether a row matched.
// hardware_key_slot_remove checks beforehand that the id is a registered hardware key and not the
// last one.
StorageResult<void> delete_key_slot(Connection& connection, const core::Id& slot_id) {
  auto stmt = connection.prepare("DELETE FROM key_slots WHERE id = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind_blob(1, slot_id); !r) return r;
  return stmt->run();
}

// An empty result means the caller may go on. Callers ask this first, before creating slots or
// keys, so a handle that is not writable costs no key derivation.
std::optional<StorageError> refuse_newer(const VaultDb& db) {
  if (db.writable()) return std::nullopt;
  return StorageError::newer_format(db.format_version(), FORMAT_VERSION);
}

}  // namespace detail

// The slot row and the names entry go into the same counted write, and an error from either ends
// it. `names` must be the complete list, already sealed, because it overwrites the stored entry.
StorageResult<void> add_key_slot(VaultDb& db, const core::KeySlot& slot, std::span<const std::uint8_t> names) {
  return vault_counted_write(db, [&](Connection& c) -> StorageResult<void> {
    if (auto r = insert_key_slot(c, slot); !r) return r;
    return meta_put(c, kMetaHardwareKeys, names);
  });
}

// `names` is again the complete sealed list, this time without the entry of the removed slot.
StorageResult<void> remove_key_slot(VaultDb& db, const core::Id& slot_id, std::span<const std::uint8_t> names) {
  return vault_counted_write(db, [&](Connection& c) -> StorageResult<void> {
    if (auto r = detail::delete_key_slot(c, slot_id); !r) return r;
    return meta_put(c, kMetaHardwareKeys, names);
  });
}

StorageResult<void> slot_kind_remove(VaultDb& db, core::SlotKind kind) {
  // Deletion here works by kind, so allowing Primary would remove all primary slots at once. It is
  // refused before any write starts.
  if (kind == core::SlotKind::Primary) return std::unexpected(StorageError::last_primary_slot());
  auto r = vault_counted_write(db, [&](Connection& c) -> StorageResult<void> {
    // The count of deleted rows is dropped, so removing a kind that has no slots succeeds.
    auto deleted = delete_key_slots_of_kind(c, kind);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return {};
  });
  // Placed after the write because SQLite cannot checkpoint the WAL from inside an open write
  // transaction. It is skipped when the write failed, and it does not alter the result returned.
  if (r) checkpoint_wal(db.connection());
  return r;
}

StorageResult<void> quick_unlock_slot_replace(VaultDb& db, const core::Key& slot_key, std::int64_t expires_at) {
  if (auto e = detail::refuse_newer(db)) return std::unexpected(std::move(*e));
  auto slot = core::quick_unlock_slot_create(db.vault_master_key(), db.vault_id(), slot_key, expires_at);
  if (!slot) return std::unexpected(StorageError(slot.error()));
  auto r = vault_counted_write(db, [&](Connection& c) -> StorageResult<void> {
    // The delete has to come before the insert: it matches on kind, so the other order would
    // remove the new slot too.
    if (auto d = delete_key_slots_of_kind(c, core::SlotKind::QuickUnlock); !d) return std::unexpected(d.error());
    return insert_key_slot(c, *slot);
  });
  if (r) checkpoint_wal(db.connection());
  return r;
}

// Swaps the recovery slots for a new one that wraps the same master key, so records need no
// change. The caller gets the new secret or an error, and no secret is returned when its slot was
// not stored.
StorageResult<core::SecretArray<32>> recovery_slot_replace(VaultDb& db) {
  if (auto e = detail::refuse_newer(db)) return std::unexpected(std::move(*e));
  auto built = detail::build_recovery_slot(db.vault_master_key(), db.vault_id());
  if (!built) return std::unexpected(std::move(built.error()));
  auto r = vault_counted_write(db, [&](Connection& c) -> StorageResult<void> {
    if (auto d = delete_key_slots_of_kind(c, core::SlotKind::Recovery); !d) return std::unexpected(d.error());
    return insert_key_slot(c, built->slot);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  checkpoint_wal(db.connection());
  return std::move(built->secret);
}

// Adds one more primary slot for the same master key, leaving the existing slots as they are. All
// checks, the slot and the sealed names are finished before add_key_slot starts the write. Returns
// the id of the new slot, which is also the key for its name.
StorageResult<core::Id> hardware_key_slot_add(VaultDb& db, std::string_view master_password,
                                              std::span<const std::uint8_t, 16> secret_key,
                                              const core::KdfParams& kdf, const NewHardwareKey& key) {
  if (auto e = detail::refuse_newer(db)) return std::unexpected(std::move(*e));
  auto slots = list_key_slots(db.connection());
  if (!slots) return std::unexpected(std::move(slots.error()));
  // A key can join only a vault whose primary slots already use hardware keys. Next to a plain
  // primary slot it would add nothing, since that slot opens without any key.
  if (!slot_has_hardware_key_all(*slots)) return std::unexpected(StorageError::invalid("chiave hardware non attiva"));
  const auto credentials = primary_slot_hardware_keys(*slots);
  // The limit counts the keys already present, hence `>=`: with MAX_HARDWARE_KEYS - 1 registered
  // one more fits, and at the maximum the call is refused.
  if (credentials.size() >= MAX_HARDWARE_KEYS) {
    return std::unexpected(StorageError::invalid("troppe chiavi hardware"));
  }
  // Duplicates are recognised by credential id, not by name or slot id, as each slot has its own
  // id.
  for (const auto& c : credentials) {
    if (c.credential_id == key.params.credential_id) {
      return std::unexpected(StorageError::invalid("chiave hardware già registrata"));
    }
  }
  auto slot = detail::build_primary_slot(db.vault_master_key(), db.vault_id(), master_password, secret_key, kdf,
                                         &key.params, &key.secret);
  if (!slot) return std::unexpected(std::move(slot.error()));
  auto names = hardware_keys_list(db);
  if (!names) return std::unexpected(std::move(names.error()));
  names->push_back(core::KeyName{slot->id, key.name, key.at});
  auto sealed = detail::seal_names(db.vault_master_key(), db.vault_id(), *names);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  if (auto r = add_key_slot(db, *slot, *sealed); !r) return std::unexpected(std::move(r.error()));
  return slot->id;
}

StorageResult<void> hardware_key_slot_remove(VaultDb& db, const core::Id& slot_id) {
  if (auto e = detail::refuse_newer(db)) return std::unexpected(std::move(*e));
  auto slots = list_key_slots(db.connection());
  if (!slots) return std::unexpected(std::move(slots.error()));
  const auto credentials = primary_slot_hardware_keys(*slots);
  // The id must belong to a primary slot with a hardware key, so this call cannot be used to
  // delete a recovery or quick unlock slot.
  const bool registered = std::any_of(credentials.begin(), credentials.end(),
                                      [&](const HardwareKeyCredential& c) { return c.slot_id == slot_id; });
  if (!registered) return std::unexpected(StorageError::invalid("chiave hardware inesistente"));
  // With two credentials one may go and one remains; with a single one the removal is refused, as
  // it would leave no primary slot.
  if (credentials.size() < 2 || !slot_has_hardware_key_all(*slots)) {
    return std::unexpected(StorageError::last_primary_slot());
  }
  auto names = hardware_keys_list(db);
  if (!names) return std::unexpected(std::move(names.error()));
  std::erase_if(*names, [&](const core::KeyName& n) { return n.slot == slot_id; });
  auto sealed = detail::seal_names(db.vault_master_key(), db.vault_id(), *names);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  auto r = remove_key_slot(db, slot_id, *sealed);
  if (r) checkpoint_wal(db.connection());
  return r;
}

// Replaces the primary slots with one plain slot and drops the names entry in the same write.
// Passing null for the hardware parameters and secret is what makes the slot plain. Recovery and
// quick unlock slots stay, since the master key is unchanged.
StorageResult<core::Id> hardware_keys_disable(VaultDb& db, std::string_view master_password,
                                              std::span<const std::uint8_t, 16> secret_key,
                                              const core::KdfParams& kdf) {
  if (auto e = detail::refuse_newer(db)) return std::unexpected(std::move(*e));
  auto slot = detail::build_primary_slot(db.vault_master_key(), db.vault_id(), master_password, secret_key, kdf,
                                         nullptr, nullptr);
  if (!slot) return std::unexpected(std::move(slot.error()));
  auto r = vault_counted_write(db, [&](Connection& c) -> StorageResult<void> {
    if (auto d = delete_key_slots_of_kind(c, core::SlotKind::Primary); !d) return std::unexpected(d.error());
    if (auto i = insert_key_slot(c, *slot); !i) return i;
    return meta_delete(c, kMetaHardwareKeys);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  checkpoint_wal(db.connection());
  return slot->id;
}

StorageResult<std::vector<HardwareKeyCredential>> hardware_key_credentials_list(VaultDb& db) {
  auto slots = list_key_slots(db.connection());
  if (!slots) return std::unexpected(std::move(slots.error()));
  return primary_slot_hardware_keys(*slots);
}

StorageResult<bool> hardware_key_required(VaultDb& db) {
  auto slots = list_key_slots(db.connection());
  if (!slots) return std::unexpected(std::move(slots.error()));
  return slot_has_hardware_key_all(*slots);
}

StorageResult<std::vector<core::KeyName>> hardware_keys_list(VaultDb& db) {
  auto slots = list_key_slots(db.connection());
  if (!slots) return std::unexpected(std::move(slots.error()));
  return detail::names_of_existing_slots(db.connection(), db.vault_master_key(), db.vault_id(), *slots);
}

// Works on slots already loaded and needs no open handle. The order of attempts and the choice of
// result belong to primary_slots_try, which is told whether a hardware secret is present; the
// callback just tries one slot and ignores its index.
StorageResult<core::Key> primary_slots_open(std::span<const core::KeySlot> slots, const core::Id& vault_id,
                                            std::uint32_t format_version, std::string_view master_password,
                                            std::span<const std::uint8_t, 16> secret_key,
                                            std::optional<std::span<const std::uint8_t, 32>> hardware_secret) {
  return detail::primary_slots_try(slots, hardware_secret.has_value(), [&](std::size_t, const core::KeySlot& slot) {
    return core::primary_slot_open(slot, vault_id, format_version, master_password, secret_key, hardware_secret);
  });
}

}  // namespace quorel::storage
