/*
 * Exercises the storage of record, history and key slot rows with made-up bytes instead of sealed
 * data, so that only storage rules are tested: row identity, order, field sizes, revision range
 * and the error a bad row gives. Most tests start from a freshly migrated connection and write
 * through the row functions. Raw SQL is used to inspect what was stored and to create rows that
 * the schema would refuse. A history row needs its current row, so records are inserted first. A
 * list that meets a bad row must fail as a whole, not come back shorter.
 */
#include <gtest/gtest.h>

#include "quorel/storage/rows.hpp"
#include "vault_support.hpp"

namespace qs = quorel::storage;
namespace qc = quorel::core;
using qs::RecordTable;
using qs::StorageError;
using qs::test::exec;
using qs::test::must;
using qs::test::query_int;
using qs::test::test_id;
using qs::test::test_row;

namespace {

// Migrating from version 0 gives the tables the same constraints as a real vault, and several
// tests depend on those constraints to refuse a row. Each call answers a separate connection, so
// cases do not see each other's rows.
qs::Connection vault_schema() {
  auto c = must(qs::open_snapshot(), "snapshot");
  must(qs::migrate(c, 0, qs::FORMAT_VERSION, qs::MIGRATIONS), "migrate");
  return c;
}

// `first` starts the id and fills the nonce and wrapped key, so slots made with different values
// differ in all three and sort by `first`. The 48-byte wrapped key and the nonce have the sizes
// that list_key_slots accepts.
qc::KeySlot test_slot(std::uint8_t first, qc::SlotKind kind, std::vector<std::uint8_t> params = {0xa0}) {
  qc::KeySlot slot;
  slot.id = test_id(first);
  slot.kind = kind;
  slot.params = std::move(params);
  slot.nonce.fill(first);
  slot.wrapped_vmk.assign(48, first);
  return slot;
}

}  // namespace

TEST(RecordRows, UpsertReplacesByIdInRecordsAndByIdAndRevisionInHistory) {
  auto c = vault_schema();
  const auto id = test_id(1);
  ASSERT_TRUE(qs::upsert_record_row(c, RecordTable::records, test_row(id, 1, 64, 0x10)));
  ASSERT_TRUE(qs::upsert_record_row(c, RecordTable::records, test_row(id, 2, 80, 0x20)));
  auto rows = must(qs::list_record_rows(c, RecordTable::records), "list");
  ASSERT_EQ(rows.size(), 1u);
  // Revision, size and fill byte all changed between the two writes, so equality shows that the
  // whole row was replaced and no column kept its old value.
  EXPECT_TRUE(rows[0] == test_row(id, 2, 80, 0x20));
  auto got = must(qs::get_record_row(c, id), "get");
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == rows[0]);
  EXPECT_FALSE(must(qs::get_record_row(c, test_id(9)), "absent").has_value());

  // Revision 1 is written twice and the 32-byte version wins. Revision 3 goes in before 2, so the
  // newest-first order checked below cannot come from insertion order.
  ASSERT_TRUE(qs::upsert_record_row(c, RecordTable::history, test_row(id, 1, 64, 0x30)));
  ASSERT_TRUE(qs::upsert_record_row(c, RecordTable::history, test_row(id, 1, 32, 0x40)));
  ASSERT_TRUE(qs::upsert_record_row(c, RecordTable::history, test_row(id, 3, 32, 0x50)));
  ASSERT_TRUE(qs::upsert_record_row(c, RecordTable::history, test_row(id, 2, 16, 0x60)));
  // The current row must be at revision 4 before the history is read: list_record_history accepts
  // exactly 3, 2, 1 below it and would refuse the same rows under revision 2.
  ASSERT_TRUE(qs::upsert_record_row(c, RecordTable::records, test_row(id, 4, 80, 0x20)));
  auto history = must(qs::list_record_history(c, id), "history");
  ASSERT_EQ(history.size(), 3u);
  EXPECT_TRUE(history[0] == test_row(id, 3, 32, 0x50));
  EXPECT_TRUE(history[1] == test_row(id, 2, 16, 0x60));
  EXPECT_TRUE(history[2] == test_row(id, 1, 32, 0x40));

  // A history row needs its current row.
  auto orphan = qs::upsert_record_row(c, RecordTable::history, test_row(test_id(7), 1));
  ASSERT_FALSE(orphan);
  // The refusal is a constraint error from the database, so it is the schema that ties history to
  // current rows.
  EXPECT_EQ(orphan.error().sqlite_primary_code(), SQLITE_CONSTRAINT);
}

