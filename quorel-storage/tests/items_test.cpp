/*
 * Exercises writing, reading and deleting items through a vault handle backed by a file on disk.
 * Several tests also open that file with a separate connection, either to check what was really
 * stored or to alter rows without the handle knowing. A successful write moves a counter that the
 * handle remembers and the file stores; once another handle has moved it, reads and writes answer
 * modified_elsewhere, and vault_refresh brings the handle back in step. Larger vaults drive the
 * threaded paths, whose results are compared with a single-threaded read or an expected map.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>

#include "quorel/storage/connection.hpp"
#include "quorel/storage/items.hpp"
#include "quorel/storage/rows.hpp"
#include "vault_cache.hpp"
#include "vault_support.hpp"

using namespace quorel::storage;
namespace core = quorel::core;
using quorel::core::CoreError;
using quorel::core::CoreErrorKind;

namespace {

// The password is derived from the title, so titled("v2") holds "segreto-v2". Items with different
// titles therefore differ in a secret field too, and comparing whole items notices a body stored
// under the wrong id.
core::Item titled(std::string_view title) {
  core::Item item;
  item.title.assign(title);
  item.username = core::SecretString("mario.rossi");
  item.password = core::SecretString(std::string("segreto-") + std::string(title));
  return item;
}

// Runs the query on a fresh read-only connection, so it sees what is committed to the file and not
// what the handle under test believes. The query must yield one integer; it need not be a count.
std::int64_t count(const std::filesystem::path& path, const char* sql) {
  auto c = test::must(open_read_only(path), "open");
  return test::query_int(c, sql);
}

}  // namespace

TEST(RecordUpdate, EachRevisionIsKeptByteForByteInHistory) {
  test::VaultCopy v(test::plain_vault());
  auto first = record_update(*v.db, std::nullopt, titled("v1"));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->revision, 1u);
  EXPECT_FALSE(first->id == core::Id{});

  // Holds each row as it was stored just before the update that replaced it: replaced[0] is
  // revision 1, replaced[1] is revision 2 and replaced[2] is revision 3.
  std::vector<RecordRow> replaced;
  for (const char* title : {"v2", "v3", "v4"}) {
    // The outer dereference unwraps the result of the query and the inner one the optional row.
    // The row has to be fetched before record_update, which moves it into the history.
    replaced.push_back(**get_record_row(v.db->connection(), first->id));
    auto next = record_update(*v.db, first->id, titled(title));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->id, first->id);
  }
  // One creation and three updates make four counted writes on a vault that started at 0.
  EXPECT_EQ(v.db->last_counter(), 4u);
  auto current = record_read(*v.db, first->id);
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(current->revision, 4u);
  EXPECT_TRUE(current->item == titled("v4"));

  auto history = list_record_history(v.db->connection(), first->id);
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->size(), 3u);
  // History comes back newest first while replaced is oldest first, so the indexes run opposite
  // ways: i = 0 is revision 3 and matches replaced[2], i = 2 is revision 1 and matches
  // replaced[0].
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(history->at(i).revision, 3u - i);
    EXPECT_TRUE(history->at(i) == replaced[2 - i]) << "revision " << 3 - i;
  }
  // Every revision was sealed under a key of its own.
  EXPECT_NE(history->at(0).wrapped_item_key, history->at(1).wrapped_item_key);
}

// Updating or deleting an id that is not stored must fail before anything is counted. Passing an
// id to record_update never creates the item; creation needs std::nullopt.
TEST(RecordWrites, AbsentIdsAreNotFoundAndCountNothing) {
  test::VaultCopy v(test::plain_vault());
  const core::Id missing = test::test_id(0x77);
  auto update = record_update(*v.db, missing, titled("x"));
  ASSERT_FALSE(update.has_value());
  EXPECT_EQ(storage_error_text(update.error()), "voce non trovata");
  EXPECT_EQ(delete_record(*v.db, missing).error(), StorageError::not_found());
  EXPECT_EQ(record_read(*v.db, missing).error(), StorageError::not_found());
  // The counter is checked twice, once as the handle remembers it and once as the file stores it,
  // because a failed write that moved only one of them would put the two out of step.
  EXPECT_EQ(v.db->last_counter(), 0u);
  EXPECT_EQ(count(v.path, "SELECT counter FROM integrity"), 0);
  EXPECT_EQ(count(v.path, "SELECT count(*) FROM records"), 0);
}

TEST(InsertRecord, ABatchIsStoredWholeOrNotAtAll) {
  test::VaultCopy v(test::plain_vault());
  const core::Id a = test::test_id(1), b = test::test_id(2), c = test::test_id(3);
  ASSERT_TRUE(insert_record(*v.db, {}).has_value());  // an empty batch still counts
  EXPECT_EQ(v.db->last_counter(), 1u);
  const std::vector<std::pair<core::Id, core::Item>> seed{{b, titled("b")}};
  // The empty batch counted 1 and this seed counts 2, which is the value both refused batches must
  // leave in place.
  ASSERT_TRUE(insert_record(*v.db, seed).has_value());

  // The first batch clashes with a stored row in its middle, after an item that could have been
  // inserted. The second clashes only with itself, on its last entry. Both therefore need earlier
  // rows of the same batch undone.
  const struct {
    const char* what;
    std::vector<std::pair<core::Id, core::Item>> batch;
  } refused[] = {
      {"second id already stored", {{a, titled("a")}, {b, titled("b2")}, {c, titled("c")}}},
      {"same id twice", {{a, titled("a")}, {c, titled("c")}, {a, titled("a2")}}},
  };
  for (const auto& r : refused) {
    const std::string before = test::dump_vault(v.path);
    auto result = insert_record(*v.db, r.batch);
    ASSERT_FALSE(result.has_value()) << r.what;
    EXPECT_EQ(storage_error_text(result.error()), "valore non valido: id della voce già in uso") << r.what;
    // Comparing a dump of the whole vault also catches leftovers that a row count would miss, such
    // as a changed counter or a history row.
    EXPECT_EQ(test::dump_vault(v.path), before) << r.what;
    EXPECT_EQ(v.db->last_counter(), 2u);
  }

  // Inserted as c then a, with b already there, yet read back as a, b, c: records_read_all orders
  // by id and not by insertion.
  const std::vector<std::pair<core::Id, core::Item>> batch{{c, titled("c")}, {a, titled("a")}};
  ASSERT_TRUE(insert_record(*v.db, batch).has_value());
  auto all = records_read_all(*v.db);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 3u);
  const char* titles[] = {"a", "b", "c"};  // by id
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(all->at(i).id, test::test_id(static_cast<std::uint8_t>(i + 1)));
    EXPECT_EQ(all->at(i).revision, 1u);
    EXPECT_TRUE(all->at(i).item == titled(titles[i]));
  }
}

// A batch large enough to be sealed on several threads: every item lands under its own id (its
// row opens only with that id), none is lost at a slice's edge, and an id clash late in the
// batch still refuses it whole.
TEST(InsertRecord, ALargeBatchKeepsEachItemUnderItsOwnId) {
  test::VaultCopy v(test::plain_vault());
  constexpr std::size_t kCount = 1001;  // not a multiple of any thread count
  // Splits the index over two id bytes, since one byte could tell only 256 items apart: 500
  // becomes 1 and 244, and the last index, 1000, becomes 3 and 232.
  auto id_of = [](std::size_t i) { return test::test_id(static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)); };
  std::vector<std::pair<core::Id, core::Item>> batch;
  for (std::size_t i = 0; i < kCount; ++i) batch.emplace_back(id_of(i), titled(std::to_string(i)));

  auto clashing = batch;
  // The repeated id goes in last, at index 1001, so the clash lies behind a full batch of valid
  // items.
  clashing.push_back({id_of(500), titled("again")});
  const std::string before = test::dump_vault(v.path);
  auto refused = insert_record(*v.db, clashing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(storage_error_text(refused.error()), "valore non valido: id della voce già in uso");
  EXPECT_EQ(test::dump_vault(v.path), before);

  ASSERT_TRUE(insert_record(*v.db, batch).has_value());
  auto all = records_read_all(*v.db);
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), kCount);
  std::map<core::Id, std::string> titles;
  for (const auto& stored : *all) titles.emplace(stored.id, std::string(stored.item.title.view()));
  // Indexing the map with an id that was not read gives an empty string, which differs from the
  // number expected here, so a missing or misplaced item shows up under its own index.
  for (std::size_t i = 0; i < kCount; ++i) EXPECT_EQ(titles[id_of(i)], std::to_string(i)) << i;
}

// The write is refused before its first row while the batch is still being sealed: the sealing
// stops, nothing is stored, and the vault takes the same batch once this handle reads it again.
TEST(InsertRecord, ALargeBatchRefusedBeforeItsRowsStoresNothing) {
  test::VaultCopy v(test::plain_vault());
  std::vector<std::pair<core::Id, core::Item>> batch;
  for (std::size_t i = 0; i < 2000; ++i)
    batch.emplace_back(test::test_id(static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)),
                       titled(std::to_string(i)));
  // A second handle on the same file with the same key. Its write moves the stored counter to 1
  // while the first handle still remembers 0.
  auto other = vault_open_with_key(v.file(), v.keys.vmk);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(insert_record(*other, {}).has_value());  // the counter moves elsewhere

  EXPECT_EQ(insert_record(*v.db, batch).error(), StorageError::modified_elsewhere());
  EXPECT_EQ(count(v.path, "SELECT count(*) FROM records"), 0);
  // Refreshing takes up the counter the other handle wrote. Without it the insert below would be
  // refused again with modified_elsewhere.
  ASSERT_TRUE(vault_refresh(*v.db).has_value());
  ASSERT_TRUE(insert_record(*v.db, batch).has_value());
  EXPECT_EQ(count(v.path, "SELECT count(*) FROM records"), 2000);
}

TEST(DeleteRecord, RemovesTheItemWithItsHistoryOnly) {
  test::VaultCopy v(test::plain_vault());
  auto keep = record_update(*v.db, std::nullopt, titled("keep"));
  auto gone = record_update(*v.db, std::nullopt, titled("gone"));
  ASSERT_TRUE(keep && gone);
  ASSERT_TRUE(record_update(*v.db, keep->id, titled("keep2")));
  ASSERT_TRUE(record_update(*v.db, gone->id, titled("gone2")));
  ASSERT_TRUE(record_update(*v.db, gone->id, titled("gone3")));

  ASSERT_TRUE(delete_record(*v.db, gone->id).has_value());
  EXPECT_EQ(count(v.path, "SELECT count(*) FROM records"), 1);
  // Before the delete the history held one row for keep and two for gone, so the one left shows
  // that only the deleted item's revisions went with it.
  EXPECT_EQ(count(v.path, "SELECT count(*) FROM record_history"), 1);
  EXPECT_EQ(record_read(*v.db, keep->id)->revision, 2u);
  EXPECT_EQ(delete_record(*v.db, gone->id).error(), StorageError::not_found());
}

TEST(RecordsReadAll, ARowThatNoLongerOpensFailsTheWholeRead) {
  test::VaultCopy v(test::plain_vault());
  auto empty = records_read_all(*v.db);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  auto a = record_update(*v.db, std::nullopt, titled("a"));
  auto b = record_update(*v.db, std::nullopt, titled("b"));
  ASSERT_TRUE(a && b);
  {
    // Swapping two bodies keeps ids and revisions, so the integrity tag still verifies.
    auto c = test::must(open_read_write(v.path), "open");
    // The table holds exactly two rows, so the subquery can only pick the body of the other one.
    // With a third row it would have several to choose from.
    test::exec(c,
               "UPDATE records SET ciphertext = (SELECT ciphertext FROM records r2 WHERE r2.id <> records.id)");
  }
  // One row that fails to open fails the whole call; the caller gets an error and no partial list.
  auto all = records_read_all(*v.db);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error(), StorageError(CoreError(CoreErrorKind::Decrypt)));
  auto walked = records_visit(*v.db, [](std::size_t) {}, [](std::size_t, const core::Id&, std::uint64_t, const core::Item&) {});
  ASSERT_FALSE(walked.has_value());
  EXPECT_EQ(walked.error(), StorageError(CoreError(CoreErrorKind::Decrypt)));
}

// A vault large enough to be opened by several threads, in batches: its rows stored in an order
// unlike their ids' (id byte 0 is the row's number mod 256, the rest its number / 256), some at
// later revisions, the items unlike one another.
struct LargeVault {
  static constexpr std::size_t kCount = 1001;  // not a multiple of a batch
  // The low byte comes first, so id order differs from insertion order: row 256 has id bytes 0 and
  // 1 and sorts before row 1, whose bytes are 1 and 0.
  static core::Id id_of(std::size_t i) {
    return test::test_id(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8));
  }
  // Depends only on its two arguments, so a test can rebuild the expected item at will. Sizes vary
  // on purpose: row 699 gets 699 characters of notes, row 702 only 2, and row 0 an empty string.
  static core::Item item_of(std::size_t i, std::uint64_t revision) {
    core::Item item = titled(std::to_string(i) + "." + std::to_string(revision));
    item.created_at = static_cast<std::int64_t>(i);
    if (i % 3 == 0) item.notes = core::SecretString(std::string(i % 700, 'n'));
    if (i % 5 == 0) item.tags.emplace_back("etichetta " + std::to_string(i % 7));
    if (i % 11 == 0) item.type = core::ItemKind::Note;
    return item;
  }

  test::VaultCopy v{test::plain_vault()};
  std::map<core::Id, std::pair<std::uint64_t, core::Item>> expected;

  // Inserts all the rows at revision 1 in one batch, then updates a few of them. The expected map
  // is filled alongside and always holds the latest revision of each item.
  LargeVault() {
    std::vector<std::pair<core::Id, core::Item>> batch;
    for (std::size_t i = 0; i < kCount; ++i) batch.emplace_back(id_of(i), item_of(i, 1));
    test::must(insert_record(*v.db, batch), "insert");
    for (std::size_t i = 0; i < kCount; ++i) expected.emplace(id_of(i), std::pair{1u, item_of(i, 1)});
    // Picks rows 7, 104, 201 and so on, and i % 3 decides how far each goes: row 7 reaches
    // revision 2, row 104 reaches revision 3, and row 201 stays at 1 because the inner loop does
    // not run.
    for (std::size_t i = 7; i < kCount; i += 97) {
      for (std::uint64_t revision = 2; revision <= 1 + i % 3; ++revision) {
        test::must(record_update(*v.db, id_of(i), item_of(i, revision)), "update");
        expected[id_of(i)] = {revision, item_of(i, revision)};
      }
    }
  }

  // Rewrites one column of the row of item `i`.
  void damage(std::size_t i, const char* set) {
    auto c = test::must(open_read_write(v.path), "open");
    const std::string sql =
        std::string("UPDATE records SET ") + set + " WHERE id = X'" + core::id_to_hex(id_of(i)) + "'";
    test::exec(c, sql.c_str());
  }
};

TEST(RecordsReadAll, ALargeVaultReadsTheSameOnAnyNumberOfThreads) {
  LargeVault large;
  auto one = records_read_all(*large.v.db, 1);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->size(), LargeVault::kCount);
  std::size_t at = 0;
  // The map iterates in id order, so matching it position by position also checks that the read is
  // sorted by id.
  for (const auto& [id, stored] : large.expected) {
    EXPECT_EQ(one->at(at).id, id) << at;
    EXPECT_EQ(one->at(at).revision, stored.first) << at;
    EXPECT_TRUE(one->at(at).item == stored.second) << at;
    ++at;
  }
  // 0 stands for the call without a thread count, which leaves the number to records_read_all; the
  // others are passed on as they are.
  for (unsigned threads : {0U, 2U, 3U, 8U, 64U}) {
    auto many = threads == 0 ? records_read_all(*large.v.db) : records_read_all(*large.v.db, threads);
    ASSERT_TRUE(many.has_value()) << threads;
    ASSERT_EQ(many->size(), one->size()) << threads;
    for (std::size_t i = 0; i < one->size(); ++i) {
      EXPECT_EQ(many->at(i).id, one->at(i).id) << threads << " " << i;
      EXPECT_EQ(many->at(i).revision, one->at(i).revision) << threads << " " << i;
      EXPECT_TRUE(many->at(i).item == one->at(i).item) << threads << " " << i;
    }
  }
}

// Two rows that no longer open, in different batches: the one read later has the smaller id, and
// its error is the read's, whichever thread opens which row first.
TEST(RecordsReadAll, ALargeVaultFailsWithTheErrorOfTheSmallestFailingId) {
  // Row 768 has id 00 03…, row 100 id 64 00…: the smaller id is stored later.
  const StorageError wrong_key{CoreError::format("chiave della voce")};
  const StorageError wrong_body{CoreError(CoreErrorKind::Decrypt)};
  // The two cases exchange the kinds of damage, so each error wins once and the winner must follow
  // from the id alone. A 47-byte wrapped key is reported as a format error, while a zeroed body of
  // unchanged length fails as Decrypt.
  const struct {
    const char* later_smaller;
    const char* earlier_larger;
    StorageError expected;
  } cases[] = {
      {"wrapped_item_key = zeroblob(47)", "ciphertext = zeroblob(length(ciphertext))", wrong_key},
      {"ciphertext = zeroblob(length(ciphertext))", "wrapped_item_key = zeroblob(47)", wrong_body},
  };
  for (const auto& c : cases) {
    // Damage stays in the file, so each case needs a vault of its own.
    LargeVault large;
    large.damage(768, c.later_smaller);
    large.damage(100, c.earlier_larger);
    auto one = records_read_all(*large.v.db, 1);
    ASSERT_FALSE(one.has_value());
    EXPECT_EQ(one.error(), c.expected) << storage_error_text(one.error());
    for (unsigned threads : {0U, 2U, 8U}) {
      // Which thread reaches which bad row first can change between runs, so the read is repeated;
      // the error must not change with it.
      for (int round = 0; round < 3; ++round) {
        auto many = threads == 0 ? records_read_all(*large.v.db) : records_read_all(*large.v.db, threads);
        ASSERT_FALSE(many.has_value()) << threads;
        EXPECT_EQ(many.error(), c.expected) << storage_error_text(many.error()) << " with " << threads;
      }
    }
    for (int round = 0; round < 3; ++round) {
      auto walked = records_visit(*large.v.db, [](std::size_t) {},
                                  [](std::size_t, const core::Id&, std::uint64_t, const core::Item&) {});
      ASSERT_FALSE(walked.has_value());
      EXPECT_EQ(walked.error(), c.expected) << storage_error_text(walked.error());
    }
  }
}

// Visited on several threads at once: each item once, in the place it was given, none beyond the
// count it was told.
TEST(RecordsVisit, ALargeVaultGivesEachItemItsOwnPlace) {
  LargeVault large;
  std::size_t told = 0;
  // An empty optional marks a place not yet given, which lets the test tell a skipped place from
  // one filled twice.
  std::vector<std::optional<std::pair<core::Id, std::pair<std::uint64_t, core::Item>>>> places;
  // The item callback runs on several threads at once, so the tallies it shares must be atomic.
  std::atomic<int> twice{0};
  std::atomic<int> beyond{0};
  auto walked = records_visit(
      *large.v.db,
      [&](std::size_t rows) {
        told = rows;
        // The size has to be fixed before the first item arrives. After that the callbacks write
        // only to separate elements and need no lock, whereas a later resize would move the
        // storage under them.
        places.resize(rows);
      },
      [&](std::size_t at, const core::Id& id, std::uint64_t revision, const core::Item& item) {
        // Without this check an index past the announced count would write outside the vector
        // instead of being counted.
        if (at >= places.size()) {
          ++beyond;
          return;
        }
        if (places[at]) ++twice;
        places[at].emplace(id, std::pair{revision, item});
      });
  ASSERT_TRUE(walked.has_value()) << storage_error_text(walked.error());
  EXPECT_EQ(told, LargeVault::kCount);
  EXPECT_EQ(twice.load(), 0);
  EXPECT_EQ(beyond.load(), 0);
  std::map<core::Id, std::pair<std::uint64_t, core::Item>> seen;
  for (const auto& place : places) {
    ASSERT_TRUE(place.has_value());
    // insert ignores an id already present, so one item given in two places would leave the map
    // too small and fail the size check below.
    seen.insert(*place);
  }
  ASSERT_EQ(seen.size(), large.expected.size());
  for (const auto& [id, stored] : large.expected) {
    EXPECT_EQ(seen.at(id).first, stored.first);
    EXPECT_TRUE(seen.at(id).second == stored.second);
  }
}

// A list large enough to be wiped by several threads: each item wiped once, the list left empty.
TEST(StoredItemsWipe, ALargeListIsWipedWholeAndEmptied) {
  // Covers an empty list, a handful of items, and a list about five times the size of LargeVault.
  for (std::size_t size : {std::size_t{0}, std::size_t{3}, std::size_t{5000}}) {
    core::WipedList<StoredItem> items(size);
    for (std::size_t i = 0; i < size; ++i) {
      items[i].id = LargeVault::id_of(i);
      items[i].item = LargeVault::item_of(i, 1);
    }
    stored_items_wipe(items);
    EXPECT_TRUE(items.empty()) << size;
  }
}

TEST(RecordsVisit, SeesEveryCurrentItemOnceAtItsRevision) {
  test::VaultCopy v(test::plain_vault());
  auto a = record_update(*v.db, std::nullopt, titled("a"));
  auto b = record_update(*v.db, std::nullopt, titled("b"));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(record_update(*v.db, a->id, titled("a2")));
  std::map<core::Id, std::pair<std::uint64_t, std::string>> seen;
  auto walked = records_visit(*v.db, [](std::size_t) {},
                              [&](std::size_t, const core::Id& id, std::uint64_t revision, const core::Item& item) {
                                // emplace reports false for an id already in the map, so a second
                                // visit to the same item fails here. Item a was updated once and
                                // must appear only at revision 2, without its archived revision 1.
                                EXPECT_TRUE(seen.emplace(id, std::pair{revision, std::string(item.title.view())}).second);
                              });
  ASSERT_TRUE(walked.has_value());
  const std::map<core::Id, std::pair<std::uint64_t, std::string>> expected{{a->id, {2, "a2"}}, {b->id, {1, "b"}}};
  EXPECT_EQ(seen, expected);

  auto other = vault_open_with_key(v.file(), v.keys.vmk);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(record_update(*other, b->id, titled("elsewhere")).has_value());
  EXPECT_EQ(records_visit(*v.db, [](std::size_t) {}, [](std::size_t, const core::Id&, std::uint64_t, const core::Item&) {}).error(),
            StorageError::modified_elsewhere());
}

TEST(RecordUpdate, AFailureInsideTheWriteChangesNothing) {
  test::VaultCopy v(test::plain_vault());
  auto a = record_update(*v.db, std::nullopt, titled("a"));
  ASSERT_TRUE(a.has_value());

  // A history row already holding the current revision: archiving collides with it.
  ASSERT_TRUE(vault_counted_write(*v.db, [&](Connection& c) {
    // Copies the current row into the history in advance. The next update has to archive that same
    // id and revision, and so hits the existing row.
    return upsert_record_row(c, RecordTable::history, **get_record_row(c, a->id));
  }));
  std::string before = test::dump_vault(v.path);
  auto collided = record_update(*v.db, a->id, titled("a2"));
  ASSERT_FALSE(collided.has_value());
  // The collision surfaces as a plain SQLite error from the middle of the write, so the unchanged
  // dump below shows that the transaction was rolled back.
  EXPECT_EQ(collided.error().kind, StorageErrorKind::Sqlite);
  EXPECT_EQ(test::dump_vault(v.path), before);
  // The creation and the planted history row are the two counted writes; the collided update adds
  // none.
  EXPECT_EQ(v.db->last_counter(), 2u);

  // A revision that would not fit the stored signed 64-bit integer.
  auto b = record_update(*v.db, std::nullopt, titled("b"));
  ASSERT_TRUE(b.has_value());
  ASSERT_TRUE(vault_counted_write(*v.db, [&](Connection& c) {
    auto row = **get_record_row(c, b->id);
    // The row now holds the highest revision that can be stored, so the next update would need one
    // more than that and must report a corrupt revision instead of wrapping around.
    row.revision = kMaxStoredInteger;
    return upsert_record_row(c, RecordTable::records, row);
  }));
  // The dump is taken again because creating b and changing its revision have altered the vault
  // since the first one.
  before = test::dump_vault(v.path);
  auto overflow = record_update(*v.db, b->id, titled("b2"));
  ASSERT_FALSE(overflow.has_value());
  EXPECT_EQ(overflow.error(), StorageError::corrupt("revisione"));
  EXPECT_EQ(test::dump_vault(v.path), before);
}

TEST(RecordAccess, AWriteByAnotherHandleStopsReadsAndWrites) {
  test::VaultCopy v(test::plain_vault());
  auto a = record_update(*v.db, std::nullopt, titled("a"));
  ASSERT_TRUE(a.has_value());
  auto other = vault_open_with_key(v.file(), v.keys.vmk);
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(record_update(*other, a->id, titled("elsewhere")).has_value());

  EXPECT_EQ(record_read(*v.db, a->id).error(), StorageError::modified_elsewhere());
  EXPECT_EQ(records_read_all(*v.db).error(), StorageError::modified_elsewhere());
  EXPECT_EQ(record_update(*v.db, a->id, titled("mine")).error(), StorageError::modified_elsewhere());
  // The other handle made the last write and is still in step, so it can read. Its item is intact,
  // which shows that the refused update left nothing behind.
  EXPECT_TRUE(record_read(*other, a->id)->item == titled("elsewhere"));
}
