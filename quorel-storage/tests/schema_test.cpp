/*
 * Checks how a vault's schema is created, versioned and policed: migration steps and their
 * rollback, the format_version row of meta, the table constraints, and the refusal of objects that
 * do not belong. Nearly all tests work on a database from fresh(), migrated first when the tables
 * are needed, so no case sees rows left by another. Where a call must leave things alone, the
 * object list and the dump of meta are taken as text before and after it and compared, so a stray
 * change appears as a readable difference.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "quorel/storage/connection.hpp"
#include "quorel/storage/schema.hpp"
#include "test_support.hpp"

namespace qs = quorel::storage;
using qs::StorageError;
using qs::StorageErrorKind;
using qs::StorageResult;
using qs::test::exec;
using qs::test::query_int;
using qs::test::query_text;

namespace {

// Failure is thrown rather than asserted, because the ASSERT_ macros only work in functions that
// return void; gtest turns the exception into a failure of the running test. The move is needed
// since *c is an lvalue and would otherwise ask for a copy.
qs::Connection fresh() {
  auto c = qs::open_snapshot();
  if (!c) throw std::runtime_error("snapshot");
  return std::move(*c);
}

// Runs the real step table from version 0, so the tests that start here use the same schema a
// migrated vault has, with version 1 stored in meta.
qs::Connection fresh_vault_schema() {
  auto c = fresh();
  if (!qs::migrate(c, 0, qs::FORMAT_VERSION, qs::MIGRATIONS)) throw std::runtime_error("migrate");
  return c;
}

// The inner query sorts the rows before they are joined, which keeps the text stable between
// calls. With no objects at all group_concat gives NULL, and query_text turns that into "", the
// value the rollback tests expect.
std::string objects(qs::Connection& c) {
  return query_text(c, "SELECT group_concat(type || ':' || name, ' ') FROM "
                       "(SELECT type, name FROM sqlite_schema ORDER BY type, name)");
}

// Values are blobs, so hex() makes them comparable as text: version 1 reads
// format_version=00000001. The database must already have a meta table, otherwise the prepare
// fails and query_text throws.
std::string meta_dump(qs::Connection& c) {
  return query_text(c, "SELECT group_concat(key || '=' || hex(value), ' ') FROM (SELECT * FROM meta ORDER BY key)");
}

// The table is created before the error is returned, so a migration that stopped without rolling
// back would leave half_done in the object list.
StorageResult<void> failing_step(qs::Connection& c) {
  exec(c, "CREATE TABLE half_done (x INTEGER) STRICT");
  return std::unexpected(StorageError::sqlite(1, "step failed"));
}

// Leaves the same trace as failing_step but exits by exception, so the rollback has to happen
// while the stack unwinds and not on the error return.
StorageResult<void> throwing_step(qs::Connection& c) {
  exec(c, "CREATE TABLE half_done (x INTEGER) STRICT");
  throw std::runtime_error("step threw");
}

// Succeeds without touching the database, so the outcome of a migration depends only on the
// version numbers written beside it in the step table.
StorageResult<void> noop_step(qs::Connection&) { return {}; }

}  // namespace

TEST(Migration, FromZeroToOneLeavesTheFiveTablesAndTheVersion) {
  // The exact length pins the text of version 1: adding or removing even one space makes this
  // fail.
  EXPECT_EQ(qs::kSchemaV1.size(), 1596u);
  EXPECT_TRUE(qs::kSchemaV1.starts_with("CREATE TABLE meta ("));

  auto c = fresh();
  ASSERT_TRUE(qs::migrate(c, 0, 1, qs::MIGRATIONS));
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(query_text(c, "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_schema "
                          "WHERE type = 'table' ORDER BY name)"),
            "integrity key_slots meta record_history records");
  // Indexes that SQLite makes by itself for PRIMARY KEY or UNIQUE have a NULL sql column, so the
  // filter counts only those created by a statement.
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM sqlite_schema WHERE type IN ('trigger', 'view') "
                         "OR (type = 'index' AND sql IS NOT NULL)"),
            0);
  // SQLite's own sqlite_schema table is listed here as not strict, hence the exclusion by name.
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM pragma_table_list WHERE schema = 'main' AND strict = 0 "
                         "AND name NOT LIKE 'sqlite_%'"),
            0);
  EXPECT_EQ(meta_dump(c), "format_version=00000001");
  EXPECT_EQ(qs::read_format_version(c).value_or(0), 1u);
}

TEST(Migration, DowngradeIsRefusedWithoutAnyTransaction) {
  auto c = fresh_vault_schema();
  // Attached after the schema is built, so it holds only what migrate starts. An empty log proves
  // that not even a BEGIN was run.
  qs::test::StatementLog log(c);
  auto r = qs::migrate(c, 2, 1, qs::MIGRATIONS);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StorageError::newer_format(2, 1));
  EXPECT_TRUE(log.statements().empty());
}

TEST(Migration, RefusedStepTablesLeaveTheDatabaseAsItWas) {
  // With a target of 1, a step from 0 to 3 jumps past it, and a step from 0 to 0 would never get
  // nearer to it. Both steps succeed when run, so the refusal has to come from their version
  // numbers.
  static constexpr qs::MigrationStep kOvershoot[] = {{noop_step, 0, 3}};
  static constexpr qs::MigrationStep kStuck[] = {{noop_step, 0, 0}};
  static constexpr qs::MigrationStep kFailing[] = {{failing_step, 0, 1}};
  const struct {
    const char* name;
    std::uint32_t from, to;
    std::span<const qs::MigrationStep> steps;
    StorageError expected;
  } cases[] = {
      {"no step from 1", 1, 2, qs::MIGRATIONS, StorageError::corrupt("migrazione mancante")},
      {"overshoot", 0, 1, kOvershoot, StorageError::corrupt("migrazione non valida")},
      {"no progress", 0, 1, kStuck, StorageError::corrupt("migrazione non valida")},
      {"failing step", 0, 1, kFailing, StorageError::sqlite(1, "step failed")},
  };
  for (const auto& t : cases) {
    // Start from an empty database, or from a vault for the case that needs version 1.
    auto c = t.from == 1 ? fresh_vault_schema() : fresh();
    // The dump of meta is skipped when starting from 0, because that database has no meta table
    // and the query would throw.
    const std::string before = objects(c) + "|" + (t.from == 1 ? meta_dump(c) : "");
    auto r = qs::migrate(c, t.from, t.to, t.steps);
    ASSERT_FALSE(r) << t.name;
    EXPECT_EQ(r.error(), t.expected) << t.name;
    EXPECT_FALSE(c.in_transaction()) << t.name;
    EXPECT_EQ(objects(c) + "|" + (t.from == 1 ? meta_dump(c) : ""), before) << t.name;
  }
}

// The exception must reach the caller unchanged in type, and the connection must still be usable
// afterwards: the queries after it find no open transaction and no half_done table.
TEST(Migration, AStepThatThrowsIsRolledBack) {
  static constexpr qs::MigrationStep kThrowing[] = {{throwing_step, 0, 1}};
  auto c = fresh();
  EXPECT_THROW((void)qs::migrate(c, 0, 1, kThrowing), std::runtime_error);
  EXPECT_FALSE(c.in_transaction());
  EXPECT_EQ(objects(c), "");
}

// From 1 to 1 there is no step to run, yet the version row is still written: the 5 stored
// beforehand becomes 1 while the object list stays the same.
TEST(Migration, SameVersionRewritesTheVersionOnly) {
  auto c = fresh_vault_schema();
  const std::uint8_t five[] = {0, 0, 0, 5};
  ASSERT_TRUE(qs::meta_put(c, qs::kMetaFormatVersion, five));
  const std::string tables = objects(c);
  ASSERT_TRUE(qs::migrate(c, 1, 1, qs::MIGRATIONS));
  EXPECT_EQ(meta_dump(c), "format_version=00000001");
  EXPECT_EQ(objects(c), tables);
}

// Two connections to one file are needed here, since a lock held by another writer cannot be shown
// on a single private database.
TEST(Migration, WaitsForAnotherWriterThenFails) {
  qs::test::TempDir dir;
  const auto path = dir / "cassaforte.quorel";
  auto a = qs::open_create(path);
  ASSERT_TRUE(a);
  auto b = qs::open_read_write(path);
  ASSERT_TRUE(b);
  // IMMEDIATE takes the write lock at once, without waiting for a first write, so the other
  // connection finds it held.
  exec(*b, "BEGIN IMMEDIATE");
  // Shortens the wait for the lock to 10 milliseconds, so the test reaches SQLITE_BUSY quickly
  // instead of sitting out a longer timeout.
  sqlite3_busy_timeout(a->handle(), 10);
  auto r = qs::migrate(*a, 0, 1, qs::MIGRATIONS);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().sqlite_primary_code(), SQLITE_BUSY);
  exec(*b, "ROLLBACK");
  EXPECT_EQ(objects(*a), "");
}

// The version is exactly four bytes, most significant first: {0, 0, 0, 2} reads as 2, while three,
// five or no bytes are corrupt. Zero is read without complaint, because this function only
// decodes; open_vault is the one that refuses version 0.
TEST(FormatVersion, StoredValueIsReadOrRefused) {
  const struct {
    std::vector<std::uint8_t> value;
    bool ok;
    std::uint32_t version;
  } cases[] = {
      {{0, 0, 0, 2}, true, 2},
      {{0, 0, 0, 0}, true, 0},
      {{0xff, 0xff, 0xff, 0xfe}, true, 0xfffffffe},
      {{0, 0, 1}, false, 0},
      {{0, 0, 0, 1, 0}, false, 0},
      {{}, false, 0},
  };
  for (const auto& t : cases) {
    auto c = fresh_vault_schema();
    ASSERT_TRUE(qs::meta_put(c, qs::kMetaFormatVersion, t.value));
    auto v = qs::read_format_version(c);
    if (t.ok) {
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, t.version);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error(), StorageError::corrupt("versione del formato"));
    }
  }
  auto c = fresh_vault_schema();
  // A missing row gets a different answer from a malformed one: without it the database does not
  // count as a vault at all, rather than as a damaged one.
  ASSERT_TRUE(qs::meta_delete(c, qs::kMetaFormatVersion));
  auto missing = qs::read_format_version(c);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, StorageErrorKind::NotAVault);
}

TEST(Meta, PutReplacesDeleteOfMissingKeySucceeds) {
  auto c = fresh_vault_schema();
  const std::uint8_t one[] = {1};
  const std::uint8_t two[] = {2, 2};
  ASSERT_TRUE(qs::meta_put(c, "vault_id", one));
  ASSERT_TRUE(qs::meta_put(c, "vault_id", two));
  auto v = qs::meta_get(c, "vault_id");
  // There are two layers to check: the outer one says whether the query worked, the inner one
  // whether the key exists.
  ASSERT_TRUE(v && v->has_value());
  EXPECT_EQ(**v, (std::vector<std::uint8_t>{2, 2}));

  // An empty value is an empty blob, not NULL (which the table would refuse).
  ASSERT_TRUE(qs::meta_put(c, "empty", {}));
  auto e = qs::meta_get(c, "empty");
  ASSERT_TRUE(e && e->has_value());
  EXPECT_TRUE((*e)->empty());

  const std::string before = meta_dump(c);
  // This key was never stored, so the delete matches no row. That still counts as success, and a
  // read of it gives an empty optional instead of an error.
  ASSERT_TRUE(qs::meta_delete(c, "hardware_keys"));
  EXPECT_EQ(meta_dump(c), before);
  auto absent = qs::meta_get(c, "hardware_keys");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());

  // A value stored with another storage class (possible in a table that is not STRICT) is a
  // database error, not data.
  auto other = fresh();
  // The untyped column keeps 'abcd' as text. It is four bytes long, so a check of the length alone
  // would accept it as a version number; only the storage class gives it away.
  exec(other, "CREATE TABLE meta (key TEXT PRIMARY KEY, value); INSERT INTO meta VALUES ('format_version', 'abcd')");
  auto typed = qs::read_format_version(other);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().sqlite_primary_code(), SQLITE_MISMATCH);
}

TEST(Schema, ConstraintsRefuseMalformedRowsAndHistoryFollowsItsRecord) {
  // Each row breaks a rule: a kind in the wrong case, blobs one byte too short or too long, a
  // second column that is 0 or text, a history row whose record does not exist, an integrity row
  // numbered 2, and a negative count.
  const char* kRefused[] = {
      "INSERT INTO key_slots VALUES (zeroblob(16), 'Primary', x'a0', zeroblob(24), zeroblob(48))",
      "INSERT INTO key_slots VALUES (zeroblob(16), 'primary', x'a0', zeroblob(23), zeroblob(48))",
      "INSERT INTO key_slots VALUES (zeroblob(15), 'recovery', x'a0', zeroblob(24), zeroblob(48))",
      "INSERT INTO records VALUES (zeroblob(16), 0, zeroblob(24), zeroblob(48), zeroblob(24), x'00')",
      "INSERT INTO records VALUES (zeroblob(16), 'one', zeroblob(24), zeroblob(48), zeroblob(24), x'00')",
      "INSERT INTO records VALUES (zeroblob(16), 1, zeroblob(25), zeroblob(48), zeroblob(24), x'00')",
      "INSERT INTO record_history VALUES (zeroblob(16), 1, zeroblob(24), zeroblob(48), zeroblob(24), x'00')",
      "INSERT INTO integrity VALUES (2, 0, zeroblob(32))",
      "INSERT INTO integrity VALUES (1, -1, zeroblob(32))",
  };
  for (const char* sql : kRefused) {
    // A new database for each statement, so a row wrongly accepted by one cannot be the reason the
    // next is refused.
    auto c = fresh_vault_schema();
    EXPECT_FALSE(c.execute_script(sql)) << sql;
  }
  // The same history row that was refused above is accepted once its record exists. Deleting the
  // record then empties record_history through the foreign key, as the schema has no triggers;
  // SQLite enforces foreign keys only on connections where they are switched on.
  auto c = fresh_vault_schema();
  exec(c, "INSERT INTO records VALUES (zeroblob(16), 3, zeroblob(24), zeroblob(48), zeroblob(24), x'00');"
          "INSERT INTO record_history VALUES (zeroblob(16), 1, zeroblob(24), zeroblob(48), zeroblob(24), x'00');"
          "INSERT INTO record_history VALUES (zeroblob(16), 2, zeroblob(24), zeroblob(48), zeroblob(24), x'00');"
          "DELETE FROM records;");
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM record_history"), 0);
}

TEST(CheckDatabase, PassesAVaultAndRefusesForeignObjects) {
  auto sound = fresh_vault_schema();
  EXPECT_TRUE(qs::check_database(sound));

  // All four are valid statements that run without error, so it is the comparison with the
  // expected objects that must catch them. Even an index, which changes no data, is refused.
  const char* kForeign[] = {
      "CREATE VIEW v AS SELECT key FROM meta",
      "CREATE TRIGGER t AFTER INSERT ON meta BEGIN DELETE FROM records; END",
      "CREATE TABLE extra (x INTEGER) STRICT",
      "CREATE INDEX i ON records (revision)",
  };
  for (const char* sql : kForeign) {
    auto c = fresh_vault_schema();
    exec(c, sql);
    auto r = qs::check_database(c);
    ASSERT_FALSE(r) << sql;
    EXPECT_EQ(qs::storage_error_text(r.error()), "file della cassaforte danneggiato: oggetti inattesi nel database")
        << sql;
  }
}

TEST(CheckDatabase, SqliteIntegrityAnswerMustBeOk) {
  auto c = fresh_vault_schema();
  // Only a file written with the checks switched off can hold this row; SQLite's check finds it.
  exec(c, "PRAGMA ignore_check_constraints = ON;"
          "INSERT INTO records VALUES (zeroblob(16), 1, zeroblob(23), zeroblob(48), zeroblob(24), x'00');"
          "PRAGMA ignore_check_constraints = OFF;");
  // The checks had to be switched on again before this call, because SQLite's integrity check
  // skips CHECK constraints while they are ignored. The bad row has a blob of 23 bytes where 24
  // are required.
  auto r = qs::check_database(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), StorageError::corrupt("controllo di integrità di SQLite"));
}
