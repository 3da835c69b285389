// The unlock commands of the program's table, in-process on a real service with the in-memory
// adapters, from the states a recovery cut short leaves on a computer that keeps no Secret Key:
// what the window is answered, and that the user's password and their Kit's key get them in.
#include "envelopes.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <string_view>

#include "harness.hpp"
#include "quorel/commands/command_table.hpp"
#include "quorel/service/service.hpp"
#include "quorel/service/testing/doubles.hpp"

namespace quorel::commands {
namespace unlock_commands {
namespace {

using testing::Harness;

// Test-only credentials; they protect nothing.
constexpr std::string_view kPassword = "Quercia-Ombrello-Vento-Lontano-1987";
constexpr std::string_view kNewPassword = "Faggio-Tramonto-Scoglio-Lanterna-2044";

class UnlockCommandsTest : public ::testing::Test {
 protected:
  UnlockCommandsTest() : harness_(command_table()) {
    auto adapters = doubles_.adapters();
    service_ = service::service_new(testing::service_folders_in(tmp_.path()), std::move(adapters), {});
    harness_.host().state().register_service(service_);
  }

  std::string call(std::string_view command, const std::string& payload) {
    auto answer = harness_.send(std::string(command), payload);
    EXPECT_TRUE(harness_.loop().run_until([&] { return answer->count > 0; }, std::chrono::minutes(3)))
        << "no answer to " << command;
    return answer->text;
  }

  static std::string field(const std::string& reply, std::string_view name) {
    std::smatch m;
    if (!std::regex_search(reply, m, std::regex("\"" + std::string(name) + "\":\"([^\"]*)\""))) return {};
    return m[1];
  }

  std::string unlock(std::string_view password, const std::string& secret_key = {}) {
    std::string args = R"({"vaultId":")" + id_ + R"(","masterPassword":")" + std::string(password) + "\"";
    if (!secret_key.empty()) args += R"(,"secretKey":")" + secret_key + "\"";
    return call("vault_unlock", args + R"(,"options":{"quickUnlock":false}})");
  }

  service::CredentialEntry entry(service::CredentialKind kind) const { return {kind, vault_}; }

  service::testing::TempFolder tmp_;
  service::testing::Doubles doubles_;
  std::shared_ptr<service::AppService> service_;
  Harness harness_;
  std::string id_;
  core::Id vault_{};
};

TEST_F(UnlockCommandsTest, EveryStateACutRecoveryLeavesLetsTheUserInFromTheWindow) {
  const std::string created = call("vault_create", R"({"name":"Casa","masterPassword":")" + std::string(kPassword) + "\"}");
  id_ = field(created, "id");
  const std::string kit = field(created, "secretKey");
  ASSERT_EQ(id_.size(), 32u) << created;
  ASSERT_FALSE(kit.empty());
  for (std::size_t i = 0; i < 16; ++i) vault_[i] = static_cast<std::uint8_t>(std::stoi(id_.substr(2 * i, 2), nullptr, 16));
  const std::string code =
      field(call("recovery_code_create", R"({"masterPassword":")" + std::string(kPassword) + "\"}"), "recoveryCode");
  ASSERT_FALSE(code.empty());
  call("vault_lock", "{}");
  ASSERT_TRUE(doubles_.store->remove(entry(service::CredentialKind::SecretKey)));
  const auto missing = testing::failure("secret_key_missing", "Chiave segreta assente dal portachiavi di questo dispositivo");

  // Stopped before anything was written, and stopped once the new Secret Key was pending but the
  // vault not yet changed: the old password asks for the Secret Key, and the Kit's opens.
  std::vector<std::uint8_t> stale{1};
  stale.insert(stale.end(), 16, 0x3c);
  for (const bool pending : {false, true}) {
    const std::string where = pending ? "a pending key the vault never took" : "nothing pending";
    if (pending) doubles_.store->raw_set(entry(service::CredentialKind::SecretKeyPending), stale);
    EXPECT_EQ(unlock(kPassword), missing) << where;
    // A pending key tried and not opening counts like any other try; with none, nothing was tried.
    EXPECT_EQ(service_->attempts.failures, pending ? 1u : 0u) << where;
    const std::string in = unlock(kPassword, kit);
    EXPECT_TRUE(in.starts_with(R"({"ok":true,"data":{"itemCount":0)")) << where << ": " << in;
    EXPECT_FALSE(doubles_.store->raw(entry(service::CredentialKind::SecretKeyPending)).has_value()) << where;
    call("vault_lock", "{}");
    ASSERT_TRUE(doubles_.store->remove(entry(service::CredentialKind::SecretKey)));
  }

  // The recovery went in and its reply never came out: the new Secret Key is only pending (the
  // kept entry and a first-release pending entry hold the same bytes). The new password gets in
  // without typing anything, and the window is told the Kit is out of date.
  ASSERT_TRUE(call("vault_unlock_recovery", R"({"vaultId":")" + id_ + R"(","recoveryCode":")" + code + "\"}")
                  .starts_with(R"({"ok":true)"));
  const std::string finished = call("recovery_finish", R"({"newMasterPassword":")" + std::string(kNewPassword) +
                                                           R"(","mode":{"disable_hardware_key":null}})");
  ASSERT_TRUE(finished.starts_with(R"({"ok":true)")) << finished;
  call("vault_lock", "{}");
  const auto made = doubles_.store->raw(entry(service::CredentialKind::SecretKey));
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE(doubles_.store->remove(entry(service::CredentialKind::SecretKey)));
  doubles_.store->raw_set(entry(service::CredentialKind::SecretKeyPending), *made);
  const std::string in = unlock(kNewPassword);
  EXPECT_TRUE(in.starts_with(R"({"ok":true,"data":{"itemCount":0)")) << in;
  EXPECT_NE(in.find(R"("kitStale":true)"), std::string::npos) << in;
}

}  // namespace
}  // namespace unlock_commands
}  // namespace quorel::commands
