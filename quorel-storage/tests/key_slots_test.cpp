/*
 * Tests the key slots through which a vault can be opened: primary slots with or without a
 * hardware key, recovery and quick unlock. Changes go through the vault handle, and the tests then
 * look at the slots, the list of key names, the write counter and which credentials still open the
 * vault. Hardware key names live in a metadata entry apart from the slots, so both have to change
 * together. The last test runs several kinds of change and checks which of them leave SQLite's
 * write-ahead log empty.
 */
#include <gtest/gtest.h>

#include <functional>

#include "quorel/core/key_names.hpp"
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
using quorel::core::SlotKind;

namespace {

std::vector<core::KeySlot> slots_of(test::VaultCopy& v) { return *vault_key_slots_list(*v.db); }

std::size_t count_kind(const std::vector<core::KeySlot>& slots, SlotKind kind) {
  return static_cast<std::size_t>(
      std::count_if(slots.begin(), slots.end(), [&](const core::KeySlot& s) { return s.kind == kind; }));
}

}  // namespace

TEST(HardwareKeys, EveryStateChangeKeepsTheVaultOpenable) {
  test::VaultCopy v(test::one_key_vault());
  const auto kdf = test::test_kdf();
  const auto sk = v.keys.secret_key;
  std::vector<core::Id> added;
  // Builds an operation to run later, when its step comes up. n and name are captured by value
  // because they are gone once add returns; the vault, the keys and the added list outlive the
  // steps and are captured by reference.
  auto add = [&](std::uint8_t n, std::optional<std::string> name) {
    return [&, n, name]() -> StorageResult<void> {
      auto id = hardware_key_slot_add(*v.db, test::kPassword, sk.span(), kdf, test::hardware_key(n, name, 100 + n));
      if (!id) return std::unexpected(id.error());
      // Only successful additions are recorded, so added.at(0), at(1) and at(2) end up as the
      // slots of keys 2, 3 and 4; the refused keys 1 and 5 leave no entry.
      added.push_back(*id);
      return {};
    };
  };
  // Takes a function and not an id, because the table of steps is built before any key has been
  // added. Reading added.at(0) at that point would throw.
  auto drop = [&](std::function<core::Id()> id) {
    return [&, id]() { return hardware_key_slot_remove(*v.db, id()); };
  };
  const core::Id first = v.keys.bound_slot;
  using Names = std::vector<std::optional<std::string>>;

  // The steps run in order on one vault, and each starts from the state the previous one left. The
  // first key can go only at the end, once others exist, and the fifth is refused because four are
  // already registered.
  const struct {
    const char* what;
    std::function<StorageResult<void>()> op;
    std::optional<StorageError> error;
    Names names_after;  // the registered keys' names, in stored order
  } steps[] = {
      {"remove the only key", drop([&] { return first; }), StorageError::last_primary_slot(), {"Chiave blu"}},
      {"add a registered credential", add(1, "doppia"), StorageError::invalid("chiave hardware già registrata"),
       {"Chiave blu"}},
      {"add a second key", add(2, "Chiave rossa"), std::nullopt, {"Chiave blu", "Chiave rossa"}},
      {"add a third key without name", add(3, std::nullopt), std::nullopt,
       {"Chiave blu", "Chiave rossa", std::nullopt}},
      {"add a fourth key", add(4, "Chiave 4"), std::nullopt, {"Chiave blu", "Chiave rossa", std::nullopt, "Chiave 4"}},
      {"add a fifth key", add(5, "Chiave 5"), StorageError::invalid("troppe chiavi hardware"),
       {"Chiave blu", "Chiave rossa", std::nullopt, "Chiave 4"}},
      {"remove a key that is not registered", drop([] { return test::test_id(0x99); }),
       StorageError::invalid("chiave hardware inesistente"), {"Chiave blu", "Chiave rossa", std::nullopt, "Chiave 4"}},
      {"remove the second key", drop([&] { return added.at(0); }), std::nullopt,
       {"Chiave blu", std::nullopt, "Chiave 4"}},
      {"remove the first key", drop([&] { return first; }), std::nullopt, {std::nullopt, "Chiave 4"}},
  };

  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const std::uint64_t counter = v.db->last_counter();
    const std::string before = test::dump_vault(v.path);
    auto r = step.op();
    // A refused step must leave both the file and the counter as they were, while an accepted one
    // counts as exactly one write even though it changes slots and names together.
    if (step.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), *step.error);
      EXPECT_EQ(test::dump_vault(v.path), before);
      EXPECT_EQ(v.db->last_counter(), counter);
    } else {
      ASSERT_TRUE(r.has_value()) << storage_error_text(r.error());
      EXPECT_EQ(v.db->last_counter(), counter + 1);
    }
    auto names = hardware_keys_list(*v.db);
    ASSERT_TRUE(names.has_value());
    Names got;
    for (const auto& n : *names) got.push_back(n.name);
    EXPECT_EQ(got, step.names_after);
    auto credentials = hardware_key_credentials_list(*v.db);
    ASSERT_TRUE(credentials.has_value());
    // Credentials come from the slots and names from the separate list. Equal sizes, with the
    // check below that each name has its slot, keep the two from drifting apart.
    ASSERT_EQ(credentials->size(), step.names_after.size());
    // Every name belongs to a bound slot, and every bound slot has its entry.
    for (const auto& n : *names) {
      EXPECT_TRUE(std::any_of(credentials->begin(), credentials->end(),
                              [&](const HardwareKeyCredential& c) { return c.slot_id == n.slot; }));
    }
    EXPECT_TRUE(*hardware_key_required(*v.db));
  }
  const auto kept_names = *hardware_keys_list(*v.db);
  // Keys are registered with time 100 + n. Once the first two are removed, the front entry is key
  // 3, hence 103, and it is also the one without a name.
  EXPECT_EQ(kept_names[0].at, 103);  // the registration time travels with the name
  // The two keys left open the vault; the removed ones and the master password alone do not.
  {
    SCOPED_TRACE("two keys left");
    test::expect_unlocks(v, {.keys = {{added.at(1), 3}, {added.at(2), 4}},
                             .gone_keys = {1, 2},
                             .gone_slot = first,
                             .recovery = &v.keys.recovery});
  }

  // Switching protection off leaves one plain primary slot, no name list, and the rest.
  auto plain = hardware_keys_disable(*v.db, test::kPassword, sk.span(), kdf);
  ASSERT_TRUE(plain.has_value());
  const auto slots = slots_of(v);
  ASSERT_EQ(count_kind(slots, SlotKind::Primary), 1u);
  EXPECT_EQ(count_kind(slots, SlotKind::Recovery), 1u);
  EXPECT_FALSE(*hardware_key_required(*v.db));
  // The entry itself must be gone, not merely hold an empty list.
  EXPECT_FALSE(meta_get(v.db->connection(), kMetaHardwareKeys)->has_value());
  // A hardware key can be added only while the vault already requires one; after protection is
  // switched off the call is refused.
  auto off = hardware_key_slot_add(*v.db, test::kPassword, sk.span(), kdf, test::hardware_key(6));
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(storage_error_text(off.error()), "valore non valido: chiave hardware non attiva");
  SCOPED_TRACE("protection off");
  test::expect_unlocks(v, {.gone_slot = added.at(2), .recovery = &v.keys.recovery});
}

