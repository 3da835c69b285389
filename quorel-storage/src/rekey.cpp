/*
 * Renews the primary slots of a vault, either under the same master key or together with a new
 * one. New slots, recovery secret and sealed names are prepared in memory first; then a single
 * counted write swaps them in, so errors during preparation leave the database alone.
 * primary_slots_rewrite keeps the master key and touches only primary slots and names. The two
 * rekey functions pass through rotating_write, which also re-wraps the item keys of current and
 * archived records.
 */
#include "quorel/storage/rekey.hpp"

#include "quorel/core/record.hpp"
#include "quorel/storage/connection.hpp"
#include "quorel/storage/rows.hpp"
#include "quorel/storage/schema.hpp"
#include "quorel/storage/temp_files.hpp"
#include "slot_build.hpp"

namespace quorel::storage {

namespace {

// The new primary slots for the kept keys (one plain slot when none), with their names.
struct PrimarySet {
  // When hardware keys are kept, `slots` and `names` run in parallel, in the order of the `kept`
  // argument.
  std::vector<core::KeySlot> slots;
  std::vector<core::KeyName> names;
  // Empty for a plain slot, and store_names then deletes the stored entry in place of writing one.
  std::optional<core::KeyNameList> sealed_names;
};

// `vmk` may be the current master key or a new one; slots and names are made for whichever is
// passed. `kdf` applies only to the plain slot, while each kept key brings its own `key.kdf`. One
// failed slot ends the call, so a partial set is never returned.
StorageResult<PrimarySet> build_primary_set(const core::Key& vmk, const core::Id& vault_id,
                                            std::string_view password, std::span<const std::uint8_t, 16> secret_key,
                                            const core::KdfParams& kdf, std::span<const KeptHardwareKey> kept,
                                            std::span<const core::KeyName> registered) {
  PrimarySet set;
  if (kept.empty()) {
    auto slot = detail::build_primary_slot(vmk, vault_id, password, secret_key, kdf, nullptr, nullptr);
    if (!slot) return std::unexpected(std::move(slot.error()));
    set.slots.push_back(std::move(*slot));
    return set;
  }
  for (const auto& key : kept) {
    auto slot = detail::build_primary_slot(vmk, vault_id, password, secret_key, key.kdf, &key.params, &key.secret);
    if (!slot) return std::unexpected(std::move(slot.error()));
    // Starts unnamed with time 0 and stays so if no registered name matches.
    core::KeyName name{slot->id, std::nullopt, 0};
    for (const auto& r : registered) {
      // `registered` still refers to the old slot ids, so the lookup uses `key.slot`, while the
      // new entry carries `slot->id`. A name kept under the old id would be filtered out at the
      // next read, once that slot is gone.
      if (r.slot == key.slot) {
        name.name = r.name;
        name.at = r.at;
        break;
      }
    }
    set.names.push_back(std::move(name));
    set.slots.push_back(std::move(*slot));
  }
  auto sealed = detail::seal_names(vmk, vault_id, set.names);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  set.sealed_names = std::move(*sealed);
  return set;
}

// Deleting the entry when there is no list matters after a rotation or a switch to a plain slot:
// the old list would name slots that have been replaced.
StorageResult<void> store_names(Connection& c, const std::optional<core::KeyNameList>& sealed) {
  if (sealed) return meta_put(c, kMetaHardwareKeys, *sealed);
  return meta_delete(c, kMetaHardwareKeys);
}

StorageResult<void> rewrap_table(Connection& c, RecordTable table, const core::Key& old_vmk, const core::Key& new_vmk,
                                 const core::Id& vault_id) {
  // The rows are loaded in full before the first upsert, so no SELECT is still stepping through
  // the table while its rows are rewritten. The cost is that the whole table is held in memory.
  auto rows = list_record_rows(c, table);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const auto& row : *rows) {
    auto moved = core::item_key_rewrap(old_vmk, new_vmk, vault_id, row);
    if (!moved) return std::unexpected(StorageError(moved.error()));
    // Writes back through the upsert, which finds the existing row by id, or by id and revision in
    // the history table, and so replaces it without adding a row.
    if (auto r = upsert_record_row(c, table, *moved); !r) return r;
  }
  return {};
}

// The counted write of a key rotation: the integrity row is verified under the handle's current
// key and rewritten under `new_vmk`; every item key is re-wrapped; all slots are replaced by
// `primaries` and `recovery`. The handle takes the new key only once the commit has succeeded.
StorageResult<void> rotating_write(VaultDb& db, core::Key&& new_vmk, std::span<const core::KeySlot> primaries,
                                   const core::KeySlot& recovery, const std::optional<core::KeyNameList>& names) {
  core::Key key = std::move(new_vmk);
  // A reference into the handle, not a copy. It stays the old key during the callback because the
  // handle changes keys only after the commit.
  const core::Key& old_vmk = db.vault_master_key();
  auto r = vault_counted_write_rekeyed(db, key, [&](Connection& c) -> StorageResult<void> {
    // History must be included: an archived revision left under the old key could not be opened
    // with the new one.
    for (RecordTable table : {RecordTable::records, RecordTable::history}) {
      if (auto w = rewrap_table(c, table, old_vmk, key, db.vault_id()); !w) return w;
    }
    // Slots of all kinds go, as each wraps the old master key. Quick unlock slots are not rebuilt
    // here and have to be set up again after a rotation.
    if (auto d = key_slots_delete_all(c); !d) return std::unexpected(std::move(d.error()));
    for (const auto& slot : primaries) {
      if (auto i = insert_key_slot(c, slot); !i) return i;
    }
    if (auto i = insert_key_slot(c, recovery); !i) return i;
    return store_names(c, names);
  });
  if (!r) return r;
  checkpoint_wal(db.connection());
  return {};
}

}  // namespace

