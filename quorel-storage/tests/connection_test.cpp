/*
 * Checks the SQLite connection layer: what each open mode sets and refuses, who may read the
 * files, how the write-ahead log is folded back, and how databases move in and out of memory.
 * Cases that need a real vault build one in a temporary directory, close it, and reopen the path
 * in the mode under test. Snapshot cases go from a source database to a serialised image or an
 * online backup, then load the result and compare one digest string of all rows in meta. Errors
 * come back as values, so tests look at the error kind; the set-up helper throws instead.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "quorel/storage/connection.hpp"
#include "quorel/storage/schema.hpp"
#include "test_support.hpp"

namespace qs = quorel::storage;
using qs::StorageErrorKind;
using qs::test::exec;
using qs::test::query_int;
using qs::test::query_text;
using qs::test::TempDir;

namespace {

// A vault-shaped file: schema and format version, nothing else.
std::filesystem::path make_vault_file(const TempDir& dir) {
  // The connection is local and closes on return, so callers open the finished file afresh.
  // Failures throw because gtest's ASSERT macros need a function that returns void.
  auto path = dir / "cassaforte.quorel";
  auto c = qs::open_create(path);
  if (!c) throw std::runtime_error(qs::storage_error_text(c.error()));
  if (!qs::migrate(*c, 0, qs::FORMAT_VERSION, qs::MIGRATIONS)) throw std::runtime_error("migrate");
  return path;
}

// Keeps only the permission bits, so a regular file's 0100600 becomes 0600. A failed stat gives 0,
// which cannot match the 0600 the test expects.
mode_t file_mode(const std::filesystem::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

}  // namespace

TEST(OpenModes, FlagsAreSqlitesConstants) {
  // The values are written out rather than built from SQLite's macros, so a changed bit shows up
  // here. 0x8000 is SQLITE_OPEN_NOMUTEX; create is read_write plus 0x4 (0x8002 + 0x4 = 0x8006),
  // and snapshot adds 0x40, SQLITE_OPEN_URI.
  EXPECT_EQ(qs::open_mode_flags(qs::OpenMode::read_only), 0x8001);
  EXPECT_EQ(qs::open_mode_flags(qs::OpenMode::read_write), 0x8002);
  EXPECT_EQ(qs::open_mode_flags(qs::OpenMode::create), 0x8006);
  EXPECT_EQ(qs::open_mode_flags(qs::OpenMode::snapshot), 0x8046);
}

TEST(OpenModes, SettingsReadBackAsEachModeSetsThem) {
  TempDir dir;
  const auto path = make_vault_file(dir);

  auto rw = qs::open_read_write(path);
  ASSERT_TRUE(rw);
  EXPECT_EQ(query_int(*rw, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(query_int(*rw, "PRAGMA secure_delete"), 1);
  EXPECT_EQ(query_int(*rw, "PRAGMA trusted_schema"), 0);
  // 2 is FULL: in WAL mode the log is then synced at every commit, so a committed transaction
  // outlives a power loss.
  EXPECT_EQ(query_int(*rw, "PRAGMA synchronous"), 2);
  EXPECT_EQ(query_text(*rw, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(query_int(*rw, "PRAGMA busy_timeout"), 5000);

  auto ro = qs::open_read_only(path);
  ASSERT_TRUE(ro);
  EXPECT_EQ(query_int(*ro, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(query_int(*ro, "PRAGMA trusted_schema"), 0);
  EXPECT_EQ(query_int(*ro, "PRAGMA busy_timeout"), 5000);
  EXPECT_NE(sqlite3_db_readonly(ro->handle(), "main"), 0);

  auto snap = qs::open_snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(query_int(*snap, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(query_int(*snap, "PRAGMA secure_delete"), 1);
  EXPECT_EQ(query_int(*snap, "PRAGMA trusted_schema"), 0);
  EXPECT_EQ(query_int(*snap, "PRAGMA busy_timeout"), 0);
}

TEST(OpenModes, FilesThatAreNoVaultAreRefused) {
  TempDir dir;
  const auto text = dir / "note.txt";
  // SQLite's file header is 100 bytes long. A text longer than that is judged by its content and
  // not by being too short.
  qs::test::write_file(text, "questa non e' una cassaforte, solo testo che supera i cento byte di lunghezza "
                             "per essere letto come intestazione di un database SQLite.\n");
  auto rw = qs::open_read_write(text);
  ASSERT_FALSE(rw);
  EXPECT_EQ(rw.error().kind, StorageErrorKind::NotAVault);

  // Opening read-only succeeds even on plain text, because SQLite reads the header only when a
  // statement needs it. The refusal therefore comes from read_format_version, while the read-write
  // open above already fails by itself.
  auto ro = qs::open_read_only(text);
  ASSERT_TRUE(ro);
  auto version = qs::read_format_version(*ro);
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error().kind, StorageErrorKind::NotAVault);

  // A sound SQLite database of somebody else, and an empty file.
  const auto other = dir / "other.db";
  {
    // Connection::open is called directly and nothing is migrated, so the file is valid SQLite
    // without the vault schema. The block closes it before it is reopened below.
    auto c = qs::Connection::open(other.c_str(), qs::open_mode_flags(qs::OpenMode::create));
    ASSERT_TRUE(c);
    exec(*c, "CREATE TABLE contacts (name TEXT); INSERT INTO contacts VALUES ('x');");
  }
  const auto empty = dir / "empty.db";
  // To SQLite a file of zero bytes is a valid, empty database, so no SQLite error can be relied on
  // here; the version check has to tell it from a vault.
  qs::test::write_file(empty, "");
  for (const auto& p : {other, empty}) {
    auto c = qs::open_read_only(p);
    ASSERT_TRUE(c);
    auto v = qs::read_format_version(*c);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind, StorageErrorKind::NotAVault) << p;
  }
}

TEST(OpenModes, MissingFileIsADatabaseErrorAndCreatesNothing) {
  TempDir dir;
  for (auto open : {qs::open_read_only, qs::open_read_write}) {
    auto c = open(dir / "assente.quorel");
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().kind, StorageErrorKind::Sqlite);
  }
  // Read-write mode lacks the create bit (0x8002 against 0x8006), so a mistyped path must not
  // leave a new empty database behind.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(OpenModes, JournalModeAnswer) {
  // The comparison ignores case but needs the whole word: "wa" and "wal2" rule out a prefix match
  // in either direction.
  for (const char* yes : {"wal", "WAL", "Wal"}) EXPECT_TRUE(qs::journal_mode_is_wal(yes)) << yes;
  for (const char* no : {"delete", "memory", "wal2", "wa", "", "w l"}) EXPECT_FALSE(qs::journal_mode_is_wal(no)) << no;

  // An in-memory database cannot use WAL: the write settings refuse it.
  auto snap = qs::open_snapshot();
  ASSERT_TRUE(snap);
  auto r = qs::apply_write_pragmas(*snap);
  ASSERT_FALSE(r);
  EXPECT_EQ(qs::storage_error_text(r.error()), "file della cassaforte danneggiato: modalità WAL non disponibile");
}

TEST(OpenModes, VaultFileAndCompanionsAreOwnerOnly) {
  // Under mask 022 SQLite's usual 0644 would pass through unchanged, so the 0600 found below
  // cannot be a gift of the caller's umask.
  const mode_t old_mask = ::umask(022);
  TempDir dir;
  const auto path = make_vault_file(dir);
  auto c = qs::open_read_write(path);
  ASSERT_TRUE(c);
  // The write makes sure the log and its shared-memory file exist. The connection must stay open
  // during the checks, since closing the last one removes both.
  exec(*c, "INSERT INTO meta (key, value) VALUES ('x', x'00')");
  ::umask(old_mask);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::filesystem::path p = path.string() + suffix;
    ASSERT_TRUE(std::filesystem::exists(p)) << p;
    EXPECT_EQ(file_mode(p), 0600u) << p;
  }
}

TEST(Checkpoint, TruncatesTheLogAndNeverFails) {
  TempDir dir;
  const auto path = make_vault_file(dir);
  const std::filesystem::path wal = path.string() + "-wal";
  auto a = qs::open_read_write(path);
  ASSERT_TRUE(a);
  exec(*a, "INSERT INTO meta (key, value) VALUES ('a', x'01')");
  ASSERT_GT(std::filesystem::file_size(wal), 0u);
  qs::checkpoint_wal(*a);
  // The log is cut to zero bytes but stays on disk while the connection is open, so its size is
  // tested and not its absence.
  EXPECT_EQ(std::filesystem::file_size(wal), 0u);

  // Another connection holds the write lock: the checkpoint gives up silently.
  auto b = qs::open_read_write(path);
  ASSERT_TRUE(b);
  exec(*b, "BEGIN IMMEDIATE; INSERT INTO meta (key, value) VALUES ('b', x'02');");
  // Without this the checkpoint could wait up to the 5000 ms busy timeout for b's lock.
  sqlite3_busy_timeout(a->handle(), 0);
  qs::checkpoint_wal(*a);
  exec(*b, "COMMIT");
  // Three rows are 'a', 'b' and the one already in meta after make_vault_file.
  EXPECT_EQ(query_int(*a, "SELECT count(*) FROM meta"), 3);
}

namespace {
// Brings an empty database to version 1 and adds 200 rows with random 100-byte values. Random
// content means that two databases share a digest only if one was copied from the other.
void fill_snapshot(qs::Connection& c) {
  ASSERT_TRUE(qs::migrate(c, 0, 1, qs::MIGRATIONS));
  exec(c, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
          "INSERT INTO meta (key, value) SELECT 'k' || i, randomblob(100) FROM n;");
}
}  // namespace

TEST(Snapshot, SerialiseAndDeserialiseRoundTrip) {
  auto source = qs::open_snapshot();
  ASSERT_TRUE(source);
  fill_snapshot(*source);
  const std::string digest = query_text(*source, "SELECT group_concat(key || hex(value)) FROM meta ORDER BY key");

  auto image = qs::snapshot_serialize_raw(*source, "main");
  ASSERT_TRUE(image);
  // Asserted first so that memcmp cannot read past a short image. The signature is 15 characters
  // and a NUL, 16 bytes in all.
  ASSERT_GE(image->bytes().size(), 16u);
  EXPECT_EQ(std::memcmp(image->bytes().data(), "SQLite format 3\0", 16), 0);

  auto copy = qs::open_snapshot();
  ASSERT_TRUE(copy);
  ASSERT_TRUE(qs::snapshot_deserialize(*copy, "main", image->bytes(), false));
  EXPECT_EQ(query_text(*copy, "SELECT group_concat(key || hex(value)) FROM meta ORDER BY key"), digest);
  EXPECT_TRUE(qs::check_database(*copy));
  EXPECT_EQ(qs::read_format_version(*copy).value_or(0), 1u);
  // Writable and able to grow past the image.
  const auto before = image->bytes().size();
  exec(*copy, "INSERT INTO meta (key, value) SELECT 'big', randomblob(200000)");
  auto grown = qs::snapshot_serialize_raw(*copy, "main");
  ASSERT_TRUE(grown);
  EXPECT_FALSE(grown->owned());  // a deserialised database is served without a copy
  EXPECT_GT(grown->bytes().size(), before);

  auto frozen = qs::open_snapshot();
  ASSERT_TRUE(frozen);
  // The last argument makes the loaded database read-only: queries still work, and the DELETE
  // below must fail with SQLITE_READONLY.
  ASSERT_TRUE(qs::snapshot_deserialize(*frozen, "main", image->bytes(), true));
  EXPECT_EQ(query_text(*frozen, "SELECT group_concat(key || hex(value)) FROM meta ORDER BY key"), digest);
  auto write = frozen->execute_script("DELETE FROM meta");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().sqlite_primary_code(), SQLITE_READONLY);
}

// A vault file is in WAL mode, and its image says so; it must still load into memory, whether it
// was serialised straight from the file or copied into a snapshot by the online backup first.
TEST(Snapshot, ImagesOfAWalFileLoadIntoMemory) {
  TempDir dir;
  const auto path = make_vault_file(dir);
  auto c = qs::open_read_write(path);
  ASSERT_TRUE(c);
  auto image = qs::snapshot_serialize_raw(*c, "main");
  ASSERT_TRUE(image);
  // For a database on disk SQLite has to assemble the image in new memory, unlike the deserialised
  // one in the round-trip test, which is served in place.
  EXPECT_TRUE(image->owned());
  // Byte 18 of the header is the write version: 1 for a rollback journal, 2 for WAL. An in-memory
  // database cannot run in WAL mode, so loading has to cope with this mark.
  EXPECT_EQ(image->bytes()[18], 2);  // WAL

  auto via_backup = qs::open_snapshot();
  ASSERT_TRUE(via_backup);
  auto backup = qs::snapshot_backup_begin(*c, "main", *via_backup, "main");
  ASSERT_TRUE(backup);
  ASSERT_TRUE(backup->run_to_completion());
  auto backup_image = qs::snapshot_serialize_raw(*via_backup, "main");
  ASSERT_TRUE(backup_image);

  for (const auto* img : {&*image, &*backup_image}) {
    auto copy = qs::open_snapshot();
    ASSERT_TRUE(copy);
    ASSERT_TRUE(qs::snapshot_deserialize(*copy, "main", img->bytes(), false));
    EXPECT_EQ(qs::read_format_version(*copy).value_or(0), 1u);
    EXPECT_TRUE(qs::check_database(*copy));
    EXPECT_NO_THROW(exec(*copy, "INSERT INTO meta (key, value) VALUES ('w', x'00')"));
  }
}

TEST(Snapshot, GarbageImageIsNoVault) {
  auto c = qs::open_snapshot();
  ASSERT_TRUE(c);
  const std::vector<std::uint8_t> junk(4096, 0x5a);
  // Loading succeeds because SQLite does not look at the bytes until the first read; the junk is
  // noticed only by read_format_version.
  ASSERT_TRUE(qs::snapshot_deserialize(*c, "main", junk, false));
  auto v = qs::read_format_version(*c);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, StorageErrorKind::NotAVault);
  auto unknown = qs::snapshot_deserialize(*c, "nosuchschema", junk, false);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, StorageErrorKind::Sqlite);
}

TEST(Snapshot, OnlineBackupCopiesAVaultFileIntoMemory) {
  TempDir dir;
  const auto path = make_vault_file(dir);
  auto vault = qs::open_read_write(path);
  ASSERT_TRUE(vault);
  exec(*vault, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
               "INSERT INTO meta (key, value) SELECT 'k' || i, randomblob(300) FROM n;");
  const std::string digest = query_text(*vault, "SELECT group_concat(key || hex(value)) FROM meta ORDER BY key");

  auto snap = qs::open_snapshot();
  ASSERT_TRUE(snap);
  auto backup = qs::snapshot_backup_begin(*vault, "main", *snap, "main");
  ASSERT_TRUE(backup);
  // step returns false while pages remain. 3000 values of 300 bytes are about 900,000 bytes, over
  // 200 pages of 4096, so one page cannot finish the copy; run_to_completion then carries on from
  // there.
  auto first = backup->step(1);
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);  // far more than one page
  ASSERT_TRUE(backup->run_to_completion());
  EXPECT_EQ(query_text(*snap, "SELECT group_concat(key || hex(value)) FROM meta ORDER BY key"), digest);
  EXPECT_TRUE(qs::check_database(*snap));

  auto refused = qs::snapshot_backup_begin(*vault, "main", *snap, "nosuchschema");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StorageErrorKind::Sqlite);
}
