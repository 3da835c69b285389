// The hardware-key, recovery and master-password commands through the runner, with the one
// simulated key it plugs in: whole reply lines, with the data folder, ids, codes and times masked.

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "quorel/service/testing/doubles.hpp"
#include "runner_process.hpp"

namespace quorel::commands {
namespace {

using testing::RunnerProcess;

// Test-only credentials; they protect nothing.
constexpr std::string_view kSecurityPassword = "Quercia-Ombrello-Vento-Lontano-1987";
// The password set by the recovery; the later changes switch between this one and the first.
constexpr std::string_view kNewPassword = "Faggio-Tramonto-Scoglio-Lanterna-2044";

// Like the fixture of the general runner test, but it drops events and masks recovery codes and
// registration times too, as both differ at each run.
class SecurityRunnerTest : public ::testing::Test {
 protected:
  // The masked answer line of one call; events before it are dropped. `raw` keeps the line as sent.
  std::string answer(RunnerProcess& runner, const std::string& line, std::string* raw = nullptr) {
    runner.send(line);
    while (auto got = runner.next_line()) {
      if (!got->starts_with("{\"cmd\":")) continue;
      // Copied before masking, because the vault id and the recovery code are sent back in later
      // calls.
      if (raw != nullptr) *raw = *got;
      std::string masked = testing::runner_mask(*got, tmp_.path());
      // Only a code that begins with R1- is masked. A null recoveryCode stays null, so the
      // expected lines still tell a reply with a new code from one without.
      masked = std::regex_replace(masked, std::regex("\"recoveryCode\":\"R1-[^\"]*\""), "\"recoveryCode\":\"<code>\"");
      masked = std::regex_replace(masked, std::regex("\"registeredAt\":[0-9]+"), "\"registeredAt\":<time>");
      return masked;
    }
    ADD_FAILURE() << "no answer";
    return {};
  }

  // Gives the code without its quotes, or an empty string when the reply has none; the length
  // check at the call then fails.
  static std::string code_of(const std::string& raw) {
    std::smatch m;
    if (!std::regex_search(raw, m, std::regex("\"recoveryCode\":\"(R1-[^\"]*)\""))) return {};
    return m[1];
  }

  service::testing::TempFolder tmp_;
};

// The data is inserted as ready JSON, so a command with nothing to return passes the text null.
std::string reply(std::string_view cmd, std::string_view data) {
  return R"({"cmd":")" + std::string(cmd) + R"(","reply":{"ok":true,"data":)" + std::string(data) + R"(,"error":null}})";
}

std::string failure(std::string_view cmd, std::string_view code, std::string_view message) {
  return R"({"cmd":")" + std::string(cmd) + R"(","reply":{"ok":false,"data":null,"error":{"code":")" +
         std::string(code) + R"(","message":")" + std::string(message) + R"("}}})";
}

