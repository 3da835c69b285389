#include <gtest/gtest.h>

#include "backup_support.hpp"
#include "quorel/storage/connection.hpp"

using namespace quorel::storage;
namespace core = quorel::core;

namespace {

// A plain vault with four items (ids 1 to 4), and a primary backup of it taken now.
struct MergeSetup {
  test::VaultCopy v{test::plain_vault()};
  test::TempDir out;
  std::vector<core::Id> ids;
  std::filesystem::path backup;

  MergeSetup() {
    for (std::uint8_t i = 1; i <= 4; ++i) ids.push_back(test::test_id(i));
    std::vector<std::pair<core::Id, core::Item>> items;
    for (std::size_t i = 0; i < ids.size(); ++i) items.emplace_back(ids[i], test::item_titled("v" + std::to_string(i), 1000));
    test::must(insert_record(*v.db, items), "insert");
  }
  void take_backup() {
    auto report = test::must(create_backup(*v.db, test::backup_request(out.path())), "backup");
    backup = report.path;
  }
  core::Item current(std::size_t i) { return test::must(record_read(*v.db, ids[i]), "read").item; }
  std::uint64_t revision(std::size_t i) { return test::must(record_read(*v.db, ids[i]), "read").revision; }
};

TEST(BackupMerge, UnchangedVaultOnlyRaisesTheCounter) {
  MergeSetup m;
  m.take_backup();
  const auto before = test::vault_content(m.v.db->connection(), m.v.db->vault_master_key(), m.v.db->vault_id());
  const auto counter = m.v.db->last_counter();
  auto counts = merge_backup(*m.v.db, m.backup, nullptr);
  ASSERT_TRUE(counts.has_value()) << storage_error_text(counts.error());
  EXPECT_EQ(*counts, (MergeCounts{0, 0, 0, 4}));
  EXPECT_EQ(m.v.db->last_counter(), counter + 1);
  EXPECT_EQ(test::vault_content(m.v.db->connection(), m.v.db->vault_master_key(), m.v.db->vault_id()), before);
  // The tag was written for the new counter: a fresh unlock verifies it.
  EXPECT_EQ(m.v.reopen().last_counter(), counter + 1);
}

TEST(BackupMerge, ReconcilesByModificationTimeAndLosesNoVersion) {
  MergeSetup m;
  // A twin of the vault (same id and key) where items 1 and 2 are edited; the backup comes from it.
  checkpoint_wal(m.v.db->connection());
  const auto twin_path = m.out.path() / "gemella.quorel";
  std::filesystem::copy_file(m.v.path, twin_path);
  auto twin = test::must(vault_open_with_key(test::must(open_vault(twin_path), "twin"), m.v.keys.vmk), "twin");
  ASSERT_TRUE(record_update(twin, m.ids[1], test::item_titled("backup-newer", 3000)).has_value());
  ASSERT_TRUE(record_update(twin, m.ids[2], test::item_titled("backup-tie", 2000)).has_value());
  const auto folder = m.out.path() / "copie";
  std::filesystem::create_directory(folder);
  const auto backup = test::must(create_backup(twin, test::backup_request(folder)), "backup").path;
  const core::Item backup_1 = test::must(record_read(twin, m.ids[1]), "b1").item;
  const core::Item backup_2 = test::must(record_read(twin, m.ids[2]), "b2").item;
  // Locally: item 0 edited after the backup, item 1 edited earlier than the backup's edit, item 2
  // edited at the same time with other content, item 3 deleted.
  ASSERT_TRUE(record_update(*m.v.db, m.ids[0], test::item_titled("local-later", 5000)).has_value());
  ASSERT_TRUE(record_update(*m.v.db, m.ids[1], test::item_titled("local-older", 2500)).has_value());
  ASSERT_TRUE(record_update(*m.v.db, m.ids[2], test::item_titled("local-tie", 2000)).has_value());
  ASSERT_TRUE(delete_record(*m.v.db, m.ids[3]).has_value());
  const core::Item local_0 = m.current(0), local_1 = m.current(1), local_2 = m.current(2);
  const auto rev_0 = m.revision(0), rev_1 = m.revision(1), rev_2 = m.revision(2);

  auto counts = merge_backup(*m.v.db, backup, nullptr);
  ASSERT_TRUE(counts.has_value()) << storage_error_text(counts.error());
  // Item 0: the backup's version is in the local history already. Item 1: the backup's is newer
  // and becomes current. Item 2: a tie keeps the local one current. Item 3: back as revision 1.
  EXPECT_EQ(*counts, (MergeCounts{1, 1, 1, 1}));
  EXPECT_EQ(m.current(0), local_0);
  EXPECT_EQ(m.revision(0), rev_0);
  EXPECT_EQ(m.current(1), backup_1);
  EXPECT_EQ(m.revision(1), rev_1 + 1);
  EXPECT_EQ(m.current(2), local_2);
  EXPECT_EQ(m.revision(2), rev_2 + 2);
  EXPECT_EQ(m.revision(3), 1u);
  EXPECT_EQ(m.current(3).title.view(), "v3");
  // No version lost: item 1's local version and item 2's backup version are in their histories.
  auto in_history = [&](std::size_t i, const core::Item& item) {
    for (const auto& row : test::must(list_record_history(m.v.db->connection(), m.ids[i]), "history")) {
      if (*core::decrypt_item_record(m.v.db->vault_master_key(), m.v.db->vault_id(), row) == item) return true;
    }
    return false;
  };
  EXPECT_TRUE(in_history(1, local_1));
  EXPECT_TRUE(in_history(2, backup_2));

  // The same backup again: every version is known now.
  auto again = merge_backup(*m.v.db, backup, nullptr);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, (MergeCounts{0, 0, 0, 4}));
  const auto counter = m.v.db->last_counter();
  EXPECT_EQ(m.v.reopen().last_counter(), counter);
}

// A failure on the last entry leaves the vault exactly as it was.
TEST(BackupMerge, AFailureOnTheLastEntryChangesNothing) {
  MergeSetup m;
  m.take_backup();
  for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(delete_record(*m.v.db, m.ids[i]).has_value());
  ASSERT_TRUE(record_update(*m.v.db, m.ids[3], test::item_titled("altro", 9000)).has_value());
  // The local row of the last id no longer opens; the tag covers only ids and revisions.
  test::exec(m.v.db->connection(), "UPDATE records SET ciphertext = zeroblob(length(ciphertext))");
  const std::string before = test::dump_vault(m.v.path);
  const auto counter = m.v.db->last_counter();
  auto counts = merge_backup(*m.v.db, m.backup, nullptr);
  ASSERT_FALSE(counts.has_value());
  EXPECT_EQ(counts.error().kind, StorageErrorKind::Core);
  EXPECT_EQ(test::dump_vault(m.v.path), before);
  EXPECT_EQ(m.v.db->last_counter(), counter);
}

TEST(BackupMerge, RefusesAVaultChangedElsewhere) {
  MergeSetup m;
  m.take_backup();
  {
    auto other = test::must(vault_open_with_key(m.v.file(), m.v.keys.vmk), "other");
    ASSERT_TRUE(record_update(other, std::nullopt, test::item_titled("altrove")).has_value());
  }
  const std::string before = test::dump_vault(m.v.path);
  EXPECT_EQ(merge_backup(*m.v.db, m.backup, nullptr).error(), StorageError::modified_elsewhere());
  EXPECT_EQ(test::dump_vault(m.v.path), before);
}

}  // namespace
