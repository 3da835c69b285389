// The settings and the Emergency Kit end to end through the command runner: the settings' round
// trip with refusals, and a kit saved through the runner's dialog answer that qpdf accepts and
// whose QR code, rendered by pdftoppm and read by zbarimg, is the Secret Key the vault was made with.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <string_view>

#include "envelopes.hpp"
#include "quorel/service/testing/doubles.hpp"
#include "runner_process.hpp"

namespace quorel::commands {
namespace {

namespace fs = std::filesystem;
using testing::ok;
using testing::RunnerProcess;

// Test-only value; it protects nothing.
constexpr std::string_view kKitPassword = "Quercia-Ombrello-Vento-Lontano-1987";

std::string run(const std::string& command, int& status) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    status = -1;
    return out;
  }
  char buf[4096];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
  status = ::pclose(pipe);
  return out;
}

class SettingsKitRunnerTest : public ::testing::Test {
 protected:
  SettingsKitRunnerTest() : runner_(tmp_.path(), {"--fast-kdf", "--dialog", (tmp_ / "Kit emergenza.txt").string()}) {}

  // One call's reply envelope; event lines are skipped. Replies here may hold the test's Secret
  // Key, so a mismatch is reported without them.
  std::string call(const std::string& command, const std::string& args = "{}") {
    runner_.send(R"({"cmd":")" + command + R"(","args":)" + args + "}");
    const std::string head = R"({"cmd":")" + command + R"(","reply":)";
    while (auto got = runner_.next_line()) {
      if (!got->starts_with("{\"cmd\":")) continue;
      EXPECT_TRUE(got->starts_with(head)) << "no reply envelope for " << command;
      if (!got->starts_with(head)) return {};
      return got->substr(head.size(), got->size() - head.size() - 1);
    }
    ADD_FAILURE() << "no answer to " << command;
    return {};
  }

  service::testing::TempFolder tmp_;
  RunnerProcess runner_;
};

TEST_F(SettingsKitRunnerTest, SettingsRoundTripAndAKitWhoseQrCodeIsTheSecretKey) {
  const std::string required =
      R"("autoLockMinutes":15,"lockOnSleep":true,"lockOnScreenLock":false,"lockOnMinimize":false,)"
      R"("clipboardClearSeconds":20,"screenCaptureProtection":true,"language":"en","theme":"dark")";
  const std::string saved = call("settings_set", R"({"settings":{)" + required + R"(,"updateChannel":"beta"}})");
  EXPECT_EQ(saved, ok("{" + required +
                      R"(,"breachCheck":false,"quickUnlockDays":14,"updateChannel":"beta","installationStats":true})"));
  EXPECT_EQ(call("settings_get"), saved);
  EXPECT_EQ(call("settings_set", R"({"settings":{)" + required + R"(,"quickUnlockDays":31}})"),
            R"({"ok":false,"data":null,"error":{"code":"invalid_input","message":"giorni dello sblocco rapido fuori dai limiti"}})");
  EXPECT_EQ(call("settings_get"), saved);

  const std::string created = call("vault_create", R"x({"name":"Casa (mare)","masterPassword":")x" + std::string(kKitPassword) + "\"}");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(created, m, std::regex(R"re("id":"([0-9a-f]{32})".*"secretKey":"(A1-[0-9A-Z-]{32})")re")))
      << "vault_create did not answer a vault and its Secret Key";
  const std::string id = m[1];
  const std::string secret_key = m[2];

  // The dialog answers "Kit emergenza.txt"; the kit is written as "Kit emergenza.pdf".
  const fs::path pdf = tmp_ / "Kit emergenza.pdf";
  EXPECT_EQ(call("emergency_kit_save", R"({"vaultId":")" + id + "\"}"), ok(R"({"path":")" + pdf.string() + "\"}"));
  EXPECT_FALSE(fs::exists(tmp_ / "Kit emergenza.txt"));
  struct stat st {};
  ASSERT_EQ(::stat(pdf.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No dialog answer is left: the next save is cancelled.
  EXPECT_EQ(call("emergency_kit_save", R"({"vaultId":")" + id + "\"}"),
            R"({"ok":false,"data":null,"error":{"code":"cancelled","message":"operazione annullata dall'utente"}})");

  int status = 0;
  const std::string checked = run("qpdf --check '" + pdf.string() + "' 2>&1", status);
  EXPECT_EQ(status, 0) << checked;
  run("pdftoppm -r 150 -png -singlefile '" + pdf.string() + "' '" + (tmp_ / "page").string() + "' 2>&1", status);
  ASSERT_EQ(status, 0) << "pdftoppm failed";
  std::string read = run("zbarimg --raw -q '" + (tmp_ / "page.png").string() + "' 2>/dev/null", status);
  ASSERT_EQ(status, 0) << "zbarimg found no code";
  while (!read.empty() && (read.back() == '\n' || read.back() == '\r')) read.pop_back();
  EXPECT_TRUE(read == secret_key) << "the QR code holds another text than the vault's Secret Key";

  EXPECT_EQ(call("vault_lock"), ok("null"));
  EXPECT_EQ(call("emergency_kit_save", R"({"vaultId":")" + id + "\"}"),
            R"({"ok":false,"data":null,"error":{"code":"locked","message":"la cassaforte è bloccata"}})");
  runner_.close_input();
  runner_.rest();
  EXPECT_EQ(runner_.wait(), 0);
}

}  // namespace
}  // namespace quorel::commands
