// The updater's part of start-up: the running program and its version handed to the commands, and
// the packages a killed download left beside the program swept.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <system_error>

#include "quorel/version.hpp"
#include "update_setup.hpp"

namespace quorel::shell {
namespace {

namespace fs = std::filesystem;

TEST(UpdateSetup, HandsOverTheProgramAndSweepsLeftoverPackagesBesideIt) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec) << ec.message();
  const fs::path leftover = self.parent_path() / ".quorel-tmp-update-Start1";
  std::ofstream(leftover) << "half a program";
  ASSERT_TRUE(fs::exists(leftover));
  commands::AppFacilities facilities;
  app_facilities_prepare(facilities);
  const bool left = fs::exists(leftover);
  fs::remove(leftover, ec);
  EXPECT_FALSE(left);
  EXPECT_EQ(facilities.updater.install_path, self);
  EXPECT_EQ(facilities.updater.current_version, kAppVersion);
}

}  // namespace
}  // namespace quorel::shell
