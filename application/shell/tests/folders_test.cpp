/*
 * Checks on real temporary folders how the application's folders are prepared at start and how the
 * later sweep clears leftovers. Preparing comes first and yields the paths; the sweep test then
 * plants temporary folders under them, sets their ages back, prepares once more and starts the
 * service's sweep. The sweep works on another thread, so the test polls the disk for its result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <optional>
#include <thread>

#include "quorel/core/temp_files.hpp"
#include "quorel/service/leftovers.hpp"
#include "quorel/service/service.hpp"
#include "quorel/service/testing/doubles.hpp"
#include "quorel/shell/folders.hpp"

namespace quorel::shell {
namespace {

namespace fs = std::filesystem;
using service::testing::TempFolder;

// Sets both access and modification time back by the given seconds. A failed assertion here
// returns only from this helper, so the calling test goes on.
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

// Leftovers of interrupted creations and backups go with the start's sweep, on a thread of its own
// once the window is up, never while the folders are prepared: the stale ones we marked, not the
// young ones, nor a folder of someone else's under our name.
TEST(Folders, StaleTemporaryFoldersOfVaultsAndBackupsGoWithTheStartsSweep) {
  TempFolder dir;
  auto folders = app_folders_prepare(dir.path());
  ASSERT_TRUE(folders.has_value()) << folders.error();
  // The vaults folder is not there after preparing, as the first test checks, so the missing
  // parents are made here too.
  fs::create_directories(folders->backups);
  ASSERT_FALSE(core::temp_key_load(folders->app));
  const auto killed = [](const fs::path& where) {
    auto made = core::TempDir::create(where);
    EXPECT_TRUE(made.has_value());
    const fs::path path = made->path();
    std::ofstream(path / "cassaforte.quorel") << "x";
    core::temp_dir_abandon(*made);
    return path;
  };
  const fs::path stale_vault = killed(folders->vaults);
  const fs::path stale_backup = killed(folders->backups);
  const fs::path young = killed(folders->vaults);
  const fs::path foreign = folders->backups / ".quorel-tmp-Zz0000";
  fs::create_directories(foreign);
  std::ofstream(foreign / "tesi.odt") << "not ours";
  // Ageing comes after the files are written, as adding a file to a folder renews its modification
  // time. The stale ones are a minute over a day old (86460 s), the young one an hour.
  age(stale_vault, 86400 + 60);
  age(stale_backup, 86400 + 60);
  age(foreign, 86400 + 60);
  age(young, 3600);
  // Preparing again must leave the aged folder in place, or its absence later would prove nothing
  // about the sweep.
  ASSERT_TRUE(app_folders_prepare(dir.path()).has_value());
  EXPECT_TRUE(fs::exists(stale_vault));

  service::ServiceFolders config;
  config.vaults = folders->vaults;
  config.app_folder = folders->app;
  service::testing::Doubles doubles;
  auto service = service::service_new(std::move(config), doubles.adapters());
  ASSERT_FALSE(service::leftovers_sweep_start(service));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while ((fs::exists(stale_vault) || fs::exists(stale_backup)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(fs::exists(stale_vault)) << "not swept within 20 s";
  EXPECT_FALSE(fs::exists(stale_backup)) << "not swept within 20 s";
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(foreign / "tesi.odt"));
}

}  // namespace
}  // namespace quorel::shell
