#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <ctime>
#include <fstream>
#include <optional>

#include "quorel/service/testing/doubles.hpp"
#include "quorel/shell/folders.hpp"

namespace quorel::shell {
namespace {

namespace fs = std::filesystem;
using service::testing::TempFolder;

void age(const fs::path& path, std::time_t seconds) {
  const std::time_t then = std::time(nullptr) - seconds;
  const utimbuf times{then, then};
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

TEST(Folders, FirstStartMakesAPrivateApplicationFolderAndTheSweepSkipsWhatIsMissing) {
  TempFolder dir;
  auto folders = app_folders_prepare(dir / "data");
  ASSERT_TRUE(folders.has_value()) << folders.error();
  EXPECT_EQ(folders->app, dir / "data" / "Quorel");
  EXPECT_EQ(folders->backups, dir / "data" / "Quorel" / "vaults" / "copie-di-sicurezza");
  struct stat st{};
  ASSERT_EQ(::stat(folders->app.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(folders->vaults));
}

TEST(Folders, StaleTemporaryFoldersOfVaultsAndBackupsAreSweptAtStart) {
  TempFolder dir;
  const fs::path vaults = dir / "Quorel" / "vaults";
  const fs::path backups = vaults / "copie-di-sicurezza";
  fs::create_directories(backups);
  const fs::path stale_vault = vaults / ".quorel-tmp-Ab3dE9";
  const fs::path stale_backup = backups / ".quorel-tmp-Zz0000";
  const fs::path young = vaults / ".quorel-tmp-young1";
  for (const auto& p : {stale_vault, stale_backup, young}) {
    fs::create_directories(p);
    std::ofstream(p / "cassaforte.quorel") << "x";
  }
  age(stale_vault, 86400 + 60);
  age(stale_backup, 86400 + 60);
  age(young, 3600);
  ASSERT_TRUE(app_folders_prepare(dir.path()).has_value());
  EXPECT_FALSE(fs::exists(stale_vault));
  EXPECT_FALSE(fs::exists(stale_backup));
  EXPECT_TRUE(fs::exists(young));
}

}  // namespace
}  // namespace quorel::shell