// Revisions are unsigned in memory but stored as signed 64-bit integers. 9223372036854775807 is
// the largest that fits; one more would turn negative, so it is refused as Corrupt. Zero does fit
// and is stopped by the table instead, hence the different error kind.
TEST(RecordRows, RevisionsMustFitASignedInteger) {
  const struct {
    std::uint64_t revision;
    bool stored;
    qs::StorageErrorKind error;
  } cases[] = {
      {1, true, {}},
      {9223372036854775807u, true, {}},
      {9223372036854775808u, false, qs::StorageErrorKind::Corrupt},
      {UINT64_MAX, false, qs::StorageErrorKind::Corrupt},
      {0, false, qs::StorageErrorKind::Sqlite},  // the table's CHECK
  };
  for (const auto& t : cases) {
    for (auto table : {RecordTable::records, RecordTable::history}) {
      auto c = vault_schema();
      if (table == RecordTable::history) {
        // Without a current row the history insert would fail for that reason, whatever the
        // revision under test.
        ASSERT_TRUE(qs::upsert_record_row(c, RecordTable::records, test_row(test_id(1), 5)));
      }
      auto r = qs::upsert_record_row(c, table, test_row(test_id(1), t.revision));
      const auto rows = must(qs::list_record_rows(c, table), "list");
      if (t.stored) {
        ASSERT_TRUE(r) << t.revision;
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].revision, t.revision);
      } else {
        ASSERT_FALSE(r) << t.revision;
        EXPECT_EQ(r.error().kind, t.error) << t.revision;
        if (t.error == qs::StorageErrorKind::Corrupt) {
          EXPECT_EQ(r.error(), StorageError::corrupt("revisione"));
        }
        // A refused write must leave no row behind. For history this looks at the history table
        // alone, since the current row was put there on purpose.
        EXPECT_TRUE(rows.empty()) << t.revision;
      }
    }
  }
}

TEST(RecordRows, ArchiveCopiesTheCurrentRowOnce) {
  auto c = vault_schema();
  const auto id = test_id(4);
  // Archiving an item with no current row succeeds and copies nothing, so a caller can archive
  // before the first write of a new item.
  ASSERT_TRUE(qs::archive_record_revision(c, id));  // nothing to copy
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM record_history"), 0);

  for (std::uint64_t rev = 1; rev <= 3; ++rev) {
    ASSERT_TRUE(qs::upsert_record_row(c, RecordTable::records, test_row(id, rev, 40, static_cast<std::uint8_t>(rev))));
    ASSERT_TRUE(qs::archive_record_revision(c, id));
  }
  // The current row is still revision 3, which the loop has already archived. Archiving inserts
  // and does not replace, so a second copy is an error instead of silently overwriting history.
  auto again = qs::archive_record_revision(c, id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, qs::StorageErrorKind::Sqlite);
  // Moves the current row on to 4, so that revisions 3 to 1 form the complete history the next
  // read demands.
  ASSERT_TRUE(qs::upsert_record_row(c, RecordTable::records, test_row(id, 4, 40, 4)));

  auto history = must(qs::list_record_history(c, id), "history");
  ASSERT_EQ(history.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto rev = 3 - i;
    EXPECT_TRUE(history[i] == test_row(id, rev, 40, static_cast<std::uint8_t>(rev))) << rev;
  }

  // All history rows: the smaller id first, each id's revisions ascending.
  const auto low = test_id(2);
  // The smaller id is inserted last, so the order below must come from sorting. Its current row is
  // at 2, which makes revision 1 its whole history.
  ASSERT_TRUE(qs::upsert_record_row(c, RecordTable::records, test_row(low, 2)));
  ASSERT_TRUE(qs::upsert_record_row(c, RecordTable::history, test_row(low, 1)));
  auto all = must(qs::list_record_rows(c, RecordTable::history), "all");
  std::vector<std::pair<std::uint8_t, std::uint64_t>> order;
  for (const auto& r : all) order.emplace_back(r.id[0], r.revision);
  // The table-wide list runs upwards within each id, whereas list_record_history answers a single
  // item's revisions downwards.
  EXPECT_EQ(order, (std::vector<std::pair<std::uint8_t, std::uint64_t>>{{2, 1}, {4, 1}, {4, 2}, {4, 3}}));
}

