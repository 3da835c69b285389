/*
 * Creates the vault's tables, moves them from one format version to the next, and keeps the
 * version as four big-endian bytes in the meta table. migrate runs its steps and writes the
 * reached version through meta_put inside one transaction, so tables and version change together
 * or not at all. read_format_version decodes those bytes through meta_get and separates a file
 * that is no vault from a damaged one. check_database changes nothing: it looks for unexpected
 * schema objects, then runs SQLite's own integrity check.
 */
#include "quorel/storage/schema.hpp"

#include <sqlite3.h>

#include <array>

#include "query_util.hpp"

namespace quorel::storage {

// STRICT makes SQLite refuse a value that does not fit its column's type. The integrity table
// holds at most one row, because its key must be 1. Deleting a record takes its history along only
// while foreign keys are enabled on the connection. A table added here must also be named in
// check_database, which otherwise reports the vault as corrupt.
const std::string_view kSchemaV1 =
    "CREATE TABLE meta (\n"
    "            key   TEXT PRIMARY KEY NOT NULL,\n"
    "            value BLOB NOT NULL\n"
    "        ) STRICT;\n"
    "\n"
    "        CREATE TABLE key_slots (\n"
    "            id          BLOB PRIMARY KEY NOT NULL CHECK (length(id) = 16),\n"
    "            kind        TEXT NOT NULL CHECK (kind IN ('primary', 'quick_unlock', 'recovery')),\n"
    "            params      BLOB NOT NULL,\n"
    "            nonce       BLOB NOT NULL CHECK (length(nonce) = 24),\n"
    "            wrapped_vmk BLOB NOT NULL\n"
    "        ) STRICT;\n"
    "\n"
    "        CREATE TABLE records (\n"
    "            id               BLOB PRIMARY KEY NOT NULL CHECK (length(id) = 16),\n"
    "            revision         INTEGER NOT NULL CHECK (revision >= 1),\n"
    "            key_nonce        BLOB NOT NULL CHECK (length(key_nonce) = 24),\n"
    "            wrapped_item_key BLOB NOT NULL,\n"
    "            nonce            BLOB NOT NULL CHECK (length(nonce) = 24),\n"
    "            ciphertext       BLOB NOT NULL\n"
    "        ) STRICT;\n"
    "\n"
    "        CREATE TABLE record_history (\n"
    "            id               BLOB NOT NULL REFERENCES records(id) ON DELETE CASCADE,\n"
    "            revision         INTEGER NOT NULL CHECK (revision >= 1),\n"
    "            key_nonce        BLOB NOT NULL CHECK (length(key_nonce) = 24),\n"
    "            wrapped_item_key BLOB NOT NULL,\n"
    "            nonce            BLOB NOT NULL CHECK (length(nonce) = 24),\n"
    "            ciphertext       BLOB NOT NULL,\n"
    "            PRIMARY KEY (id, revision)\n"
    "        ) STRICT;\n"
    "\n"
    "        CREATE TABLE integrity (\n"
    "            id      INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "            counter INTEGER NOT NULL CHECK (counter >= 0),\n"
    "            mac     BLOB NOT NULL\n"
    "        ) STRICT;";

// The copy into a std::string supplies the terminating zero that a string_view does not promise.
// The script opens no transaction, so a failure halfway leaves the earlier tables behind unless
// the caller rolls back, as migrate does.
StorageResult<void> create_schema_v1(Connection& connection) {
  static const std::string script(kSchemaV1);
  return connection.execute_script(script.c_str());
}

namespace {
constexpr std::array<MigrationStep, 1> kMigrations{{{create_schema_v1, 0, 1}}};

// Shifts give the same bytes on every host: 258 becomes 00 00 01 02. read_format_version must keep
// decoding in this order.
std::array<std::uint8_t, 4> be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}
}  // namespace

const std::span<const MigrationStep> MIGRATIONS{kMigrations};

// Follows the chain by looking up the first step that starts at the current version. From 0 to 1
// with MIGRATIONS, it runs create_schema_v1, sets current to 1 and stores 00 00 00 01. `from` is
// taken as given, not read from the database; when it equals `to`, no step runs but the version is
// still written.
StorageResult<void> migrate(Connection& connection, std::uint32_t from, std::uint32_t to,
                            std::span<const MigrationStep> steps) {
  if (to < from) return std::unexpected(StorageError::newer_format(from, to));
  // Takes the write lock before the first step, so a competing writer is met here and not midway.
  // SQLite does not nest BEGIN, so the caller must not have a transaction open, and a step must
  // not begin or commit one.
  auto tx = Transaction::begin_immediate(connection);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // From here every early return abandons the transaction (ROLLBACK), also when a step throws.
  std::uint32_t current = from;
  while (current < to) {
    const MigrationStep* step = nullptr;
    for (const auto& s : steps) {
      if (s.from == current) {
        step = &s;
        break;
      }
    }
    if (step == nullptr) return std::unexpected(StorageError::corrupt("migrazione mancante"));
    // A step may not jump past the target and must raise the version; a step from 1 to 1 would
    // otherwise repeat forever.
    if (step->to > to || step->to <= current) return std::unexpected(StorageError::corrupt("migrazione non valida"));
    if (auto r = step->function(connection); !r) return r;
    current = step->to;
  }
  // Stored after the steps, because the meta table does not exist until the first one has run.
  const auto version = be32(current);
  if (auto r = meta_put(connection, kMetaFormatVersion, version); !r) return r;
  return tx->commit();
}

