/*
 * Moves records, archived revisions and key slots between SQLite tables and the core types. Reads
 * check blob sizes and number ranges and keep two kinds of failure apart: a row that SQLite cannot
 * deliver is reported ahead of one that is merely malformed. Lists come back whole or as an error,
 * while scan_record_rows hands rows to a visitor as it goes. Statements take their column order
 * from one shared constant, which the column indexes and bind positions have to follow. Replacing
 * a record while keeping its past takes two calls in order: archive_record_revision, then
 * upsert_record_row.
 */
#include "quorel/storage/rows.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>

#include "query_util.hpp"

namespace quorel::storage {

namespace {

// A key slot as stored, with sizes and kind not yet checked. list_key_slots gathers all rows in
// this form first, so a read failure on a late row wins over a malformed early one.
struct RawSlot {
  ByteVec id;
  std::string kind;
  ByteVec params;
  ByteVec nonce;
  ByteVec wrapped_vmk;
};

// Accepts only an exact length: a blob of N - 1 or N + 1 bytes returns false and leaves `to`
// untouched, with no padding or cutting.
template <std::size_t N>
bool copy_fixed(ByteView from, std::array<std::uint8_t, N>& to) {
  if (from.size() != N) return false;
  std::copy(from.begin(), from.end(), to.begin());
  return true;
}

// `tail` has to begin with a space, since it is joined directly to the last column name.
std::string record_select(std::string_view tail) {
  std::string sql = "SELECT ";
  sql += RECORD_COLUMNS;
  sql += tail;
  return sql;
}

// Reads the current result row into `row`, reusing its buffers; its checks give a second, later
// error (`check`), so that a row that cannot be read is reported before any row that reads but is
// malformed. Returns false (leaving `row` partly filled) when the row fails its checks.
StorageResult<bool> read_record_into(const Statement& stmt, RecordRow& row, std::optional<StorageError>& check) {
  // Indexes 0 to 5 follow RECORD_COLUMNS: id, revision, key nonce, wrapped key, nonce, ciphertext.
  // A change to that constant has to be matched here and in the binds of record_row_write.
  auto id = stmt.column_blob(0);
  if (!id) return std::unexpected(std::move(id.error()));
  auto revision = stmt.column_int64(1);
  if (!revision) return std::unexpected(std::move(revision.error()));
  auto key_nonce = stmt.column_blob(2);
  if (!key_nonce) return std::unexpected(std::move(key_nonce.error()));
  auto wrapped = stmt.column_blob(3);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  auto nonce = stmt.column_blob(4);
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  auto ciphertext = stmt.column_blob(5);
  if (!ciphertext) return std::unexpected(std::move(ciphertext.error()));

  const char* bad = nullptr;
  if (!copy_fixed(*id, row.id)) {
    bad = "record";
  } else if (*revision < 0) {
    bad = "revisione";
  } else if (!copy_fixed(*key_nonce, row.key_nonce) || !copy_fixed(*nonce, row.nonce)) {
    bad = "record";
  }
  if (bad != nullptr) {
    // Keeps the first complaint; later malformed rows do not replace it.
    if (!check) check = StorageError::corrupt(bad);
    return false;
  }
  row.revision = static_cast<std::uint64_t>(*revision);
  // assign reuses the capacity the vectors already have, which spares allocations when one row
  // object serves a whole scan.
  row.wrapped_item_key.assign(wrapped->begin(), wrapped->end());
  row.ciphertext.assign(ciphertext->begin(), ciphertext->end());
  return true;
}

// Drops the true or false of read_record_into, so a malformed row still comes back as a value. The
// caller has to look at `check` before using it.
StorageResult<RecordRow> read_record(const Statement& stmt, std::optional<StorageError>& check) {
  RecordRow row;
  auto read = read_record_into(stmt, row, check);
  if (!read) return std::unexpected(std::move(read.error()));
  return row;
}

// Every result row is read; the first row that cannot be read ends the call, and otherwise the
// first row that fails its checks. A list is returned whole or not at all.
StorageResult<std::vector<RecordRow>> collect_records(Statement& stmt) {
  std::vector<RecordRow> rows;
  std::optional<StorageError> check;
  for (;;) {
    auto more = stmt.step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto row = read_record(stmt, check);
    if (!row) return std::unexpected(std::move(row.error()));
    // Once `check` is set, rows are still stepped through to find read failures but are no longer
    // stored.
    if (!check) rows.push_back(std::move(*row));
  }
  if (check) return std::unexpected(std::move(*check));
  return rows;
}

std::string upsert_sql(RecordTable table) {
  std::string sql = "INSERT INTO ";
  sql += record_table_name(table);
  sql += " (";
  sql += RECORD_COLUMNS;
  sql += ") VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n         ON CONFLICT ";
  // For current records the conflict is on id alone, so writing revision 4 over revision 3 leaves
  // one row at 4. In the history the key is id and revision: writing revision 3 again replaces
  // that row's contents and leaves revision 2 alone.
  sql += table == RecordTable::records ? "(id) DO UPDATE SET revision = excluded.revision," : "(id, revision) DO UPDATE SET";
  sql +=
      "\n             key_nonce = excluded.key_nonce,"
      "\n             wrapped_item_key = excluded.wrapped_item_key,"
      "\n             nonce = excluded.nonce,"
      "\n             ciphertext = excluded.ciphertext";
  return sql;
}

using core::id_less;

// The reverse of slot_kind_stored_text; the two must use the same strings. An unknown text gives
// nullopt, which list_key_slots reports as a corrupt slot.
std::optional<core::SlotKind> slot_kind_from_stored(std::string_view text) {
  if (text == "primary") return core::SlotKind::Primary;
  if (text == "quick_unlock") return core::SlotKind::QuickUnlock;
  if (text == "recovery") return core::SlotKind::Recovery;
  return std::nullopt;
}

}  // namespace

std::string_view record_table_name(RecordTable table) noexcept {
  return table == RecordTable::records ? "records" : "record_history";
}

// These texts are stored in the `kind` column and compared in the delete by kind, so changing one
// would orphan existing rows.
std::string_view slot_kind_stored_text(core::SlotKind kind) noexcept {
  switch (kind) {
    case core::SlotKind::Primary:
      return "primary";
    case core::SlotKind::QuickUnlock:
      return "quick_unlock";
    case core::SlotKind::Recovery:
      return "recovery";
  }
  return "";
}

namespace {

// Runs one of the record-writing statements over the row's six columns.
StorageResult<void> record_row_write(Connection& connection, const std::string& sql, const RecordRow& row) {
  // Checked before the cast to a signed integer, so a revision too large for the column is refused
  // before any statement is prepared.
  if (row.revision > kMaxStoredInteger) return std::unexpected(StorageError::corrupt("revisione"));
  auto stmt = connection.prepare_kept(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind_blob(1, row.id); !r) return r;
  if (auto r = stmt->bind_int64(2, static_cast<std::int64_t>(row.revision)); !r) return r;
  if (auto r = stmt->bind_blob(3, row.key_nonce); !r) return r;
  if (auto r = stmt->bind_blob(4, row.wrapped_item_key); !r) return r;
  if (auto r = stmt->bind_blob(5, row.nonce); !r) return r;
  if (auto r = stmt->bind_blob(6, row.ciphertext); !r) return r;
  return stmt->run();
}

}  // namespace

StorageResult<void> upsert_record_row(Connection& connection, RecordTable table, const RecordRow& row) {
  // Built once, on first use, and indexed by table: 0 for records, 1 for history. The order of the
  // two strings must match the index expression in the next statement.
  static const std::string kSql[2] = {upsert_sql(RecordTable::records), upsert_sql(RecordTable::history)};
  return record_row_write(connection, kSql[table == RecordTable::records ? 0 : 1], row);
}

// Unlike the upsert, this statement has no conflict clause, so an existing record is never
// overwritten.
StorageResult<void> insert_new_record_row(Connection& connection, const RecordRow& row) {
  static const std::string kSql = [] {
    std::string sql = "INSERT INTO records (";
    sql += RECORD_COLUMNS;
    sql += ") VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
    return sql;
  }();
  auto written = record_row_write(connection, kSql, row);
  // Compares with the extended result code for primary keys, so only a taken id becomes the
  // "invalid" error; other constraint failures keep their SQLite error.
  if (!written && written.error().kind == StorageErrorKind::Sqlite &&
      written.error().sqlite_code == SQLITE_CONSTRAINT_PRIMARYKEY)
    return std::unexpected(StorageError::invalid("id della voce già in uso"));
  return written;
}

StorageResult<std::vector<RecordRow>> list_record_rows(Connection& connection, RecordTable table) {
  // Read in table order and sorted here: walking the id index would fetch every row out of order.
  static const std::string kSql[2] = {record_select(" FROM records"), record_select(" FROM record_history")};
  auto stmt = connection.prepare_kept(kSql[table == RecordTable::records ? 0 : 1]);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto rows = collect_records(*stmt);
  if (!rows) return rows;
  // Sorts by id, then by rising revision. The second key matters for history, where one id can
  // have revisions 1, 2 and 3; this is the opposite of the order list_record_history gives.
  std::sort(rows->begin(), rows->end(), [](const RecordRow& a, const RecordRow& b) {
    if (a.id != b.id) return id_less(a.id, b.id);
    return a.revision < b.revision;
  });
  return rows;
}

// Holds one row at a time and passes rows in table order, unsorted. An error may come after some
// rows were already visited, so the caller must discard what it gathered when the call fails.
StorageResult<void> scan_record_rows(Connection& connection, RecordTable table,
                                     std::function<void(const RecordRow&)> visit) {
  static const std::string kSql[2] = {record_select(" FROM records"), record_select(" FROM record_history")};
  auto stmt = connection.prepare_kept(kSql[table == RecordTable::records ? 0 : 1]);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  RecordRow row;
  std::optional<StorageError> check;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto read = read_record_into(*stmt, row, check);
    if (!read) return std::unexpected(std::move(read.error()));
    // `row` is overwritten by the next step, so a visitor has to copy what it wants to keep. After
    // the first malformed row nothing more is visited, though reading goes on.
    if (*read && !check) visit(row);
  }
  if (check) return std::unexpected(std::move(*check));
  return {};
}

