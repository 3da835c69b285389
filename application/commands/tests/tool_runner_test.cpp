// The tool commands end to end through the command runner: the clipboard delay from the settings
// file, the generator and the strength rating, a saved item's one-time code against an HMAC
// computed here, the health report, the breach check against a range server on 127.0.0.1, quick
// unlock switched on and off, and the activity ping.

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "envelopes.hpp"
#include "quorel/records/settings.hpp"
#include "quorel/service/testing/doubles.hpp"
#include "quorel/service/testing/range_server.hpp"
#include "runner_process.hpp"

namespace quorel::commands {
namespace {

using testing::RunnerProcess;
using testing::ok;

// Test-only values; they protect nothing.
constexpr std::string_view kPassword = "Quercia-Ombrello-Vento-Lontano-1987";
constexpr std::string_view kTotpKey = "JBSWY3DPEHPK3PXP";  // the bytes "Hello!" DE AD BE EF
// The same key already decoded: 16 Base32 characters of 5 bits each make 80 bits, so 10 bytes.
// hotp6 works from these, which keeps the expected code independent of the program's own Base32
// decoding.
constexpr std::array<std::uint8_t, 10> kTotpKeyBytes{0x48, 0x65, 0x6c, 0x6c, 0x6f, 0x21, 0xde, 0xad, 0xbe, 0xef};

// Masks both test secrets in text bound for a failure message. The argument is taken by value, so
// the caller's string keeps its content.
std::string hide(std::string text) {
  for (std::string_view secret : {kPassword, kTotpKey}) {
    // The search resumes where the replacement now stands; since "<secret>" contains neither
    // secret, each pass leaves one occurrence fewer and the loop ends.
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "<secret>");
    }
  }
  return text;
}

// HOTP (RFC 4226) with HMAC-SHA-1 over the big-endian counter, 6 digits.
std::string hotp6(std::uint64_t counter) {
  std::array<std::uint8_t, 8> message{};
  // Fills from the last byte backwards, taking the lowest 8 bits and shifting the counter each
  // step: 0x0102 puts 02 at index 7 and 01 at index 6, the rest staying zero.
  for (int i = 7; i >= 0; --i, counter >>= 8) message[static_cast<std::size_t>(i)] = counter & 0xff;
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  HMAC(EVP_sha1(), kTotpKeyBytes.data(), static_cast<int>(kTotpKeyBytes.size()), message.data(), message.size(),
       mac.data(), &size);
  // The low four bits of the last byte choose where to read. The offset is at most 15, so the four
  // bytes taken end at index 18 at the latest, inside the 20 bytes of a SHA-1 MAC.
  const unsigned offset = mac[size - 1] & 0x0f;
  // Masking the top bit leaves a 31-bit number, so the result is the same whether it is read as
  // signed or unsigned.
  const std::uint32_t bits = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                             (std::uint32_t{mac[offset + 1]} << 16) | (std::uint32_t{mac[offset + 2]} << 8) |
                             mac[offset + 3];
  // The remainder has at most six digits, so the padding length below can't underflow. Converting
  // to text drops leading zeros, which are then put back: 1234 becomes "001234".
  std::string code = std::to_string(bits % 1'000'000);
  return std::string(6 - code.size(), '0') + code;
}

using service::testing::RangeServer;


// The settings file the runner finds at start: breach check on, copies cleared after 60 seconds.
std::filesystem::path settings_written(const std::filesystem::path& home) {
  records::Settings settings;
  settings.breach_check = true;
  settings.clipboard_clear_seconds = 60;
  std::filesystem::create_directories(home / "Quorel");
  const auto text = records::settings_record_write(settings);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the path is returned and a runner can be started on it.
  std::ofstream(home / "Quorel" / "settings.json", std::ios::binary) << text.view();
  return home;
}

class ToolRunnerTest : public ::testing::Test {
 protected:
  // settings_written is evaluated as an argument, so the settings file is on disk before the
  // runner's constructor begins.
  ToolRunnerTest() : runner_(settings_written(tmp_.path()), {"--fast-kdf", "--breach-url", server_.base()}) {}

