// The command runner with --system-store: a vault made by one run is unlocked by the next with
// its master password alone, its Secret Key taken from the keyring of a private session bus.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "private_keyring.hpp"
#include "runner_process.hpp"
#include "quorel/service/testing/doubles.hpp"

namespace quorel::adapters {
namespace {

// Test-only credentials; they protect nothing.
constexpr std::string_view kStorePassword = "Quercia-Ombrello-Vento-Lontano-1987";

std::string unlock_line(const std::string& id) {
  return R"({"cmd":"vault_unlock","args":{"vaultId":")" + id + R"(","masterPassword":")" + std::string(kStorePassword) +
         R"(","options":{"quickUnlock":false}}})";
}

// Runs the runner over the lines and answers its whole output.
std::vector<std::string> run(const std::filesystem::path& home, const std::vector<std::string>& flags,
                             const std::vector<std::string>& lines) {
  commands::testing::RunnerProcess runner(home, flags);
  for (const auto& line : lines) runner.send(line);
  runner.close_input();
  auto out = runner.rest();
  EXPECT_EQ(runner.wait(), 0);
  return out;
}

TEST(RunnerSystemStore, ASecondRunUnlocksWithThePasswordAlone) {
  platform::keyring_testing::SessionKeyring::get();
  service::testing::TempFolder tmp;
  const auto home = tmp.path();

  const auto created = run(home, {"--fast-kdf", "--system-store"},
                           {R"({"cmd":"vault_create","args":{"name":"Casa","masterPassword":")" + std::string(kStorePassword) +
                            "\"}}"});
  ASSERT_EQ(created.size(), 1u);
  std::smatch id_match;
  ASSERT_TRUE(std::regex_search(created[0], id_match, std::regex("\"id\":\"([0-9a-f]{32})\""))) << "creation failed";
  const std::string id = id_match[1];

  const std::string unlocked = R"({"cmd":"vault_unlock","reply":{"ok":true,"data":{"itemCount":0},"error":null}})";
  EXPECT_EQ(run(home, {"--system-store"}, {unlock_line(id)}), std::vector<std::string>{unlocked});
  // The in-memory store of a run without the flag knows nothing of it.
  const auto forgotten = run(home, {}, {unlock_line(id)});
  ASSERT_EQ(forgotten.size(), 1u);
  EXPECT_NE(forgotten[0].find("\"code\":\"secret_key_missing\""), std::string::npos) << forgotten[0];
}

}  // namespace
}  // namespace quorel::adapters
