#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>

#include "quorel/service/testing/doubles.hpp"
#include "quorel/shell/folders.hpp"

namespace quorel::shell {
namespace {

namespace fs = std::filesystem;
using service::testing::TempFolder;

// Sets variables for one test and puts the old values back.
class EnvScope {
 public:
  void set(const char* name, const char* value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvScope() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

void age(const fs::path& path, std::time_t seconds) {
  const std::time_t then = std::time(nullptr) - seconds;
  const utimbuf times{then, then};
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

TEST(Folders, DataFolderFromTheEnvironment) {
  EnvScope env;
  env.set("XDG_DATA_HOME", "/x/data");
  EXPECT_EQ(roaming_folder(), fs::path("/x/data"));
  env.set("XDG_DATA_HOME", "relative");
  env.set("HOME", "/home/u");
  EXPECT_EQ(roaming_folder(), fs::path("/home/u/.local/share"));
  env.set("XDG_DATA_HOME", nullptr);
  env.set("HOME", nullptr);
  EXPECT_EQ(roaming_folder().error(), kNoDataFolder);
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
