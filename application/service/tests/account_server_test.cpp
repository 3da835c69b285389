// The local account server holds a client to the protocol: each request out of rule is refused as
// a real server would refuse it, and its dates come in every form a server may write them, each
// read by the client to the same second.

#include <gtest/gtest.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cloud_backup_internal.hpp"
#include "sync_account_internal.hpp"
#include "sync_request_internal.hpp"
#include "sync_state_internal.hpp"
#include "quorel/service/testing/account_server.hpp"
#include "service_fixture.hpp"

namespace quorel::service::test {
namespace {

using DateForm = AccountServer::DateForm;

// A service linked to its own account server, with a live session; requests are built the way
// the client builds them and then put out of rule by hand.
struct StrictServerSite {
  TempFolder tmp;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  AccountServer server;
  Doubles d;
  std::shared_ptr<AppService> service;
  std::string self;

  // Leaves the service linked and logged in, so a test can send requests at once. The start time
  // is that of the client and the server alike.
  explicit StrictServerSite(std::int64_t start = 1'750'000'000) {
    clock->set_unix(start);
    // The server reads the same manual clock as the service, through its own shared pointer.
    // Advancing it once ages signatures, challenges and tokens on both sides without sleeping.
    server.clock([c = clock] { return c->unix_now(); });
    ServiceFolders folders;
    folders.vaults = tmp / "vaults";
    folders.app_folder = tmp / "app";
    folders.app_version = "1.4.2";
    ServiceOptions options;
    options.clock = clock;
    Adapters adapters = d.adapters();
    adapters.sync_transport = std::make_shared<LoopbackSyncTransport>();
    service = service_new(std::move(folders), std::move(adapters), std::move(options));
    // The link start and the poll below already send requests, so the origin has to name the test
    // server before them.
    service->cloud.origin = server.origin();
    auto ticket = sync_link_start_run(*service, records::NotesLanguage::It, false);
    EXPECT_TRUE(ticket) << (ticket ? "" : ticket.error().message);
    // The approval answers the device id, which later goes into the rename path and into the
    // challenge and login bodies.
    self = server.approve(ticket->code);
    auto polled = sync_link_poll_run(*service);  // the approval logs in: a session is live
    EXPECT_TRUE(polled && polled->state == records::LinkPollState::Approved);
  }

  // Copies the token under the session lock, so the caller can use it after the lock is gone. It
  // needs a live session.
  core::SecretArray<32> token() {
    std::lock_guard lock(service->sync.session_lock);
    return service->sync.session.value().token;
  }
  // Derived again from the stored seed, so it is the key that the server approved when the device
  // was linked.
  DeviceKey key() { return device_key_from_seed(sync_device_credentials(*service).value().seed); }

