// The account server's requests over libcurl: plain http only where allowed, no redirect followed,
// a long reply body cut at its limit instead of refused.

#include <gtest/gtest.h>

#include <string>

#include "quorel/adapters/sync_transport.hpp"
#include "quorel/service/testing/account_server.hpp"

namespace quorel::adapters {
namespace {

using service::testing::AccountServer;

service::SyncHttpRequest stato_request(const AccountServer& server) {
  service::SyncHttpRequest r;
  r.method = "GET";
  r.url = server.origin() + "/v1/stato";
  r.headers = {{"Quorel-Sync", "1"}, {"Accept", "application/json"}};
  r.https_only = false;
  return r;
}

TEST(CurlSyncTransport, PlainHttpOnlyToALoopbackOriginThatAllowsIt) {
  AccountServer server;
  service::SyncHttpRequest request = stato_request(server);
  EXPECT_FALSE(CurlSyncTransport().send(request)) << "the shipped transport never speaks plain http";
  CurlSyncTransport loopback({.allow_loopback_http = true, .ca_file = {}});
  request.https_only = true;
  EXPECT_FALSE(loopback.send(request)) << "an https-only origin is not reached over http";
  EXPECT_TRUE(server.requests().empty());
  request.https_only = false;
  auto reply = loopback.send(request);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(reply->body, R"({"errore":"sessione"})");
  EXPECT_EQ(server.requests().at(0).headers.at("user-agent"), "Quorel-Vedu");
}

TEST(CurlSyncTransport, RedirectsAreAnswersAndLongBodiesAreCut) {
  AccountServer server;
  CurlSyncTransport transport({.allow_loopback_http = true, .ca_file = {}});
  server.fault(AccountServer::kStato, AccountServer::Fault{302, "", {{"Location", server.origin() + "/v1/dispositivi"}}});
  auto moved = transport.send(stato_request(server));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->header("location"), server.origin() + "/v1/dispositivi");
  EXPECT_EQ(server.requests().size(), 1u);

  server.fault(AccountServer::kStato, AccountServer::Fault{200, std::string((2u << 20) + 4096, 'x')});
  auto cut = transport.send(stato_request(server));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body.size(), 2u << 20);

  server.fault(AccountServer::kStato, AccountServer::Fault{200, "", {}, std::chrono::milliseconds(0), true});
  EXPECT_FALSE(transport.send(stato_request(server))) << "a dropped connection is no answer";
}

}  // namespace
}  // namespace quorel::adapters
