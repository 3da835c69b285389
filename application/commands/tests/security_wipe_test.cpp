// The PINs, master passwords and recovery codes of the hardware-key, recovery and password-change
// commands leave no copy behind: every heap block released while the call runs is scanned for the
// secret, on the way through the service and the simulated key and on refusals.

#include "release_scan.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <string_view>

#include "quorel/service/create.hpp"
#include "tool_fixture.hpp"

namespace quorel::commands {
namespace {

using testing::ToolCommandsTest;

// Test-only credentials; they protect nothing.
constexpr std::string_view kWipePassword = "Quercia-Ombrello-Vento-Lontano-1987";
constexpr std::string_view kWipeNewPassword = "Faggio-Tramonto-Scoglio-Lanterna-2044";
// A long text of its own, so that finding it in a released block cannot be chance.
constexpr std::string_view kPin = "PIN-9517-Ramarro-Sasso";

// Adds to the tool fixture one helper that runs a command under the release scan.
class SecurityWipeTest : public ToolCommandsTest {
 protected:
  // The reply of a call made with the scan watching for `pattern`; expects nothing left behind.
  std::string scanned(std::string_view what, std::string_view command, const std::string& payload,
                      std::string_view pattern) {
    // The payload belongs to the caller and outlives the scan, so the test's own copy of the
    // secret is not counted.
    auto sent = harness_.send(std::string(command), payload);
    std::size_t holding = 0;
    std::size_t released = 0;
    {
      quorel::test::ReleaseScan scan(pattern);
      harness_.await(sent);
      // The counts are read after the stop and copied out, as the scan ends with this block.
      scan.stop();
      holding = scan.holding();
      released = scan.released();
    }
    // A scan that saw no release would also hold nothing, so the zero below means something only
    // if this passes.
    EXPECT_GT(released, 0u) << what;
    EXPECT_EQ(holding, 0u) << what;
    // Fetched after the scan, so copies made for the test's own use do not count.
    return harness_.reply(sent);
  }
};

std::string code_in(const std::string& reply) {
  std::smatch m;
  if (!std::regex_search(reply, m, std::regex("\"recoveryCode\":\"(R1-[^\"]*)\""))) return {};
  return m[1];
}

// Each call watches for one secret, and the order matters: the vault made here is open for the
// first calls, and the code from the password change is the one used to recover it.
TEST_F(SecurityWipeTest, SecretsAreWipedThroughEveryCommand) {
  if (!quorel::test::kReleaseScanSeesFree) GTEST_SKIP() << "needs the sanitizer build's free hook";
  auto made = service::vault_create_run(*service_, "Casa", core::SecretString(kWipePassword));
  ASSERT_TRUE(made) << made.error().message;
  const std::string id = made->vault.id;
  auto key = doubles_.hardware_keys->plug_new();
  {
    // The simulated key is changed under its lock, and the block releases it before the first
    // command runs.
    std::lock_guard lock(doubles_.hardware_keys->lock);
    key->pin = std::string(kPin);
  }
  const std::string pw(kWipePassword);
  const std::string new_pw(kWipeNewPassword);
  const std::string pin(kPin);

  auto ok = [](const std::string& reply) { return reply.starts_with(R"({"ok":true)"); };
  EXPECT_TRUE(ok(scanned("enable, the PIN", "hardware_key_enable",
                         R"({"masterPassword":")" + pw + R"(","name":"Blu","pin":")" + pin + "\"}", kPin)));
  // Turns the key off again, which is why the later calls up to the recovery give no PIN.
  EXPECT_TRUE(ok(scanned("disable, the password", "hardware_key_disable",
                         R"({"masterPassword":")" + pw + R"(","pin":")" + pin + "\"}", kWipePassword)));
  // A refusal is scanned too: the PIN has been read from the arguments even though the slot id
  // matches nothing.
  EXPECT_FALSE(ok(scanned("remove refused, the PIN", "hardware_key_remove",
                          R"({"slotId":"00","masterPassword":")" + pw + R"(","pin":")" + pin + "\"}", kPin)));
  EXPECT_TRUE(ok(scanned("new code, the password", "recovery_code_create", R"({"masterPassword":")" + pw + "\"}",
                         kWipePassword)));
  // The current password is wrong on purpose. The change does not happen, so the next call can
  // still use the first password.
  EXPECT_FALSE(ok(scanned("password change refused, the new password", "master_password_change",
                          R"({"currentPassword":"Sbagliata-Davvero-Sbagliata-1","newPassword":")" + new_pw +
                              R"(","dropMissingKeys":false,"rotate":false})",
                          kWipeNewPassword)));
  const std::string rotated = scanned("password change, the current password", "master_password_change",
                                      R"({"currentPassword":")" + pw + R"(","newPassword":")" + new_pw +
                                          R"(","dropMissingKeys":false,"rotate":true})",
                                      kWipePassword);
  EXPECT_TRUE(ok(rotated));
  const std::string code = code_in(rotated);
  // Guards the substr below, which needs a full code.
  ASSERT_EQ(code.size(), 66u);
  // Recovery starts from a locked vault, and the change above left it open.
  service::lock_vault(*service_);
  // Watches for 60 of the 66 characters, starting after R1-, so a copy kept without the prefix is
  // found as well.
  EXPECT_TRUE(ok(scanned("recovery unlock, the code", "vault_unlock_recovery",
                         R"({"vaultId":")" + id + R"(","recoveryCode":")" + code + "\"}", code.substr(3, 60))));
  // Finishes the recovery opened by the call above, this time with a new key, so the PIN goes all
  // the way to the simulated key.
  EXPECT_TRUE(ok(scanned("recovery finish with a key, the PIN", "recovery_finish",
                         R"({"newMasterPassword":")" + pw + R"(","mode":"new_hardware_key","pin":")" + pin + "\"}",
                         kPin)));
}

}  // namespace
}  // namespace quorel::commands