// History is never pruned and has no gaps: an item at revision n has exactly n-1 down to 1, and a
// read that finds anything else (a row hidden by a damaged index, say) is refused, not shortened.
TEST(RecordRows, HistoryMustBeWhole) {
  // The refused cases differ in what is wrong: a gap in the middle, the oldest revision missing,
  // the newest missing, no history at all, the current revision also present in history, and a
  // revision above the current one. The last two hold every revision they need, so looking only
  // for missing ones would let them through.
  const struct {
    std::uint64_t current;  // 0: no current row
    std::vector<std::uint64_t> history;
    bool whole;
  } cases[] = {
      {1, {}, true},
      {4, {1, 2, 3}, true},
      {0, {}, true},
      {4, {1, 3}, false},
      {4, {2, 3}, false},
      {4, {1, 2}, false},
      {2, {}, false},
      {2, {1, 2}, false},
      {3, {1, 2, 5}, false},
  };
  for (const auto& t : cases) {
    auto c = vault_schema();
    const auto id = test_id(3);
    // For the case marked 0, a row at revision 9 is stored under id 3 but never read. The branch
    // below asks about ids 8 and 9 instead.
    const std::uint64_t stored = t.current == 0 ? 9 : t.current;
    ASSERT_TRUE(qs::upsert_record_row(c, RecordTable::records, test_row(id, stored)));
    for (auto rev : t.history) ASSERT_TRUE(qs::upsert_record_row(c, RecordTable::history, test_row(id, rev)));
    if (t.current == 0) {
      // No current row: the item has no history either (the history rows go with it).
      ASSERT_TRUE(qs::upsert_record_row(c, RecordTable::records, test_row(test_id(8), 1)));
      // Two ways to have an empty history: id 8 exists at revision 1, and id 9 has no row at all.
      // Both are valid answers, not errors.
      auto none = qs::list_record_history(c, test_id(8));
      ASSERT_TRUE(none) << "none";
      EXPECT_TRUE(none->empty());
      auto absent = qs::list_record_history(c, test_id(9));
      ASSERT_TRUE(absent) << "absent";
      EXPECT_TRUE(absent->empty());
      continue;
    }
    auto history = qs::list_record_history(c, id);
    if (t.whole) {
      ASSERT_TRUE(history) << t.current;
      ASSERT_EQ(history->size(), t.history.size());
      // With current 4, index 0 must be revision 3 and index 2 revision 1. The subtraction cannot
      // wrap, because the size was just checked and is current - 1 in the whole cases.
      for (std::size_t i = 0; i < history->size(); ++i) EXPECT_EQ((*history)[i].revision, t.current - 1 - i);
    } else {
      ASSERT_FALSE(history) << t.current << " " << t.history.size();
      EXPECT_EQ(history.error(), StorageError::corrupt("cronologia"));
    }
  }
}

TEST(RecordRows, CountAndRevisionListFollowTheCurrentRows) {
  auto c = vault_schema();
  EXPECT_EQ(must(qs::count_records(c), "count"), 0u);
  // Blob order is byte order: 0x80 after 0x7f.
  for (std::uint8_t first : {std::uint8_t{0x80}, std::uint8_t{0x7f}, std::uint8_t{0x00}, std::uint8_t{0xff}}) {
    // Adding 1u widens the sum to unsigned int, so 0xff gives revision 256. In eight bits it would
    // wrap to 0, a revision the table refuses.
    ASSERT_TRUE(qs::upsert_record_row(c, RecordTable::records, test_row(test_id(first), first + 1u)));
  }
  EXPECT_EQ(must(qs::count_records(c), "count"), 4u);
  auto entries = must(qs::list_record_revisions(c), "revisions");
  std::vector<std::pair<std::uint8_t, std::uint64_t>> got;
  for (const auto& e : entries) got.emplace_back(e.id[0], e.revision);
  EXPECT_EQ(got, (std::vector<std::pair<std::uint8_t, std::uint64_t>>{{0x00, 1}, {0x7f, 128}, {0x80, 129}, {0xff, 256}}));
}

