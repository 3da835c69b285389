/*
 * Runs counted writes and unchanged-checks on vault handles over a real database file in a
 * temporary folder. A handle remembers the integrity counter it last saw or wrote, and the tests
 * compare that number with the one stored in the file after ordinary writes, competing handles,
 * failures, tampering and file replacement. Refused operations are followed by checks that no
 * transaction stays open and, where it matters, that the handle's counter and the file contents
 * are as before. A refused handle stays refused, so tests that go on working with a changed file
 * open a new handle on it.
 */
#include <gtest/gtest.h>

#include <string>

#include "quorel/storage/vault_db.hpp"
#include "vault_support.hpp"

namespace qs = quorel::storage;
namespace qc = quorel::core;
using qs::RecordTable;
using qs::StorageError;
using qs::StorageResult;
using qs::test::exec;
using qs::test::must;
using qs::test::test_id;
using qs::test::test_row;

namespace {

// GoogleTest builds a new fixture for each test, so every test starts from its own vault at
// counter 0. Member order matters: db needs path, key and vault_id already initialised, and it is
// destroyed before dir, so the connection closes before the folder object goes.
struct VaultFixture : ::testing::Test {
  qs::test::TempDir dir;
  std::filesystem::path path = dir / "cassaforte.quorel";
  qc::Key key = qs::test::test_key(0x42);
  qc::Id vault_id = test_id(0xa5, 0x5a);
  qs::VaultDb db = qs::test::create_test_vault(path, key, vault_id);

  // One counted write of one record, which raises the counter by one when it succeeds. Repeating
  // an id replaces that row instead of adding another, and revision 0 is refused by the schema.
  StorageResult<void> add(qs::VaultDb& h, std::uint8_t first, std::uint64_t revision = 1) {
    return qs::vault_counted_write(h, [&](qs::Connection& c) {
      return qs::upsert_record_row(c, RecordTable::records, test_row(test_id(first), revision));
    });
  }

  // The bytes of the file and of its log, and what a fresh connection reads.
  std::string state() {
    // The raw bytes are read into locals before dump_vault opens the file, so what that connection
    // does cannot influence them. Comparing the log as well catches a write that was committed but
    // not yet moved into the main file.
    const auto file = qs::test::read_file(path);
    const auto wal = qs::test::read_file(path.string() + "-wal");
    return std::string(file.begin(), file.end()) + "|" + std::string(wal.begin(), wal.end()) + "|" +
           qs::test::dump_vault(path);
  }

  // Writes the integrity row directly, as another program holding the key could.
  void store_counter(std::uint64_t counter) {
    // This bypasses the fixture's handle, whose remembered counter stays where it was; a test must
    // open a new handle afterwards to work with the stored value.
    auto c = must(qs::open_read_write(path), "open");
    auto tx = must(qs::Transaction::begin_immediate(c), "begin");
    must(qs::write_integrity(c, key, vault_id, counter), "write");
    must(tx.commit(), "commit");
  }
};

}  // namespace

TEST_F(VaultFixture, CountedWritesAdvanceTheCounterInFileAndHandle) {
  ASSERT_TRUE(add(db, 1));
  auto value = qs::vault_counted_write(db, [&](qs::Connection& c) -> StorageResult<std::uint64_t> {
    if (auto r = qs::upsert_record_row(c, RecordTable::records, test_row(test_id(2), 1)); !r) {
      return std::unexpected(r.error());
    }
    // The count runs inside the write's own transaction, so it includes the row just inserted: one
    // from the first write plus this one gives 2. The callback's value comes back through
    // vault_counted_write after the commit.
    return qs::count_records(c);
  });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 2u);
  EXPECT_EQ(db.last_counter(), 2u);

  auto reopened = must(qs::test::reopen_test_vault(path, key), "reopen");
  EXPECT_EQ(reopened.last_counter(), 2u);
  // The returned transaction is kept in a variable so that the row listing below reads the same
  // state that was just verified.
  auto tx = qs::vault_check_unchanged(reopened);
  ASSERT_TRUE(tx);
  EXPECT_EQ(must(qs::list_record_rows(reopened.connection(), RecordTable::records), "rows").size(), 2u);

  // Another key does not verify the row.
  auto wrong = qs::test::reopen_test_vault(path, qs::test::test_key(0x43));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), StorageError(qc::CoreError(qc::CoreErrorKind::Integrity)));
}

