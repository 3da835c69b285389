/*
 * Checks the naming rules of backup files in both directions: a vault name and a local minute give
 * a file name, and a file name gives back its date text and number. The same replacement of
 * characters must apply both ways, or a vault would not find its own backups. The last test writes
 * real files in a temporary folder to see what happens when names run out.
 */
#include <gtest/gtest.h>

#include "quorel/storage/backup.hpp"
#include "test_support.hpp"

using namespace quorel::storage;

namespace {

TEST(BackupNames, FileNameFromVaultNameAndDate) {
  // One-digit month, day, hour and minute, so the expected names also show the zero padding: 7
  // March, 9:05 becomes 03-07-0905.
  const BackupLocalTime t{2025, 3, 7, 9, 5};
  const struct {
    std::string vault;
    std::string file;
  } cases[] = {
      {"Casa", "Quorel-Casa-2025-03-07-0905.quorel-backup"},
      {" . . ", "Quorel-Cassaforte-2025-03-07-0905.quorel-backup"},
      {"Lavoro/Casa: 2", "Quorel-Lavoro_Casa_ 2-2025-03-07-0905.quorel-backup"},
      {std::string(70, 'x'), "Quorel-" + std::string(64, 'x') + "-2025-03-07-0905.quorel-backup"},
  };
  // A name made only of dots and spaces falls back to Cassaforte, a slash or colon becomes an
  // underscore, and 70 characters are cut to 64.
  for (const auto& c : cases) EXPECT_EQ(backup_file_name(c.vault, t).value(), c.file);
  // The date rules: 31 February passes, the bounds do not.
  EXPECT_EQ(backup_date_format({2024, 2, 31, 23, 59}).value(), "2024-02-31-2359");
  EXPECT_EQ(backup_date_format({9999, 12, 1, 0, 0}).value(), "9999-12-01-0000");
  // Each entry breaks one field by one step past its bound, so a failure points to a single check.
  for (BackupLocalTime bad : {BackupLocalTime{1969, 1, 1, 0, 0}, BackupLocalTime{10000, 1, 1, 0, 0},
                              BackupLocalTime{2024, 0, 1, 0, 0}, BackupLocalTime{2024, 13, 1, 0, 0},
                              BackupLocalTime{2024, 1, 0, 0, 0}, BackupLocalTime{2024, 1, 32, 0, 0},
                              BackupLocalTime{2024, 1, 1, 24, 0}, BackupLocalTime{2024, 1, 1, 0, 60}}) {
    EXPECT_EQ(backup_file_name("Casa", bad).error(), StorageError::invalid("data del backup"));
  }
}

TEST(BackupNames, MatchesOnlyThisVaultsNames) {
  using Match = std::optional<std::pair<std::string, std::uint32_t>>;
  // The number in a match is the suffix after the minute, and 0 means the plain name. Two digits
  // are the limit, so 42 matches and 100 does not.
  const struct {
    std::string name;
    Match match;
  } cases[] = {
      {"Quorel-Casa-2025-03-07-0905.quorel-backup", Match({"2025-03-07-0905", 0})},
      {"Quorel-Casa-2025-03-07-0905-1.quorel-backup", Match({"2025-03-07-0905", 1})},
      {"Quorel-Casa-2025-03-07-0905-42.quorel-backup", Match({"2025-03-07-0905", 42})},
      {"Quorel-Casa-2025-03-07-0905-100.quorel-backup", std::nullopt},
      {"Quorel-Casa-2025-03-07-090.quorel-backup", std::nullopt},
      {"Quorel-Casa-2025-03-07-09a5.quorel-backup", std::nullopt},
      {"Quorel-Casa-2025_03-07-0905.quorel-backup", std::nullopt},
      {"Quorel-Casa-2025-03-07-0905-x.quorel-backup", std::nullopt},
      {"Quorel-Casa-2025-03-07-0905.quorel", std::nullopt},
      {"Quorel-Casale-2025-03-07-0905.quorel-backup", std::nullopt},
      {"Quorel-Cas-2025-03-07-0905.quorel-backup", std::nullopt},
      {"Quorel-Casa-.quorel-backup", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(backup_file_name_matches(c.name, "Casa"), c.match) << c.name;
  // The vault name is given raw here, so the match has to turn A/B into A_B before comparing.
  EXPECT_TRUE(backup_file_name_matches("Quorel-A_B-2025-03-07-0905.quorel-backup", "A/B").has_value());
}

TEST(BackupNames, PersistTriesNinetyNineOtherNamesThenGivesUp) {
  test::TempDir dir;
  const auto target = dir.path() / "Quorel-Casa-2025-03-07-0905.quorel-backup";
  auto finished = [&](const char* content) {
    const auto p = dir.path() / "work";
    test::write_file(p, content);
    return p;
  };
  EXPECT_EQ(backup_persist_no_clobber(finished("a"), target).value(), target);
  EXPECT_EQ(backup_persist_no_clobber(finished("b"), target).value(),
            dir.path() / "Quorel-Casa-2025-03-07-0905-1.quorel-backup");
  // With the plain name and -1 already used, these 98 files bring the total to 100 names.
  for (int n = 2; n <= 99; ++n) ASSERT_TRUE(backup_persist_no_clobber(finished("c"), target).has_value());
  // The 101st file finds no free name, and the error carries the requested target, not the last
  // name tried.
  EXPECT_EQ(backup_persist_no_clobber(finished("d"), target).error(), StorageError::file_exists(target));
  // The first two files are the ones first written.
  EXPECT_EQ(test::read_file(target), std::vector<std::uint8_t>{'a'});
  EXPECT_EQ(test::read_file(dir.path() / "Quorel-Casa-2025-03-07-0905-1.quorel-backup"),
            std::vector<std::uint8_t>{'b'});
}

}  // namespace