// Rows that only a file written with its checks switched off can hold.
TEST(RecordRows, MalformedStoredRowsAreRefusedWhole) {
  // The values are in column order: id, revision, key nonce, wrapped item key, nonce, ciphertext.
  // Each case has one defect: a 23-byte nonce, a 25-byte key nonce, a 15-byte id, or a negative
  // revision.
  const struct {
    const char* row;
    StorageError error;
  } cases[] = {
      {"zeroblob(16), 1, zeroblob(24), zeroblob(48), zeroblob(23), x'00'", StorageError::corrupt("record")},
      {"zeroblob(16), 1, zeroblob(25), zeroblob(48), zeroblob(24), x'00'", StorageError::corrupt("record")},
      {"zeroblob(15), 1, zeroblob(24), zeroblob(48), zeroblob(24), x'00'", StorageError::corrupt("record")},
      {"zeroblob(16), -1, zeroblob(24), zeroblob(48), zeroblob(24), x'00'", StorageError::corrupt("revisione")},
  };
  for (const auto& t : cases) {
    auto c = vault_schema();
    // A well-formed row sits beside the bad one, so the checks below show that a single bad row
    // fails the whole list.
    ASSERT_TRUE(qs::upsert_record_row(c, RecordTable::records, test_row(test_id(0xee), 1)));
    exec(c, "PRAGMA ignore_check_constraints = ON");
    exec(c, (std::string("INSERT INTO records VALUES (") + t.row + ")").c_str());
    exec(c, "PRAGMA ignore_check_constraints = OFF");
    auto rows = qs::list_record_rows(c, RecordTable::records);
    ASSERT_FALSE(rows) << t.row;
    EXPECT_EQ(rows.error(), t.error) << t.row;
    // The bad id is all zero bytes and sorts below x'ee', so the condition picks the bad row and
    // not the good one.
    const auto stored_id = query_int(c, "SELECT length(id) FROM records WHERE id < x'ee'");
    // A lookup uses a full 16-byte id and so cannot match the 15-byte one; that case is tested
    // through the lists only.
    if (stored_id == 16) {
      auto one = qs::get_record_row(c, test_id(0));
      ASSERT_FALSE(one) << t.row;
      EXPECT_EQ(one.error(), t.error) << t.row;
    }
    auto revisions = qs::list_record_revisions(c);
    // This list reads only ids and revisions, so it fails for a bad id or revision and succeeds
    // when just a nonce has the wrong length.
    if (t.error == StorageError::corrupt("revisione") || stored_id != 16) {
      ASSERT_FALSE(revisions) << t.row;
      EXPECT_EQ(revisions.error(), t.error) << t.row;
    } else {
      EXPECT_TRUE(revisions) << t.row;  // the nonces are not part of the covered list
    }
  }
}

// A database image from elsewhere may hold values of another type; reading fails before checking,
// so a type mismatch anywhere wins over a malformed row earlier in the list.
TEST(RecordRows, ValuesOfAnotherTypeAreDatabaseErrors) {
  auto c = must(qs::open_snapshot(), "snapshot");
  // Columns declared without a type keep values as they are given, and there are no CHECKs, so
  // text can stand where an integer is expected. The one-byte id alone would make a corrupt
  // record, yet the type error is what gets reported.
  exec(c, "CREATE TABLE records (id, revision, key_nonce, wrapped_item_key, nonce, ciphertext);"
          "INSERT INTO records VALUES (x'01', 1, zeroblob(24), zeroblob(48), zeroblob(24), x'00');"
          "INSERT INTO records VALUES (zeroblob(16), 'two', zeroblob(24), zeroblob(48), zeroblob(24), x'00');");
  auto rows = qs::list_record_rows(c, RecordTable::records);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().sqlite_primary_code(), SQLITE_MISMATCH);
  // With the text gone, a NULL in a blob column takes its place and gives the same mismatch, again
  // ahead of the one-byte id that is still in the table.
  exec(c, "DELETE FROM records WHERE revision = 'two';"
          "INSERT INTO records VALUES (zeroblob(16), 2, NULL, zeroblob(48), zeroblob(24), x'00');");
  rows = qs::list_record_rows(c, RecordTable::records);
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().sqlite_primary_code(), SQLITE_MISMATCH);
}

