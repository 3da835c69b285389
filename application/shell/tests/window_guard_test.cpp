#include "window_guard.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>

#include "../extension/hardening.hpp"
#include "quorel/service/testing/doubles.hpp"

namespace quorel::shell {
namespace {

namespace fs = std::filesystem;
using service::testing::TempFolder;

void touch(const fs::path& path) { std::ofstream(path) << "module"; }

// WebKit loads every module in the extension folder: only a folder holding our module alone, as a
// regular file, is used; anything else there would run inside the web process with the page.
TEST(ExtensionFolder, OnlyOurModuleAloneIsAccepted) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    bool accepted;
  };
  const Case cases[] = {
      {"ours alone", [](const fs::path& d) { touch(d / hardening::kModuleFile); }, true},
      {"missing folder", [](const fs::path& d) { fs::remove(d); }, false},
      {"empty folder", [](const fs::path&) {}, false},
      {"another module beside ours",
       [](const fs::path& d) {
         touch(d / hardening::kModuleFile);
         touch(d / "libspy.so");
       },
       false},
      {"a hidden file beside ours",
       [](const fs::path& d) {
         touch(d / hardening::kModuleFile);
         touch(d / ".libspy.so");
       },
       false},
      {"another module alone", [](const fs::path& d) { touch(d / "libspy.so"); }, false},
      {"ours as a link",
       [](const fs::path& d) {
         touch(d.parent_path() / "elsewhere.so");
         fs::create_symlink(d.parent_path() / "elsewhere.so", d / hardening::kModuleFile);
       },
       false},
      {"ours as a folder", [](const fs::path& d) { fs::create_directory(d / hardening::kModuleFile); }, false},
  };
  for (const auto& c : cases) {
    TempFolder dir;
    const fs::path folder = dir / "webkit-extensions";
    fs::create_directory(folder);
    c.make(folder);
    const auto checked = extension_folder_check(folder);
    EXPECT_EQ(checked.has_value(), c.accepted) << c.name << (checked ? "" : ": " + checked.error());
    if (!checked) EXPECT_FALSE(checked.error().empty()) << c.name;
  }
}

}  // namespace
}  // namespace quorel::shell