TEST(HardwareKeys, ANameListThatDoesNotOpenIsReplacedByTheNextWrite) {
  test::VaultCopy v(test::one_key_vault());
  test::VaultCopy other(test::plain_vault());
  // Names a slot that really exists in v, but is sealed below with the other vault's key and id.
  // It fails to open for that reason and not because of an unknown slot.
  const core::KeyName foreign_entry{v.keys.bound_slot, std::string("altrove"), 1};
  auto foreign = core::key_names_seal(other.keys.vmk, other.db->vault_id(), std::span(&foreign_entry, 1));
  ASSERT_TRUE(foreign.has_value());
  ASSERT_TRUE(vault_counted_write(*v.db, [&](Connection& c) { return meta_put(c, kMetaHardwareKeys, *foreign); }));

  // A name list that cannot be opened reads as empty and not as an error, so the hardware keys can
  // still be managed.
  EXPECT_TRUE(hardware_keys_list(*v.db)->empty());
  auto id = hardware_key_slot_add(*v.db, test::kPassword, v.keys.secret_key.span(), test::test_kdf(),
                                  test::hardware_key(2, "nuova"));
  ASSERT_TRUE(id.has_value());
  auto names = hardware_keys_list(*v.db);
  // Only the new key is listed: the write starts from the empty list and does not invent an entry
  // for the slot that was bound before.
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ(names->at(0).slot, *id);
  EXPECT_EQ(names->at(0).name, std::optional<std::string>("nuova"));
}

