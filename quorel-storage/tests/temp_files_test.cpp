/*
 * Tests the file helpers used around a vault: a temporary folder that cleans up after itself, a
 * move that refuses to replace its target, the detection of a write-ahead log, and the making of a
 * backup name. The move has two roads, a hard link or, where links are refused, a placeholder
 * followed by a rename. A LinkSeam chooses the road for as long as it is in scope and then
 * restores the real call, so it has to be alive during the move being tested.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include "quorel/storage/temp_files.hpp"
#include "test_support.hpp"

namespace fs = std::filesystem;
using namespace quorel::storage;
using quorel::storage::test::read_file;
using quorel::storage::test::write_file;

namespace {

using test::link_refused;
using test::LinkSeam;

// A directory iterator gives names in no fixed order, hence the sort. Hidden names are included,
// so a leftover temporary folder would show up.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

// The inner scope ends the life of the folder object, so here the destructor does the removal; the
// next test calls release itself.
TEST(TempDir, IsCreatedBesideTheTargetAndRemovedWithItsContents) {
  test::TempDir root;
  fs::path kept;
  {
    auto dir = temp_dir_create(root / "cassaforte.quorel");
    ASSERT_TRUE(dir.has_value());
    // Copied out, because the path is still needed after the object that owns it is gone.
    kept = dir->path();
    EXPECT_EQ(kept.parent_path(), root.path());
    const std::string name = kept.filename().string();
    // The prefix has 12 characters and the random part 6, which makes 18; the check below starts
    // at offset 12 for the same reason.
    ASSERT_EQ(name.size(), 18u);
    EXPECT_TRUE(name.starts_with(".quorel-tmp-"));
    EXPECT_TRUE(std::all_of(name.begin() + 12, name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }));
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    // Only the owner may enter the folder, since database files are placed in it.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::create_directories(kept / "a" / "b");
    write_file(kept / "a" / "b" / "f", "x");
    write_file(kept / "cassaforte.quorel", "db");
  }
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(names_in(root.path()).empty());
}

TEST(TempDir, ReleaseRemovesALinkInsideButNotWhatItPointsTo) {
  test::TempDir root;
  fs::create_directory(root / "outside");
  write_file(root / "outside" / "keep", "k");
  auto dir = temp_dir_create(root / "v");
  ASSERT_TRUE(dir.has_value());
  fs::create_directory_symlink(root / "outside", dir->path() / "link");
  // Removal must delete the link entry itself. Following it would empty the outside folder and
  // lose the file named keep.
  dir->release();
  EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"outside"});
  EXPECT_TRUE(fs::exists(root / "outside" / "keep"));
}

TEST(TempFilePersist, MovesWithoutReplacingWithOrWithoutHardLinks) {
  for (const bool links : {true, false}) {
    SCOPED_TRACE(links ? "hard link" : "placeholder and rename");
    // A null function leaves the real hard-link call in place, so the same expectations run over
    // both roads.
    LinkSeam seam(links ? nullptr : &link_refused);
    test::TempDir root;
    write_file(root / "src", "new");
    ASSERT_TRUE(temp_file_persist(root / "src", root / "dst").has_value());
    EXPECT_FALSE(fs::exists(root / "src"));
    EXPECT_EQ(read_file(root / "dst"), std::vector<std::uint8_t>({'n', 'e', 'w'}));

    write_file(root / "src2", "other");
    // The target now exists, so the move has to fail and leave both files with their old contents.
    auto r = temp_file_persist(root / "src2", root / "dst");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), StorageError::file_exists(root / "dst"));
    EXPECT_EQ(read_file(root / "dst"), std::vector<std::uint8_t>({'n', 'e', 'w'}));
    EXPECT_EQ(read_file(root / "src2"), std::vector<std::uint8_t>({'o', 't', 'h', 'e', 'r'}));

    // A link at the target is an existing target too, even when it dangles.
    fs::create_symlink(root / "nowhere", root / "dangling");
    // An existence test that follows links answers no for a dangling one, so it would miss this
    // target. The check further down shows that nothing was created through the link either.
    r = temp_file_persist(root / "src2", root / "dangling");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, StorageErrorKind::FileExists);
    EXPECT_FALSE(fs::exists(root / "nowhere"));
  }
}

// With links refused, the placeholder is created at the target before the rename. The source does
// not exist, so the rename fails, and the empty folder shows that the placeholder was taken away
// again.
TEST(TempFilePersist, AFailedRenameLeavesNoPlaceholder) {
  LinkSeam seam(&link_refused);
  test::TempDir root;
  auto r = temp_file_persist(root / "missing", root / "dst");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, StorageErrorKind::Io);
  EXPECT_TRUE(names_in(root.path()).empty());
}

TEST(WalFileExists, OnlyANonEmptyCompanionCounts) {
  test::TempDir root;
  EXPECT_FALSE(wal_file_exists(root / "db"));
  write_file(root / "db-wal", "");
  EXPECT_FALSE(wal_file_exists(root / "db"));
  write_file(root / "db-wal", "x");
  EXPECT_TRUE(wal_file_exists(root / "db"));
}

// Each of these characters is one code point but four bytes, which lets the byte limit be reached
// before the character limit.
std::string grins(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "\xf0\x9f\x98\x80";  // U+1F600
  return out;
}

// Two limits apply, 64 characters and 200 bytes. 64 four-byte characters take 256 bytes and are
// cut to 50, exactly 200; after "ab" only 49 fit, giving 198 bytes, since one more would make 202.
// A control character becomes one underscore even when it takes two bytes, and a name with nothing
// left after trimming falls back to a fixed word.
TEST(BackupFileStem, MakesAFileNameSafeStem) {
  const struct {
    std::string name;
    std::string stem;
  } cases[] = {
      {"", "Cassaforte"},
      {"   ", "Cassaforte"},
      {"...", "Cassaforte"},
      {" . ", "Cassaforte"},
      {"a/b:c", "a_b_c"},
      {"  Lavoro.  ", "Lavoro"},
      {"\"*/:<>?\\|", "_________"},
      {"a\tb\x7f" "c\xc2\x85" "d", "a_b_c_d"},
      {"Caffè \xe2\x80\x83", "Caffè"},  // U+2003 is white space
      {std::string(70, 'x'), std::string(64, 'x')},
      {std::string(63, 'y') + " z", std::string(63, 'y')},  // cut to 64 first, then trimmed
      {std::string(64, 'e') + "\xc3\xa8", std::string(64, 'e')},
      // Four-byte characters are cut at 200 bytes, between characters.
      {grins(64), grins(50)},
      {"ab" + grins(63), "ab" + grins(49)},
  };
  for (const auto& c : cases) EXPECT_EQ(backup_file_stem(c.name), c.stem) << c.name;
}
