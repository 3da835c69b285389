/*
 * Checks that create_vault either leaves one finished, unlockable file or nothing of its own.
 * LinkSeam replaces the hard-link call that moves the new file to its target, which lets a test
 * stage a rival, a file system without hard links, or damage at exactly that moment. Each case
 * works in a fresh temporary directory and judges the result by listing the names left in it.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quorel/storage/create.hpp"
#include "quorel/storage/temp_files.hpp"
#include "quorel/storage/unlock.hpp"
#include "vault_cache.hpp"
#include "vault_support.hpp"

namespace fs = std::filesystem;
using namespace quorel::storage;
namespace core = quorel::core;
using quorel::core::CoreError;
using quorel::core::CoreErrorKind;

namespace {

// Directory order is unspecified, so the names are sorted to let two listings be compared with ==.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

using test::link_refused;
using test::LinkSeam;

// Another creator wins the race for the target between the check and the move.
int link_after_rival(const char*, const char* to) {
  // The rival is written first and errno set last, because the file calls may change errno
  // themselves. The caller then sees just what link reports for an existing target.
  test::write_file(to, "rival");
  errno = EEXIST;
  return -1;
}

// The same where hard links are refused: the placeholder cannot be made over the rival.
int link_refused_after_rival_folder(const char*, const char* to) {
  // EPERM, unlike EEXIST, says that hard links are unavailable and sends the caller to its
  // fallback. There it meets this folder.
  std::filesystem::create_directory(to);
  errno = EPERM;
  return -1;
}

// The move succeeds, but what lands at the target no longer opens.
int link_then_damage(const char* from, const char* to) {
  if (::link(from, to) != 0) return -1;
  const int fd = ::open(to, O_WRONLY);
  // Fifteen characters and the closing NUL cover exactly the 16 bytes of SQLite's signature, so
  // the file stops being recognised as a database.
  static const char garbage[16] = "not a database!";
  (void)::pwrite(fd, garbage, sizeof(garbage), 0);
  ::close(fd);
  return 0;
}

}  // namespace

TEST(CreateVault, RefusesAnExistingTargetBeforeDoingAnything) {
  test::TempDir root;
  test::write_file(root / "file", "x");
  fs::create_directory(root / "dir");
  fs::create_symlink(root / "file", root / "link");
  const auto before = names_in(root.path());
  for (const char* name : {"file", "dir", "link"}) {
    auto r = create_vault(root / name, test::kPassword, test::test_kdf());
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(storage_error_text(r.error()), "esiste già un file in " + (root / name).string());
  }
  // An unchanged listing also shows that no temporary file was left beside the target.
  EXPECT_EQ(names_in(root.path()), before);
  EXPECT_EQ(test::read_file(root / "file"), std::vector<std::uint8_t>({'x'}));
}

TEST(CreateVault, RefusesARejectedPasswordBeforeAnyFileExists) {
  // The two cases sit on either side of the length limit: 11 characters fail on length, while 12
  // pass that check and fail on strength.
  const struct {
    const char* what;
    std::string_view password;
    CoreErrorKind error;
  } cases[] = {
      {"11 characters", "Abcdefgh1!x", CoreErrorKind::PasswordTooShort},
      {"12 characters, easily guessed", "password1234", CoreErrorKind::WeakPassword},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir root;
    auto r = create_vault(root / "cassaforte.quorel", c.password, test::test_kdf());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), StorageError(CoreError(c.error)));
    EXPECT_TRUE(names_in(root.path()).empty());
  }
}

TEST(CreateVault, LeavesOnlyTheFinishedVaultWhichUnlocksWithItsSecretKey) {
  // Also where hard links are refused: the file then arrives by rename over a placeholder.
  LinkSeam seam(&link_refused);
  test::TempDir root;
  const auto target = root / "cassaforte.quorel";
  core::Id vault_id;
  core::SecretArray<16> secret_key;
  {
    // The block closes the vault before the directory is listed, so the log files are gone by
    // then. The id and secret key are copied out because they are needed after it.
    auto made = create_vault(target, test::kPassword, test::test_kdf());
    ASSERT_TRUE(made.has_value()) << storage_error_text(made.error());
    EXPECT_EQ(made->db.last_counter(), 0u);
    EXPECT_EQ(made->db.format_version(), FORMAT_VERSION);
    vault_id = made->db.vault_id();
    secret_key = made->secret_key;
  }

  // A single name rules out a leftover temporary file, placeholder or log.
  EXPECT_EQ(names_in(root.path()), std::vector<std::string>{"cassaforte.quorel"});
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto file = open_vault(target);
  ASSERT_TRUE(file.has_value());
  EXPECT_TRUE(file->vault_id == vault_id);
  EXPECT_EQ(file->created_with, std::optional<std::string>("quorel-storage 0.0.1"));
  ASSERT_EQ(file->slots.size(), 1u);
  EXPECT_EQ(file->slots[0].kind, core::SlotKind::Primary);
  auto db = vault_open_password(*file, test::kPassword, secret_key.span(), std::nullopt);
  ASSERT_TRUE(db.has_value()) << storage_error_text(db.error());
  EXPECT_EQ(db->last_counter(), 0u);
}

TEST(CreateVault, AFailedMoveOrOpenLeavesNothingOfItsOwnBehind) {
  const struct {
    const char* what;
    detail::LinkFunction link;
    StorageErrorKind error;
    // Names expected in the directory afterwards. A rival's entry must stay, but a damaged file
    // that create_vault itself moved into place must go.
    std::vector<std::string> left;
  } cases[] = {
      {"target taken during creation", &link_after_rival, StorageErrorKind::FileExists, {"v.quorel"}},
      {"target taken, no hard links", &link_refused_after_rival_folder, StorageErrorKind::FileExists, {"v.quorel"}},
      {"moved file does not open", &link_then_damage, StorageErrorKind::NotAVault, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LinkSeam seam(c.link);
    test::TempDir root;
    auto r = create_vault(root / "v.quorel", test::kPassword, test::test_kdf());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.error);
    EXPECT_EQ(names_in(root.path()), c.left);
    // Only the first case leaves a regular file; the second leaves a folder and the third nothing.
    // The rival's content must be untouched.
    if (fs::is_regular_file(root / "v.quorel")) {
      EXPECT_EQ(test::read_file(root / "v.quorel"), std::vector<std::uint8_t>({'r', 'i', 'v', 'a', 'l'}));
    }
  }
}
