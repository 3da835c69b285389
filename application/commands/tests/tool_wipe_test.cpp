// Secret arguments of the tool, clipboard and quick-unlock commands and the secret replies of the
// one-time code and the generator leave no copy behind: every heap block released while the call
// runs is scanned for the secret.

#include "release_scan.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "quorel/records/command_args.hpp"
#include "quorel/service/tools.hpp"
#include "tool_fixture.hpp"

namespace quorel::commands {
namespace {

using testing::kRfcTotp;
using testing::ToolCommandsTest;

// Test-only text; it protects nothing.
constexpr std::string_view kSecret = "Castagno-Ruscello-Nebbia-7731";

class ToolWipeTest : public ToolCommandsTest {
 protected:
  // Sends the call with the scan watching until it is answered; the answer stays alive (it may
  // hold a secret reply) until the test ends.
  std::shared_ptr<testing::Answer> scanned_call(std::string_view command, const std::string& payload,
                                                std::string_view pattern, std::size_t& holding,
                                                std::size_t& released) {
    auto sent = harness_.send(std::string(command), payload);
    {
      quorel::test::ReleaseScan scan(pattern);
      harness_.await(sent);
      scan.stop();
      holding = scan.holding();
      released = scan.released();
    }
    return sent;
  }
};

TEST_F(ToolWipeTest, SecretArgumentsAreWipedOnEveryOutcome) {
  if (!quorel::test::kReleaseScanSeesFree) GTEST_SKIP() << "needs the sanitizer build's free hook";
  const std::string secret(kSecret);
  struct Case {
    std::string_view what;
    bool vault_open;
    std::string command;
    std::string payload;
  };
  const Case cases[] = {
      {"strength rated", false, "strength_estimate", R"({"password":")" + secret + "\"}"},
      {"copied", false, "clipboard_copy", R"({"value":")" + secret + "\"}"},
      {"quick unlock, vault locked", false, "quick_unlock_set", R"({"enabled":true,"masterPassword":")" + secret + "\"}"},
      {"quick unlock off", true, "quick_unlock_set", R"({"enabled":false,"masterPassword":")" + secret + "\"}"},
      {"quick unlock refused", true, "quick_unlock_set", R"({"masterPassword":")" + secret + R"(","enabled":"si"})"},
  };
  for (const auto& c : cases) {
    if (c.vault_open && !service_->session) open_vault();
    std::size_t holding = 0;
    std::size_t released = 0;
    auto answer = scanned_call(c.command, c.payload, kSecret, holding, released);
    EXPECT_EQ(answer->count, 1) << c.what;
    EXPECT_GT(released, 0u) << c.what;
    EXPECT_EQ(holding, 0u) << c.what;
  }
}

TEST_F(ToolWipeTest, TheOneTimeCodeIsWipedOnceWritten) {
  if (!quorel::test::kReleaseScanSeesFree) GTEST_SKIP() << "needs the sanitizer build's free hook";
  open_vault();
  const std::string id = save_login(R"("title":"Prova","totp":")" + std::string(kRfcTotp) + "\"");
  ASSERT_EQ(id.size(), 32u);
  clock_->set_unix(59);  // RFC 6238: 94287082
  std::size_t holding = 0;
  std::size_t released = 0;
  auto answer = scanned_call("totp_code", R"({"id":")" + id + "\"}", "94287082", holding, released);
  EXPECT_TRUE(answer->text == R"({"ok":true,"data":{"code":"94287082","remaining":1,"period":30},"error":null})");
  EXPECT_GT(released, 0u);
  EXPECT_EQ(holding, 0u);
}

// The generator's text is known only once made: the job starts the scan as soon as it has it, so
// that the frame's writing and release of the reply are watched.
std::mutex g_scan_mutex;
std::unique_ptr<quorel::test::ReleaseScan> g_scan;

struct GeneratorArgs {
  records::GeneratorOptionsDto options;
};
std::expected<GeneratorArgs, std::string> generator_read(const CallArgs& args) {
  GeneratorArgs out;
  QUOREL_ARG_TAKE(out.options, args.required<records::GeneratorOptionsDto>("options", records::generator_options_read));
  return out;
}
service::AppResult<records::GeneratedPassword> watched_generator_job(service::AppService& service,
                                                                     GeneratorArgs& args) {
  auto made = service::generator_generate_run(service, args.options);
  if (made) {
    std::lock_guard lock(g_scan_mutex);
    g_scan = std::make_unique<quorel::test::ReleaseScan>(made->password.view().substr(0, 64));
  }
  return made;
}

constexpr auto kGeneratorTable =
    make_command_table(std::array{job_command<&generator_read, &watched_generator_job>("generator_generate")});

TEST_F(ToolWipeTest, TheGeneratedPasswordIsWipedOnceWritten) {
  if (!quorel::test::kReleaseScanSeesFree) GTEST_SKIP() << "needs the sanitizer build's free hook";
  testing::Harness generator(kGeneratorTable.view());
  generator.host().state().register_service(service_);
  for (std::string_view options :
       {R"({"mode":"password","length":40,"lowercase":true,"uppercase":true,"digits":true,"symbols":true,"excludeAmbiguous":false})",
        R"({"mode":"passphrase","words":3,"separator":"-","capitalize":true,"includeDigit":true,"wordList":"italian"})"}) {
    auto sent = generator.send("generator_generate", R"({"options":)" + std::string(options) + "}");
    generator.await(sent);
    std::lock_guard lock(g_scan_mutex);
    ASSERT_TRUE(g_scan) << options;
    g_scan->stop();
    EXPECT_TRUE(sent->text.starts_with(R"({"ok":true,"data":{"password":")")) << options;
    EXPECT_GT(g_scan->released(), 0u) << options;
    EXPECT_EQ(g_scan->holding(), 0u) << options;
    g_scan.reset();
  }
}

}  // namespace
}  // namespace quorel::commands