TEST_F(VaultFixture, TwoHandlesOnOneFileTheSecondIsLastinglyRefused) {
  auto second = must(qs::test::reopen_test_vault(path, key), "second");
  ASSERT_TRUE(add(db, 1));
  const std::string after_first = state();

  // Repeating the attempt proves that a refusal does not refresh the handle. The file is at 1 and
  // second remembers 0; if a failed try adopted the 1, the next one would pass and overwrite work
  // it had not seen.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto w = add(second, 2);
    ASSERT_FALSE(w);
    EXPECT_EQ(qs::storage_error_text(w.error()), "la cassaforte è stata modificata da un altro programma: riaprila");
    auto r = qs::vault_check_unchanged(second);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), StorageError::modified_elsewhere());
    EXPECT_FALSE(second.connection().in_transaction());
    EXPECT_EQ(second.last_counter(), 0u);
  }
  EXPECT_EQ(state(), after_first);

  // A new unlock sees the current counter and can write; the first handle is now the stale one.
  auto third = must(qs::test::reopen_test_vault(path, key), "third");
  ASSERT_TRUE(add(third, 3));
  // The third handle moved the file from 1 to 2, while db still remembers 1 from its own write.
  EXPECT_EQ(add(db, 4).error(), StorageError::modified_elsewhere());
}

TEST_F(VaultFixture, ReadTransactionSeesOneStateWhileAnotherHandleWrites) {
  auto writer = must(qs::test::reopen_test_vault(path, key), "writer");
  // The open read transaction pins a snapshot at counter 0. The writer commits counter 1 beside
  // it, yet reads through db keep giving no rows and 0 until tx ends; the next check starts a new
  // snapshot and finds the difference.
  auto tx = must(qs::vault_check_unchanged(db), "check");
  ASSERT_TRUE(add(writer, 1));
  EXPECT_TRUE(must(qs::list_record_rows(db.connection(), RecordTable::records), "rows").empty());
  EXPECT_EQ(must(qs::read_integrity(db.connection(), key, vault_id), "counter"), 0u);
  ASSERT_TRUE(tx.end());
  EXPECT_EQ(qs::vault_check_unchanged(db).error(), StorageError::modified_elsewhere());
}

TEST_F(VaultFixture, LargestStorableCounterVerifiesButCannotAdvance) {
  // This is 2^63 - 1, the largest value a signed 64-bit SQLite integer holds. It can be stored and
  // verified, but the next counter, 2^63, fits the unsigned C++ type and not the column, so the
  // write must fail instead of wrapping to a negative number.
  store_counter(9223372036854775807u);
  auto h = must(qs::test::reopen_test_vault(path, key), "reopen");
  EXPECT_EQ(h.last_counter(), 9223372036854775807u);
  EXPECT_TRUE(qs::vault_check_unchanged(h));
  const std::string before = state();
  auto w = add(h, 1);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), StorageError::corrupt("contatore"));
  EXPECT_EQ(h.last_counter(), 9223372036854775807u);
  EXPECT_EQ(state(), before);

  auto c = must(qs::open_read_write(path), "open");
  auto tx = must(qs::Transaction::begin_immediate(c), "begin");
  EXPECT_EQ(qs::write_integrity(c, key, vault_id, 9223372036854775808u).error(), StorageError::corrupt("contatore"));
}

TEST_F(VaultFixture, FailureInsideAWriteChangesNoByte) {
  ASSERT_TRUE(add(db, 1));
  const std::string before = state();
  // The first two steps succeed and the third fails, so there is real work to undo: a new record
  // and an archived revision.
  auto w = qs::vault_counted_write(db, [&](qs::Connection& c) -> StorageResult<void> {
    if (auto r = qs::upsert_record_row(c, RecordTable::records, test_row(test_id(2), 1)); !r) return r;
    if (auto r = qs::archive_record_revision(c, test_id(1)); !r) return r;
    return qs::upsert_record_row(c, RecordTable::records, test_row(test_id(3), 0));  // refused by the schema
  });
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, qs::StorageErrorKind::Sqlite);
  EXPECT_FALSE(db.connection().in_transaction());
  EXPECT_EQ(db.last_counter(), 1u);
  EXPECT_EQ(state(), before);
  // The same handle remains usable after the rollback, and the failed attempt used up no number:
  // the counter goes from 1 to 2.
  ASSERT_TRUE(add(db, 2));
  EXPECT_EQ(db.last_counter(), 2u);
}

