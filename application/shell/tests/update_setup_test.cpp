// The updater's part of start-up: the running program and its version handed to the commands, and
// the packages a killed download left beside the program swept.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "quorel/core/temp_files.hpp"
#include "quorel/service/leftovers.hpp"
#include "quorel/service/service.hpp"
#include "quorel/service/testing/doubles.hpp"
#include "quorel/version.hpp"
#include "update_setup.hpp"

namespace quorel::shell {
namespace {

namespace fs = std::filesystem;

// The program is handed over on the window's thread; a package a killed download left beside it
// goes with the start's sweep, on its own thread, given the program's folder.
TEST(UpdateSetup, HandsOverTheProgramAndItsFolderGoesToTheStartsSweep) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec) << ec.message();
  service::testing::TempFolder dir;
  service::ServiceFolders config;
  config.vaults = dir / "Quorel" / "vaults";
  config.app_folder = dir / "Quorel";
  service::testing::Doubles doubles;
  auto service = service::service_new(std::move(config), doubles.adapters());
  auto killed = core::TempDir::create(self.parent_path());
  ASSERT_TRUE(killed.has_value());
  const fs::path leftover = killed->path();
  std::ofstream(leftover / "quorel") << "half a program";
  core::temp_dir_abandon(*killed);

  commands::AppFacilities facilities;
  app_facilities_prepare(facilities);
  EXPECT_EQ(facilities.updater.install_path, self);
  EXPECT_EQ(facilities.updater.current_version, kAppVersion);
  ASSERT_FALSE(service::leftovers_sweep_start(service, {{facilities.updater.install_path.parent_path(), 0}}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (fs::exists(leftover) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool left = fs::exists(leftover);
  fs::remove_all(leftover, ec);
  EXPECT_FALSE(left) << "not swept within 20 s";
}

}  // namespace
}  // namespace quorel::shell
