// The update commands through the command runner: unsupported in a build without a signing key,
// and, pointed by its test-only options at an update server of the test's own over TLS, a signed
// release found and installed; the devices page through a fake URL handler.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quorel/core/temp_files.hpp"
#include "envelopes.hpp"
#include "quorel/platform/testing/update_server.hpp"
#include "quorel/service/testing/doubles.hpp"
#include "quorel/version.hpp"
#include "runner_process.hpp"

namespace quorel::commands {
namespace {

namespace fs = std::filesystem;
using platform::testing::file_put;
using platform::testing::file_text;
using testing::RunnerProcess;
using testing::ok;

std::string call(RunnerProcess& runner, const std::string& cmd, const std::string& args = "{}") {
  runner.send(R"({"cmd":")" + cmd + R"(","args":)" + args + "}");
  auto line = runner.next_line();
  while (line && line->starts_with(R"({"event":)")) line = runner.next_line();  // the lock before an install
  if (!line) return "<no answer>";
  const std::string head = R"({"cmd":")" + cmd + R"(","reply":)";
  if (!line->starts_with(head)) return *line;
  return line->substr(head.size(), line->size() - head.size() - 1);
}

TEST(UpdateRunner, UnsupportedWithoutASigningKey) {
  service::testing::TempFolder tmp;
  RunnerProcess runner(tmp.path(), {"--fast-kdf"});
  EXPECT_EQ(call(runner, "update_check"),
            R"({"ok":false,"data":null,"error":{"code":"unsupported","message":"aggiornamenti non ancora configurati: manca la chiave pubblica di firma"}})");
  EXPECT_EQ(call(runner, "update_install"), ok(R"({"state":"not_available"})"));
  EXPECT_EQ(call(runner, "installation_info").rfind(R"({"ok":true,"data":{"enabled":true,"id":")", 0), 0u);
  runner.close_input();
  EXPECT_EQ(runner.wait(), 0);
}

TEST(UpdateRunner, FindsAndInstallsTheLocalSignedRelease) {
  service::testing::TempFolder tmp;
  ASSERT_TRUE(platform::testing::make_certificate(tmp.path()));
  fs::create_directories(tmp / "keys");
  fs::create_directories(tmp / "app");
  platform::testing::MinisignKeys keys(tmp / "keys");
  ASSERT_TRUE(keys.made);
  platform::testing::UpdateServer server(tmp.path());
  file_put(tmp / "package", "new program");
  const std::string sig = keys.sign(tmp / "package", "timestamp:1 file:quorel version:9.0.0");
  ASSERT_FALSE(sig.empty());
  server.package("new program");
  server.release(platform::testing::UpdateServer::release_json("9.0.0", server.package_url(), sig, R"(,"critical":true)"));
  const fs::path program = tmp / "app" / "quorel";
  file_put(program, "old program");
  // A package a killed download left beside the program goes when the runner starts: a folder
  // marked with the key of the runner's application folder.
  fs::create_directories(tmp / "Quorel");
  ASSERT_FALSE(core::temp_key_load(tmp / "Quorel"));
  auto killed = core::TempDir::create(tmp / "app");
  ASSERT_TRUE(killed.has_value());
  const fs::path leftover = killed->path();
  file_put(leftover / "quorel", "half a program");
  core::temp_dir_abandon(*killed);
  // Someone's folder under our name is not ours, whatever its name says.
  const fs::path foreign = tmp / "app" / ".quorel-tmp-Left01";
  fs::create_directories(foreign);
  file_put(foreign / "notes", "someone's");
  const fs::path handler = tmp / "xdg-open";
  file_put(handler, "#!/bin/sh\nprintf '%s' \"$1\" > \"" + (tmp / "opened").string() + "\"\n");
  ::chmod(handler.c_str(), 0755);

  RunnerProcess runner(tmp.path(), {"--fast-kdf", "--update-origin", server.origin(), "--update-pubkey",
                                    keys.config_pubkey(), "--update-ca", server.ca_file(), "--update-install-path",
                                    program.string(), "--url-handler", handler.string()});
  const std::string found = call(runner, "update_check", R"({"lang":"en"})");
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(file_text(foreign / "notes"), "someone's");
  // The runner is the program's version (the program's configuration reads the same header), so
  // it is offered what the program would be offered.
  EXPECT_TRUE(found.starts_with(R"({"ok":true,"data":{"currentVersion":")" + std::string(kAppVersion) + "\","))
      << found;
  EXPECT_TRUE(found.ends_with(R"(","available":true,"version":"9.0.0","notes":"Note di 9.0.0","critical":true},"error":null})"))
      << found;
  ASSERT_FALSE(server.seen().empty());
  EXPECT_EQ(server.seen().front().path,
            "/v1/linux/x86_64/" + std::string(kAppVersion) + "?canale=stable&pacchetto=bin&lingua=en");
  EXPECT_EQ(server.seen().front().installation.size(), 36u);
  EXPECT_EQ(call(runner, "update_install"), ok(R"({"state":"ready_to_restart"})"));
  EXPECT_EQ(file_text(program), "new program");

  EXPECT_EQ(call(runner, "account_open", R"({"page":"devices","lang":"it"})"), ok("null"));
  for (int i = 0; i < 500 && file_text(tmp / "opened").empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(file_text(tmp / "opened"), "https://area.quorel.app/it/dispositivi");
  runner.close_input();
  (void)runner.rest();
  EXPECT_EQ(runner.wait(), 0);
}

}  // namespace
}  // namespace quorel::commands