TEST(SlotKindRemove, NeverRemovesPrimarySlotsAndQuickUnlockHasOneSlot) {
  test::VaultCopy v(test::plain_vault());
  const std::string before = test::dump_vault(v.path);
  auto primary = slot_kind_remove(*v.db, SlotKind::Primary);
  ASSERT_FALSE(primary.has_value());
  EXPECT_EQ(storage_error_text(primary.error()), "non si può rimuovere l'unico accesso con password principale");
  EXPECT_EQ(test::dump_vault(v.path), before);

  ASSERT_TRUE(slot_kind_remove(*v.db, SlotKind::QuickUnlock).has_value());  // none there: still one write
  EXPECT_EQ(v.db->last_counter(), 1u);

  ASSERT_TRUE(quick_unlock_slot_replace(*v.db, test::test_key(1), 500).has_value());
  // Replacing drops the earlier quick unlock slot, so one slot remains and the latest expiry is
  // 900, not 500.
  ASSERT_TRUE(quick_unlock_slot_replace(*v.db, test::test_key(2), 900).has_value());
  const auto file = v.file();
  EXPECT_EQ(count_kind(file.slots, SlotKind::QuickUnlock), 1u);
  EXPECT_EQ(quick_unlock_expiry_latest(file), std::optional<std::int64_t>(900));
  // Both keys are tried on the same snapshot with the same last argument, so the first fails
  // because its slot was replaced.
  EXPECT_FALSE(vault_open_quick_unlock(file, test::test_key(1), 0).has_value());
  EXPECT_TRUE(vault_open_quick_unlock(file, test::test_key(2), 0).has_value());

  ASSERT_TRUE(slot_kind_remove(*v.db, SlotKind::QuickUnlock).has_value());
  EXPECT_EQ(slot_find_kind(v.file(), SlotKind::QuickUnlock), nullptr);
}

// Every key-slot change but adding a hardware key, and every re-key, ends by emptying the log into
// the file, so no copy of a replaced slot stays behind in it; an item write leaves the log as it is.
TEST(SlotChanges, EmptyTheLogAfterwards) {
  const auto kdf = test::test_kdf();
  const struct {
    const char* what;
    // Chooses the vault to start from. Adding a hardware key is refused on a vault without one, so
    // that case needs the vault with a key.
    bool one_key;
    bool log_emptied;
    std::function<StorageResult<void>(test::VaultCopy&)> change;
  } cases[] = {
      {"item write", false, false,
       [](test::VaultCopy& v) { return test::as_void(record_update(*v.db, std::nullopt, core::Item{})); }},
      {"hardware key added", true, false,
       [&](test::VaultCopy& v) {
         return test::as_void(hardware_key_slot_add(*v.db, test::kPassword, v.keys.secret_key.span(), kdf, test::hardware_key(2)));
       }},
      {"quick unlock replaced", false, true,
       [](test::VaultCopy& v) { return quick_unlock_slot_replace(*v.db, test::test_key(1), 1000); }},
      {"slot kind removed", false, true,
       [](test::VaultCopy& v) { return slot_kind_remove(*v.db, SlotKind::QuickUnlock); }},
      {"recovery replaced", false, true,
       [](test::VaultCopy& v) { return test::as_void(recovery_slot_replace(*v.db)); }},
      {"hardware keys disabled", true, true,
       [&](test::VaultCopy& v) {
         return test::as_void(hardware_keys_disable(*v.db, test::kPassword, v.keys.secret_key.span(), kdf));
       }},
      {"primary slots rewritten", false, true,
       [&](test::VaultCopy& v) {
         return test::as_void(primary_slots_rewrite(*v.db, test::kPassword, v.keys.secret_key.span(), kdf, {}));
       }},
      {"re-keyed", false, true,
       [&](test::VaultCopy& v) {
         return test::as_void(vault_rekey(*v.db, RekeyRequest{nullptr, test::kPassword, v.keys.secret_key.span(), kdf}));
       }},
      {"re-keyed with keys", false, true,
       [&](test::VaultCopy& v) {
         return test::as_void(vault_rekey_with_keys(*v.db, test::kPassword, v.keys.secret_key.span(), kdf, {}));
       }},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    test::VaultCopy v(t.one_key ? test::one_key_vault() : test::plain_vault());
    // Without this write the log might already be empty, and a change that never empties it would
    // pass unnoticed.
    ASSERT_TRUE(record_update(*v.db, std::nullopt, core::Item{}).has_value());  // something in the log
    // SQLite keeps the write-ahead log beside the database under the same name plus "-wal". The
    // handle in v stays open until the end of the case, because closing the last connection
    // normally removes that file and file_size would then throw.
    const auto wal = v.path.string() + "-wal";
    ASSERT_GT(std::filesystem::file_size(wal), 0u);
    auto r = t.change(v);
    ASSERT_TRUE(r.has_value()) << storage_error_text(r.error());
    // Checks both directions: the changes marked true must leave a log of zero bytes, and the item
    // write and the added hardware key must leave one that still has content.
    EXPECT_EQ(std::filesystem::file_size(wal) == 0, t.log_emptied);
  }
}