TEST_F(VaultFixture, FailedCommitIsRolledBackAndLeavesTheCounter) {
  ASSERT_TRUE(add(db, 1));
  const std::string before = state();
  // A deferred foreign-key violation lets every statement pass and fails only the COMMIT, which
  // leaves SQLite inside the transaction.
  auto w = qs::vault_counted_write(db, [&](qs::Connection& c) -> StorageResult<void> {
    if (auto r = c.execute_script("PRAGMA defer_foreign_keys = ON"); !r) return r;
    return qs::upsert_record_row(c, RecordTable::history, test_row(test_id(9), 1));
  });
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().sqlite_primary_code(), SQLITE_CONSTRAINT);
  EXPECT_FALSE(db.connection().in_transaction());
  EXPECT_EQ(db.last_counter(), 1u);
  EXPECT_EQ(state(), before);
  ASSERT_TRUE(add(db, 2));
}

TEST_F(VaultFixture, AThrowingOperationIsRolledBack) {
  const std::string before = state();
  EXPECT_THROW((void)qs::vault_counted_write(db, [&](qs::Connection& c) -> StorageResult<void> {
                 (void)qs::upsert_record_row(c, RecordTable::records, test_row(test_id(2), 1));
                 // Thrown after the upsert has run, so the rollback has a row to remove. The
                 // exception still reaches the caller.
                 throw std::runtime_error("interrupted");
               }),
               std::runtime_error);
  EXPECT_FALSE(db.connection().in_transaction());
  EXPECT_EQ(db.last_counter(), 0u);
  EXPECT_EQ(state(), before);
}

TEST_F(VaultFixture, NewerFormatRefusesBeforeAnyDatabaseAccess) {
  auto c = must(qs::open_read_only(path), "open");
  // The handle is built directly with remembered counter 0, which matches the untouched file, and
  // format 2, one above the supported 1.
  qs::VaultDb newer(path, std::move(c), key.clone(), vault_id, 0, 2);
  EXPECT_FALSE(newer.writable());
  // Attached before the write, so even a BEGIN would be recorded; an empty log shows the refusal
  // came first.
  qs::test::StatementLog log(newer.connection());
  bool ran = false;
  auto w = qs::vault_counted_write(newer, [&](qs::Connection&) -> StorageResult<void> {
    ran = true;
    return {};
  });
  ASSERT_FALSE(w);
  EXPECT_EQ(qs::storage_error_text(w.error()),
            "la cassaforte usa il formato 2, più recente di quello supportato (1): è aperta in sola lettura, "
            "aggiorna Quorel Vedu per modificarla");
  EXPECT_FALSE(ran);
  EXPECT_TRUE(log.statements().empty());
  // Reading still works.
  EXPECT_TRUE(qs::vault_check_unchanged(newer));
}

TEST_F(VaultFixture, TamperingIsFoundByReadsAndWrites) {
  ASSERT_TRUE(add(db, 1));
  ASSERT_TRUE(add(db, 2));
  const StorageError integrity{qc::CoreError(qc::CoreErrorKind::Integrity)};
  const struct {
    const char* sql;
    StorageError error;
  } cases[] = {
      {"UPDATE records SET revision = 2 WHERE id = x'01000000000000000000000000000000'", integrity},
      {"DELETE FROM records WHERE id = x'02000000000000000000000000000000'", integrity},
      {"INSERT INTO records SELECT x'03000000000000000000000000000000', revision, key_nonce, wrapped_item_key, "
       "nonce, ciphertext FROM records LIMIT 1",
       integrity},
      {"UPDATE integrity SET counter = counter + 1", integrity},
      {"UPDATE integrity SET mac = substr(mac, 1, 31)", integrity},
      {"DELETE FROM integrity", StorageError::corrupt("contatore di integrità mancante")},
      {"PRAGMA ignore_check_constraints = ON; UPDATE integrity SET counter = -1", StorageError::corrupt("contatore")},
      {"PRAGMA ignore_check_constraints = ON; UPDATE records SET revision = -3 "
       "WHERE id = x'01000000000000000000000000000000'",
       StorageError::corrupt("revisione")},
  };
  // The handle keeps the list it last verified or wrote; a change by another connection, right
  // after the unlock or after a write of the handle's own, or by a statement on the handle's own
  // connection outside a counted write, must still be seen.
  enum class Way { other_after_unlock, other_after_write, own_connection };
  // Three ways times eight cases, each on its own copy because the damage is permanent.
  for (const Way way : {Way::other_after_unlock, Way::other_after_write, Way::own_connection}) {
    for (const auto& t : cases) {
      const std::string what = std::string(t.sql) + " / way " + std::to_string(static_cast<int>(way));
      qs::test::TempDir copy_dir;
      const auto copy = copy_dir / "cassaforte.quorel";
      {
        // A consistent copy of the vault to spoil.
        auto src = must(qs::open_read_only(path), "src");
        // The backup API is used because recent commits may still be in the log, which a plain
        // copy of the main file would miss. The block closes both connections before the copy is
        // reopened.
        auto dst = must(qs::Connection::open(copy.c_str(), qs::open_mode_flags(qs::OpenMode::create)), "dst");
        auto backup = must(qs::snapshot_backup_begin(src, "main", dst, "main"), "backup");
        must(backup.run_to_completion(), "run");
      }
      auto h = must(qs::test::reopen_test_vault(copy, key), "reopen");
      // The check must pass once first, so that the handle holds a verified list; the later
      // failure then shows that this list is not trusted blindly.
      ASSERT_TRUE(qs::vault_check_unchanged(h)) << what;
      if (way == Way::other_after_write) {
        ASSERT_TRUE(add(h, 1, 1)) << what;  // same id and revision: the list is unchanged
        ASSERT_TRUE(qs::vault_check_unchanged(h)) << what;
      }
      if (way == Way::own_connection) {
        exec(h.connection(), t.sql);
      } else {
        auto other = must(qs::open_read_write(copy), "other");
        exec(other, t.sql);
      }
      auto r = qs::vault_check_unchanged(h);
      ASSERT_FALSE(r) << what;
      EXPECT_EQ(r.error(), t.error) << what;
      // Record 7 is unrelated to the damage, and the write must still be refused; otherwise it
      // would store a new valid integrity row over tampered data.
      auto w = add(h, 7);
      ASSERT_FALSE(w) << what;
      EXPECT_EQ(w.error(), t.error) << what;
      EXPECT_FALSE(h.connection().in_transaction());
      // The slot list checks nothing.
      EXPECT_TRUE(qs::vault_key_slots_list(h)) << what;
    }
  }
}

