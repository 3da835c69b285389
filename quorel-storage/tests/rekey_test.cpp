/*
 * Tests the operations that change how a vault is unlocked: two re-keys that give it a new master
 * key, and a rewrite of the primary slots that keeps the master key. A typical test saves keys,
 * rows or dumps from a VaultCopy, runs the operation, and compares the handle and the freshly read
 * file with what was saved. The old master key has to be cloned before the call, because a
 * successful re-key replaces the one the handle holds. Failure cases plant a history row sealed
 * under a foreign key and then require that file, log, counter and key are unchanged. Where ways
 * in matter, expect_unlocks is told which should work and which are gone.
 */
#include <gtest/gtest.h>

#include "quorel/core/record.hpp"
#include "quorel/storage/connection.hpp"
#include "quorel/storage/items.hpp"
#include "quorel/storage/key_slots.hpp"
#include "quorel/storage/rekey.hpp"
#include "quorel/storage/schema.hpp"
#include "quorel/storage/unlock.hpp"
#include "vault_cache.hpp"
#include "vault_support.hpp"

using namespace quorel::storage;
namespace core = quorel::core;
using quorel::core::CoreError;
using quorel::core::CoreErrorKind;
using quorel::core::SlotKind;

namespace {

core::Item rekey_titled(std::string_view title) {
  core::Item item;
  item.title.assign(title);
  return item;
}

// Three items, each written three times: 3 current rows and 6 history rows.
void add_items_with_history(VaultDb& db) {
  // The first record_update gets no id and so creates the item; the next two reuse the id it
  // answers, each pushing the former version into history. ASSERT_* only compiles in a function
  // returning void, and a failure leaves just this helper: the calling test carries on.
  for (int i = 0; i < 3; ++i) {
    auto id = record_update(db, std::nullopt, rekey_titled("a"));
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(record_update(db, id->id, rekey_titled("b")).has_value());
    ASSERT_TRUE(record_update(db, id->id, rekey_titled("c")).has_value());
  }
}

// Adds a history row for the current item at `index` sealed under some other vault master key,
// so a re-key fails when it reaches that row; answers the item's id.
core::Id stray_history_row_add(VaultDb& db, std::size_t index) {
  // `index` must be below the number of current rows, since it goes straight into the list.
  const core::Id victim = (*list_record_rows(db.connection(), RecordTable::records))[index].id;
  // The vault id and item id are the right ones, so the foreign key is the only reason the row
  // cannot be opened. Revision 99 is far above what the tests' few writes reach, so the upsert
  // adds a row instead of replacing a real one.
  auto stray = core::encrypt_item_record(test::test_key(9), db.vault_id(), victim, 99, rekey_titled("x"));
  EXPECT_TRUE(stray.has_value());
  if (stray) {
    // Written through the handle like an ordinary change, so the re-key's later error comes from
    // this row and not from a file the handle no longer recognises. The checks here are EXPECT,
    // not ASSERT, because the function returns a value; the `if` therefore guards the dereference.
    EXPECT_TRUE(vault_counted_write(db, [&](Connection& c) { return upsert_record_row(c, RecordTable::history, *stray); }));
  }
  return victim;
}

// Current rows come first, then history. Two snapshots can be compared position by position as
// long as no row is added or removed in between, and the first element is a current row whenever
// the vault has items.
std::vector<RecordRow> all_rows(Connection& c) {
  auto rows = *list_record_rows(c, RecordTable::records);
  auto history = *list_record_rows(c, RecordTable::history);
  rows.insert(rows.end(), history.begin(), history.end());
  return rows;
}

// The bytes of the file and of its log, and what a fresh connection reads.
std::string state(const std::filesystem::path& path) {
  // The log counts too: in WAL mode a committed write can sit there while the main file's bytes
  // are unchanged. The raw bytes are read before dump_vault opens the vault, so that opening
  // cannot affect them within this call.
  const auto file = test::read_file(path);
  const auto wal = test::read_file(path.string() + "-wal");
  return std::string(file.begin(), file.end()) + "|" + std::string(wal.begin(), wal.end()) + "|" +
         test::dump_vault(path);
}

// Sorting makes the result independent of slot ids, which decide the order slots are listed in.
// Duplicates stay, so two primary slots show up as two entries, and expected lists must be written
// in enum order.
std::vector<SlotKind> kinds(const std::vector<core::KeySlot>& slots) {
  std::vector<SlotKind> out;
  for (const auto& s : slots) out.push_back(s.kind);
  std::sort(out.begin(), out.end());
  return out;
}

// `slot` is the slot the key had before the change. It links the key to its stored name, which is
// how a name can follow the key to its new slot.
KeptHardwareKey kept(std::uint8_t n, const core::Id& slot) {
  auto key = test::hardware_key(n);
  return KeptHardwareKey{key.params, key.secret, slot, test::test_kdf()};
}

}  // namespace