  // Signature and token are chosen apart, so a row can leave out one that is due or add one that
  // is not. The token is read even when it is not sent, so a request without a token still needs a
  // live session here.
  SyncHttpRequest build(SyncMethod method, std::string_view path, const SyncRequestBody& body, bool sign,
                        bool with_token) {
    const DeviceKey k = key();
    const core::SecretArray<32> t = token();
    return sync_request_build(*service, method, path, body, sign ? &k : nullptr, with_token ? &t : nullptr, false)
        .value();
  }
  // In rule with a token and no signature; the table shows that a signed GET is refused.
  SyncHttpRequest stato() { return build(SyncMethod::Get, "/v1/stato", SyncRequestBody::none(), false, true); }
  // A change to the device needs both: the signature of its key and the token of its session.
  SyncHttpRequest rename(std::string_view name) {
    return build(SyncMethod::Post, "/v1/dispositivi/" + self + "/nome",
                 SyncRequestBody::of_json(sync_text_object({{"nome", name}})), true, true);
  }
  // Neither signed nor with a token: the device is only named in the body.
  SyncHttpRequest challenge() {
    return build(SyncMethod::Post, "/v1/sessione/sfida",
                 SyncRequestBody::of_json(sync_text_object({{"dispositivo", self}})), false, false);
  }
  // A challenge the server gives this device.
  std::string sfida() {
    // A refusal has no such member, so at() throws and the test stops there instead of going on
    // with an empty challenge.
    auto reply = send(challenge());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return nlohmann::json::parse(reply.body).at("sfida").get<std::string>();
  }
  // Signed but without a token, since the login is what opens a session.
  SyncHttpRequest login(const std::string& sfida, std::string_view version = "1.4.2") {
    return build(SyncMethod::Post, "/v1/sessione",
                 SyncRequestBody::of_json(
                     sync_text_object({{"dispositivo", self}, {"sfida", sfida}, {"versione_app", version}})),
                 true, false);
  }
  // A link request from a new key, naming this platform.
  SyncHttpRequest link_request(std::string_view sistema) {
    // The request is signed with the same new key that it names in its body. No token goes with
    // it, because this key is not linked to an account yet.
    const DeviceKey fresh = device_key_generate();
    const std::string chiave = base64url_encode(fresh.public_key);
    return sync_request_build(*service, SyncMethod::Post, "/v1/dispositivi/richieste",
                              SyncRequestBody::of_json(sync_text_object(
                                  {{"chiave_firma", chiave}, {"sistema", sistema}, {"versione_app", "1.4.2"}})),
                              &fresh, nullptr, false)
        .value();
  }