TEST_F(VaultFixture, LockedFileFailsTheWriteBeforeItStarts) {
  auto other = must(qs::open_read_write(path), "other");
  exec(other, "BEGIN IMMEDIATE");
  // Shortens the wait for the lock to 20 milliseconds, so the busy error arrives quickly.
  sqlite3_busy_timeout(db.connection().handle(), 20);
  auto w = add(db, 1);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().sqlite_primary_code(), SQLITE_BUSY);
  EXPECT_FALSE(db.connection().in_transaction());
  EXPECT_EQ(db.last_counter(), 0u);
  exec(other, "ROLLBACK");
  ASSERT_TRUE(add(db, 1));
  EXPECT_EQ(db.last_counter(), 1u);
}

// Another copy of the vault moved over the path: a write through the handle would go to a file no
// longer named by the path, and be lost. It is refused, and the handle stays refused.
TEST_F(VaultFixture, AFileMovedOverThePathRefusesTheWrite) {
  ASSERT_TRUE(add(db, 1));
  const auto copy = dir / "copia.quorel";
  {
    auto src = must(qs::open_read_only(path), "src");
    auto dst = must(qs::Connection::open(copy.c_str(), qs::open_mode_flags(qs::OpenMode::create)), "dst");
    auto backup = must(qs::snapshot_backup_begin(src, "main", dst, "main"), "backup");
    must(backup.run_to_completion(), "run");
  }
  {
    // The copy moves on from the open handle's state, as another computer's copy would.
    auto other = must(qs::test::reopen_test_vault(copy, key), "copy");
    // The copy goes from counter 1 to 2, while db stays at 1.
    ASSERT_TRUE(add(other, 5));
  }
  const std::string before = qs::test::dump_vault(copy);
  // The rename replaces the name, but db's connection still has the old file open.
  ASSERT_EQ(::rename(copy.c_str(), path.c_str()), 0);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto w = add(db, 2);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error(), StorageError::modified_elsewhere());
    EXPECT_FALSE(db.connection().in_transaction());
  }
  EXPECT_EQ(db.last_counter(), 1u);
  EXPECT_EQ(qs::test::dump_vault(path), before);
  // A handle opened on what the path names now writes normally.
  auto fresh = must(qs::test::reopen_test_vault(path, key), "reopen");
  // The 2 comes from the copy's own write, not from the refused attempts.
  EXPECT_EQ(fresh.last_counter(), 2u);
  EXPECT_TRUE(add(fresh, 2));
  // The path gone altogether refuses too.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // The connection still holds the unlinked file, so a write could succeed there and vanish when
  // it closes.
  auto gone = add(fresh, 3);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), StorageError::modified_elsewhere());
}
