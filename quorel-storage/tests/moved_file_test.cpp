// A vault file replaced or moved while a handle holds it open: closing the handle puts every
// acknowledged write into the file it opened, and its log is never replayed onto another file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "quorel/storage/vault_db.hpp"
#include "vault_support.hpp"

namespace qs = quorel::storage;
namespace qc = quorel::core;
using qs::RecordTable;
using qs::StorageError;
using qs::StorageResult;
using qs::test::must;
using qs::test::test_id;
using qs::test::test_row;

namespace {

struct MovedFile : ::testing::Test {
  qs::test::TempDir dir;
  std::filesystem::path path = dir / "cassaforte.quorel";
  qc::Key key = qs::test::test_key(0x42);
  qc::Id vault_id = test_id(0xa5, 0x5a);
  std::optional<qs::VaultDb> db{qs::test::create_test_vault(path, key, vault_id)};

  static StorageResult<void> add(qs::VaultDb& h, std::uint8_t first) {
    return qs::vault_counted_write(h, [&](qs::Connection& c) {
      return qs::upsert_record_row(c, RecordTable::records, test_row(test_id(first), 1));
    });
  }

  std::size_t records_in(const std::filesystem::path& p) {
    auto h = must(qs::test::reopen_test_vault(p, key), "reopen");
    auto tx = must(qs::vault_check_unchanged(h), "check");
    return must(qs::list_record_rows(h.connection(), RecordTable::records), "rows").size();
  }

  // A copy of the vault as it is now, changed by another handle (two more items), closed.
  std::filesystem::path changed_copy() {
    const auto copy = dir / "copia.quorel";
    {
      auto src = must(qs::open_read_only(path), "src");
      auto dst = must(qs::Connection::open(copy.c_str(), qs::open_mode_flags(qs::OpenMode::create)), "dst");
      auto backup = must(qs::snapshot_backup_begin(src, "main", dst, "main"), "backup");
      must(backup.run_to_completion(), "run");
    }
    auto other = must(qs::test::reopen_test_vault(copy, key), "copy");
    EXPECT_TRUE(add(other, 0x70));
    EXPECT_TRUE(add(other, 0x71));
    return copy;
  }
};

}  // namespace

// A sync tool renames a changed copy over the open vault's file: the handle's next write is
// refused, and after the handle closes the path opens on the copy exactly as it was written.
TEST_F(MovedFile, ACopyRenamedOverTheOpenFileKeepsItsOwnContent) {
  ASSERT_TRUE(add(*db, 1));
  ASSERT_TRUE(add(*db, 2));
  const auto copy = changed_copy();
  const std::string replacement = qs::test::dump_vault(copy);
  ASSERT_EQ(::rename(copy.c_str(), path.c_str()), 0);

  auto refused = add(*db, 3);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), StorageError::modified_elsewhere());
  db.reset();  // the lock

  EXPECT_EQ(qs::test::dump_vault(path), replacement);
  auto reopened = must(qs::test::reopen_test_vault(path, key), "reopen");
  EXPECT_EQ(reopened.last_counter(), 4u);
  EXPECT_EQ(records_in(path), 4u);
  EXPECT_TRUE(add(reopened, 4));
}

// The user renames the vault file while it is unlocked: the writes acknowledged before the move are
// in the moved file once the handle has closed, and nothing is left to replay under the old name.
TEST_F(MovedFile, AFileRenamedWhileOpenKeepsEveryAcknowledgedWrite) {
  for (std::uint8_t i = 1; i <= 3; ++i) ASSERT_TRUE(add(*db, i));
  const auto moved = dir / "spostata.quorel";
  ASSERT_EQ(::rename(path.c_str(), moved.c_str()), 0);
  EXPECT_EQ(add(*db, 4).error(), StorageError::modified_elsewhere());
  db.reset();

  auto reopened = must(qs::test::reopen_test_vault(moved, key), "reopen");
  EXPECT_EQ(reopened.last_counter(), 3u);
  EXPECT_EQ(records_in(moved), 3u);
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(path.string() + "-shm"));

  // Another vault file later put under the old name opens as itself.
  const auto copy = dir / "altra.quorel";
  std::filesystem::copy_file(moved, copy);
  const std::string before = qs::test::dump_vault(copy);
  ASSERT_EQ(::rename(copy.c_str(), path.c_str()), 0);
  EXPECT_EQ(qs::test::dump_vault(path), before);
}
