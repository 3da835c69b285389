// A vault of 10,000 items with history through every backup path: both modes, verification,
// restore as a new vault and merge back into the original.

#include <gtest/gtest.h>

#include "backup_support.hpp"

using namespace quorel::storage;
namespace core = quorel::core;

namespace {

constexpr std::size_t kItems = 10'000;
// Must not exceed kItems, since the history loop uses it to index the items.
constexpr std::size_t kEdited = 1'000;

// Only the low 16 bits of `i` enter the id, so ids are distinct below 65,536. For example 3000 is
// 0x0BB8, which gives 0x0B in byte 14 and 0xB8 in byte 15.
core::Id nth_id(std::size_t i) {
  core::Id id{};
  id[0] = 0x10;
  id[14] = static_cast<std::uint8_t>(i >> 8);
  id[15] = static_cast<std::uint8_t>(i);
  return id;
}

// Built once per test binary: 10,000 items, the first 1,000 written a second time.
test::VaultTemplate large_vault() {
  return test::cached_vault("backup-10k", [](const std::filesystem::path& dir) {
    auto made = create_vault(dir / "cassaforte.quorel", test::kPassword, test::test_kdf());
    if (!made) throw std::runtime_error("create_vault");
    std::vector<std::pair<core::Id, core::Item>> items;
    for (std::size_t i = 0; i < kItems; ++i) items.emplace_back(nth_id(i), test::item_titled("voce " + std::to_string(i)));
    test::must(insert_record(made->db, items), "insert");
    const VaultKeyRef keys{made->db.vault_master_key(), made->db.vault_id()};
    // All 1,000 second revisions go through a single counted write, so they share one commit and
    // one step of the counter.
    test::must(vault_counted_write(made->db,
                                   [&](Connection& c) -> StorageResult<void> {
                                     for (std::size_t i = 0; i < kEdited; ++i) {
                                       auto r = bump_record_revision(c, keys, items[i].first,
                                                                     test::item_titled("nuova", 1'700'000'500), false);
                                       if (!r) return std::unexpected(r.error());
                                     }
                                     return {};
                                   }),
               "history");
    // The handle ends with this lambda, so the master key is cloned out of it.
    return test::VaultKeysOnDisk{made->db.vault_master_key().clone(), made->secret_key, {}, {}};
  });
}

// Reads with the handle's own key and vault id, which lets vaults under different keys be compared
// by content.
test::VaultContent content(VaultDb& db) {
  return test::vault_content(db.connection(), db.vault_master_key(), db.vault_id());
}

TEST(BackupLarge, PrimaryModeVerifiesRestoresAndMergesBack) {
  test::VaultCopy v(large_vault());
  test::TempDir out;
  const auto original = content(*v.db);
  // The content holds the earlier revisions too: 10,000 + 1,000 = 11,000. The backup's entry_count
  // below counts items only, so it stays at 10,000.
  ASSERT_EQ(original.size(), kItems + kEdited);

  auto report = create_backup(*v.db, test::backup_request(out.path()));
  ASSERT_TRUE(report.has_value()) << storage_error_text(report.error());
  EXPECT_EQ(report->entry_count, kItems);

  const BackupCredentials creds = BackupPrimaryCredentials{test::kPassword, v.keys.secret_key.span(), std::nullopt};
  auto verified = verify_backup_with_credentials(report->path, creds);
  ASSERT_TRUE(verified.has_value()) << storage_error_text(verified.error());
  EXPECT_EQ(verified->entry_count, kItems);
  EXPECT_EQ(verified->integrity_counter, v.db->last_counter());
  EXPECT_EQ(verified->snapshot_digest, report->snapshot_digest);
  EXPECT_EQ(verified->snapshot_len, report->snapshot_len);

  const auto target = out.path() / "Ripristinata.quorel";
  // No re-key is passed in this mode, so the restored vault keeps the original master key.
  auto restored = restore_backup(report->path, creds, {RestoreTarget::Kind::new_file, target, {}}, nullptr);
  ASSERT_TRUE(restored.has_value()) << storage_error_text(restored.error());
  {
    // Opening with the original key passes only if the restored integrity tag verifies under it.
    auto db = test::must(vault_open_with_key(restored->vault, v.keys.vmk), "restored");
    EXPECT_EQ(db.last_counter(), v.db->last_counter());
    EXPECT_TRUE(content(db) == original);
  }

  // The original moves on: 10 items edited, 5 deleted; the merge brings the 5 back and raises
  // the counter by one.
  for (std::size_t i = 2000; i < 2010; ++i) {
    // These ids lie past the first 1,000, so the items edited here had a single revision until
    // now.
    ASSERT_TRUE(record_update(*v.db, nth_id(i), test::item_titled("locale", 1'800'000'000)).has_value());
  }
  for (std::size_t i = 3000; i < 3005; ++i) ASSERT_TRUE(delete_record(*v.db, nth_id(i)).has_value());
  // Taken after the 15 local writes, so the difference checked below is due to the merge alone.
  const auto counter = v.db->last_counter();
  auto counts = merge_backup(*v.db, report->path, nullptr);
  ASSERT_TRUE(counts.has_value()) << storage_error_text(counts.error());
  // The 5 deleted items return, and the other 9,995 include the 10 edited here, which count as
  // already there.
  EXPECT_EQ(*counts, (MergeCounts{5, 0, 0, kItems - 5}));
  EXPECT_EQ(v.db->last_counter(), counter + 1);
  auto& again = v.reopen();  // verifies the tag for the new counter
  EXPECT_EQ(again.last_counter(), counter + 1);
  // 10,000 less 5 deleted plus 5 brought back.
  EXPECT_EQ(test::must(count_records(again.connection()), "count"), kItems);
}

TEST(BackupLarge, SeparatePasswordModeRestoresAsANewVaultAndMergesBack) {
  test::VaultCopy v(large_vault());
  test::TempDir out;
  const auto original = content(*v.db);

  auto report = create_backup(*v.db, test::backup_request(out.path(), core::BackupMode::Password));
  ASSERT_TRUE(report.has_value()) << storage_error_text(report.error());
  EXPECT_EQ(report->entry_count, kItems);
  // A backup in this mode carries a vault id of its own, and the restored vault is expected to
  // have that id.
  EXPECT_NE(report->header.vault_id, v.db->vault_id());

  const BackupCredentials creds = BackupPasswordCredentials{test::kBackupPassword};
  // The restored vault gets a new password, and a new Secret Key comes back in the result; both
  // are needed to open it below.
  const RestoreRekey rekey{test::kOtherPassword, test::test_kdf()};
  const auto target = out.path() / "Ripristinata.quorel";
  auto restored = restore_backup(report->path, creds, {RestoreTarget::Kind::new_file, target, {}}, &rekey);
  ASSERT_TRUE(restored.has_value()) << storage_error_text(restored.error());
  EXPECT_EQ(restored->entry_count, kItems);
  EXPECT_EQ(restored->integrity_counter, v.db->last_counter());
  {
    // Goes through the primary slot, unlike the first test, so it also shows that the new
    // credentials open the vault.
    auto db = vault_open_password(restored->vault, test::kOtherPassword, restored->new_secret_key->span(),
                                  std::nullopt);
    ASSERT_TRUE(db.has_value()) << storage_error_text(db.error());
    EXPECT_EQ(db->vault_id(), report->header.vault_id);
    EXPECT_TRUE(content(*db) == original);
  }

  // Merged back with the backup password: the same ids, every entry already there.
  const auto counter = v.db->last_counter();
  // The credentials are passed because this backup opens with its own password; the primary-mode
  // merge above gets by with null.
  auto counts = merge_backup(*v.db, report->path, &creds);
  ASSERT_TRUE(counts.has_value()) << storage_error_text(counts.error());
  EXPECT_EQ(*counts, (MergeCounts{0, 0, 0, kItems}));
  EXPECT_TRUE(content(*v.db) == original);
  // The merge added nothing, yet it is still one counted write, so the counter rises by one.
  EXPECT_EQ(v.reopen().last_counter(), counter + 1);
}

}  // namespace
