/*
 * Pins the byte layout of the vault's entries in the credential store, using an in-memory store
 * whose raw bytes can be read and planted. Values are written through the typed functions and
 * compared raw, or planted raw and read back typed, so a change of layout shows in either
 * direction. An absent entry and a malformed one must stay distinct: the first reads as no value,
 * the second as a corrupt-entry error. The later tests cover the pending key change, which
 * outlives the object that staged it, and the rollback counter, which may only rise.
 */
#include <gtest/gtest.h>

#include "print.hpp"
#include "credentials_internal.hpp"
#include "pending_key.hpp"
#include "quorel/service/testing/doubles.hpp"

namespace quorel::service {
namespace {

using testing::MemoryCredentialStore;

const core::Id kVault{0xAB, 0xCD};

CredentialEntry entry(CredentialKind kind) { return {kind, kVault}; }

TEST(CredentialValues, ExactBytesWrittenAndRead) {
  MemoryCredentialStore store;
  std::array<std::uint8_t, 16> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
  ASSERT_TRUE(secret_key_store_write(store, kVault, key));
  // A leading 1 and then the 16 key bytes, 17 in all. Reading strips the lead, so index 15 of the
  // key is 16.
  std::vector<std::uint8_t> expected{1};
  expected.insert(expected.end(), key.begin(), key.end());
  EXPECT_EQ(store.raw(entry(CredentialKind::SecretKey)), expected);
  EXPECT_EQ((*secret_key_store_read(store, kVault))->span()[15], 16);

  // Eight different bytes make the order visible: the highest one is stored first, after the
  // leading 1.
  ASSERT_TRUE(rollback_counter_write(store, kVault, 0x0102030405060708));
  EXPECT_EQ(store.raw(entry(CredentialKind::Counter)), (std::vector<std::uint8_t>{1, 1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_TRUE(hardware_key_marker_set(store, kVault, true));
  EXPECT_EQ(store.raw(entry(CredentialKind::HardwareKey)), (std::vector<std::uint8_t>{1, 1}));

  // Stored as a leading 1, the time in eight bytes, the failure count in one, the secret's length
  // in two, and then the secret. Here 1 + 8 + 1 + 2 + 3 gives 15 bytes, with the length 3 stored
  // as 0, 3.
  QuickUnlockRecord record;
  record.enabled_at = 0x0A0B;
  record.failures = 4;
  record.protected_secret = core::SecretBytes{7, 8, 9};
  ASSERT_TRUE(quick_unlock_record_write(store, kVault, record));
  EXPECT_EQ(store.raw(entry(CredentialKind::QuickUnlock)),
            (std::vector<std::uint8_t>{1, 0, 0, 0, 0, 0, 0, 0x0A, 0x0B, 4, 0, 3, 7, 8, 9}));
  EXPECT_EQ(*quick_unlock_record_read(store, kVault), record);

  // After one call all four entries are gone, and reading them is not an error: three give no
  // value and the marker gives false.
  ASSERT_TRUE(vault_store_entries_delete(store, kVault));
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(*secret_key_store_read(store, kVault), std::nullopt);
  EXPECT_EQ(*rollback_counter_read(store, kVault), std::nullopt);
  EXPECT_EQ(*hardware_key_marker_read(store, kVault), false);
  EXPECT_EQ(*quick_unlock_record_read(store, kVault), std::nullopt);
}

TEST(CredentialValues, AnyOtherFormIsACorruptEntry) {
  const auto corrupt = PlatformError::corrupt_entry();
  struct Case {
    CredentialKind kind;
    std::vector<std::uint8_t> value;
  };
  // Right length but wrong lead; the two keys after it in the table have the right lead, 1, and
  // are one byte short and one byte long.
  std::vector<std::uint8_t> long_key(17, 0);
  long_key[0] = 2;
  // The marker {1, 0} is refused although it looks like a stored "false": false is expressed by
  // having no entry. The quick-unlock values have a 12-byte head, so a declared length must equal
  // what follows it exactly.
  const Case cases[] = {
      {CredentialKind::SecretKey, long_key},
      {CredentialKind::SecretKey, std::vector<std::uint8_t>(16, 1)},
      {CredentialKind::SecretKey, std::vector<std::uint8_t>(18, 1)},
      {CredentialKind::Counter, {1, 0, 0, 0, 0, 0, 0, 0}},
      {CredentialKind::Counter, {2, 0, 0, 0, 0, 0, 0, 0, 0}},
      {CredentialKind::HardwareKey, {1, 0}},
      {CredentialKind::HardwareKey, {1}},
      {CredentialKind::QuickUnlock, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 7}},     // shorter than its length
      {CredentialKind::QuickUnlock, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}},     // longer than its length
      {CredentialKind::QuickUnlock, {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},        // version
      {CredentialKind::QuickUnlock, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x01}},  // 1,025 bytes declared
  };
  for (const auto& c : cases) {
    // A new store per case, so that no value planted earlier can influence a later one.
    MemoryCredentialStore store;
    store.raw_set(entry(c.kind), c.value);
    PlatformError error;
    switch (c.kind) {
      case CredentialKind::SecretKey: error = secret_key_store_read(store, kVault).error(); break;
      case CredentialKind::Counter: error = rollback_counter_read(store, kVault).error(); break;
      case CredentialKind::HardwareKey: error = hardware_key_marker_read(store, kVault).error(); break;
      default: error = quick_unlock_record_read(store, kVault).error(); break;
    }
    EXPECT_EQ(error, corrupt) << static_cast<int>(c.kind) << " size " << c.value.size();
  }
}

// The pending entry: what older releases wrote still reads, the current form byte for byte, and
// any other form is refused.
TEST(CredentialValues, PendingEntryForms) {
  std::array<std::uint8_t, 16> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
  // The oldest form is a 1 and the key, with nothing on what the change gives. Reading fills that
  // in as {true, false} and not yet in the vault.
  std::vector<std::uint8_t> older{1};
  older.insert(older.end(), key.begin(), key.end());
  MemoryCredentialStore store;
  store.raw_set(entry(CredentialKind::SecretKeyPending), older);
  auto read = pending_entry_read(store, kVault);
  ASSERT_TRUE(read && *read);
  EXPECT_TRUE((*read)->key == core::SecretKeyBytes(key));
  EXPECT_EQ((*read)->gives, (KeyChangeGives{true, false}));
  EXPECT_FALSE((*read)->in_vault);

  PendingEntry current{core::SecretKeyBytes(key), KeyChangeGives{false, true}, true, 0x0102030405060708};
  // The second byte holds the flags: 6 is 2 + 4, one bit for the second member of gives and one
  // for in_vault. With the key and the eight-byte counter the entry takes 1 + 1 + 16 + 8 = 26
  // bytes.
  std::vector<std::uint8_t> bytes{2, 6};
  bytes.insert(bytes.end(), key.begin(), key.end());
  bytes.insert(bytes.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  const auto encoded = pending_entry_encode(current);
  EXPECT_TRUE(std::equal(encoded.begin(), encoded.end(), bytes.begin(), bytes.end()));
  EXPECT_TRUE(pending_entry_decode(bytes) == std::optional<PendingEntry>(current));

  // With the print of the recovery slots before the change.
  PendingEntry printed = current;
  // Having this print is what makes the encoder write version 3: the version 2 layout with 32 more
  // bytes at the end, 58 in all.
  printed.recovery_before.emplace();
  printed.recovery_before->fill(0x11);
  std::vector<std::uint8_t> bytes3 = bytes;
  bytes3[0] = 3;
  bytes3.insert(bytes3.end(), 32, 0x11);
  const auto encoded3 = pending_entry_encode(printed);
  EXPECT_TRUE(std::equal(encoded3.begin(), encoded3.end(), bytes3.begin(), bytes3.end()));
  EXPECT_TRUE(pending_entry_decode(bytes3) == std::optional<PendingEntry>(printed));

  // Each value differs from a valid form in one respect. The empty one matters too: an entry that
  // exists without content is corrupt, not absent.
  std::vector<std::vector<std::uint8_t>> refused;
  refused.push_back(std::vector<std::uint8_t>(older.begin(), older.end() - 1));  // version 1, short
  refused.push_back(bytes);
  refused.back()[1] = 8;  // a flag not known
  refused.push_back(bytes);
  refused.back()[0] = 4;  // a version not known
  refused.push_back(bytes);
  refused.back()[0] = 3;  // version 3 without its print
  refused.push_back(bytes);
  refused.back().push_back(0);  // trailing byte
  refused.push_back(bytes3);
  refused.back().pop_back();  // version 3, short
  refused.push_back({});
  for (const auto& value : refused) {
    store.raw_set(entry(CredentialKind::SecretKeyPending), value);
    EXPECT_EQ(pending_entry_read(store, kVault).error(), PlatformError::corrupt_entry()) << value.size();
  }
}

// Whether a staged new recovery code went in is read from the vault's recovery slots: writes of
// other programs and quick-unlock sessions raise the change counter but leave the code as it was.
TEST(CredentialValues, AnUndeliveredRecoveryCodeIsJudgedByTheRecoverySlots) {
  // The fill goes into the id, the nonce and the wrapped key, so two slots of one kind are equal
  // only when their fills are.
  const auto slot = [](core::SlotKind kind, std::uint8_t fill) {
    core::KeySlot k;
    k.kind = kind;
    k.id.fill(fill);
    k.nonce.fill(fill);
    k.wrapped_vmk.assign(48, fill);
    return k;
  };
  const std::vector<core::KeySlot> before = {slot(core::SlotKind::Primary, 1), slot(core::SlotKind::Recovery, 2)};
  // Same primary and recovery slots plus a quick-unlock slot: a change of the vault that leaves
  // the recovery code alone.
  std::vector<core::KeySlot> quick = before;
  quick.push_back(slot(core::SlotKind::QuickUnlock, 3));
  const std::vector<core::KeySlot> new_code = {slot(core::SlotKind::Primary, 4), slot(core::SlotKind::Recovery, 5)};
  const std::vector<core::KeySlot> no_code = {slot(core::SlotKind::Primary, 1)};
  std::array<std::uint8_t, 16> key{};
  key.fill(9);

  MemoryCredentialStore store;
  {
    // Staging stores the pending entry with counter 10 and the print of the recovery slots. The
    // entry must still be in the store after this block, because the calls below judge by it.
    KeyChange change(store, kVault);
    ASSERT_TRUE(change.stage(key, KeyChangeGives{false, true}, 10, before));
    change.leave();
  }
  // The counter has gone from 10 to 50, yet the answer is no, as the recovery slot is unchanged.
  // With new_code a counter of just 11 is enough, because that slot went from fill 2 to fill 5.
  EXPECT_FALSE(recovery_code_undelivered(store, kVault, 50, before));
  EXPECT_FALSE(recovery_code_undelivered(store, kVault, 50, quick));
  EXPECT_TRUE(recovery_code_undelivered(store, kVault, 11, new_code));
  // A vault that had no code and now has one: the change went in.
  {
    // Staging again in the same store replaces the earlier entry, so the comparison now starts
    // from a vault without a recovery slot.
    KeyChange change(store, kVault);
    ASSERT_TRUE(change.stage(key, KeyChangeGives{false, true}, 10, no_code));
    change.leave();
  }
  EXPECT_FALSE(recovery_code_undelivered(store, kVault, 50, no_code));
  EXPECT_TRUE(recovery_code_undelivered(store, kVault, 11, before));

  // An entry of an older release recorded only the counter: that is all there is to go by.
  PendingEntry older{core::SecretKeyBytes(key), KeyChangeGives{false, true}, false, 10};
  const auto older_bytes = pending_entry_encode(older);
  store.raw_set(entry(CredentialKind::SecretKeyPending), std::vector<std::uint8_t>(older_bytes.begin(), older_bytes.end()));
  // Without a print the slots are ignored: counter 10 equals the recorded 10 and means no change
  // even with a new code, while 11 means the change went in even with the old slots.
  EXPECT_FALSE(recovery_code_undelivered(store, kVault, 10, new_code));
  EXPECT_TRUE(recovery_code_undelivered(store, kVault, 11, before));
}

TEST(CredentialValues, CounterRaise) {
  MemoryCredentialStore store;
  // Raising works with no counter stored yet, and repeating the stored value is accepted; only a
  // lower one is refused, with the error naming the stored 8 and the offered 3.
  ASSERT_TRUE(rollback_counter_raise(store, kVault, 5));
  ASSERT_TRUE(rollback_counter_raise(store, kVault, 5));
  ASSERT_TRUE(rollback_counter_raise(store, kVault, 8));
  EXPECT_EQ(*rollback_counter_read(store, kVault), std::optional<std::uint64_t>(8));
  EXPECT_EQ(rollback_counter_raise(store, kVault, 3).error(), PlatformError::rollback(8, 3));
  // A counter that cannot be read must not pass for a missing one, or the raise would skip the
  // comparison and overwrite it.
  store.fail_reads = true;
  EXPECT_EQ(rollback_counter_raise(store, kVault, 9).error().kind, PlatformErrorKind::Keychain);
}

}  // namespace
}  // namespace quorel::service
