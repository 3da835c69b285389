// The sync commands through the command runner, against the local account server: the runner is
// pointed at it by the environment variable the service reads, as a script would do it.

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "quorel/service/testing/account_server.hpp"
#include "quorel/service/testing/doubles.hpp"
#include "runner_process.hpp"

namespace quorel::commands {
namespace {

using service::testing::AccountServer;
using testing::RunnerProcess;

// Ids and times change from run to run.
std::string masked(std::string text) {
  // Ids are masked first because a group pair inside one, such as "1234-5678", would also match
  // the pattern for link codes below.
  text = std::regex_replace(text, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"), "<uuid>");
  // Ten digits starting with 1 cover Unix seconds from 2001 to 2033. The word boundaries keep the
  // pattern from cutting into a longer number.
  text = std::regex_replace(text, std::regex("\\b1[0-9]{9}\\b"), "<t>");
  // Two groups of four from the digits and capitals without I, L, O and U. The pattern has no
  // boundaries, so it also finds the code at the end of the link's URL.
  text = std::regex_replace(text, std::regex("[0-9A-HJKMNP-TV-Z]{4}-[0-9A-HJKMNP-TV-Z]{4}"), "<code>");
  return text;
}

// Runs the real runner process against an account server held by the test, so what is checked is
// the exact lines on the runner's output and, on the other side, the requests the server recorded.
class SyncRunnerTest : public ::testing::Test {
 protected:
  SyncRunnerTest() : runner_(tmp_.path(), {}, {"QUOREL_DEV_SYNC_ORIGIN=" + server_.origin()}) {}

  // Sends one call; answers the lines it gave (events, then the reply or the rejection).
  std::vector<std::string> call(const std::string& command, const std::string& args = "{}") {
    // The arguments are pasted in as raw JSON, so a test can send values of the wrong type or
    // leave keys out.
    runner_.send(R"({"cmd":")" + command + R"(","args":)" + args + "}");
    std::vector<std::string> lines;
    while (auto got = runner_.next_line()) {
      lines.push_back(*got);
      // A line starting with "cmd" closes the call, whether it is a reply or a rejection. The
      // lines before it are events, so the order in the list is the order in which the runner
      // wrote them.
      if (got->starts_with("{\"cmd\":")) return lines;
    }
    // Reached only when the runner's output ends before an answer comes.
    ADD_FAILURE() << "no answer to " << command;
    return lines;
  }
  // Gives the last line with its outer "cmd" object still around it, so replies and rejections can
  // be told apart. Any events of the call are dropped; tests that care about them use `call`.
  std::string reply(const std::string& command, const std::string& args = "{}") {
    auto lines = call(command, args);
    return lines.empty() ? std::string() : lines.back();
  }

  // The order of these members matters: the runner's constructor needs the folder's path and the
  // server's origin, and destruction in reverse order ends the runner before the server and the
  // folder go away.
  service::testing::TempFolder tmp_;
  AccountServer server_;
  RunnerProcess runner_;
};

// One link followed from start to end: unlinked, linking, active, unlinked again. Each step needs
// the state left by the one before, so calls cannot be moved around freely.
TEST_F(SyncRunnerTest, LinkAndManageDevicesWithExactEnvelopes) {
  EXPECT_EQ(reply("sync_status"),
            R"({"cmd":"sync_status","reply":{"ok":true,"data":{"state":"unlinked","accountEmail":null,)"
            R"("deviceId":null,"lastContactAt":null},"error":null}})");

  // Refused arguments: no envelope, nothing sent, no key made.
  for (const std::string args : {R"({"lang":"it"})", R"({"lang":"EN","openBrowser":false})",
                                 R"({"lang":"de","openBrowser":false})", R"({"lang":null,"openBrowser":true})"}) {
    // The four payloads lack openBrowser, give the language in capitals, give a language that is
    // not accepted, and give null. All must be rejected while the arguments are read, so there is
    // no reply envelope.
    EXPECT_TRUE(reply("sync_link_start", args).starts_with(R"({"cmd":"sync_link_start","rejected":)")) << args;
  }
  // Also shows that sync_status above was answered without asking the server.
  EXPECT_TRUE(server_.requests().empty());

  auto started = call("sync_link_start", R"({"lang":"it","openBrowser":false})");
  // Exactly one event, and it comes before the reply, so a listener knows of the linking state by
  // the time the command answers.
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0], R"({"event":"sync-state-changed","payload":{"state":"linking","accountEmail":null,)"
                        R"("deviceId":null,"lastContactAt":null}})");
  // The code appears twice, by itself and at the end of the URL, and the "it" in the path follows
  // the requested language.
  EXPECT_EQ(masked(started[1]), R"({"cmd":"sync_link_start","reply":{"ok":true,"data":{"code":"<code>",)"
                                R"("expiresAt":<t>,"url":"https://area.quorel.app/it/collega/<code>"},"error":null}})");
  std::smatch m;
  // The code is taken from the unmasked line. The match only points into that string, so
  // started[1] must stay unchanged until m[1] is used for the approval below.
  ASSERT_TRUE(std::regex_search(started[1], m, std::regex(R"re("code":"([^"]+)")re")));
  // Nobody has approved the code yet, so polling gives pending and still counts as a success.
  EXPECT_EQ(reply("sync_link_poll"),
            R"({"cmd":"sync_link_poll","reply":{"ok":true,"data":{"state":"pending","accountEmail":null},"error":null}})");
  EXPECT_EQ(reply("sync_link_open", R"({"lang":"en"})"),
            R"({"cmd":"sync_link_open","reply":{"ok":true,"data":null,"error":null}})");

  const std::string self = server_.approve(m[1]);
  // A second device gives the rename and the revocation below a target other than the runner's own
  // device.
  const std::string other = server_.device_add("Tablet", "android");
  auto approved = call("sync_link_poll");
  // Only the first and last lines are fixed: the change to active must come first and the reply
  // last, with room for other events between them.
  ASSERT_GE(approved.size(), 2u);
  EXPECT_EQ(masked(approved.front()),
            R"({"event":"sync-state-changed","payload":{"state":"active","accountEmail":"anna.rossi@example.com",)"
            R"("deviceId":"<uuid>","lastContactAt":<t>}})");
  EXPECT_EQ(approved.back(), R"({"cmd":"sync_link_poll","reply":{"ok":true,"data":{"state":"approved",)"
                             R"("accountEmail":"anna.rossi@example.com"},"error":null}})");

  // The server's list is combined with what the runner knows of itself: isThis is true for its own
  // device and false for the tablet, which was added directly on the server and has not been seen
  // yet.
  EXPECT_EQ(masked(reply("sync_refresh")),
            R"({"cmd":"sync_refresh","reply":{"ok":true,"data":{"status":{"state":"active",)"
            R"("accountEmail":"anna.rossi@example.com","deviceId":"<uuid>","lastContactAt":<t>},"devices":[)"
            R"({"id":"<uuid>","name":null,"platform":"windows","state":"active","linkedAt":<t>,"lastSeenOn":<t>,)"
            R"("isThis":true},{"id":"<uuid>","name":"Tablet","platform":"android","state":"active","linkedAt":<t>,)"
            R"("lastSeenOn":null,"isThis":false}],"pausedBySupport":false},"error":null}})");

  // The spaces around the name are trimmed, so " Tablet di casa " is answered as "Tablet di casa".
  EXPECT_EQ(masked(reply("sync_device_rename", R"({"deviceId":")" + other + R"(","name":" Tablet di casa "})")),
            R"({"cmd":"sync_device_rename","reply":{"ok":true,"data":{"id":"<uuid>","name":"Tablet di casa",)"
            R"("platform":"android","state":"active","linkedAt":<t>,"lastSeenOn":null,"isThis":false},"error":null}})");
  // An empty id is still a string, so it passes the argument reading and is refused by the
  // service, with an envelope.
  EXPECT_EQ(reply("sync_device_rename", R"({"deviceId":"","name":"x"})"),
            R"({"cmd":"sync_device_rename","reply":{"ok":false,"data":null,"error":{"code":"invalid_input",)"
            R"("message":"dispositivo non valido"}}})");

  // Remembers how many requests were made, so the two bad revocations that follow can be shown to
  // send none.
  const auto sent = server_.requests().size();
  // Reasons are matched with their case: "Lost" is rejected here while "lost" is accepted below.
  // The call after this one leaves the reason out altogether.
  EXPECT_TRUE(reply("sync_device_revoke", R"({"deviceId":")" + other + R"(","reason":"Lost"})")
                  .starts_with(R"({"cmd":"sync_device_revoke","rejected":)"));
  EXPECT_TRUE(reply("sync_device_revoke", R"({"deviceId":")" + other + R"("})")
                  .starts_with(R"({"cmd":"sync_device_revoke","rejected":)"));
  EXPECT_EQ(server_.requests().size(), sent);
  const std::string revoked = masked(reply("sync_device_revoke", R"({"deviceId":")" + other + R"(","reason":"lost"})"));
  EXPECT_TRUE(revoked.starts_with(R"({"cmd":"sync_device_revoke","reply":{"ok":true,"data":{"status":{"state":"active")"))
      << revoked;
  // The revoked tablet is gone from the server too, which leaves the runner's own device.
  EXPECT_EQ(server_.devices().size(), 1u);

  // The approval used up the link request, so there is no page left to open and the answer is the
  // same as for an expired code.
  EXPECT_EQ(reply("sync_link_open", R"({"lang":"it"})"),
            R"({"cmd":"sync_link_open","reply":{"ok":false,"data":null,"error":{"code":"sync_link_expired",)"
            R"("message":"richiesta di collegamento scaduta: generane un'altra"}}})");
  // Cancelling with no link under way is a success, so a caller need not check the state first.
  EXPECT_EQ(reply("sync_link_cancel"), R"({"cmd":"sync_link_cancel","reply":{"ok":true,"data":null,"error":null}})");

  // The reply to sync_status never comes with an event.
  EXPECT_EQ(call("sync_status").size(), 1u);
  // Unlinking gives its event first and then a reply with the same status. The refresh after it
  // fails because the device no longer belongs to an account.
  auto unlinked = call("sync_unlink_local");
  ASSERT_EQ(unlinked.size(), 2u);
  EXPECT_EQ(unlinked[0], R"({"event":"sync-state-changed","payload":{"state":"unlinked","accountEmail":null,)"
                         R"("deviceId":null,"lastContactAt":null}})");
  EXPECT_EQ(unlinked[1], R"({"cmd":"sync_unlink_local","reply":{"ok":true,"data":{"state":"unlinked",)"
                         R"("accountEmail":null,"deviceId":null,"lastContactAt":null},"error":null}})");
  EXPECT_EQ(reply("sync_refresh"),
            R"({"cmd":"sync_refresh","reply":{"ok":false,"data":null,"error":{"code":"sync_not_linked",)"
            R"("message":"questo dispositivo non è collegato a un account"}}})");
  // The message is evaluated only when the check fails, so front() is not called on an empty list.
  EXPECT_TRUE(server_.refusals().empty()) << server_.refusals().front();
  // The end of its input lets the runner finish by itself, so the exit status is asked for last
  // and must be 0.
  runner_.close_input();
  runner_.rest();
  EXPECT_EQ(runner_.wait(), 0);
}

TEST_F(SyncRunnerTest, AnUnreachableServerIsOffline) {
  // This fault must come out as sync_offline even though its status is 200, so the outcome is
  // decided by the failed exchange and not by the status.
  auto fault = AccountServer::Fault{200, "", {}, std::chrono::milliseconds(0), true};
  server_.fault(AccountServer::kLinkCreate, fault);
  EXPECT_EQ(reply("sync_link_start", R"({"lang":"it","openBrowser":true})"),
            R"({"cmd":"sync_link_start","reply":{"ok":false,"data":null,"error":{"code":"sync_offline",)"
            R"("message":"server della sincronizzazione non raggiungibile"}}})");
  // The server can be reached this time but answers 429, which must be told apart from being
  // offline. The 30 of Retry-After comes back in the message as the seconds to wait.
  server_.fault(AccountServer::kLinkCreate, AccountServer::Fault{429, "", {{"Retry-After", "30"}}});
  EXPECT_EQ(reply("sync_link_start", R"({"lang":"it","openBrowser":true})"),
            R"({"cmd":"sync_link_start","reply":{"ok":false,"data":null,"error":{"code":"rate_limited",)"
            R"("message":"troppe richieste al server: riprova fra 30 secondi"}}})");
}

}  // namespace
}  // namespace quorel::commands