// The re-key wraps each item key again under the new master key and leaves the sealed bodies
// alone, so its row work does not re-encrypt item contents.
TEST(VaultRekeyWithKeys, EveryRowOpensOnlyUnderTheNewKeyAndTheBodiesStayAsTheyWere) {
  test::VaultCopy v(test::plain_vault());
  add_items_with_history(*v.db);
  ASSERT_TRUE(quick_unlock_slot_replace(*v.db, test::test_key(1), 1000).has_value());
  auto old_recovery = recovery_slot_replace(*v.db);
  ASSERT_TRUE(old_recovery.has_value());
  // A clone is needed because `new_key` below refers to the key inside the handle, which the
  // re-key replaces; without it the old and new keys could not be compared.
  const core::Key old_key = v.db->vault_master_key().clone();
  const auto before = all_rows(v.db->connection());
  ASSERT_EQ(before.size(), 9u);

  // The empty list means no hardware key is kept, which gives exactly one primary slot.
  auto r = vault_rekey_with_keys(*v.db, test::kOtherPassword, v.keys.secret_key.span(), test::test_kdf(), {});
  ASSERT_TRUE(r.has_value()) << storage_error_text(r.error());
  ASSERT_EQ(r->primary_slots.size(), 1u);
  const core::Key& new_key = v.db->vault_master_key();
  EXPECT_FALSE(new_key == old_key);

  const auto after = all_rows(v.db->connection());
  ASSERT_EQ(after.size(), before.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(after[i].id, before[i].id);
    EXPECT_EQ(after[i].revision, before[i].revision);
    // Nonce and ciphertext belong to the body and must stay equal, while the wrapped item key must
    // differ. If the wrapped key stayed the same, the old master key would still open the row.
    EXPECT_EQ(after[i].nonce, before[i].nonce);
    EXPECT_TRUE(after[i].ciphertext == before[i].ciphertext);
    EXPECT_NE(after[i].wrapped_item_key, before[i].wrapped_item_key);
    EXPECT_TRUE(core::decrypt_item_record(new_key, v.db->vault_id(), after[i]).has_value());
    EXPECT_EQ(core::decrypt_item_record(old_key, v.db->vault_id(), after[i]).error(),
              CoreError(CoreErrorKind::Decrypt));
  }
  // The integrity data has to move to the new key together with the rows. Under the old key the
  // read fails with Integrity, a different kind from the Decrypt error that a row gives.
  EXPECT_TRUE(read_integrity(v.db->connection(), new_key, v.db->vault_id()).has_value());
  EXPECT_EQ(read_integrity(v.db->connection(), old_key, v.db->vault_id()).error(),
            StorageError(CoreError(CoreErrorKind::Integrity)));

  // Read again from disk, so the checks below see what was stored and not the handle's memory. The
  // quick unlock slot added before the re-key is gone, and the recovery slot is a new one with a
  // new secret.
  const auto file = v.file();
  EXPECT_EQ(kinds(file.slots), (std::vector<SlotKind>{SlotKind::Primary, SlotKind::Recovery}));
  EXPECT_FALSE(vault_open_recovery(file, old_recovery->span()).has_value());
  EXPECT_TRUE(vault_open_recovery(file, r->recovery_secret.span()).has_value());
  auto unlocked = vault_open_password(file, test::kOtherPassword, v.keys.secret_key.span(), std::nullopt);
  ASSERT_TRUE(unlocked.has_value()) << storage_error_text(unlocked.error());
  EXPECT_EQ(records_read_all(*unlocked)->size(), 3u);
  EXPECT_TRUE(record_update(*v.db, after[0].id, rekey_titled("d")).has_value());  // the handle writes on
  test::expect_unlocks(v, {.password = test::kOtherPassword,
                           .recovery = &r->recovery_secret,
                           .old_recovery = &*old_recovery,
                           .old_password = test::kPassword});
}