StorageResult<std::optional<RecordRow>> get_record_row(Connection& connection, const core::Id& id) {
  static const std::string kSql = record_select(" FROM records WHERE id = ?1");
  auto stmt = connection.prepare_kept(kSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind_blob(1, id); !r) return std::unexpected(std::move(r.error()));
  auto rows = collect_records(*stmt);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // An unknown id is a success with an empty optional, distinct from a failed read.
  if (rows->empty()) return std::optional<RecordRow>{};
  return std::optional<RecordRow>(std::move(rows->front()));
}

// Copies the current row inside SQLite, so it has to run before the upsert overwrites that row. An
// unknown id copies nothing and still succeeds. As there is no conflict clause, archiving the same
// revision twice fails.
StorageResult<void> archive_record_revision(Connection& connection, const core::Id& id) {
  static const std::string kSql = [] {
    std::string sql = "INSERT INTO record_history (";
    sql += RECORD_COLUMNS;
    sql += ")\n             SELECT ";
    sql += RECORD_COLUMNS;
    sql += " FROM records WHERE id = ?1";
    return sql;
  }();
  auto stmt = connection.prepare_kept(kSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind_blob(1, id); !r) return r;
  return stmt->run();
}

// Returns the archived revisions of one item, newest first, and checks them against the current
// revision in `records`. An item without a current row must have no history either.
StorageResult<std::vector<RecordRow>> list_record_history(Connection& connection, const core::Id& id) {
  static const std::string kSql = record_select(" FROM record_history WHERE id = ?1 ORDER BY revision DESC");
  // 0 stands for "no current row" and cannot clash with a stored revision, because values below 1
  // are rejected as corrupt.
  std::uint64_t current = 0;
  {
    auto stmt = connection.prepare_kept("SELECT revision FROM records WHERE id = ?1");
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto r = stmt->bind_blob(1, id); !r) return std::unexpected(std::move(r.error()));
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (*row) {
      auto revision = stmt->column_int64(0);
      if (!revision) return std::unexpected(std::move(revision.error()));
      if (*revision < 1) return std::unexpected(StorageError::corrupt("revisione"));
      current = static_cast<std::uint64_t>(*revision);
    }
  }
  auto stmt = connection.prepare_kept(kSql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind_blob(1, id); !r) return std::unexpected(std::move(r.error()));
  auto rows = collect_records(*stmt);
  if (!rows) return rows;
  // History is never pruned and has no gaps: an item at revision n has exactly n-1 down to 1. A
  // damaged index could hide rows from this query without any error.
  bool whole = rows->size() == (current == 0 ? 0 : current - 1);
  // With `current` at 4 there must be three rows: i = 0 expects 4 - 1 - 0 = 3, then 2, then 1.
  // Rows 3 and 1 alone already fail on the count, and 3, 1, 0 fails at i = 1. With `current` at 0
  // a match in size means an empty list, so the subtraction is not reached.
  for (std::size_t i = 0; whole && i < rows->size(); ++i) whole = (*rows)[i].revision == current - 1 - i;
  if (!whole) return std::unexpected(StorageError::corrupt("cronologia"));
  return rows;
}