TEST(KeySlotRows, StoredAndListedByIdWithTheirKindText) {
  auto c = vault_schema();
  const auto recovery = test_slot(0x90, qc::SlotKind::Recovery);
  const auto primary = test_slot(0x10, qc::SlotKind::Primary, {0xa1, 0x01});
  const auto quick1 = test_slot(0x50, qc::SlotKind::QuickUnlock, {});
  const auto quick2 = test_slot(0x40, qc::SlotKind::QuickUnlock);
  // Inserted as 0x90, 0x10, 0x50, 0x40 and expected back as 0x10, 0x40, 0x50, 0x90, so the order
  // must come from the ids. The slot with empty params shows that they are stored without being
  // interpreted.
  for (const auto* s : {&recovery, &primary, &quick1, &quick2}) ASSERT_TRUE(qs::insert_key_slot(c, *s));
  EXPECT_EQ(qs::test::query_text(c, "SELECT group_concat(kind, ' ') FROM (SELECT kind FROM key_slots ORDER BY id)"),
            "primary quick_unlock quick_unlock recovery");

  auto slots = must(qs::list_key_slots(c), "list");
  ASSERT_EQ(slots.size(), 4u);
  EXPECT_TRUE(slots[0] == primary);
  EXPECT_TRUE(slots[1] == quick2);
  EXPECT_TRUE(slots[2] == quick1);
  EXPECT_TRUE(slots[3] == recovery);
  EXPECT_EQ(qs::slot_ids(slots), (std::vector<qc::Id>{primary.id, quick2.id, quick1.id, recovery.id}));

  // Slots are inserted, never replaced: the same id a second time is a database error, even when
  // the content is identical.
  auto duplicate = qs::insert_key_slot(c, primary);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().kind, qs::StorageErrorKind::Sqlite);

  // The answer is the number of slots removed. Deleting a kind that has none is a success with 0,
  // and other kinds stay.
  EXPECT_EQ(must(qs::delete_key_slots_of_kind(c, qc::SlotKind::QuickUnlock), "delete"), 2u);
  EXPECT_EQ(must(qs::delete_key_slots_of_kind(c, qc::SlotKind::QuickUnlock), "delete"), 0u);
  EXPECT_EQ(must(qs::list_key_slots(c), "list").size(), 2u);
}

// The kind text must match exactly, so a capital letter or a trailing space is refused, as are a
// 23-byte nonce and a 17-byte id. A valid slot is stored first, so one bad slot has to fail the
// whole list.
TEST(KeySlotRows, MalformedStoredSlotsAreRefused) {
  const char* kRows[] = {
      "zeroblob(16), 'Primary', x'a0', zeroblob(24), zeroblob(48)",
      "zeroblob(16), 'primary ', x'a0', zeroblob(24), zeroblob(48)",
      "zeroblob(16), 'primary', x'a0', zeroblob(23), zeroblob(48)",
      "zeroblob(17), 'primary', x'a0', zeroblob(24), zeroblob(48)",
  };
  for (const char* row : kRows) {
    auto c = vault_schema();
    ASSERT_TRUE(qs::insert_key_slot(c, test_slot(0x01, qc::SlotKind::Primary)));
    exec(c, "PRAGMA ignore_check_constraints = ON");
    exec(c, (std::string("INSERT INTO key_slots VALUES (") + row + ")").c_str());
    auto slots = qs::list_key_slots(c);
    ASSERT_FALSE(slots) << row;
    EXPECT_EQ(slots.error(), StorageError::corrupt("slot")) << row;
  }
}

// Of the five slots only 0x04 is both primary and bound to a key. 0x02 is primary but plain, and
// 0x03 is primary with params that cannot be decoded, which skips that slot without failing the
// call.
TEST(KeySlotRows, HardwareKeysComeFromBoundPrimarySlotsOnly) {
  qc::KdfParams kdf{262144, 3, 4, {}};
  qc::HardwareKeyParams bound{{0xc1, 0xc2, 0xc3}, {}};
  bound.salt.fill(0x5a);
  qc::SlotParams with_key{kdf, bound, std::nullopt};
  qc::SlotParams plain{kdf, std::nullopt, std::nullopt};
  // A recovery slot whose params name a hardware key still contributes nothing.
  const std::vector<qc::KeySlot> slots = {
      test_slot(0x01, qc::SlotKind::Recovery, qc::slot_params_encode(with_key)),
      test_slot(0x02, qc::SlotKind::Primary, qc::slot_params_encode(plain)),
      test_slot(0x03, qc::SlotKind::Primary, {0xff, 0x00}),  // not CBOR: skipped
      test_slot(0x04, qc::SlotKind::Primary, qc::slot_params_encode(with_key)),
      test_slot(0x05, qc::SlotKind::QuickUnlock, qc::slot_params_encode(with_key)),
  };
  const auto keys = qs::primary_slot_hardware_keys(slots);
  ASSERT_EQ(keys.size(), 1u);
  // The credential carries the id of the slot it came from, so a caller can tell which slot a
  // given key opens.
  EXPECT_EQ(keys[0], (qs::HardwareKeyCredential{bound.credential_id, bound.salt, test_id(0x04)}));
  EXPECT_TRUE(qs::primary_slot_hardware_keys({}).empty());
}
