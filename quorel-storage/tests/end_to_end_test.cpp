/*
 * Takes one vault through its whole life: creation, a batch of a thousand items, locking,
 * unlocking by each kind of key, a rekey to hardware protection, and finally damage to copies of
 * the file. The same expected map is compared after every unlock, so a lost or altered item shows
 * up whichever way the vault was opened. The damage round depends on the recovery code issued by
 * the rekey and on all connections being closed before the file is copied.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "quorel/storage/connection.hpp"
#include "quorel/storage/create.hpp"
#include "quorel/storage/items.hpp"
#include "quorel/storage/key_slots.hpp"
#include "quorel/storage/rekey.hpp"
#include "quorel/storage/unlock.hpp"
#include "vault_cache.hpp"
#include "vault_support.hpp"

namespace fs = std::filesystem;
using namespace quorel::storage;
namespace core = quorel::core;
using quorel::core::CoreError;
using quorel::core::CoreErrorKind;
using quorel::core::SlotKind;

namespace {

// The result depends on i alone, so two calls with the same number give equal items; the test uses
// one for the batch and one for the expected map.
core::Item sample_item(int i) {
  core::Item item;
  item.title.assign("Voce " + std::to_string(i));
  switch (i % 4) {
    case 0:
      item.type = core::ItemKind::Login;
      item.urls.emplace_back("https://esempio" + std::to_string(i) + ".it/accesso");
      item.username = core::SecretString("utente" + std::to_string(i));
      item.password = core::SecretString("Segreta!" + std::to_string(i * 7919));
      item.tags.emplace_back("lavoro");
      break;
    case 1:
      item.type = core::ItemKind::Note;
      // Lengths vary with i: item 1 has 1 character, item 597 has 597, and item 601 starts again
      // at 1.
      item.notes = core::SecretString(std::string(static_cast<std::size_t>(i % 600), 'n'));
      break;
    case 2: {
      item.type = core::ItemKind::Card;
      core::CardData card;
      card.holder = core::SecretString("Mario Rossi");
      card.number = core::SecretString("4111111111111111");
      // Stays within 1 to 12: item 2 gives 3, item 10 gives 11, and item 14 gives 3 again.
      card.exp_month = static_cast<std::uint8_t>(1 + i % 12);
      card.exp_year = 2030;
      item.card = std::move(card);
      break;
    }
    default:
      item.type = core::ItemKind::Login;
      item.favorite = true;
      item.fields.push_back(core::CustomField{core::SecretString("PIN"), core::FieldKind::Hidden,
                                              core::SecretString(std::to_string(i))});
  }
  item.created_at = 1'700'000'000 + i;
  item.modified_at = item.created_at;
  return item;
}

using Expected = std::map<core::Id, core::Item>;

// Walks both collections side by side, which relies on records_read_all returning ascending ids,
// the order of the map. The size is asserted first so that the iterator cannot run past the end.
void expect_all(VaultDb& db, const Expected& expected) {
  auto all = records_read_all(db);
  ASSERT_TRUE(all.has_value()) << storage_error_text(all.error());
  ASSERT_EQ(all->size(), expected.size());
  auto it = expected.begin();
  for (const auto& stored : *all) {
    ASSERT_EQ(stored.id, it->first);
    EXPECT_EQ(stored.revision, 1u);
    EXPECT_TRUE(stored.item == it->second);
    ++it;
  }
}

// Flips one byte inside the only place of the file that holds `needle`.
void flip_byte_of(const fs::path& file, const std::vector<std::uint8_t>& needle) {
  auto bytes = test::read_file(file);
  auto at = std::search(bytes.begin(), bytes.end(), needle.begin(), needle.end());
  ASSERT_NE(at, bytes.end());
  // A second match would leave it unclear which value gets damaged, so the bytes must occur
  // exactly once.
  ASSERT_EQ(std::search(at + 1, bytes.end(), needle.begin(), needle.end()), bytes.end());
  // One flipped bit in the middle keeps the length, so SQLite's page layout stays intact and only
  // the value is wrong.
  at[static_cast<std::ptrdiff_t>(needle.size() / 2)] ^= 0x01;
  test::write_file(file, std::string(bytes.begin(), bytes.end()));
}

// The statement and connection are gone when this returns, before flip_byte_of rewrites the same
// file.
std::vector<std::uint8_t> blob(const fs::path& file, const char* sql) {
  auto c = test::must(open_read_only(file), "open");
  auto stmt = test::must(c.prepare(sql), "prepare");
  EXPECT_TRUE(*stmt.step());
  return *stmt.column_bytes(0);
}

}  // namespace

TEST(EndToEnd, AThousandItemsSurviveEveryUnlockAndEveryDamageIsRefused) {
  test::TempDir dir;
  const fs::path path = dir / "cassaforte.quorel";
  auto created = create_vault(path, test::kPassword, test::test_kdf());
  ASSERT_TRUE(created.has_value()) << storage_error_text(created.error());
  const core::SecretArray<16> secret_key = created->secret_key;
  // Held in an optional so that reset() can close the vault in mid-test, which stands for locking
  // it.
  std::optional<VaultDb> db(std::move(created->db));

  Expected expected;
  std::vector<std::pair<core::Id, core::Item>> batch;
  for (int i = 0; i < 1000; ++i) {
    const core::Id id = *core::id_new();
    batch.emplace_back(id, sample_item(i));
    expected.emplace(id, sample_item(i));
  }
  ASSERT_TRUE(insert_record(*db, batch).has_value());
  const core::Key quick_key = test::test_key(0x51);
  ASSERT_TRUE(quick_unlock_slot_replace(*db, quick_key, 4'000'000'000).has_value());
  auto recovery = recovery_slot_replace(*db);
  ASSERT_TRUE(recovery.has_value());
  const std::uint64_t counter = db->last_counter();
  // Cloned before the reset, because the key otherwise goes away with the vault object.
  const core::Key vmk = db->vault_master_key().clone();
  db.reset();  // lock

  {
    const auto file = open_vault(path);
    ASSERT_TRUE(file.has_value());
    auto by_password = vault_open_password(*file, test::kPassword, secret_key.span(), std::nullopt);
    ASSERT_TRUE(by_password.has_value());
    EXPECT_EQ(by_password->last_counter(), counter);
    expect_all(*by_password, expected);
    auto by_quick = vault_open_quick_unlock(*file, quick_key, 1'800'000'000);
    ASSERT_TRUE(by_quick.has_value());
    expect_all(*by_quick, expected);
    auto by_recovery = vault_open_recovery(*file, recovery->span());
    ASSERT_TRUE(by_recovery.has_value());
    expect_all(*by_recovery, expected);
    auto by_key = vault_open_with_key(*file, vmk);
    ASSERT_TRUE(by_key.has_value());
    expect_all(*by_key, expected);

    // Hardware-key protection on: the key and the recovery code change.
    const auto key = test::hardware_key(1, "Chiave blu");
    auto rekeyed = vault_rekey(*by_key, RekeyRequest{&key, test::kPassword, secret_key.span(), test::test_kdf()});
    ASSERT_TRUE(rekeyed.has_value());
    // The rekey replaces the recovery code, so the damage round below has to use the new one.
    recovery = rekeyed->recovery_secret;
    // The slots read into file date from before the rekey, so the vault is opened again to find
    // the hardware-key slot.
    const auto bound = open_vault(path);
    ASSERT_TRUE(bound.has_value());
    auto by_hardware = vault_open_hardware_key(*bound, rekeyed->primary_slot, test::kPassword, secret_key.span(),
                                               key.secret.span());
    ASSERT_TRUE(by_hardware.has_value());
    expect_all(*by_hardware, expected);
  }
  // The block above closed the last connection, which folds the log into the file. The copies
  // below take the main file alone and would miss anything still in a log.
  ASSERT_FALSE(fs::exists(path.string() + "-wal"));

  const struct {
    const char* what;
    const char* sql;  // the value one byte of which is damaged
    StorageError error;
  } damages[] = {
      {"a record", "SELECT ciphertext FROM records ORDER BY id LIMIT 1 OFFSET 500",
       StorageError(CoreError(CoreErrorKind::Decrypt))},
      {"a slot", "SELECT wrapped_vmk FROM key_slots WHERE kind = 'recovery'",
       StorageError(CoreError(CoreErrorKind::Decrypt))},
      {"the integrity row", "SELECT mac FROM integrity", StorageError(CoreError(CoreErrorKind::Integrity))},
  };
  for (const auto& d : damages) {
    SCOPED_TRACE(d.what);
    const fs::path copy = dir / "danneggiata.quorel";
    // copy_file fails on an existing target, so the previous round's copy goes first; removing a
    // missing file is no error.
    fs::remove(copy);
    fs::copy_file(path, copy);
    flip_byte_of(copy, blob(copy, d.sql));
    auto file = open_vault(copy);
    // The file still opens, since the damage lies inside a stored value; it comes to light only at
    // unlocking or when records are read.
    ASSERT_TRUE(file.has_value());
    auto unlocked = vault_open_recovery(*file, recovery->span());
    // Starts out as success, so damage that neither step notices fails the assertion below.
    StorageResult<void> outcome;
    if (!unlocked) {
      outcome = std::unexpected(unlocked.error());
    } else {
      auto all = records_read_all(*unlocked);
      if (!all) outcome = std::unexpected(all.error());
    }
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), d.error);
  }
}