// Kept keys get new slots in the order they were passed: two[0] ends up in primary_slots[0] and
// two[1] in primary_slots[1]. Each name and its `at` value are found through the old slot id and
// stored under the new one.
TEST(VaultRekeyWithKeys, KeptHardwareKeysOpenTheRotatedVault) {
  test::VaultCopy v(test::one_key_vault());
  const auto sk = v.keys.secret_key;
  auto second = hardware_key_slot_add(*v.db, test::kPassword, sk.span(), test::test_kdf(), test::hardware_key(2, "Chiave rossa", 7));
  ASSERT_TRUE(second.has_value()) << storage_error_text(second.error());
  ASSERT_TRUE(quick_unlock_slot_replace(*v.db, test::test_key(1), 1000).has_value());
  const core::Key old_key = v.db->vault_master_key().clone();
  const std::vector<KeptHardwareKey> two{kept(1, v.keys.bound_slot), kept(2, *second)};

  auto r = vault_rekey_with_keys(*v.db, test::kOtherPassword, sk.span(), test::test_kdf(), two);
  ASSERT_TRUE(r.has_value()) << storage_error_text(r.error());
  ASSERT_EQ(r->primary_slots.size(), 2u);
  EXPECT_FALSE(v.db->vault_master_key() == old_key);
  auto names = *hardware_keys_list(*v.db);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].slot, r->primary_slots[0]);
  EXPECT_EQ(names[0].name, std::optional<std::string>("Chiave blu"));
  EXPECT_EQ(names[1].slot, r->primary_slots[1]);
  EXPECT_EQ(names[1].name, std::optional<std::string>("Chiave rossa"));
  EXPECT_EQ(names[1].at, 7);
  // Two primary slots, one for each kept key, and a recovery slot; the quick unlock slot added
  // above does not survive.
  EXPECT_EQ(kinds(*vault_key_slots_list(*v.db)),
            (std::vector<SlotKind>{SlotKind::Primary, SlotKind::Primary, SlotKind::Recovery}));
  test::expect_unlocks(v, {.password = test::kOtherPassword,
                           .keys = {{r->primary_slots[0], 1}, {r->primary_slots[1], 2}},
                           .gone_keys = {3},
                           .gone_slot = v.keys.bound_slot,
                           .recovery = &r->recovery_secret,
                           .old_recovery = &v.keys.recovery,
                           .old_password = test::kPassword});
}

// The failure is placed in history, so the re-key meets it only if it processes history rows as
// well as current ones.
TEST(VaultRekeyWithKeys, ARowThatDoesNotOpenLeavesTheVaultAsItWas) {
  test::VaultCopy v(test::plain_vault());
  add_items_with_history(*v.db);
  stray_history_row_add(*v.db, 1);
  // Taken after the stray row is written, so the row is part of the state that must come back
  // unchanged.
  const std::string before = state(v.path);
  const std::uint64_t counter = v.db->last_counter();
  const core::Key old_key = v.db->vault_master_key().clone();

  auto r = vault_rekey_with_keys(*v.db, test::kOtherPassword, v.keys.secret_key.span(), test::test_kdf(), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), StorageError(CoreError(CoreErrorKind::Decrypt)));
  EXPECT_TRUE(state(v.path) == before);
  EXPECT_EQ(v.db->last_counter(), counter);
  EXPECT_TRUE(v.db->vault_master_key() == old_key);
  // Reading all records still works with the stray row present, because it answers the three
  // current items and the stray one is in history.
  EXPECT_EQ(records_read_all(*v.db)->size(), 3u);
}

