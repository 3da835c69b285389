// The account server's requests over libcurl: plain http only where allowed, no redirect followed,
// a long reply body cut at its limit instead of refused.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "quorel/adapters/sync_transport.hpp"
#include "quorel/service/cloud_backup.hpp"
#include "quorel/service/sync_account.hpp"
#include "quorel/service/testing/account_server.hpp"
#include "quorel/service/testing/doubles.hpp"

namespace quorel::adapters {
namespace {

using service::testing::AccountServer;

// Runs the curl transport against an in-process account server over loopback http, first with bare
// requests and then beneath a linked service. The bare requests show which outcomes count as a
// reply and which as a failure; the backup tests check size limits, cut connections and request
// headers. A service must have its origin set and be linked, by start, approval and poll in that
// order, before it can use the backup calls. The server's record of requests and refusals is the
// evidence for what really went over the wire.
service::SyncHttpRequest stato_request(const AccountServer& server) {
  service::SyncHttpRequest r;
  r.method = "GET";
  r.url = server.origin() + "/v1/stato";
  r.headers = {{"Quorel-Sync", "1"}, {"Accept", "application/json"}};
  // Plain http needs two permissions, this one on the request and allow_loopback_http on the
  // transport, so each can be withheld separately.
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
  // Neither refused send left a request on the server, so both were stopped before anything was
  // sent.
  EXPECT_TRUE(server.requests().empty());
  request.https_only = false;
  auto reply = loopback.send(request);
  ASSERT_TRUE(reply);
  // The request carries no session, hence the 401. An error status is still a reply; only a
  // request that gets no answer yields an empty result.
  EXPECT_EQ(reply->status, 401);
  EXPECT_EQ(reply->body, R"({"errore":"sessione"})");
  EXPECT_EQ(server.requests().at(0).headers.at("user-agent"), "Quorel-Vedu");
}

TEST(CurlSyncTransport, RedirectsAreAnswersAndLongBodiesAreCut) {
  AccountServer server;
  CurlSyncTransport transport({.allow_loopback_http = true, .ca_file = {}});
  // The redirect points at another endpoint of the same server, so following it would show up as a
  // second request in the count below.
  server.fault(AccountServer::kStato, AccountServer::Fault{302, "", {{"Location", server.origin() + "/v1/dispositivi"}}});
  auto moved = transport.send(stato_request(server));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->status, 302);
  EXPECT_EQ(moved->header("location"), server.origin() + "/v1/dispositivi");
  EXPECT_EQ(server.requests().size(), 1u);

  // The body is 2,097,152 + 4,096 = 2,101,248 bytes. The reply keeps the first 2,097,152 and its
  // status stays 200, so the caller gets no error for the cut.
  server.fault(AccountServer::kStato, AccountServer::Fault{200, std::string((2u << 20) + 4096, 'x')});
  auto cut = transport.send(stato_request(server));
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body.size(), 2u << 20);

  server.fault(AccountServer::kStato, AccountServer::Fault{200, "", {}, std::chrono::milliseconds(0), true});
  EXPECT_FALSE(transport.send(stato_request(server))) << "a dropped connection is no answer";
}