StorageResult<std::uint64_t> count_records(Connection& connection) {
  auto count = detail::single_int(connection, "SELECT count(*) FROM records");
  if (!count) return std::unexpected(std::move(count.error()));
  if (*count < 0) return std::unexpected(StorageError::corrupt("conteggio"));
  return static_cast<std::uint64_t>(*count);
}

// Lists id and revision of current records only, as input for the integrity tag. History rows are
// not part of it.
StorageResult<std::vector<core::IntegrityEntry>> list_record_revisions(Connection& connection) {
  // Table order, sorted here (the tag does not depend on the order; callers see it by id).
  auto stmt = connection.prepare_kept("SELECT id, revision FROM records");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<core::IntegrityEntry> entries;
  std::optional<StorageError> check;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    auto id = stmt->column_blob(0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto revision = stmt->column_int64(1);
    if (!revision) return std::unexpected(std::move(revision.error()));
    // Both columns are read before this test, so a read failure in a later row still takes
    // precedence over the malformed row already found.
    if (check) continue;
    core::IntegrityEntry entry;
    if (!copy_fixed(*id, entry.id)) {
      check = StorageError::corrupt("record");
    } else if (*revision < 0) {
      check = StorageError::corrupt("revisione");
    } else {
      entry.revision = static_cast<std::uint64_t>(*revision);
      entries.push_back(entry);
    }
  }
  if (check) return std::unexpected(std::move(*check));
  core::integrity_entries_sort(entries);
  return entries;
}

