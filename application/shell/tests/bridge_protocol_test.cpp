/*
 * Checks the text that passes between the page and the program: calls read in, replies and event
 * deliveries written out, and the arguments with which the page starts and stops listening. The
 * parsers are given good input and near misses, and each must return an error instead of a guess.
 * The registry test follows listeners from being added to being removed or cleared, which decides
 * the handlers an event reaches.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "quorel/shell/bridge_protocol.hpp"

namespace quorel::shell {
namespace {

TEST(BridgeCallParse, ReadsIdNameAndRawArguments) {
  auto call = bridge_call_parse(R"({"id":7,"cmd":"vault_unlock","args":{"masterPassword":"s3cret","n":[1,2]}})");
  ASSERT_TRUE(call.has_value()) << call.error();
  EXPECT_EQ(call->id, 7u);
  EXPECT_EQ(call->cmd, "vault_unlock");
  // The arguments stay as the text the page sent; parsing the call does not rewrite them.
  EXPECT_EQ(call->args.view(), R"({"masterPassword":"s3cret","n":[1,2]})");

  // The id is 2^53 - 1, the largest whole number below which JavaScript numbers stay exact, and it
  // is still accepted. A call without arguments reads as an empty object.
  auto bare = bridge_call_parse(R"({"cmd":"vault_list","id":9007199254740991})");
  ASSERT_TRUE(bare.has_value()) << bare.error();
  EXPECT_EQ(bare->id, kMaxCallId);
  EXPECT_EQ(bare->args.view(), "{}");
}

TEST(BridgeCallParse, RefusesWhatIsNotACallWithoutRepeatingArguments) {
  // Includes ids that are missing, negative, fractional, quoted or one above the limit, and a name
  // given twice. The last two rows carry a secret in their arguments, one with the wrong type and
  // one followed by stray text.
  const char* cases[] = {
      R"([1,2])",
      R"({"cmd":"vault_list","args":{}})",
      R"({"id":1,"args":{}})",
      R"({"id":-1,"cmd":"vault_list"})",
      R"({"id":1.5,"cmd":"vault_list"})",
      R"({"id":9007199254740992,"cmd":"vault_list"})",
      R"({"id":"1","cmd":"vault_list"})",
      R"({"id":1,"cmd":5})",
      R"({"id":1,"cmd":"a","cmd":"b"})",
      R"({"id":1,"cmd":"a","args":"hunter2-secret"})",
      R"({"id":1,"cmd":"a","args":{"masterPassword":"hunter2-secret"}} trailing)",
  };
  for (const char* text : cases) {
    auto call = bridge_call_parse(text);
    EXPECT_FALSE(call.has_value()) << text;
    // The error may be read only when there is no value. It can end up in a log or on the page, so
    // it must not quote the arguments.
    if (!call) {
      EXPECT_EQ(call.error().find("hunter2"), std::string::npos) << call.error();
    }
  }
}

TEST(BridgeReplies, AreTheJsonThePageReads) {
  // Both sides are parsed before comparing, so key order and spacing don't matter. The value must
  // arrive as nested JSON, not as a quoted string.
  auto ok = nlohmann::json::parse(bridge_reply_ok(12, R"({"ok":true,"data":[],"error":null})").view());
  EXPECT_EQ(ok, nlohmann::json::parse(R"({"id":12,"ok":true,"value":{"ok":true,"data":[],"error":null}})"));
  auto refused = nlohmann::json::parse(bridge_reply_refused(3, "Command \"x\" not allowed"));
  EXPECT_EQ(refused, nlohmann::json::parse(R"({"id":3,"ok":false,"error":"Command \"x\" not allowed"})"));
  auto delivery = nlohmann::json::parse(bridge_delivery(5, "quorel://locked", R"({"reason":"manual"})").view());
  EXPECT_EQ(delivery, nlohmann::json::parse(R"({"handler":5,"event":"quorel://locked","payload":{"reason":"manual"}})"));
}

TEST(EventNames, OnlyTheFrameworkAlphabet) {
  // Together these use letters, digits, "-", "/", ":" and "_". The dot and non-ASCII letters are
  // refused, as is the empty name.
  for (const char* good : {"quorel://locked", "quorel://clipboard-cleared", "sync-state-changed", "a_b:C/9"})
    EXPECT_TRUE(event_name_valid(good)) << good;
  for (const char* bad : {"", "a b", "a.b", "é", "a\"b", "a\nb"}) EXPECT_FALSE(event_name_valid(bad)) << bad;
}

TEST(ListenArgs, ReadTheFrontEndsListenAndUnlisten) {
  // The target is accepted but does not appear in the result checked here.
  auto listen = listen_args_parse(R"({"event":"quorel://locked","target":{"kind":"Any"},"handler":4})");
  ASSERT_TRUE(listen.has_value()) << listen.error();
  EXPECT_EQ(listen->event, "quorel://locked");
  EXPECT_EQ(listen->handler, 4u);
  auto unlisten = unlisten_args_parse(R"({"event":"quorel://locked","eventId":2})");
  ASSERT_TRUE(unlisten.has_value()) << unlisten.error();
  EXPECT_EQ(unlisten->listener, 2u);

  // In turn: a name with a space, no handler, no event, and a listener id given as a string.
  EXPECT_FALSE(listen_args_parse(R"({"event":"bad name","handler":1})").has_value());
  EXPECT_FALSE(listen_args_parse(R"({"event":"ok"})").has_value());
  EXPECT_FALSE(listen_args_parse(R"({"handler":1})").has_value());
  EXPECT_FALSE(unlisten_args_parse(R"({"event":"ok","eventId":"2"})").has_value());
}

TEST(ListenerRegistry, DeliversToEachListenerOfTheEventUntilRemovedOrCleared) {
  ListenerRegistry registry;
  const auto a = registry.add("quorel://locked", 10);
  const auto b = registry.add("sync-state-changed", 11);
  const auto c = registry.add("quorel://locked", 12);
  EXPECT_NE(a, c);
  // Handlers come back in the order they were added. They are the page's own numbers, distinct
  // from the listener ids that add returns and remove takes.
  EXPECT_EQ(registry.handlers_for("quorel://locked"), (std::vector<std::uint64_t>{10, 12}));
  EXPECT_FALSE(registry.remove("sync-state-changed", a));  // the id belongs to another event
  EXPECT_TRUE(registry.remove("quorel://locked", a));
  EXPECT_FALSE(registry.remove("quorel://locked", a));
  EXPECT_EQ(registry.handlers_for("quorel://locked"), (std::vector<std::uint64_t>{12}));
  registry.clear();
  EXPECT_TRUE(registry.handlers_for("sync-state-changed").empty());
  EXPECT_GT(registry.add("quorel://locked", 1), b);  // ids are not reused
}

}  // namespace
}  // namespace quorel::shell