// Rotates the master key with at most one hardware key, the one in `request.new_key`; a null
// pointer there gives a plain slot and no stored names. The recovery secret also changes, and the
// new one is in the result.
StorageResult<RekeyResult> vault_rekey(VaultDb& db, const RekeyRequest& request) {
  if (auto e = detail::refuse_newer(db)) return std::unexpected(std::move(*e));
  auto new_vmk = core::key_new();
  if (!new_vmk) return std::unexpected(StorageError(new_vmk.error()));
  const NewHardwareKey* key = request.new_key;
  auto primary = detail::build_primary_slot(*new_vmk, db.vault_id(), request.password, request.secret_key,
                                            request.kdf, key ? &key->params : nullptr, key ? &key->secret : nullptr);
  if (!primary) return std::unexpected(std::move(primary.error()));
  {
    // Opens the new slot with the same password, secret key and hardware secret before anything is
    // written. If it does not open, the call ends while the old slots are still in place.
    std::optional<std::span<const std::uint8_t, 32>> secret;
    if (key) secret = key->secret.span();
    auto check = core::primary_slot_open(*primary, db.vault_id(), FORMAT_VERSION, request.password,
                                         request.secret_key, secret);
    if (!check) return std::unexpected(StorageError(check.error()));
  }
  auto recovery = detail::build_recovery_slot(*new_vmk, db.vault_id());
  if (!recovery) return std::unexpected(std::move(recovery.error()));
  std::optional<core::KeyNameList> names;
  if (key) {
    const core::KeyName entry{primary->id, key->name, key->at};
    auto sealed = detail::seal_names(*new_vmk, db.vault_id(), std::span(&entry, 1));
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    names = std::move(*sealed);
  }
  // The new key is moved away here, so whatever needs it, meaning slots, recovery and names, has
  // to be built above this call.
  if (auto r = rotating_write(db, std::move(*new_vmk), std::span(&*primary, 1), recovery->slot, names); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return RekeyResult{std::move(recovery->secret), primary->id};
}

// Returns the new slot ids in the order of `kept`, or a single id when `kept` is empty. Primary
// slots whose keys are not in `kept` disappear, as the write deletes the whole kind before
// inserting the set.
StorageResult<std::vector<core::Id>> primary_slots_rewrite(VaultDb& db, std::string_view password,
                                                           std::span<const std::uint8_t, 16> secret_key,
                                                           const core::KdfParams& kdf,
                                                           std::span<const KeptHardwareKey> kept) {
  if (auto e = detail::refuse_newer(db)) return std::unexpected(std::move(*e));
  // Exactly MAX_HARDWARE_KEYS is allowed, because `kept` is the full future set and not an
  // addition to it.
  if (kept.size() > MAX_HARDWARE_KEYS) return std::unexpected(StorageError::invalid("troppe chiavi hardware"));
  // The names have to be read before the write, since afterwards their slots no longer exist and
  // the lookup would drop them.
  auto registered = hardware_keys_list(db);
  if (!registered) return std::unexpected(std::move(registered.error()));
  auto set = build_primary_set(db.vault_master_key(), db.vault_id(), password, secret_key, kdf, kept, *registered);
  if (!set) return std::unexpected(std::move(set.error()));
  auto r = vault_counted_write(db, [&](Connection& c) -> StorageResult<void> {
    if (auto d = delete_key_slots_of_kind(c, core::SlotKind::Primary); !d) return std::unexpected(d.error());
    for (const auto& slot : set->slots) {
      if (auto i = insert_key_slot(c, slot); !i) return i;
    }
    return store_names(c, set->sealed_names);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  checkpoint_wal(db.connection());
  return slot_ids(set->slots);
}

// Rotates the master key like vault_rekey but carries over several hardware keys with their names.
// An empty `kept` results in one plain primary slot.
StorageResult<RekeyWithKeysResult> vault_rekey_with_keys(VaultDb& db, std::string_view password,
                                                         std::span<const std::uint8_t, 16> secret_key,
                                                         const core::KdfParams& kdf,
                                                         std::span<const KeptHardwareKey> kept) {
  if (auto e = detail::refuse_newer(db)) return std::unexpected(std::move(*e));
  if (kept.size() > MAX_HARDWARE_KEYS) return std::unexpected(StorageError::invalid("troppe chiavi hardware"));
  auto new_vmk = core::key_new();
  if (!new_vmk) return std::unexpected(StorageError(new_vmk.error()));
  // This opens the stored names with the handle's current key, so it must happen before
  // rotating_write; build_primary_set then seals them again under the new key.
  auto registered = hardware_keys_list(db);
  if (!registered) return std::unexpected(std::move(registered.error()));
  auto set = build_primary_set(*new_vmk, db.vault_id(), password, secret_key, kdf, kept, *registered);
  if (!set) return std::unexpected(std::move(set.error()));
  auto recovery = detail::build_recovery_slot(*new_vmk, db.vault_id());
  if (!recovery) return std::unexpected(std::move(recovery.error()));
  if (auto r = rotating_write(db, std::move(*new_vmk), set->slots, recovery->slot, set->sealed_names); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return RekeyWithKeysResult{slot_ids(set->slots), std::move(recovery->secret)};
}

}  // namespace quorel::storage