  // Goes through a transport of its own and not through the service, so the request reaches the
  // server just as the row left it. If nothing comes back, the expectation fails and an empty
  // reply is returned, so the caller's checks fail too instead of reading a missing value.
  SyncHttpReply send(const SyncHttpRequest& request) {
    auto reply = LoopbackSyncTransport().send(request);
    EXPECT_TRUE(reply);
    return reply.value_or(SyncHttpReply{});
  }
};

// Compares the name exactly, case included, and removes each header that bears it.
void header_drop(SyncHttpRequest& request, std::string_view name) {
  std::erase_if(request.headers, [&](const auto& h) { return h.first == name; });
}
void header_set(SyncHttpRequest& request, const std::string& name, const std::string& value) {
  header_drop(request, name);
  request.headers.emplace_back(name, value);
}

TEST(AccountServerRules, RequestsOutOfRuleAreRefused) {
  struct Row {
    // make prepares the site and returns the last request unsent; the loop below sends it and
    // compares the reply. Steps that must succeed first, such as taking a challenge, are sent
    // inside make.
    const char* what;
    std::function<SyncHttpRequest(StrictServerSite&)> make;
    int status;
    std::string code;
  };
  using Site = StrictServerSite;
  const std::vector<Row> rows = {
      // The form of every request.
      {"a GET announcing a type", [](Site& s) {
         auto r = s.stato();
         header_set(r, "Content-Type", "application/json");
         return r;
       }, 400, "richiesta"},
      {"a GET announcing a length", [](Site& s) {
         auto r = s.stato();
         // Zero is the true length of an empty body, yet a GET may not announce it.
         header_set(r, "Content-Length", "0");
         return r;
       }, 400, "richiesta"},
      {"a DELETE with a body", [](Site& s) {
         // Signed and with a token, as a deletion must be, so the body is the only thing out of
         // rule.
         return s.build(SyncMethod::Delete, "/v1/backup", SyncRequestBody::of_json("{}"), true, true);
       }, 400, "richiesta"},
      {"a JSON body without its type", [](Site& s) {
         auto r = s.rename("Portatile");
         header_drop(r, "Content-Type");
         return r;
       }, 415, "richiesta"},
      {"a JSON body sent as text", [](Site& s) {
         auto r = s.rename("Portatile");
         // The header is changed after the request was built and signed, and the refusal expected
         // is for the type, 415, not for the signature.
         header_set(r, "Content-Type", "text/plain");
         return r;
       }, 415, "richiesta"},
      {"no Accept", [](Site& s) {
         auto r = s.stato();
         header_drop(r, "Accept");
         return r;
       }, 406, "richiesta"},
      {"Accept of anything", [](Site& s) {
         auto r = s.stato();
         header_set(r, "Accept", "*/*");
         return r;
       }, 406, "richiesta"},
      {"a query", [](Site& s) {
         auto r = s.stato();
         r.url += "?ordine=1";
         return r;
       }, 400, "richiesta"},
      {"no Quorel-Sync", [](Site& s) {
         auto r = s.stato();
         header_drop(r, "Quorel-Sync");
         return r;
       }, 400, "richiesta"},
      // Signatures.
      {"a signed GET", [](Site& s) { return s.build(SyncMethod::Get, "/v1/stato", SyncRequestBody::none(), true, true); },
       400, "richiesta"},
      {"an unsigned rename", [](Site& s) {
         // The token is valid, so the row shows that a live session alone cannot rename a device.
         return s.build(SyncMethod::Post, "/v1/dispositivi/" + s.self + "/nome",
                        SyncRequestBody::of_json(R"({"nome":"x"})"), false, true);
       }, 401, "firma"},
      {"a signature by another key", [](Site& s) {
         // Again the token is this device's own; only the signing key is foreign.
         const DeviceKey other = device_key_generate();
         const core::SecretArray<32> t = s.token();
         return sync_request_build(*s.service, SyncMethod::Delete, "/v1/backup", SyncRequestBody::none(), &other, &t,
                                   false)
             .value();
       }, 401, "firma"},
      {"a signature over another body", [](Site& s) {
         auto r = s.rename("Portatile");
         // The signature was made over the name "Portatile". The new body is well-formed JSON with
         // a valid name, so nothing but the signature can be at fault.
         r.body = R"({"nome":"Altro"})";
         return r;
       }, 401, "firma"},
      {"a signature repeated in its window", [](Site& s) {
         auto r = s.rename("Portatile");
         // The first sending has to pass, or the 401 that follows could come from a signature that
         // was never good.
         EXPECT_EQ(s.send(r).status, 200) << "the first one is taken";
         s.clock->advance(std::chrono::seconds(100));  // later, but within the window
         return r;
       }, 401, "firma"},
      {"the link poll with a token", [](Site& s) {
         return s.build(SyncMethod::Get, "/v1/dispositivi/richieste/7c9e6679-7425-40de-944b-e07fc1f90ae7",
                        SyncRequestBody::none(), false, true);
       }, 400, "richiesta"},
      {"a challenge with a token", [](Site& s) {
         auto r = s.challenge();
         // challenge() is built without a token, so the header is added by hand, in the form a
         // client would send.
         r.headers.emplace_back("Authorization", "Bearer " + base64url_encode(s.token().span()));
         return r;
       }, 400, "richiesta"},
      // Tokens.
      {"a token past its lifetime", [](Site& s) {
         // The order matters: the lifetime is set first, then the session is forgotten so that the
         // refresh logs in anew. The token from the linking was given before the lifetime became
         // 60. At 61 seconds the new token is one second too old.
         s.server.session_lifetime(60);
         sync_session_forget(*s.service);
         EXPECT_TRUE(sync_refresh_run(*s.service));
         s.clock->advance(std::chrono::seconds(61));
         return s.stato();
       }, 401, "sessione"},
      // Challenges.
      {"a challenge answered twice", [](Site& s) {
         const std::string sfida = s.sfida();
         EXPECT_EQ(s.send(s.login(sfida)).status, 200) << "the first answer is taken";
         // Without this second the repeated login could be refused for its repeated signature,
         // with "firma", and the row would not test the challenge.
         s.clock->advance(std::chrono::seconds(1));  // a new signature, the same challenge
         return s.login(sfida);
       }, 401, "sfida"},
      {"a challenge answered after a minute", [](Site& s) {
         const std::string sfida = s.sfida();
         // One second past the lifetime, with a signature made at the new time, so only the
         // challenge is old.
         s.clock->advance(std::chrono::seconds(AccountServer::kChallengeLifetime + 1));
         return s.login(sfida);
       }, 401, "sfida"},
      {"a challenge that was never given", [](Site& s) {
         // Valid base64url of random bytes, so it is refused because the server never gave it, not
         // for its form.
         std::array<std::uint8_t, 32> raw{};
         randombytes_buf(raw.data(), raw.size());
         return s.login(base64url_encode(raw));
       }, 401, "sfida"},
      // Revoked devices and inactive accounts, wherever they ask.
      {"a revoked device's request", [](Site& s) {
         // The revocation happens on the server only. The client still holds its token, and the
         // answer has to be 403 and not a 401 for the session.
         s.server.device_revoke(s.self);
         return s.stato();
       }, 403, "dispositivo_scollegato"},
      {"a revoked device's challenge", [](Site& s) {
         s.server.device_revoke(s.self);
         return s.challenge();
       }, 403, "dispositivo_scollegato"},
      {"an inactive account's request", [](Site& s) {
         s.server.account_active(false);
         return s.stato();
       }, 403, "account_non_attivo"},
      {"an inactive account's deletion", [](Site& s) {
         s.server.account_active(false);
         // Signed, with a token and without a body: in rule as a deletion, so the 403 can only
         // come from the state of the account.
         return s.build(SyncMethod::Delete, "/v1/backup", SyncRequestBody::none(), true, true);
       }, 403, "account_non_attivo"},
      {"an inactive account's challenge", [](Site& s) {
         s.server.account_active(false);
         return s.challenge();
       }, 403, "account_non_attivo"},
      // The members of the bodies.
      {"a version over 32 characters", [](Site& s) { return s.login(s.sfida(), std::string(33, '1')); }, 400,
       "richiesta"},
      {"an empty version", [](Site& s) { return s.login(s.sfida(), ""); }, 400, "richiesta"},
      {"a platform outside the four", [](Site& s) { return s.link_request("linux"); }, 400, "richiesta"},
      {"a name with a space around it", [](Site& s) { return s.rename(" Portatile"); }, 400, "richiesta"},
      {"a name of 61 characters", [](Site& s) { return s.rename(std::string(61, 'n')); }, 400, "richiesta"},
      {"a name with a tab", [](Site& s) { return s.rename("Porta\ttile"); }, 400, "richiesta"},
      {"a name with a C1 control", [](Site& s) { return s.rename("Porta\xc2\x85tile"); }, 400, "richiesta"},
  };
  // Each row gets a new site, because rows revoke the device, switch off the account, advance the
  // clock or shorten the sessions, and none of that may reach the next row.
  for (const auto& row : rows) {
    StrictServerSite site;
    const auto request = row.make(site);
    // Counted after make, which may send requests of its own, and before the request under test,
    // so that a growth belongs to that request.
    const std::size_t noted = site.server.refusals().size();
    const SyncHttpReply reply = site.send(request);
    EXPECT_EQ(reply.status, row.status) << row.what << ": " << reply.body;
    // The whole body is compared, for example {"errore":"firma"}, so a further member or a space
    // would fail the row.
    EXPECT_EQ(reply.body, nlohmann::json({{"errore", row.code}}).dump()) << row.what;
    // A protocol fault is noted as the client's; a revoked device or an inactive account is the
    // state of the account, which the client must meet.
    const bool fault = row.status != 403;
    EXPECT_EQ(site.server.refusals().size() > noted, fault) << row.what;
  }
}

// What the table refuses is refused for its fault alone: the same requests in rule are taken.
TEST(AccountServerRules, RequestsInRuleAreTaken) {
  // One site serves the whole test, so a refusal anywhere along the way also shows in the last
  // check.
  StrictServerSite site;
  EXPECT_EQ(site.send(site.stato()).status, 200);
  // Sixty characters is the longest name taken, against 61 in the table; the version of 32 below
  // stands against 33 in the same way.
  EXPECT_EQ(site.send(site.rename(std::string(60, 'n'))).status, 200);
  // A space inside a name is allowed; the table refuses one at its edge.
  EXPECT_EQ(site.send(site.rename("Porta tile")).status, 200);
  EXPECT_EQ(site.send(site.login(site.sfida(), std::string(32, '1'))).status, 200);
  EXPECT_EQ(site.send(site.link_request("windows")).status, 201);
  // The same request signed a second later is a new signature.
  const auto first = site.rename("Portatile");
  // The first rename was signed before this second and is sent after it. The next one has the same
  // name, path and key, and differs only in its time.
  site.clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(site.send(first).status, 200);
  EXPECT_EQ(site.send(site.rename("Portatile")).status, 200);
  // A token lives through the last second of its lifetime.
  site.server.session_lifetime(60);
  // The session must be renewed for the 60 seconds to apply. The request is then sent at exactly
  // 60, one second before the age that the table refuses.
  sync_session_forget(*site.service);
  ASSERT_TRUE(sync_refresh_run(*site.service));
  site.clock->advance(std::chrono::seconds(60));
  EXPECT_EQ(site.send(site.stato()).status, 200);
  // The message after << is built only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(site.server.refusals().empty()) << site.server.refusals().front();
}

// The client reads every date form a server may send to the same second: in UTC, at an offset
// east or west that moves the calendar day, with "+" signs, or as Unix seconds.
TEST(AccountServerRules, DatesAreReadInEveryForm) {
  // Each date stands at the edge of a day. An offset to the east moves the first into 1 March and
  // the third into 2025, while one to the west moves the second back to 28 February. A client that
  // ignored the offset or the leap day would be off by hours or by a day.
  constexpr std::int64_t kLinked = 1'709'251'199;    // 2024-02-29 23:59:59 UTC
  constexpr std::int64_t kCreated = 1'709'164'800;   // 2024-02-29 00:00:00 UTC
  constexpr std::int64_t kUploaded = 1'735'689'599;  // 2024-12-31 23:59:59 UTC
  for (const DateForm form : {DateForm::UnixSeconds, DateForm::Iso, DateForm::Offset, DateForm::Plus}) {
    const auto what = "form " + std::to_string(static_cast<int>(form));
    // The site starts at kLinked and its clock does not move, so both the link and the last
    // contact carry that second.
    StrictServerSite site(kLinked);
    site.server.date_form(form);
    // Creation and upload are given different dates, so a client that swapped the two would be
    // caught.
    site.server.backup_add({.id = {}, .device = {}, .vault = std::string(32, 'a'), .created_at = kCreated,
                            .uploaded_at = kUploaded, .app_version = {}, .size = 0, .sha256 = {}, .weekly = false,
                            .data = "copia"});
    auto overview = sync_refresh_run(*site.service);
    // Stops here on a failure, because the lines below read through the result; the size is
    // checked before the index for the same reason.
    ASSERT_TRUE(overview) << what << ": " << overview.error().message;
    ASSERT_EQ(overview->devices.size(), 1u) << what;
    EXPECT_EQ(overview->devices[0].linked_at, kLinked) << what;
    EXPECT_EQ(overview->devices[0].last_seen_on, kLinked) << what;
    auto listed = cloud_backup_list_run(*site.service);
    ASSERT_TRUE(listed) << what << ": " << listed.error().message;
    ASSERT_EQ(listed->size(), 1u) << what;
    EXPECT_EQ((*listed)[0].created_at, kCreated) << what;
    EXPECT_EQ((*listed)[0].uploaded_at, kUploaded) << what;
    EXPECT_TRUE(site.server.refusals().empty()) << what << ": " << site.server.refusals().front();
  }
}

}  // namespace
}  // namespace quorel::service::test
