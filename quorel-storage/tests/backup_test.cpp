/*
 * Takes backups of a small vault through the real files and follows them through opening,
 * inspecting and restoring, in both the slot-copy and the separate-password mode. Many tests
 * record a dump, a folder listing or a counter before a call and compare it afterwards, so
 * refusals are checked for side effects as well as for their error. Within a test the steps build
 * on each other: a file or name left by one step decides what the next one meets. The last two
 * tests go below the backup file, to the safety copy and to the identity check of a snapshot.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include "backup_support.hpp"
#include "quorel/storage/connection.hpp"
#include "quorel/storage/key_slots.hpp"
#include "quorel/storage/schema.hpp"

using namespace quorel::storage;
namespace core = quorel::core;
using core::CoreError;
using core::CoreErrorKind;
using core::SlotKind;

namespace {

constexpr BackupLocalTime kMinute{2025, 10, 9, 8, 53};
// Expected when a backup is opened without credentials and the given vault's own key does not fit
// it.
const char kNotThisVault[] = "il backup non è di questa cassaforte: servono le credenziali";

// A vault with a hardware-key slot, a recovery slot, a quick-unlock slot and three items with history.
struct SmallVault {
  test::VaultCopy v{test::one_key_vault()};
  test::TempDir out;
  SmallVault() {
    for (int i = 0; i < 3; ++i) {
      auto id = record_update(*v.db, std::nullopt, test::item_titled("a" + std::to_string(i)));
      // The second write updates the item just created, 100 seconds later, so each item ends with
      // one current row and one history row.
      if (!id || !record_update(*v.db, id->id, test::item_titled("b" + std::to_string(i), 1'700'000'100))) {
        throw std::runtime_error("items");
      }
    }
    // This slot is the one a backup has to leave out, so the tests need it present in the source
    // vault.
    if (!quick_unlock_slot_replace(*v.db, test::test_key(7), 2'000'000'000)) throw std::runtime_error("quick");
  }
  // Still usable after the vault handle is reset, because the keys and the hardware bytes live
  // beside the handle in this struct.
  BackupPrimaryCredentials credentials() const {
    return {test::kPassword, v.keys.secret_key.span(), hardware.span()};
  }
  core::SecretArray<32> hardware = test::filled32(0x81);
};

// Sorted by kind, so a comparison does not depend on the order in which slots are listed.
std::vector<SlotKind> kinds(Connection& c) {
  std::vector<SlotKind> out;
  for (const auto& s : test::must(list_key_slots(c), "slots")) out.push_back(s.kind);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Backup, PrimaryModeKeepsEverySlotButQuickUnlock) {
  SmallVault s;
  // Taken before the first backup and compared after the second, so it covers both calls and all
  // the reading in between.
  const std::string before = test::dump_vault(s.v.path);
  auto report = create_backup(*s.v.db, test::backup_request(s.out.path()));
  ASSERT_TRUE(report.has_value()) << storage_error_text(report.error());
  EXPECT_EQ(report->path, s.out.path() / "Quorel-Casa-2025-10-09-0853.quorel-backup");
  EXPECT_EQ(test::folder_names(s.out.path()), std::vector<std::string>{"Quorel-Casa-2025-10-09-0853.quorel-backup"});
  struct stat st {};
  ASSERT_EQ(::stat(report->path.c_str(), &st), 0);
  // Only the owner may read or write the file, whatever the umask of the test run.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(report->entry_count, 3u);
  EXPECT_EQ(report->integrity_counter, s.v.db->last_counter());
  EXPECT_EQ(report->header.vault_id, s.v.db->vault_id());
  // The header lists the primary slots in id order.
  auto slots = test::must(list_key_slots(s.v.db->connection()), "slots");
  // Drops the recovery and quick-unlock slots from the list in place, leaving what the header is
  // expected to name.
  primary_slots_retain(slots);
  ASSERT_EQ(report->header.primary_slots.size(), slots.size());
  for (std::size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(report->header.primary_slots[i].id, slots[i].id);

  // The copy inside lost only its quick-unlock slot.
  auto opened = open_backup_snapshot_own_key(report->path, *s.v.db);
  ASSERT_TRUE(opened.has_value()) << storage_error_text(opened.error());
  EXPECT_EQ(kinds(opened->snapshot), (std::vector<SlotKind>{SlotKind::Primary, SlotKind::Recovery}));
  // Hardware-key names stay in this mode, since the slots they belong to stay as well; the
  // separate-password mode drops them.
  EXPECT_TRUE(test::must(meta_get(opened->snapshot, kMetaHardwareKeys), "names").has_value());
  // Length and digest are worked out when the backup is opened, and must equal what was reported
  // when it was written.
  EXPECT_EQ(opened->fingerprint.length, report->snapshot_len);
  EXPECT_EQ(opened->fingerprint.digest, report->snapshot_digest);
  auto inspected = inspect_backup(*s.v.db, report->path);
  ASSERT_TRUE(inspected.has_value());
  EXPECT_EQ(inspected->snapshot_digest, report->snapshot_digest);
  EXPECT_EQ(backup_header_read_file(report->path).value(), report->header);

  // A second backup in the same minute takes the next name; the vault file is untouched.
  auto second = create_backup(*s.v.db, test::backup_request(s.out.path()));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->path.filename(), "Quorel-Casa-2025-10-09-0853-1.quorel-backup");
  // Same vault and same minute, yet each backup has its own id, so the id tells apart files that
  // the date cannot.
  EXPECT_NE(second->header.backup_id, report->header.backup_id);
  EXPECT_EQ(test::dump_vault(s.v.path), before);
}

TEST(Backup, FailuresLeaveNothingBehind) {
  SmallVault s;
  auto request = test::backup_request(s.out.path());
  // The last minute of 1969 is just below the lowest accepted year.
  request.local_time = {1969, 12, 31, 23, 59};
  EXPECT_EQ(create_backup(*s.v.db, request).error(), StorageError::invalid("data del backup"));
  // A missing destination folder is refused, not created.
  request = test::backup_request(s.out.path() / "nessuna");
  EXPECT_EQ(create_backup(*s.v.db, request).error(), StorageError::invalid("cartella del backup inesistente"));
  // A path that exists but is a regular file gets the same error as a missing folder.
  test::write_file(s.out.path() / "file", "x");
  request = test::backup_request(s.out.path() / "file");
  EXPECT_EQ(create_backup(*s.v.db, request).error(), StorageError::invalid("cartella del backup inesistente"));
  std::filesystem::remove(s.out.path() / "file");

  // A password of 11 characters is refused after the copy was made and before any file exists.
  request = test::backup_request(s.out.path(), core::BackupMode::Password);
  request.backup_password = "Corto-11-ch";
  EXPECT_EQ(create_backup(*s.v.db, request).error(), StorageError(CoreError(CoreErrorKind::PasswordTooShort)));

  // Every name taken: the plain one and "-1" to "-99".
  const std::string stem = "Quorel-Casa-2025-10-09-0853";
  test::write_file(s.out.path() / (stem + ".quorel-backup"), "");
  for (int n = 1; n <= 99; ++n) test::write_file(s.out.path() / (stem + "-" + std::to_string(n) + ".quorel-backup"), "");
  // Listed before the call that must fail, so any work file it left in the folder would show up in
  // the comparison.
  const auto taken = test::folder_names(s.out.path());
  // All 100 names exist, one plain and 99 numbered, so the request has nowhere to go and existing
  // files are not overwritten.
  EXPECT_EQ(create_backup(*s.v.db, test::backup_request(s.out.path())).error().kind, StorageErrorKind::FileExists);
  EXPECT_EQ(test::folder_names(s.out.path()), taken);
  for (const auto& name : taken) std::filesystem::remove(s.out.path() / name);

  // Another program wrote the vault since it was opened.
  {
    // A second handle on the same file moves the stored state past what the first handle
    // remembers. It is closed at the end of the block, so the refusal below comes from the changed
    // content and not from a lock.
    auto other = test::must(vault_open_with_key(s.v.file(), s.v.keys.vmk), "other");
    ASSERT_TRUE(record_update(other, std::nullopt, test::item_titled("altro")).has_value());
  }
  EXPECT_EQ(create_backup(*s.v.db, test::backup_request(s.out.path())).error(), StorageError::modified_elsewhere());
  EXPECT_TRUE(test::folder_names(s.out.path()).empty());
}

// The separate-password mode end to end on a small vault: the copy inside is re-keyed, and a
// restore gives it one new primary slot and a new Secret Key.
TEST(Backup, SeparatePasswordCopyIsRekeyedAndRestoresWithANewPassword) {
  SmallVault s;
  auto report = create_backup(*s.v.db, test::backup_request(s.out.path(), core::BackupMode::Password));
  ASSERT_TRUE(report.has_value()) << storage_error_text(report.error());
  // The copy gets a vault id of its own, so it counts as a different vault from its source.
  EXPECT_NE(report->header.vault_id, s.v.db->vault_id());
  EXPECT_FALSE(report->header.password_wrap->wrapped_vmk.empty());
  // The counter is carried over although the id and key change; the restored vault is checked
  // against the same value below.
  EXPECT_EQ(report->integrity_counter, s.v.db->last_counter());
  // Without credentials it opens for nobody, not even its own vault.
  EXPECT_EQ(open_backup_snapshot_own_key(report->path, *s.v.db).error(), StorageError::invalid(kNotThisVault));
  EXPECT_EQ(inspect_backup(*s.v.db, report->path).error(), StorageError::invalid(kNotThisVault));

  const BackupCredentials password = BackupPasswordCredentials{test::kBackupPassword};
  const auto target = s.out.path() / "Ripristinata.quorel";
  // A password backup has no usable slot to keep, so a restore without new credentials is refused.
  // The target must stay absent here, because the next restore uses the same path as a new file.
  EXPECT_EQ(restore_backup(report->path, password, {RestoreTarget::Kind::new_file, target, {}}, nullptr).error(),
            StorageError::new_password_needed());
  const RestoreRekey rekey{test::kOtherPassword, test::test_kdf()};
  auto restored = restore_backup(report->path, password, {RestoreTarget::Kind::new_file, target, {}}, &rekey);
  ASSERT_TRUE(restored.has_value()) << storage_error_text(restored.error());
  // The new primary slot needs a new Secret Key, and this result is where the caller gets it.
  ASSERT_TRUE(restored->new_secret_key.has_value());
  EXPECT_EQ(restored->vault.vault_id, report->header.vault_id);
  ASSERT_EQ(restored->vault.slots.size(), 1u);
  EXPECT_EQ(restored->vault.slots[0].kind, SlotKind::Primary);
  EXPECT_EQ(restored->entry_count, 3u);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The backup and the restored vault are all that remains, so no work file outlives the restore.
  EXPECT_EQ(test::folder_names(s.out.path()),
            (std::vector<std::string>{"Quorel-Casa-2025-10-09-0853.quorel-backup", "Ripristinata.quorel"}));

  // It opens with the new password and Secret Key, holds no hardware-key names, and its items are the vault's.
  auto db = vault_open_password(restored->vault, test::kOtherPassword, restored->new_secret_key->span(), std::nullopt);
  ASSERT_TRUE(db.has_value()) << storage_error_text(db.error());
  EXPECT_EQ(db->last_counter(), s.v.db->last_counter());
  EXPECT_FALSE(test::must(meta_get(db->connection(), kMetaHardwareKeys), "names").has_value());
  // The ids and keys differ, so the comparison is on decrypted items. Both maps hold six entries,
  // three current and three history rows, and equal map keys show that item ids and revisions
  // survived.
  EXPECT_EQ(test::vault_content(db->connection(), db->vault_master_key(), db->vault_id()),
            test::vault_content(s.v.db->connection(), s.v.db->vault_master_key(), s.v.db->vault_id()));
}

TEST(Backup, ReadingRefusesWhatDoesNotBelong) {
  SmallVault s;
  auto report = create_backup(*s.v.db, test::backup_request(s.out.path()));
  ASSERT_TRUE(report.has_value());
  // Another vault cannot open it without credentials.
  test::VaultCopy other(test::plain_vault());
  // No credentials and a foreign vault: the only key left to try is the other vault's own, which
  // does not fit.
  EXPECT_EQ(open_backup_snapshot(report->path, nullptr, &*other.db).error(), StorageError::invalid(kNotThisVault));
  EXPECT_EQ(merge_backup(*other.db, report->path, nullptr).error(), StorageError::invalid(kNotThisVault));
  // A missing file is an input/output error of the not-found kind.
  auto missing = backup_header_read_file(s.out.path() / "nessuno.quorel-backup");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, StorageErrorKind::Io);
  EXPECT_EQ(missing.error().io, std::errc::no_such_file_or_directory);
  // A header changed on disk still parses, but the body no longer opens.
  auto bytes = test::read_file(report->path);
  const std::string name = "Casa";
  // The vault name stands in the header as plain text, so the first match can be altered without
  // any key. Replacing one letter keeps the length, and the header still parses.
  auto at = std::search(bytes.begin(), bytes.end(), name.begin(), name.end());
  ASSERT_NE(at, bytes.end());
  *at = 'K';
  const auto altered = s.out.path() / "alterato.quorel-backup";
  test::write_file(altered, std::string(bytes.begin(), bytes.end()));
  EXPECT_TRUE(backup_header_read_file(altered).has_value());
  // The body is bound to the exact header bytes, so one changed letter in the header ends in a
  // decryption error.
  EXPECT_EQ(open_backup_snapshot_own_key(altered, *s.v.db).error(), StorageError(CoreError(CoreErrorKind::Decrypt)));
  // A restore to a path that exists is refused before the backup is even opened.
  test::write_file(s.out.path() / "esiste.quorel", "x");
  const BackupCredentials creds = s.credentials();
  // The backup path does not exist either. Getting the file-exists error instead of an
  // input/output error shows that the target is checked first.
  EXPECT_EQ(restore_backup(s.out.path() / "manca.quorel-backup", creds,
                           {RestoreTarget::Kind::new_file, s.out.path() / "esiste.quorel", {}}, nullptr)
                .error(),
            StorageError::file_exists(s.out.path() / "esiste.quorel"));
}

// A replacement saves the current vault first; the copy refuses to overwrite anything.
TEST(Backup, ReplaceKeepsASafetyCopyOfTheVaultAsItWas) {
  SmallVault s;
  auto report = create_backup(*s.v.db, test::backup_request(s.out.path()));
  ASSERT_TRUE(report.has_value());
  // Added after the backup, so this fourth item separates the states: the safety copy has it and
  // the restored vault does not.
  ASSERT_TRUE(record_update(*s.v.db, std::nullopt, test::item_titled("dopo")).has_value());
  const auto content_after = test::dump_vault(s.v.path);
  s.v.db.reset();  // locked

  const auto copy = s.out.path() / "copia.quorel";
  // Something already stands where the safety copy should go.
  test::write_file(copy, "occupato");
  const BackupCredentials creds = s.credentials();
  const RestoreTarget target{RestoreTarget::Kind::replace, s.v.path, copy};
  // Without a safety copy there is no replacement, so both the vault and the occupying file must
  // be unchanged afterwards.
  EXPECT_EQ(restore_backup(report->path, creds, target, nullptr).error(), StorageError::file_exists(copy));
  EXPECT_EQ(test::dump_vault(s.v.path), content_after);
  EXPECT_EQ(test::read_file(copy), (std::vector<std::uint8_t>{'o', 'c', 'c', 'u', 'p', 'a', 't', 'o'}));
  std::filesystem::remove(copy);

  const RestoreRekey rekey{test::kOtherPassword, test::test_kdf()};
  // A primary backup keeps its own slots, so new credentials are refused. The safety copy must not
  // have been written yet, or the next restore would find its path taken.
  EXPECT_EQ(restore_backup(report->path, creds, target, &rekey).error(),
            StorageError::invalid("questo backup si ripristina con le credenziali della cassaforte"));
  auto restored = restore_backup(report->path, creds, target, nullptr);
  ASSERT_TRUE(restored.has_value()) << storage_error_text(restored.error());
  EXPECT_EQ(restored->safety_copy, copy);
  EXPECT_FALSE(restored->new_secret_key.has_value());
  EXPECT_EQ(restored->entry_count, 3u);
  // Compared by dump, so the copy holds the whole vault as it stood just before the replacement.
  EXPECT_EQ(test::dump_vault(copy), content_after);
  // The primary backup kept every slot it carried.
  EXPECT_EQ(restored->vault.slots.size(), 2u);
  // The vault key from before the backup still opens the result, because this mode does not
  // re-key.
  auto db = test::must(vault_open_with_key(restored->vault, s.v.keys.vmk), "open");
  EXPECT_EQ(test::must(count_records(db.connection()), "count"), 3u);
  // The counter goes back to the backup's value, although the replaced vault had moved on with the
  // fourth item.
  EXPECT_EQ(db.last_counter(), report->integrity_counter);
  EXPECT_EQ(test::folder_names(s.out.path()),
            (std::vector<std::string>{"Quorel-Casa-2025-10-09-0853.quorel-backup", "copia.quorel"}));
}

// Changes that never left the write-ahead log are in the safety copy.
TEST(Backup, SafetyCopyIncludesTheWriteAheadLog) {
  test::VaultCopy v(test::plain_vault());
  ASSERT_TRUE(record_update(*v.db, std::nullopt, test::item_titled("nel registro")).has_value());
  // SQLite normally moves the log into the database and deletes it when the last connection
  // closes. Turning that off leaves the new row in the log, which is the state this test needs.
  sqlite3_db_config(v.db->connection().handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  v.db.reset();
  // Guards the setup: without a log on disk the test would pass without proving anything.
  ASSERT_TRUE(wal_file_exists(v.path));
  test::TempDir out;
  const auto copy = out.path() / "copia.quorel";
  ASSERT_TRUE(vault_safety_copy_write(v.path, copy).has_value());
  auto db = test::must(vault_open_with_key(test::must(open_vault(copy), "copy"), v.keys.vmk), "open");
  // The one row was left in the log, so a copy of the main file alone would give a count of 0.
  EXPECT_EQ(test::must(count_records(db.connection()), "count"), 1u);
  EXPECT_EQ(test::folder_names(out.path()), std::vector<std::string>{"copia.quorel"});
  EXPECT_EQ(vault_safety_copy_write(v.path, copy).error(), StorageError::file_exists(copy));
}

// A snapshot whose history holds a row that does not open fails its identity check.
TEST(Backup, IdentityCheckOpensEveryHistoryRow) {
  test::VaultCopy v(test::plain_vault());
  auto id = test::must(record_update(*v.db, std::nullopt, test::item_titled("a")), "a");
  // The update moves the first version into the history, which gives the check a history row to
  // open.
  ASSERT_TRUE(record_update(*v.db, id.id, test::item_titled("b")).has_value());
  auto snapshot = test::must(open_snapshot(), "snapshot");
  test::must(test::must(snapshot_backup_begin(v.db->connection(), "main", snapshot, "main"), "copy").run_to_completion(),
             "run");
  auto image = test::must(serialize_snapshot(snapshot), "image");
  // Bytes 18 and 19 of a SQLite file are its write and read versions: 1 is the rollback journal
  // and 2 the write-ahead log. An image marked 2 could not be used from memory, which has no log
  // file.
  EXPECT_EQ(image.bytes()[18], 1);
  EXPECT_EQ(image.bytes()[19], 1);
  auto fresh = test::must(open_snapshot(image.bytes()), "fresh");
  // The unaltered snapshot passes first, so each later failure comes from the one thing changed.
  EXPECT_TRUE(check_snapshot_identity(fresh, v.db->vault_id(), 1, v.db->vault_master_key()).has_value());
  EXPECT_EQ(check_snapshot_identity(fresh, v.db->vault_id(), 2, v.db->vault_master_key()).error(),
            StorageError::backup_verify("versione del formato"));
  core::Id other = v.db->vault_id();
  // One flipped bit is enough to make a different vault id.
  other[0] ^= 1;
  EXPECT_EQ(check_snapshot_identity(fresh, other, 1, v.db->vault_master_key()).error(),
            StorageError::backup_verify("identificativo della cassaforte"));
  // Only the history is overwritten and the lengths are kept. The current row still opens, so the
  // error has to come from reading the history.
  test::exec(fresh, "UPDATE record_history SET ciphertext = zeroblob(length(ciphertext))");
  EXPECT_EQ(check_snapshot_identity(fresh, v.db->vault_id(), 1, v.db->vault_master_key()).error().kind,
            StorageErrorKind::Core);
  // Bytes that are no database deserialize, and then fail the check.
  auto garbage = open_snapshot(std::vector<std::uint8_t>(200, 7));
  // Opening may already refuse such bytes; if it accepts them, the check has to.
  if (garbage) {
    EXPECT_FALSE(check_snapshot_identity(*garbage, v.db->vault_id(), 1, v.db->vault_master_key()));
  }
}

}  // namespace