  // Sends one call and answers its reply envelope; event lines before it are skipped.
  std::string call(const std::string& command, const std::string& args = "{}") {
    // Both strings are pasted in unescaped, so args must already be a valid JSON object.
    const std::string line = R"({"cmd":")" + command + R"(","args":)" + args + "}";
    runner_.send(line);
    const std::string head = R"({"cmd":")" + command + R"(","reply":)";
    while (auto got = runner_.next_line()) {
      if (!got->starts_with("{\"cmd\":")) continue;
      EXPECT_TRUE(got->starts_with(head) && got->ends_with("}")) << hide(*got);
      // An answer to another command has already failed the check above; it is returned whole
      // because there is no matching head to cut off.
      if (!got->starts_with(head)) return *got;
      // Drops the head and the envelope's closing brace: {"cmd":"vault_lock","reply":X} yields X.
      return got->substr(head.size(), got->size() - head.size() - 1);
    }
    // Running out of lines records a failure without stopping the test, so the caller goes on with
    // an empty reply.
    ADD_FAILURE() << "no answer to " << command;
    return {};
  }

  // Saves a login and answers its id.
  std::string save_login(const std::string& fields) {
    // The fields are the inside of a JSON object, without braces, appended after the kind. The
    // reply is kept in a named string because the match results point into it.
    const std::string got = call("item_save", R"({"item":{"kind":"login",)" + fields + "}}");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(got, m, std::regex(R"re(^\{"ok":true,"data":\{"id":"([0-9a-f]{32})")re")))
        << hide(got);
    return m.empty() ? std::string() : std::string(m[1]);
  }

  // Declaration order matters: the folder and the server are built before the runner that uses
  // them, and destruction runs in reverse, so the runner goes first.
  service::testing::TempFolder tmp_;
  RangeServer server_;
  RunnerProcess runner_;
};

