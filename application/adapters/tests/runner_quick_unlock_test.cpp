// The command runner with --system-quick-unlock on a private bus (gnome-keyring, and our
// stand-in for polkit and logind): quick unlock is switched on with the master password and then
// opens the vault with the system's verification alone, in the same run and in the next one, and
// is refused when the verification is dismissed or the user has signed in anew.

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "dbusmock_bus.hpp"
#include "private_keyring.hpp"
#include "quorel/service/testing/doubles.hpp"

namespace quorel::adapters {
namespace {

// Test-only credentials; they protect nothing.
constexpr std::string_view kPassword = "Quercia-Ombrello-Vento-Lontano-1987";

class RunnerQuickUnlock : public ::testing::Test {
 protected:
  void SetUp() override {
    int out = -1;
    const char* source = std::getenv("QUOREL_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    ASSERT_TRUE(standin.start({"/usr/bin/python3", std::string(source) + "/quorel-platform/tests/polkit_standin.py",
                               keyring.address()},
                              {}, &out));
    ASSERT_EQ(platform::dbusmock_testing::mock_read_line(out), "ready");
    ::close(out);
  }

  // Runs the runner over the lines with the private bus as both its buses; its whole output.
  std::vector<std::string> run(const std::vector<std::string>& flags, const std::vector<std::string>& lines) {
    auto env = keyring.bus().env();
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + keyring.address());
    env.push_back("QUOREL_TEST_EFFECTIVE_UID=1000");
    std::vector<std::string> argv{QUOREL_COMMANDS_RUNNER};
    argv.insert(argv.end(), flags.begin(), flags.end());
    std::string input;
    for (const auto& l : lines) input += l + "\n";
    platform::keyring_testing::ChildProcess child;
    int out = -1;
    child.start(argv, env, &input, &out);
    std::string text;
    char chunk[1024];
    for (ssize_t n; (n = ::read(out, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    ::close(out);
    EXPECT_EQ(child.wait(), 0);
    std::vector<std::string> result;
    std::size_t at = 0;
    for (std::size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) result.push_back(text.substr(at, nl - at));
    return result;
  }

  void control(const char* method, GVariant* args) {
    GDBusConnection* c = keyring.bus().connect();
    GVariant* r = g_dbus_connection_call_sync(c, "org.quorel.Test", "/org/quorel/Test", "org.quorel.Test.Control",
                                              method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    EXPECT_NE(r, nullptr) << method;
    if (r != nullptr) g_variant_unref(r);
    g_dbus_connection_close_sync(c, nullptr, nullptr);
    g_object_unref(c);
  }

  static std::string quick_unlock_line(const std::string& id) {
    return R"({"cmd":"vault_unlock","args":{"vaultId":")" + id + R"(","options":{"quickUnlock":true}}})";
  }

  platform::keyring_testing::PrivateKeyring keyring;
  platform::dbusmock_testing::MockChild standin;
};

const std::string kUnlocked = R"({"cmd":"vault_unlock","reply":{"ok":true,"data":{"itemCount":0},"error":null}})";
const std::vector<std::string> kFlags = {"--system-store", "--system-quick-unlock"};

TEST_F(RunnerQuickUnlock, SwitchedOnItOpensTheVaultWithoutThePassword) {
  auto flags = kFlags;
  flags.push_back("--fast-kdf");
  const auto first = run(flags, {R"({"cmd":"vault_create","args":{"name":"Casa","masterPassword":")" +
                                     std::string(kPassword) + "\"}}",
                                 R"({"cmd":"quick_unlock_status","args":{}})"});
  ASSERT_EQ(first.size(), 2u);
  std::smatch id_match;
  ASSERT_TRUE(std::regex_search(first[0], id_match, std::regex("\"id\":\"([0-9a-f]{32})\""))) << "creation failed";
  const std::string id = id_match[1];
  EXPECT_NE(first[1].find(R"("available":true,"enabled":false)"), std::string::npos) << first[1];

  const std::string unlock_password = R"({"cmd":"vault_unlock","args":{"vaultId":")" + id + R"(","masterPassword":")" +
                                      std::string(kPassword) + R"(","options":{"quickUnlock":false}}})";
  const auto second = run(kFlags, {unlock_password,
                                   R"({"cmd":"quick_unlock_set","args":{"enabled":true,"masterPassword":")" +
                                       std::string(kPassword) + "\"}}",
                                   R"({"cmd":"vault_lock","args":{}})", quick_unlock_line(id)});
  ASSERT_EQ(second.size(), 5u);  // with the locked event
  EXPECT_NE(second[1].find(R"("available":true,"enabled":true)"), std::string::npos) << second[1];
  EXPECT_EQ(second[4], kUnlocked);

  // A later run of the same sign-in: the keyring keeps the key and the session's protection.
  EXPECT_EQ(run(kFlags, {quick_unlock_line(id)}), std::vector<std::string>{kUnlocked});

  // The user dismisses the verification: cancelled, and nothing is counted against them.
  control("SetPolkit", g_variant_new("(s)", "dismissed"));
  auto dismissed = run(kFlags, {quick_unlock_line(id)});
  ASSERT_EQ(dismissed.size(), 1u);
  EXPECT_NE(dismissed[0].find(R"("code":"cancelled")"), std::string::npos) << dismissed[0];
  control("SetPolkit", g_variant_new("(s)", "yes"));
  EXPECT_EQ(run(kFlags, {quick_unlock_line(id)}), std::vector<std::string>{kUnlocked});

  // A new sign-in: the master password is needed first.
  control("SetSession", g_variant_new("(sbb)", "32", TRUE, FALSE));
  auto renewed = run(kFlags, {quick_unlock_line(id)});
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_NE(renewed[0].find("primo sblocco dopo il riavvio"), std::string::npos) << renewed[0];
  // The password renews it for the new session.
  EXPECT_EQ(run(kFlags, {unlock_password, R"({"cmd":"vault_lock","args":{}})", quick_unlock_line(id)}).back(),
            kUnlocked);
}

}  // namespace
}  // namespace quorel::adapters
