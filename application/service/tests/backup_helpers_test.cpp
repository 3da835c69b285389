/*
 * Checks the small helpers behind backup, restore and export one by one: how names become file
 * names and avoid clashes, where length limits lie, how times turn into local dates and how
 * storage errors reach the user. The naming tests fill a temporary folder of their own with
 * one-byte marker files and compare the name that comes next, up to the point where the counters
 * run out. The time zone tests run in a child process, because they change the environment. No
 * test depends on another's state, so they can run in any order.
 */
#include "backup_helpers_internal.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <fstream>

#include "quorel/service/testing/doubles.hpp"
#include "quorel/storage/backup.hpp"

namespace quorel::service {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// The temporary stream closes at the end of the statement, so the file is on disk when the next
// line looks for it. An existing file is overwritten.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// Each character takes four bytes in UTF-8, which lets a test reach a byte limit and a character
// limit at different lengths.
std::string grins(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "\xF0\x9F\x98\x80";  // U+1F600
  return out;
}

TEST(FileStemFromName, Table) {
  struct Case {
    std::string name;
    std::string stem;
  };
  const std::string seventy(70, 'a');
  // 64 characters fit the limit uncut; dropping the final dot then leaves 63.
  const std::string sixty_three_dot = std::string(63, 'b') + ".";
  // Names with nothing usable left fall back to "cassaforte". Each forbidden character becomes one
  // underscore, and so does the control character U+0085, although it takes two bytes. In the last
  // row 1 + 49 * 4 = 197 bytes fit, while a fiftieth four-byte character would make 201, so the
  // cut falls between characters and never inside one.
  const Case cases[] = {
      {"", "cassaforte"},
      {"   ", "cassaforte"},
      {"...", "cassaforte"},
      {" . ", "cassaforte"},
      {"a:b/c", "a_b_c"},
      {"Conti.", "Conti"},
      {". Conti", " Conti"},
      {seventy, std::string(64, 'a')},
      {sixty_three_dot, std::string(63, 'b')},
      {"Casa\xC3\xA0", "Casa\xC3\xA0"},
      {"<>\"\\|?*", "_______"},
      {"tab\there", "tab_here"},
      {"c1\xC2\x85x", "c1_x"},
      // 64 four-byte characters are cut to 200 bytes, so dates and counters still fit a file name.
      {grins(64), grins(50)},
      {"a" + grins(63), "a" + grins(49)},
  };
  for (const auto& c : cases) EXPECT_EQ(file_stem_from_name(c.name), c.stem) << c.stem;
}

TEST(UnixSeconds, BeforeEpochIsZero) {
  EXPECT_EQ(unix_seconds_from(-1), 0);
  EXPECT_EQ(unix_seconds_from(0), 0);
  EXPECT_EQ(unix_seconds_from(1'700'000'000), 1'700'000'000);
  // The real clock cannot be compared with a fixed value, so it is just required to lie past a
  // moment in 2020.
  EXPECT_GT(now_unix_seconds(), 1'600'000'000);
}

// Runs `check` in a forked child with TZ set: the environment may change only where no other
// thread can read it. The child's report on its standard error shows when the check fails.
void in_time_zone(const char* tz, const std::function<std::string()>& check) {
  // The zone must be set and tzset called before the check runs. A gtest failure inside the child
  // would not reach the parent, so the check returns its report as text: empty means exit code 0,
  // anything else 1. The empty pattern accepts whatever is on standard error, which leaves the
  // exit code to decide.
  EXPECT_EXIT(
      {
        ::setenv("TZ", tz, 1);
        ::tzset();
        const std::string failure = check();
        std::fputs(failure.c_str(), stderr);
        std::_Exit(failure.empty() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Writes every field, the offset included, because two times in the repeated autumn hour can
// differ in nothing else.
std::string describe(const LocalDateTime& t) {
  return std::to_string(t.year) + "-" + std::to_string(t.month) + "-" + std::to_string(t.day) + " " +
         std::to_string(t.hour) + ":" + std::to_string(t.minute) + ":" + std::to_string(t.second) + "." +
         std::to_string(t.nanosecond) + " " + std::to_string(t.offset_seconds);
}

TEST(LocalDateTime, AcrossDaylightSavingChange) {
  // 2025-03-30: clocks go from 02:00 CET to 03:00 CEST at 01:00 UTC; back on 2025-10-26.
  in_time_zone("CET-1CEST,M3.5.0,M10.5.0/3", [] {
    struct Case {
      std::int64_t at;
      LocalDateTime want;
    };
    // Each pair is one second apart. In March the local time jumps from 01:59:59 to 03:00:00; in
    // October it falls from 02:59:59 back to 02:00:00, and the offset drops from 7200 to 3600. The
    // 5 is the nanosecond part, which must pass through unchanged.
    const Case cases[] = {
        {1'743'296'399, {2025, 3, 30, 1, 59, 59, 5, 3600}},   // 00:59:59 UTC
        {1'743'296'400, {2025, 3, 30, 3, 0, 0, 5, 7200}},     // 01:00:00 UTC
        {1'761'440'399, {2025, 10, 26, 2, 59, 59, 5, 7200}},  // 00:59:59 UTC
        {1'761'440'400, {2025, 10, 26, 2, 0, 0, 5, 3600}},    // 01:00:00 UTC
    };
    std::string failures;
    // Collects every mismatch instead of stopping at the first, so one run reports all the wrong
    // rows.
    for (const auto& c : cases) {
      const auto t = local_datetime_at(c.at, 5);
      if (!(t == c.want)) failures += std::to_string(c.at) + ": " + describe(t) + "\n";
    }
    return failures;
  });
}

TEST(LocalDateTime, UtcWhenNoZone) {
  in_time_zone("UTC0", [] {
    const auto t = local_datetime_at(0);
    // An empty string is the success value that in_time_zone expects.
    return t == LocalDateTime{1970, 1, 1, 0, 0, 0, 0, 0} ? std::string() : describe(t);
  });
}

TEST(BackupLocalTime, YearOutsideRangeBecomes1970) {
  // The year is far too large for a backup name, so 1970 takes its place instead of an error being
  // raised. With a usable year the fields are carried over, as the minute 8 shows below.
  LocalDateTime t{70'000, 5, 6, 7, 8, 0, 0, 0};
  EXPECT_EQ(backup_local_time(t).year, 1970);
  t.year = 2026;
  const auto b = backup_local_time(t);
  EXPECT_EQ(b.year, 2026);
  EXPECT_EQ(b.minute, 8);
}

TEST(BackupCopyName, SequenceAndExhaustion) {
  TempFolder tmp;
  const LocalDateTime now{2026, 3, 9, 14, 30, 0, 0, 3600};
  auto first = backup_copy_name(tmp.path(), "Conti: casa", now);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->filename(), "Conti_ casa-2026-03-09-1430.quorel");
  // Takes the first name, so the next call has to move on to the counter 1. The colon in the vault
  // name has become an underscore.
  touch(*first);
  auto second = backup_copy_name(tmp.path(), "Conti: casa", now);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->filename(), "Conti_ casa-2026-03-09-1430-1.quorel");
  // Takes counters 1 to 999. Together with the name without a counter that makes 1000 names, after
  // which the helper gives an error and reuses none.
  for (int n = 1; n < 1000; ++n) touch(tmp / ("Conti_ casa-2026-03-09-1430-" + std::to_string(n) + ".quorel"));
  auto none = backup_copy_name(tmp.path(), "Conti: casa", now);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), (AppError{"troppe copie di sicurezza con lo stesso nome", ErrorKind::AlreadyExists}));
}

TEST(RestoreVaultName, SuffixesAndFallback) {
  TempFolder tmp;
  auto name = restore_vault_name(tmp.path(), "  Lavoro  ");
  ASSERT_TRUE(name);
  // Spaces around the name are dropped.
  EXPECT_EQ(*name, "Lavoro");
  touch(tmp / "Lavoro.quorel");
  EXPECT_EQ(*restore_vault_name(tmp.path(), "Lavoro"), "Lavoro (ripristinata)");
  touch(tmp / "Lavoro (ripristinata).quorel");
  EXPECT_EQ(*restore_vault_name(tmp.path(), "Lavoro"), "Lavoro (ripristinata 2)");
  // Takes counters 2 to 99. There is no "(ripristinata 1)": the suffix without a number holds that
  // place.
  for (int n = 2; n < 100; ++n) touch(tmp / ("Lavoro (ripristinata " + std::to_string(n) + ").quorel"));
  auto none = restore_vault_name(tmp.path(), "Lavoro");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), (AppError{"troppe casseforti con lo stesso nome", ErrorKind::AlreadyExists}));

  // A name with a slash cannot serve as a vault name and is replaced as a whole, not cleaned
  // character by character as in file_stem_from_name. The empty name gets the same replacement,
  // which takes a suffix in turn when its file exists.
  EXPECT_EQ(*restore_vault_name(tmp.path(), "a/b"), "Cassaforte ripristinata");
  touch(tmp / "Cassaforte ripristinata.quorel");
  EXPECT_EQ(*restore_vault_name(tmp.path(), ""), "Cassaforte ripristinata (ripristinata)");

  const std::string long_name(64, 'x');
  touch(tmp / (long_name + ".quorel"));
  // The name is shortened to make room for the suffix: 49 characters plus the 15 of "
  // (ripristinata)" stay at 64.
  EXPECT_EQ(*restore_vault_name(tmp.path(), long_name), std::string(49, 'x') + " (ripristinata)");
}

TEST(BackupFileName, ClashSequenceUpToNinetyNine) {
  TempFolder tmp;
  const fs::path target = tmp / "Quorel-V-2026-01-02-0304.quorel-backup";
  touch(target);
  // Every call needs a work file of its own, since a successful one moves it to the final name.
  const auto source = [&](int i) {
    const fs::path p = tmp / ("work" + std::to_string(i));
    touch(p);
    return p;
  };
  auto one = storage::backup_persist_no_clobber(source(0), target);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->filename(), "Quorel-V-2026-01-02-0304-1.quorel-backup");
  // Starts at 2 because the call above has already created the file with counter 1.
  for (int n = 2; n <= 99; ++n) touch(tmp / ("Quorel-V-2026-01-02-0304-" + std::to_string(n) + ".quorel-backup"));
  auto none = storage::backup_persist_no_clobber(source(1), target);
  EXPECT_FALSE(none);
}

// Pruning keeps the highest counter of a minute: a new name takes the counter after every copy of
// that minute still there, never a freed lower one.
TEST(BackupFileName, ClashNameSortsAfterEveryCopyOfTheSameMinute) {
  TempFolder tmp;
  const fs::path target = tmp / "Quorel-V-2026-01-02-0304.quorel-backup";
  touch(tmp / "work");
  struct Case {
    std::vector<std::string> present;  // names in the folder besides the work file
    std::string want;
  };
  // The second row takes 2 although the name without a counter is free. In the third, "07" counts
  // as 7, so the highest is 7 and the new name gets 8, without padding.
  const Case cases[] = {
      {{}, "Quorel-V-2026-01-02-0304.quorel-backup"},
      {{"Quorel-V-2026-01-02-0304-1.quorel-backup"}, "Quorel-V-2026-01-02-0304-2.quorel-backup"},
      {{"Quorel-V-2026-01-02-0304-3.quorel-backup", "Quorel-V-2026-01-02-0304-07.quorel-backup"},
       "Quorel-V-2026-01-02-0304-8.quorel-backup"},
      // Not copies of this minute: another minute, a three-digit counter, another extension.
      {{"Quorel-V-2026-01-02-0305-5.quorel-backup", "Quorel-V-2026-01-02-0304-100.quorel-backup",
        "Quorel-V-2026-01-02-0304-9.quorel"},
       "Quorel-V-2026-01-02-0304.quorel-backup"},
  };
  for (const auto& c : cases) {
    for (const auto& name : c.present) touch(tmp / name);
    auto made = storage::backup_persist_no_clobber(tmp / "work", target);
    ASSERT_TRUE(made) << c.want;
    EXPECT_EQ(made->filename(), c.want);
    // Moves the file back to its work name, so the next case has a source and the folder holds no
    // result of this one.
    fs::rename(*made, tmp / "work");
    for (const auto& name : c.present) fs::remove(tmp / name);
  }
  // A minute whose counters already reach 99 takes no lower free name.
  touch(tmp / "Quorel-V-2026-01-02-0304-99.quorel-backup");
  EXPECT_FALSE(storage::backup_persist_no_clobber(tmp / "work", target));
  // A refused call leaves the work file where it was, so the content is not lost.
  EXPECT_TRUE(fs::exists(tmp / "work"));
}

TEST(PasswordLength, CountsCharactersNotBytes) {
  EXPECT_EQ(check_password_length("", "manca").error(), (AppError{"manca", ErrorKind::InvalidInput}));
  EXPECT_TRUE(check_password_length(std::string(1024, 'a'), "manca"));
  EXPECT_EQ(check_password_length(std::string(1025, 'a'), "manca").error(),
            (AppError{"password troppo lunga", ErrorKind::InvalidInput}));
  std::string wide;
  // 1024 characters make 4096 bytes here. A limit counted in bytes would refuse this password.
  for (int i = 0; i < 1024; ++i) wide += "\xF0\x9F\x98\x80";
  EXPECT_TRUE(check_password_length(wide, "manca"));
  // A password left out and an empty one are treated alike, with the text the caller passes in.
  EXPECT_EQ(restore_password_length_check(std::nullopt, "password mancante").error().message, "password mancante");
  EXPECT_EQ(restore_password_length_check(core::SecretString(""), "password mancante").error().message,
            "password mancante");
}

TEST(QrTextWrite, LimitIs4096Bytes) {
  core::SecretBytes sink;
  // One byte short of the limit: the next single byte fills it to exactly 4096, and the one after
  // is refused.
  const std::vector<std::uint8_t> chunk(4095, 'q');
  ASSERT_TRUE(qr_text_write(sink, chunk));
  const std::vector<std::uint8_t> one{'z'};
  ASSERT_TRUE(qr_text_write(sink, one));
  EXPECT_EQ(sink.size(), 4096u);
  auto over = qr_text_write(sink, one);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "QR troppo lungo");
  // The refused write adds nothing; what was collected before stays.
  EXPECT_EQ(sink.size(), 4096u);
}

TEST(HexLower, Digits) {
  const std::uint8_t bytes[] = {0x00, 0xAB, 0x0F};
  std::string text = "x";
  hex_lower(bytes, text);
  // The digits are appended to what the string already holds, and each byte gives two of them, so
  // 0x00 and 0x0F keep their leading zeros.
  EXPECT_EQ(text, "x00ab0f");
  EXPECT_EQ(hex_lower_digest({}), "");
}

// The slash becomes an underscore and the year is padded to four digits, which keeps names in date
// order when sorted as text.
TEST(ExportFileName, DatedStem) {
  EXPECT_EQ(export_file_name("Casa/Lavoro", "csv", LocalDateTime{987, 1, 2, 0, 0, 0, 0, 0}),
            "Quorel-esportazione-Casa_Lavoro-0987-01-02.csv");
}

TEST(BackupMissingError, Kinds) {
  // Of the I/O errors tried here, the missing file is the one reported as NotFound; a refused
  // permission stays Io. Damaged content becomes BackupInvalid and keeps the storage layer's own
  // text.
  const auto missing = backup_missing_error(storage::StorageError::io_error(std::make_error_code(std::errc::no_such_file_or_directory)));
  EXPECT_EQ(missing, (AppError{"file di backup inesistente", ErrorKind::NotFound}));
  EXPECT_EQ(backup_missing_error(storage::StorageError::io_error(std::make_error_code(std::errc::permission_denied))).kind,
            ErrorKind::Io);
  EXPECT_EQ(backup_missing_error(core::CoreError{core::CoreErrorKind::BackupIo}).kind, ErrorKind::Io);
  const auto damaged = backup_missing_error(storage::StorageError::corrupt("intestazione"));
  EXPECT_EQ(damaged.kind, ErrorKind::BackupInvalid);
  EXPECT_EQ(damaged.message, storage::storage_error_text(storage::StorageError::corrupt("intestazione")));
}

TEST(BackupFilesCollect, OnlyThisVaultsBackups) {
  TempFolder tmp;
  // Files that are no backup, a folder and a link named like backups are passed over.
  touch(tmp / "Quorel-Casa-2025-01-01-1200.quorel-backup");
  // The name alone is not enough: a folder and a link must be skipped even when they are named
  // exactly like a backup.
  fs::create_directory(tmp / "Quorel-Casa-2025-01-02-1200.quorel-backup");
  fs::create_symlink(tmp / "Quorel-Casa-2025-01-01-1200.quorel-backup", tmp / "Quorel-Casa-2025-01-03-1200.quorel-backup");
  EXPECT_TRUE(backup_files_collect(tmp.path(), "Casa", core::Id{}).empty());
  // A folder that does not exist gives an empty list, not an error.
  EXPECT_TRUE(backup_files_collect(tmp / "missing", "Casa", core::Id{}).empty());
}

}  // namespace
}  // namespace quorel::service