TEST(VaultRekey, RecoveryWithoutAKeyLeavesAPlainSlotAndANewRecovery) {
  test::VaultCopy v(test::one_key_vault());
  // The built vault itself came from a rekey with a new key: one bound slot, its name, a recovery.
  EXPECT_EQ(kinds(v.file().slots), (std::vector<SlotKind>{SlotKind::Primary, SlotKind::Recovery}));
  auto names = *hardware_keys_list(*v.db);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].slot, v.keys.bound_slot);
  EXPECT_EQ(names[0].name, std::optional<std::string>("Chiave blu"));

  ASSERT_TRUE(quick_unlock_slot_replace(*v.db, test::test_key(1), 1000).has_value());
  // A null key asks for a plain primary slot, even though the vault was bound to a hardware key
  // until now.
  auto r = vault_rekey(*v.db, RekeyRequest{nullptr, test::kOtherPassword, v.keys.secret_key.span(), test::test_kdf()});
  ASSERT_TRUE(r.has_value()) << storage_error_text(r.error());
  const auto file = v.file();
  EXPECT_EQ(kinds(file.slots), (std::vector<SlotKind>{SlotKind::Primary, SlotKind::Recovery}));
  EXPECT_EQ(slot_find_kind(file, SlotKind::Primary)->id, r->primary_slot);
  EXPECT_FALSE(slots_hardware_key_required(file));
  // The outer result must succeed and the inner optional must be empty: the metadata entry is
  // removed, not left behind as an empty list.
  EXPECT_FALSE(meta_get(v.db->connection(), kMetaHardwareKeys)->has_value());
  EXPECT_EQ(vault_open_recovery(file, v.keys.recovery.span()).error(), StorageError(CoreError(CoreErrorKind::Decrypt)));
  EXPECT_TRUE(vault_open_recovery(file, r->recovery_secret.span()).has_value());
  {
    SCOPED_TRACE("without a key");
    test::expect_unlocks(v, {.password = test::kOtherPassword,
                             .gone_slot = v.keys.bound_slot,
                             .recovery = &r->recovery_secret,
                             .old_recovery = &v.keys.recovery,
                             .old_password = test::kPassword});
  }

  // Re-keying again onto a new key binds the one primary slot to it alone.
  const auto key = test::hardware_key(5, "Chiave verde");
  // This re-key goes back to kPassword, so kOtherPassword is now the old password and the plain
  // slot from the first re-key is the one that must be gone.
  auto bound = vault_rekey(*v.db, RekeyRequest{&key, test::kPassword, v.keys.secret_key.span(), test::test_kdf()});
  ASSERT_TRUE(bound.has_value()) << storage_error_text(bound.error());
  SCOPED_TRACE("with a new key");
  test::expect_unlocks(v, {.keys = {{bound->primary_slot, 5}},
                           .gone_keys = {1},
                           .gone_slot = r->primary_slot,
                           .recovery = &bound->recovery_secret,
                           .old_recovery = &r->recovery_secret,
                           .old_password = test::kOtherPassword});
}

// A re-key that fails inside its write changes nothing: the file, the handle's key and counter,
// and every way in that worked before.
TEST(VaultRekey, AFailureLeavesTheVaultAndItsWaysInAsTheyWere) {
  test::VaultCopy v(test::one_key_vault());
  add_items_with_history(*v.db);
  const core::Id victim = stray_history_row_add(*v.db, 0);
  const std::string before = state(v.path);
  const std::uint64_t counter = v.db->last_counter();
  const core::Key old_key = v.db->vault_master_key().clone();

  // Key 5 and kOtherPassword are what the failed request would have introduced, so the last check
  // expects both to be refused while key 1 still opens its original slot.
  const auto key = test::hardware_key(5);
  auto r = vault_rekey(*v.db, RekeyRequest{&key, test::kOtherPassword, v.keys.secret_key.span(), test::test_kdf()});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), StorageError(CoreError(CoreErrorKind::Decrypt)));
  EXPECT_TRUE(state(v.path) == before);
  EXPECT_EQ(v.db->last_counter(), counter);
  EXPECT_TRUE(v.db->vault_master_key() == old_key);
  // The write goes to the very item that carries the stray history row, which shows that the
  // failed re-key left no transaction open on the handle.
  EXPECT_TRUE(record_update(*v.db, victim, rekey_titled("y")).has_value());  // the handle writes on
  test::expect_unlocks(v, {.keys = {{v.keys.bound_slot, 1}}, .gone_keys = {5}, .recovery = &v.keys.recovery,
                           .old_password = test::kOtherPassword});
}