// A missing key is a success with an empty optional, not an error. The value is copied out because
// the kept statement is reset on return, which ends the life of SQLite's column memory.
StorageResult<std::optional<ByteVec>> meta_get(Connection& connection, std::string_view key) {
  auto stmt = connection.prepare_kept("SELECT value FROM meta WHERE key = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind_text(1, key); !r) return std::unexpected(std::move(r.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<ByteVec>{};
  auto value = stmt->column_bytes(0);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<ByteVec>(std::move(*value));
}

// Inserts or replaces. An empty value is bound as a zero-length blob, so it passes the NOT NULL
// rule.
StorageResult<void> meta_put(Connection& connection, std::string_view key, ByteView value) {
  auto stmt = connection.prepare_kept(
      "INSERT INTO meta (key, value) VALUES (?1, ?2)\n"
      "         ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind_text(1, key); !r) return r;
  if (auto r = stmt->bind_blob(2, value); !r) return r;
  return stmt->run();
}

// Deleting a key that is not there also succeeds.
StorageResult<void> meta_delete(Connection& connection, std::string_view key) {
  auto stmt = connection.prepare("DELETE FROM meta WHERE key = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind_text(1, key); !r) return r;
  return stmt->run();
}

StorageResult<std::uint32_t> read_format_version(Connection& connection) {
  // SQLite reads the file lazily, so a file that is no database may be noticed only when the first
  // statement is prepared or stepped; both places pass through here.
  auto not_a_vault = [](StorageError e) {
    if (e.kind == StorageErrorKind::Sqlite && e.sqlite_primary_code() == SQLITE_NOTADB) return StorageError::not_a_vault();
    return e;
  };
  auto stmt =
      connection.prepare("SELECT EXISTS (SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'meta')");
  if (!stmt) return std::unexpected(not_a_vault(std::move(stmt.error())));
  auto row = stmt->step();
  if (!row) return std::unexpected(not_a_vault(std::move(row.error())));
  if (!*row) return std::unexpected(StorageError::sqlite(SQLITE_DONE, sqlite3_errstr(SQLITE_DONE)));
  auto exists = stmt->column_int64(0);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (*exists == 0) return std::unexpected(StorageError::not_a_vault());

  auto value = meta_get(connection, kMetaFormatVersion);
  if (!value) return std::unexpected(std::move(value.error()));
  // A meta table without a version means no vault, while a version of the wrong length means a
  // corrupt one.
  if (!value->has_value()) return std::unexpected(StorageError::not_a_vault());
  const ByteVec& b = **value;
  if (b.size() != 4) return std::unexpected(StorageError::corrupt("versione del formato"));
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}

StorageResult<void> check_database(Connection& connection) {
  // Triggers and views would run code of the image's author; tables or indexes beyond the vault's
  // own are no part of a vault either (SQLite's internal tables and the primary-key indexes are).
  static constexpr const char* kForeignObjects[] = {
      "SELECT count(*) FROM sqlite_schema WHERE type IN ('trigger', 'view')",
      "SELECT count(*) FROM sqlite_schema WHERE"
      " (type = 'table' AND name NOT IN ('meta', 'key_slots', 'records', 'record_history', 'integrity')"
      " AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\')"
      " OR (type = 'index' AND sql IS NOT NULL)"
      " OR type NOT IN ('table', 'index', 'trigger', 'view')",
  };
  // Indexes that SQLite makes for primary keys have a null sql column, which is how the second
  // query lets them pass. The escaped underscore is matched literally, so a table named sqliteXa
  // still counts as foreign.
  for (const char* sql : kForeignObjects) {
    auto count = detail::single_int(connection, sql);
    if (!count) return std::unexpected(std::move(count.error()));
    if (*count != 0) return std::unexpected(StorageError::corrupt("oggetti inattesi nel database"));
  }
  // The argument stops the check at the first problem. A sound database answers with the single
  // row "ok"; other text describes the damage and is dropped.
  auto stmt = connection.prepare("PRAGMA integrity_check(1)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(StorageError::corrupt("controllo di integrità di SQLite"));
  auto answer = stmt->column_text(0);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (*answer != "ok") return std::unexpected(StorageError::corrupt("controllo di integrità di SQLite"));
  return {};
}

}  // namespace quorel::storage