// A server-backup download streams through curl to its file: the size limit exact with a length
// or chunked, a connection cut short refused.
TEST(CurlSyncTransport, ServerBackupDownloadsStreamToAFile) {
  AccountServer server;
  service::testing::TempFolder tmp;
  auto clock = std::make_shared<service::testing::ManualClock>();
  // Server and service read the same manual clock, so their times agree. The lambda holds its own
  // shared reference to it.
  server.clock([clock] { return clock->unix_now(); });
  service::testing::Doubles d;
  service::ServiceFolders folders;
  folders.vaults = tmp / "vaults";
  folders.app_version = "1.0.0";
  folders.app_folder = tmp / "app";
  auto adapters = d.adapters();
  // The double's transport has to be replaced before the adapters are moved into the service.
  adapters.sync_transport = std::make_shared<CurlSyncTransport>(SyncTransportOptions{.allow_loopback_http = true, .ca_file = {}});
  service::ServiceOptions options;
  options.clock = clock;
  auto service = service::service_new(std::move(folders), std::move(adapters), std::move(options));
  service->cloud.origin = server.origin();
  auto ticket = service::sync_link_start_run(*service, records::NotesLanguage::It, false);
  ASSERT_TRUE(ticket) << ticket.error().message;
  // Approval stands in for the user accepting the code elsewhere; the poll that follows is what
  // completes the link on the service's side.
  server.approve(ticket->code);
  ASSERT_TRUE(service::sync_link_poll_run(*service));

  const std::string copy = server.backup_add({.id = {}, .device = {}, .vault = std::string(32, 'a'), .created_at = 1,
                                              .uploaded_at = 2, .app_version = {}, .size = 0, .sha256 = {},
                                              .weekly = false, .data = std::string(300'000, 'z')});
  // On success the result is the path of the file written into the given folder.
  auto whole = service::cloud_backup_download(*service, copy, tmp.path(), service::kCloudDownloadLimit);
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(std::filesystem::file_size(*whole), 300'000u);
  std::filesystem::remove(*whole);
  for (const bool chunked : {false, true}) {
    // With a limit of 200'000, a body of exactly that size passes and one byte more is refused.
    // When chunked, no length is announced, so the excess can only be found by counting the bytes
    // as they arrive.
    for (const std::uint64_t size : {std::uint64_t{200'000}, std::uint64_t{200'001}}) {
      server.download_shape({.cut_after = {}, .sha256_header = {}, .zeros = size, .chunked = chunked});
      service::testing::TempFolder folder;
      auto got = service::cloud_backup_download(*service, copy, folder.path(), 200'000);
      if (size == 200'000) {
        EXPECT_TRUE(got) << chunked << ": " << (got ? "" : got.error().message);
      } else {
        ASSERT_FALSE(got) << chunked;
        EXPECT_EQ(got.error().message, "backup scaricato non valido: troppo grande") << chunked;
      }
    }
  }
  // The connection ends after 100'000 of the copy's 300'000 bytes. That must surface as
  // SyncOffline, a network failure, and not as an invalid backup.
  server.download_shape({.cut_after = 100'000, .sha256_header = {}, .zeros = {}, .chunked = false});
  service::testing::TempFolder folder;
  auto cut = service::cloud_backup_download(*service, copy, folder.path(), service::kCloudDownloadLimit);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, records::ErrorKind::SyncOffline);
  EXPECT_TRUE(server.refusals().empty()) << server.refusals().front();
}

// A service linked to the account server, speaking to it over curl.
struct CurlLinked {
  // Members are destroyed in reverse order, so the fixture's service reference is released before
  // the doubles, the clock, the folder and the server it works with.
  AccountServer server;
  service::testing::TempFolder tmp;
  std::shared_ptr<service::testing::ManualClock> clock = std::make_shared<service::testing::ManualClock>();
  service::testing::Doubles d;
  std::shared_ptr<service::AppService> service;

  CurlLinked() {
    // The init-capture copies the shared pointer, so the callback does not depend on the fixture
    // object itself.
    server.clock([c = clock] { return c->unix_now(); });
    service::ServiceFolders folders;
    folders.vaults = tmp / "vaults";
    folders.app_version = "1.0.0";
    folders.app_folder = tmp / "app";
    auto adapters = d.adapters();
    adapters.sync_transport =
        std::make_shared<CurlSyncTransport>(SyncTransportOptions{.allow_loopback_http = true, .ca_file = {}});
    service::ServiceOptions options;
    options.clock = clock;
    service = service::service_new(std::move(folders), std::move(adapters), std::move(options));
    // The origin is known only once the server runs, and it must be set before link() sends its
    // first request.
    service->cloud.origin = server.origin();
  }
  // Answers this device's id.
  std::string link() {
    auto ticket = service::sync_link_start_run(*service, records::NotesLanguage::It, false);
    EXPECT_TRUE(ticket) << (ticket ? "" : ticket.error().message);
    const std::string id = server.approve(ticket->code);
    EXPECT_TRUE(service::sync_link_poll_run(*service));
    return id;
  }
  // A copy on the server, uploaded by that device.
  std::string copy_add(std::string data, std::string device = {}) {
    return server.backup_add({.id = {}, .device = std::move(device), .vault = std::string(32, 'a'), .created_at = 1, .uploaded_at = 2,
                              .app_version = {}, .size = 0, .sha256 = {}, .weekly = false, .data = std::move(data)});
  }
};

// A copy whose announced length is over the limit is refused from the head: no file is made and
// the body is left on the connection, not read to its end.
TEST(CurlSyncTransport, AnOversizeDownloadIsRefusedFromItsAnnouncedLength) {
  CurlLinked f;
  f.link();
  // The stored seven bytes are never what is sent; the download shape set next replaces the body.
  const std::string copy = f.copy_add("piccolo");
  // A gigabyte of zeros and one byte more, announced as such (the digest is never reached).
  f.server.download_shape({.cut_after = {}, .sha256_header = std::string(64, '0'),
                           .zeros = service::kCloudDownloadLimit + 1, .chunked = false});
  service::testing::TempFolder folder;
  auto got = service::cloud_backup_download(*f.service, copy, folder.path(), service::kCloudDownloadLimit);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "backup scaricato non valido: troppo grande");
  EXPECT_EQ(got.error().kind, records::ErrorKind::BackupInvalid);
  EXPECT_TRUE(std::filesystem::is_empty(folder.path())) << "nothing is written";
  // The server's sending side may finish after the client has given up, so the count is awaited
  // for up to 30 seconds.
  const auto sent = f.server.download_sent(std::chrono::seconds(30));
  ASSERT_TRUE(sent) << "the server's side of the transfer ends";
  // Some bytes can already sit in socket buffers when the client stops reading, so the bound is a
  // sixteenth of the limit and not zero.
  EXPECT_LT(*sent, service::kCloudDownloadLimit / 16) << "the body is not read whole";
  EXPECT_TRUE(f.server.refusals().empty()) << f.server.refusals().front();
}

// Over curl, a request without a body (GET, DELETE) carries no Content-Type or Content-Length;
// one with a body carries its type and exact length.
TEST(CurlSyncTransport, OnlyRequestsWithABodyAnnounceOne) {
  CurlLinked f;
  const std::string self = f.link();
  // The copy is attributed to this very device, the one that then asks for its deletion.
  const std::string copy = f.copy_add("una copia", self);
  ASSERT_TRUE(service::cloud_backup_list_run(*f.service));
  ASSERT_TRUE(service::cloud_backup_delete_run(*f.service, copy));
  ASSERT_TRUE(service::sync_device_rename_run(*f.service, self, "Portatile"));
  std::set<std::string> methods;
  for (const auto& r : f.server.requests()) {
    methods.insert(r.method);
    EXPECT_FALSE(r.headers.contains("transfer-encoding")) << r.endpoint;
    if (r.method == "POST") {
      EXPECT_EQ(r.headers.at("content-type"), "application/json") << r.endpoint;
      // The announced length is compared with the body the server actually received.
      EXPECT_EQ(r.headers.at("content-length"), std::to_string(r.body.size())) << r.endpoint;
    } else {
      EXPECT_FALSE(r.headers.contains("content-type")) << r.endpoint;
      EXPECT_FALSE(r.headers.contains("content-length")) << r.endpoint;
      EXPECT_TRUE(r.body.empty()) << r.endpoint;
    }
  }
  // Proves that all three methods occurred, so neither branch of the loop passed merely for lack
  // of requests.
  EXPECT_EQ(methods, (std::set<std::string>{"DELETE", "GET", "POST"}));
  // The streamed text is evaluated only when the check fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(f.server.refusals().empty()) << f.server.refusals().front();
}

}  // namespace
}  // namespace quorel::adapters