TEST(PrimarySlotsRewrite, ReplacesOnlyThePrimarySlotsAndCarriesNamesOver) {
  test::VaultCopy v(test::one_key_vault());
  ASSERT_TRUE(quick_unlock_slot_replace(*v.db, test::test_key(1), 1000).has_value());
  const auto sk = v.keys.secret_key;
  const auto kdf = test::test_kdf();
  const core::Key key_before = v.db->vault_master_key().clone();
  // Reads the slots anew on each call, so comparing with `non_primary` compares whole stored
  // slots, wrapped keys included, and not just their ids.
  auto others = [&] {
    auto slots = *vault_key_slots_list(*v.db);
    std::erase_if(slots, [](const core::KeySlot& s) { return s.kind == SlotKind::Primary; });
    return slots;
  };
  const auto non_primary = others();

  // Refusals write nothing.
  const std::vector<KeptHardwareKey> five{kept(1, v.keys.bound_slot), kept(2, {}), kept(3, {}), kept(4, {}), kept(5, {})};
  const std::string before = test::dump_vault(v.path);
  // Five keys are over the limit, and the password in the next call has only 11 characters. The
  // dump compared afterwards covers both refusals at once.
  EXPECT_EQ(primary_slots_rewrite(*v.db, test::kPassword, sk.span(), kdf, five).error(),
            StorageError::invalid("troppe chiavi hardware"));
  EXPECT_EQ(primary_slots_rewrite(*v.db, "Corta-1234!", sk.span(), kdf, {}).error(),
            StorageError(CoreError(CoreErrorKind::PasswordTooShort)));
  EXPECT_EQ(test::dump_vault(v.path), before);

  // One key whose slot had a name, one whose slot had none.
  const core::Id unnamed_slot = test::test_id(0x55);
  // No name is stored for 0x55. The key is accepted all the same and gets a slot with no name and
  // `at` 0, while the first key keeps both its name and its old time.
  const std::vector<KeptHardwareKey> two{kept(1, v.keys.bound_slot), kept(2, unnamed_slot)};
  auto ids = primary_slots_rewrite(*v.db, test::kOtherPassword, sk.span(), kdf, two);
  ASSERT_TRUE(ids.has_value()) << storage_error_text(ids.error());
  ASSERT_EQ(ids->size(), 2u);
  auto names = *hardware_keys_list(*v.db);
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].slot, ids->at(0));
  EXPECT_EQ(names[0].name, std::optional<std::string>("Chiave blu"));
  EXPECT_EQ(names[0].at, 1'700'000'000);
  EXPECT_EQ(names[1].slot, ids->at(1));
  EXPECT_EQ(names[1].name, std::nullopt);
  EXPECT_EQ(names[1].at, 0);
  EXPECT_EQ(hardware_key_credentials_list(*v.db)->size(), 2u);
  EXPECT_TRUE(others() == non_primary);
  // Unlike a re-key, the rewrite keeps the master key. That is why the recovery and quick unlock
  // slots, which wrap the same key, can stay byte for byte as they were.
  EXPECT_TRUE(v.db->vault_master_key() == key_before);
  {
    SCOPED_TRACE("two kept keys");
    test::expect_unlocks(v, {.password = test::kOtherPassword,
                             .keys = {{ids->at(0), 1}, {ids->at(1), 2}},
                             .gone_slot = v.keys.bound_slot,
                             .recovery = &v.keys.recovery,
                             .quick_unlock = true,
                             .old_password = test::kPassword});
  }

  // No kept key: protection off, one plain slot, quick unlock and recovery untouched.
  auto plain = primary_slots_rewrite(*v.db, test::kOtherPassword, sk.span(), kdf, {});
  ASSERT_TRUE(plain.has_value());
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_FALSE(*hardware_key_required(*v.db));
  EXPECT_FALSE(meta_get(v.db->connection(), kMetaHardwareKeys)->has_value());
  EXPECT_TRUE(others() == non_primary);
  EXPECT_TRUE(vault_open_quick_unlock(v.file(), test::test_key(1), 0).has_value());
  EXPECT_TRUE(vault_open_recovery(v.file(), v.keys.recovery.span()).has_value());
  SCOPED_TRACE("no kept key");
  // The password is the same as in the previous rewrite, so there is no old one to refuse; what
  // must be gone is the first of the two bound slots just replaced.
  test::expect_unlocks(v, {.password = test::kOtherPassword,
                           .gone_slot = ids->at(0),
                           .recovery = &v.keys.recovery,
                           .quick_unlock = true});
}