// One runner serves the whole test and later steps rely on earlier ones: the locked answer needs
// to come before the vault is created, and the counts of 4 include the login saved for the
// one-time code.
TEST_F(ToolRunnerTest, ToolsOnAVaultMadeThroughTheRunner) {
  // No vault needed: the clipboard delay comes from the settings file.
  EXPECT_EQ(call("clipboard_copy", R"({"value":"Faggio-Sentiero-42"})"), ok(R"({"clearsInSeconds":60})"));
  const std::string generated = call(
      "generator_generate",
      R"({"options":{"mode":"password","length":24,"lowercase":true,"uppercase":true,"digits":true,"symbols":false,"excludeAmbiguous":true}})");
  EXPECT_TRUE(std::regex_search(generated, std::regex(R"re(^\{"ok":true,"data":\{"password":"[A-Za-z0-9]{24}","entropyBits":)re")))
      << generated;
  EXPECT_TRUE(call("strength_estimate", R"({"password":"password"})")
                  .starts_with(R"({"ok":true,"data":{"score":0,"label":"Pessima",)"));
  EXPECT_EQ(call("breach_check"), R"({"ok":false,"data":null,"error":{"code":"locked","message":"la cassaforte è bloccata"}})");

  const std::string created = call("vault_create", R"({"name":"Casa","masterPassword":")" + std::string(kPassword) + "\"}");
  ASSERT_TRUE(created.starts_with(R"({"ok":true,)")) << hide(created);

  // The one-time code of a saved item, against HMAC-SHA-1 computed here at the time of the call.
  const std::string totp_item = save_login(R"("title":"Posta","password":"Betulla-Torrente-Vela-9","totp":")" +
                                           std::string(kTotpKey) + "\"");
  // The clock is read on both sides of the call because the runner uses real time and a 30-second
  // step may turn in between.
  const auto before = static_cast<std::uint64_t>(std::time(nullptr));
  const std::string code = call("totp_code", R"({"id":")" + totp_item + "\"}");
  const auto after = static_cast<std::uint64_t>(std::time(nullptr));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(code, m, std::regex(R"re(\{"ok":true,"data":\{"code":"(\d{6})","remaining":(\d+),"period":30\},"error":null\})re")))
      << "unexpected totp_code reply";
  const std::string got_code = m[1];
  const int remaining = std::stoi(m[2]);
  EXPECT_GE(remaining, 1);
  EXPECT_LE(remaining, 30);
  // Within one step only a single counter is possible. If the step turned, say from 59 to 60
  // seconds, the code may belong to counter 1 or counter 2, and either is accepted.
  if (before / 30 == after / 30) {
    EXPECT_EQ(got_code, hotp6(before / 30));
    EXPECT_EQ(remaining, static_cast<int>(30 - before % 30));
  } else {
    EXPECT_TRUE(got_code == hotp6(before / 30) || got_code == hotp6(after / 30));
  }

  // SHA-1 of "password" is 5BAA6 1E4C9B93F3F0682250B6CF8331B7EE68FD8; of "hunter2" F3BBB...
  server_.body("5BAA6", "1E4C9B93F3F0682250B6CF8331B7EE68FD8:3861493\r\n");
  const std::string first = save_login(R"("title":"Forum","password":"password","urls":["https://forum.example.org"])");
  const std::string second = save_login(R"("title":"Negozio","password":"password")");
  const std::string other = save_login(R"("title":"Gioco","password":"hunter2")");
  const std::string report = call("breach_check");
  const std::string hit = R"(","count":3861493})";
  // The two hits may come in either order, so both arrangements are accepted.
  EXPECT_TRUE(report == ok(R"({"checked":4,"breached":[{"id":")" + first + hit + R"(,{"id":")" + second + hit + "]}") ||
              report == ok(R"({"checked":4,"breached":[{"id":")" + second + hit + R"(,{"id":")" + first + hit + "]}"))
      << report;
  auto asked = server_.asked();
  // Sorting brings equal prefixes together, which adjacent_find needs to spot a repeat. Four
  // logins hold three distinct passwords, hence three requests.
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked.size(), 3u);  // one request a distinct prefix
  EXPECT_TRUE(std::adjacent_find(asked.begin(), asked.end()) == asked.end());
  EXPECT_TRUE(server_.padded());
  (void)other;

  const std::string health = call("password_health");
  EXPECT_TRUE(std::regex_search(health, std::regex(R"re(^\{"ok":true,"data":\{"checked":4,"checkedAt":\d+,"summary":\{"weak":)re")))
      << health;
  EXPECT_TRUE(health.find("[\"" + first + "\",\"" + second + "\"]") != std::string::npos ||
              health.find("[\"" + second + "\",\"" + first + "\"]") != std::string::npos)
      << "the two logins sharing a password form one group: " << health;

  // Quick unlock on, with the runner's stand-in for the system's user verification, then off.
  const std::string off = ok(R"({"available":true,"enabled":false,"method":"windows_hello","reason":null,"expiresAt":null})");
  EXPECT_EQ(call("quick_unlock_status"), off);
  const auto now = std::time(nullptr);
  const std::string on = call("quick_unlock_set", R"({"enabled":true,"masterPassword":")" + std::string(kPassword) + "\"}");
  ASSERT_TRUE(std::regex_match(on, m, std::regex(R"re(\{"ok":true,"data":\{"available":true,"enabled":true,"method":"windows_hello","reason":null,"expiresAt":(\d+)\},"error":null\})re")))
      << hide(on);
  const long long expires = std::stoll(m[1]);
  // The expiry must lie 14 days (1209600 seconds) after some moment of the call, so it is bounded
  // by clock readings taken before and after it.
  EXPECT_GE(expires, now + 14 * 86400);
  EXPECT_LE(expires, std::time(nullptr) + 14 * 86400);
  // Asking for the status must repeat the same expiry, not a renewed one.
  EXPECT_EQ(call("quick_unlock_status"), on);
  EXPECT_EQ(call("quick_unlock_set", R"({"enabled":false})"), off);
  EXPECT_EQ(call("quick_unlock_set", R"({"enabled":true,"masterPassword":"Sbagliata-Del-Tutto-2024"})"),
            R"({"ok":false,"data":null,"error":{"code":"unlock_failed","message":"sblocco non riuscito: credenziali errate o dati alterati"}})");

  EXPECT_EQ(call("session_touch"), ok("null"));
  // End of input is what tells the runner to finish; its remaining output is taken before waiting
  // for exit code 0.
  runner_.close_input();
  runner_.rest();
  EXPECT_EQ(runner_.wait(), 0);
}

// Covers a missing range path, a path without its closing slash given in the "=" form, and the
// flag with no value.
TEST(ToolRunnerFlags, ABreachAddressNotEndingInRangeStopsItBeforeAnyCall) {
  service::testing::TempFolder tmp;
  const std::vector<std::vector<std::string>> refused{{"--breach-url", "http://127.0.0.1:1/"},
                                                      {"--breach-url=http://127.0.0.1:1/range"},
                                                      {"--breach-url"}};
  for (const auto& flags : refused) {
    RunnerProcess runner(tmp.path(), flags);
    // A call is sent all the same, so that empty output shows it went unanswered; exit code 2 then
    // tells the refusal from a normal end.
    runner.send(R"({"cmd":"vault_list","args":{}})");
    runner.close_input();
    EXPECT_TRUE(runner.rest().empty()) << flags.back();
    EXPECT_EQ(runner.wait(), 2) << flags.back();
  }
}

}  // namespace
}  // namespace quorel::commands