// The steps form a chain: enable the key, make a code, unlock with the key, unlock with the code,
// finish the recovery without a key, then change the password. Moving one changes the state the
// next expects.
TEST_F(SecurityRunnerTest, KeyRecoveryAndPasswordChangeEnvelopes) {
  RunnerProcess runner(tmp_.path(), {"--fast-kdf"});
  const std::string pw(kSecurityPassword);
  const std::string new_pw(kNewPassword);
  std::string raw;
  // The answer itself is not compared here; only the id is needed from it.
  answer(runner, R"({"cmd":"vault_create","args":{"name":"Casa","masterPassword":")" + pw + "\"}}", &raw);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(raw, m, std::regex("\"id\":\"([0-9a-f]{32})\"")));
  const std::string id = m[1];

  EXPECT_EQ(answer(runner, R"({"cmd":"hardware_key_status","args":{}})"),
            reply("hardware_key_status",
                  R"({"supported":true,"reason":null,"active":false,"keys":[],"maxKeys":4,"recoveryCode":false})"));
  // Enabling the first key also issues a recovery code, so the status turns both active and
  // recoveryCode to true.
  EXPECT_EQ(answer(runner, R"({"cmd":"hardware_key_enable","args":{"masterPassword":")" + pw + R"(","name":"Blu"}})"),
            reply("hardware_key_enable",
                  R"({"status":{"supported":true,"reason":null,"active":true,"keys":[{"slotId":"<id>","name":"Blu","registeredAt":<time>}],"maxKeys":4,"recoveryCode":true},"recoveryCode":"<code>"})"));
  // With no key operation under way, cancelling still succeeds.
  EXPECT_EQ(answer(runner, R"({"cmd":"hardware_key_cancel","args":{}})"), reply("hardware_key_cancel", "null"));
  EXPECT_EQ(answer(runner, R"({"cmd":"hardware_key_remove","args":{"slotId":"abc","masterPassword":")" + pw + "\"}}"),
            failure("hardware_key_remove", "invalid_input", "id non valido"));
  // An empty password has its own message and is not reported as a wrong one; the null pin is
  // accepted.
  EXPECT_EQ(answer(runner, R"({"cmd":"hardware_key_disable","args":{"masterPassword":"","pin":null}})"),
            failure("hardware_key_disable", "invalid_input", "password principale mancante"));

  answer(runner, R"({"cmd":"recovery_code_create","args":{"masterPassword":")" + pw + "\"}}", &raw);
  const std::string code = code_of(raw);
  // The whole code is 66 characters long, the R1- prefix included.
  ASSERT_EQ(code.size(), 66u);
  answer(runner, R"({"cmd":"vault_lock","args":{}})");
  // Shows that the vault still opens with password and key after the new code was made.
  EXPECT_EQ(answer(runner, R"({"cmd":"vault_unlock","args":{"vaultId":")" + id + R"(","masterPassword":")" + pw +
                               R"(","options":{"quickUnlock":false,"useHardwareKey":true}}})"),
            reply("vault_unlock", R"({"itemCount":0})"));
  // The recovery unlock below has to start from a locked vault.
  answer(runner, R"({"cmd":"vault_lock","args":{}})");

  // A malformed code gets its own error code, unlike a wrong password, which gives unlock_failed.
  EXPECT_EQ(answer(runner, R"({"cmd":"vault_unlock_recovery","args":{"vaultId":")" + id + R"(","recoveryCode":"R1"}})"),
            failure("vault_unlock_recovery", "recovery_code_invalid",
                    "codice di recupero non valido: controlla prefisso, lunghezza e caratteri"));
  // The recovery unlock alone does not remove the key: requiresHardwareKey stays true until the
  // recovery is finished.
  EXPECT_EQ(answer(runner, R"({"cmd":"vault_unlock_recovery","args":{"vaultId":")" + id + R"(","recoveryCode":")" + code + "\"}}"),
            reply("vault_unlock_recovery",
                  R"({"vault":{"id":"<id>","name":"Casa","path":"<home>/Quorel/vaults/Casa.quorel","quickUnlockEnabled":false,"requiresHardwareKey":true,"external":false},"hardwareKeyActive":true})"));
  // A rejected mode leaves the recovery open, so the next call can still finish it.
  EXPECT_EQ(answer(runner, R"({"cmd":"recovery_finish","args":{"newMasterPassword":")" + new_pw + R"(","mode":"sideways"}})"),
            R"({"cmd":"recovery_finish","rejected":"invalid args `mode` for command `recovery_finish`: unknown variant `sideways`, expected `new_hardware_key` or `disable_hardware_key`"})");
  // The mode may also be an object with the variant as its key and null as its value. Turning the
  // key off still returns a new recovery code.
  EXPECT_EQ(answer(runner, R"({"cmd":"recovery_finish","args":{"newMasterPassword":")" + new_pw +
                               R"(","mode":{"disable_hardware_key":null},"name":"Chiave"}})"),
            reply("recovery_finish", R"({"itemCount":0,"recoveryCode":"<code>","secretKey":null})"));

  // Giving the recovery's password as the current one proves that the recovery really set it.
  // Without rotate no new code is made. Both key counts are zero because the recovery turned the
  // key off.
  EXPECT_EQ(answer(runner, R"({"cmd":"master_password_change","args":{"currentPassword":")" + new_pw +
                               R"(","newPassword":")" + pw + R"(","dropMissingKeys":false,"rotate":false,"pin":null}})"),
            reply("master_password_change", R"({"keysKept":0,"keysRemoved":0,"recoveryCode":null})"));
  // With rotate set, the same change also returns a new recovery code.
  EXPECT_EQ(answer(runner, R"({"cmd":"master_password_change","args":{"currentPassword":")" + pw + R"(","newPassword":")" +
                               new_pw + R"(","dropMissingKeys":false,"rotate":true}})"),
            reply("master_password_change", R"({"keysKept":0,"keysRemoved":0,"recoveryCode":"<code>"})"));
  // By now the current password given here is out of date, yet the reply names the missing
  // argument: arguments are checked before passwords. The missing pin is not reported, as the call
  // above succeeded without one.
  EXPECT_EQ(answer(runner, R"({"cmd":"master_password_change","args":{"currentPassword":")" + pw + R"(","newPassword":")" +
                               new_pw + R"(","rotate":true}})"),
            R"({"cmd":"master_password_change","rejected":"invalid args `dropMissingKeys` for command `master_password_change`: command master_password_change missing required key dropMissingKeys"})");
}

}  // namespace
}  // namespace quorel::commands