// A plain insert: an existing slot is not updated in place. Code that replaces slots deletes the
// old ones first within the same write.
StorageResult<void> insert_key_slot(Connection& connection, const core::KeySlot& slot) {
  auto stmt = connection.prepare_kept(
      "INSERT INTO key_slots (id, kind, params, nonce, wrapped_vmk) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind_blob(1, slot.id); !r) return r;
  if (auto r = stmt->bind_text(2, slot_kind_stored_text(slot.kind)); !r) return r;
  if (auto r = stmt->bind_blob(3, slot.params); !r) return r;
  if (auto r = stmt->bind_blob(4, slot.nonce); !r) return r;
  if (auto r = stmt->bind_blob(5, slot.wrapped_vmk); !r) return r;
  return stmt->run();
}

StorageResult<std::uint64_t> delete_key_slots_of_kind(Connection& connection, core::SlotKind kind) {
  auto stmt = connection.prepare_kept("DELETE FROM key_slots WHERE kind = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind_text(1, slot_kind_stored_text(kind)); !r) return std::unexpected(std::move(r.error()));
  if (auto r = stmt->run(); !r) return std::unexpected(std::move(r.error()));
  // sqlite3_changes64 reports on the latest finished change of the connection, so it must be read
  // right after this delete. No matching slot gives 0, which is not an error.
  return static_cast<std::uint64_t>(sqlite3_changes64(connection.handle()));
}

// Returns slots ordered by id. One malformed row fails the whole list, so callers that count
// primary or hardware slots never decide on an incomplete set.
StorageResult<std::vector<core::KeySlot>> list_key_slots(Connection& connection) {
  auto stmt = connection.prepare_kept("SELECT id, kind, params, nonce, wrapped_vmk FROM key_slots ORDER BY id");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<RawSlot> raws;
  for (;;) {
    auto more = stmt->step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    RawSlot raw;
    auto id = stmt->column_bytes(0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto kind = stmt->column_text(1);
    if (!kind) return std::unexpected(std::move(kind.error()));
    auto params = stmt->column_bytes(2);
    if (!params) return std::unexpected(std::move(params.error()));
    auto nonce = stmt->column_bytes(3);
    if (!nonce) return std::unexpected(std::move(nonce.error()));
    auto wrapped = stmt->column_bytes(4);
    if (!wrapped) return std::unexpected(std::move(wrapped.error()));
    raw.id = std::move(*id);
    raw.kind = std::move(*kind);
    raw.params = std::move(*params);
    raw.nonce = std::move(*nonce);
    raw.wrapped_vmk = std::move(*wrapped);
    raws.push_back(std::move(raw));
  }
  std::vector<core::KeySlot> slots;
  slots.reserve(raws.size());
  for (auto& raw : raws) {
    core::KeySlot slot;
    const auto kind = slot_kind_from_stored(raw.kind);
    // Only the id, the nonce length and the kind are checked here; `params` and the wrapped key
    // pass through as stored bytes.
    if (!copy_fixed(raw.id, slot.id) || !kind || !copy_fixed(raw.nonce, slot.nonce)) {
      return std::unexpected(StorageError::corrupt("slot"));
    }
    slot.kind = *kind;
    slot.params = std::move(raw.params);
    slot.wrapped_vmk = std::move(raw.wrapped_vmk);
    slots.push_back(std::move(slot));
  }
  return slots;
}

// Skips slots of other kinds, plain primary slots and those whose parameters do not decode. The
// result can thus be shorter than the number of primary slots, so its size alone does not show
// that each of them needs a hardware key.
std::vector<HardwareKeyCredential> primary_slot_hardware_keys(std::span<const core::KeySlot> slots) {
  std::vector<HardwareKeyCredential> out;
  for (const auto& slot : slots) {
    if (slot.kind != core::SlotKind::Primary) continue;
    auto params = core::slot_params_decode(slot.params);
    if (!params || !params->hardware_key) continue;
    out.push_back({params->hardware_key->credential_id, params->hardware_key->salt, slot.id});
  }
  return out;
}

// Keeps the order of `slots`, which lets a caller match each id to the key it passed in.
std::vector<core::Id> slot_ids(std::span<const core::KeySlot> slots) {
  std::vector<core::Id> ids;
  ids.reserve(slots.size());
  for (const auto& slot : slots) ids.push_back(slot.id);
  return ids;
}

}  // namespace quorel::storage
