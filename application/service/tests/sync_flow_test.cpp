// Linking, sessions, the account overview and the devices, against the local account server.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "quorel/core/cbor.hpp"
#include "sync_account_internal.hpp"
#include "sync_request_internal.hpp"
#include "sync_state_internal.hpp"
#include "quorel/service/testing/account_server.hpp"
#include "service_fixture.hpp"

namespace quorel::service::test {
namespace {

using records::LinkPollState;
using records::SyncState;
using Fault = AccountServer::Fault;

// The store entry that holds the sync identity. Tests read its raw bytes to check what was
// persisted, apart from what the running service still has in memory.
const CredentialEntry kEntry{CredentialKind::SyncDevice, std::nullopt};

class SyncFlowTest : public ::testing::Test {
 protected:
  TempFolder tmp;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // The server, the clock and the browser outlive start(), so request logs and opened pages keep
  // adding up across a simulated restart, while the doubles in d are new and their counters begin
  // again.
  AccountServer server;
  std::shared_ptr<RecordingBrowser> browser = std::make_shared<RecordingBrowser>();
  std::unique_ptr<Doubles> d;
  std::shared_ptr<AppService> service;

  void SetUp() override {
    // The server reads the same manual clock as the service at each call, so moving the clock
    // moves signature times and expiries on both sides together. The lambda holds its own shared
    // pointer to the clock.
    server.clock([c = clock] { return c->unix_now(); });
    start();
  }

  // A service on the same credential entry as before (a restart), or a first one.
  void start() {
    std::optional<std::vector<std::uint8_t>> kept;
    // The bytes have to be copied out before d is replaced below, because the store that holds
    // them goes with it.
    if (d) kept = d->store->raw(kEntry);
    // The old service is released before the doubles whose adapters it was built on.
    service.reset();
    d = std::make_unique<Doubles>();
    if (kept) d->store->raw_set(kEntry, *kept);
    ServiceFolders folders;
    folders.vaults = tmp / "vaults";
    folders.app_version = "1.4.2";
    ServiceOptions options;
    options.clock = clock;
    Adapters adapters = d->adapters();
    adapters.sync_transport = std::make_shared<LoopbackSyncTransport>();
    adapters.browser = browser;
    service = service_new(std::move(folders), std::move(adapters), std::move(options));
    // The origin is set right after construction and before any sync call, so no request can go to
    // the default origin.
    service->cloud.origin = server.origin();
  }

  SyncState state() { return sync_status_run(*service).value().state; }

  // Links through the server's approval step; answers this device's id.
  std::string link() {
    // The last argument decides whether the browser is opened. It is false here, so tests that
    // count opened pages are not disturbed by linking.
    auto ticket = sync_link_start_run(*service, records::NotesLanguage::It, false);
    EXPECT_TRUE(ticket) << (ticket ? "" : ticket.error().message);
    // Approval happens on the server alone. The service learns of it at the poll that follows, so
    // the order start, approve, poll matters.
    const std::string id = server.approve(ticket->code);
    auto polled = sync_link_poll_run(*service);
    EXPECT_TRUE(polled && polled->state == LinkPollState::Approved);
    return id;
  }
};

// Walks one device through its whole life in a single service. The steps build on each other: the
// second device is listed, then renamed, then revoked, and the counters compared at each step
// include the earlier requests.
TEST_F(SyncFlowTest, LinksLogsInListsRenamesRevokesAndUnlinks) {
  EXPECT_EQ(state(), SyncState::Unlinked);
  auto ticket = sync_link_start_run(*service, records::NotesLanguage::En, true);
  ASSERT_TRUE(ticket) << ticket.error().message;
  EXPECT_EQ(ticket->expires_at, clock->unix_now() + 600);
  EXPECT_EQ(ticket->url, "https://area.quorel.app/en/link/" + ticket->code);
  EXPECT_EQ(browser->opened(), std::vector<std::string>{ticket->url});
  EXPECT_EQ(state(), SyncState::Linking);
  // Starting a link emits one change event, for the passage from Unlinked to Linking.
  EXPECT_EQ(d->events->sync_changes, 1);

  auto pending = sync_link_poll_run(*service);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->state, LinkPollState::Pending);

  const std::string self = server.approve(ticket->code);
  // A second device is added on the server so that the list holds two rows, and later rename and
  // revoke calls have a target other than this device.
  const std::string other = server.device_add("Portatile");
  auto approved = sync_link_poll_run(*service);
  ASSERT_TRUE(approved) << approved.error().message;
  EXPECT_EQ(approved->state, LinkPollState::Approved);
  EXPECT_EQ(approved->account_email, "anna.rossi@example.com");
  auto status = sync_status_run(*service);
  EXPECT_EQ(status->state, SyncState::Active);
  EXPECT_EQ(status->device_id, self);
  EXPECT_EQ(status->last_contact_at, clock->unix_now());
  // The approval refreshed the account: one login, then the status and the devices.
  EXPECT_EQ(server.requests(AccountServer::kLogin).size(), 1u);
  EXPECT_EQ(server.requests(AccountServer::kDevices).size(), 1u);

  // An explicit refresh after the one made by the poll. The login count stays at 1, which shows
  // that the session opened by the poll serves here too.
  auto overview = sync_refresh_run(*service);
  ASSERT_TRUE(overview) << overview.error().message;
  ASSERT_EQ(overview->devices.size(), 2u);
  EXPECT_TRUE(overview->devices[0].is_this);
  EXPECT_EQ(overview->devices[1].name, "Portatile");
  EXPECT_EQ(overview->devices[1].platform, records::DevicePlatform::Macos);
  EXPECT_FALSE(overview->paused_by_support);
  EXPECT_EQ(server.requests(AccountServer::kLogin).size(), 1u) << "the session is reused";

  // The outer spaces are trimmed before sending: the body the server received already holds the
  // trimmed name.
  auto renamed = sync_device_rename_run(*service, other, "  Portatile di Anna  ");
  ASSERT_TRUE(renamed) << renamed.error().message;
  EXPECT_EQ(renamed->name, "Portatile di Anna");
  EXPECT_EQ(server.requests(AccountServer::kRename).back().body, R"({"nome":"Portatile di Anna"})");

  auto revoked = sync_device_revoke_run(*service, other, records::SyncRevokeReason::Lost);
  ASSERT_TRUE(revoked) << revoked.error().message;
  EXPECT_EQ(revoked->devices.size(), 1u);
  EXPECT_EQ(revoked->status.state, SyncState::Active);
  EXPECT_EQ(server.requests(AccountServer::kRevoke).back().body, R"({"motivo":"perso"})");
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(server.refusals().empty()) << server.refusals().front();

  const int events = d->events->sync_changes;
  auto unlinked = sync_unlink_local_run(*service);
  ASSERT_TRUE(unlinked);
  EXPECT_EQ(unlinked->state, SyncState::Unlinked);
  EXPECT_FALSE(unlinked->device_id);
  EXPECT_EQ(d->events->sync_changes, events + 1);
  EXPECT_FALSE(d->store->raw(kEntry));
  // Unlinking is idempotent: without an identity it still succeeds, but emits no event.
  ASSERT_TRUE(sync_unlink_local_run(*service));
  EXPECT_EQ(d->events->sync_changes, events + 1) << "a second unlink changes nothing";
  EXPECT_EQ(sync_refresh_run(*service).error().kind, ErrorKind::SyncNotLinked);
}

// Runs over every request recorded for a link and a refresh, and compares the presence of each
// header with a condition, so a header that is missing and one that is there without need both
// fail.
TEST_F(SyncFlowTest, SignedRequestsCarryTheHeadersTheServerChecks) {
  link();
  ASSERT_TRUE(sync_refresh_run(*service));
  for (const auto& r : server.requests()) {
    EXPECT_EQ(r.headers.at("quorel-sync"), "1") << r.endpoint;
    // Signature and time headers go on the POST requests except the challenge. The status and
    // device reads carry the session in the authorization header instead.
    const bool is_signed = r.method == "POST" && r.endpoint != AccountServer::kChallenge;
    EXPECT_EQ(r.headers.contains("quorel-firma"), is_signed) << r.endpoint;
    EXPECT_EQ(r.headers.contains("quorel-momento"), is_signed) << r.endpoint;
    const bool session = r.endpoint == AccountServer::kStato || r.endpoint == AccountServer::kDevices;
    EXPECT_EQ(r.headers.contains("authorization"), session) << r.endpoint;
    if (is_signed) {
      // Exact equality works because the clock does not move during this test.
      EXPECT_EQ(r.headers.at("quorel-momento"), std::to_string(clock->unix_now()));
    }
  }
  const auto login = server.requests(AccountServer::kLogin).front();
  EXPECT_NE(login.body.find(R"("versione_app":"1.4.2")"), std::string::npos);
  EXPECT_TRUE(server.refusals().empty());
}

// Pins the tolerance on signature times: with the server 301 seconds ahead the login is refused,
// with 300 it passes, so the limit itself is included.
TEST_F(SyncFlowTest, AServerOutOfStepWithTheClockRefusesTheSignature) {
  const std::string self = link();
  server.clock([c = clock] { return c->unix_now() + 301; });
  // Without this the refresh would reuse the session from link() and send no signed login, so the
  // clock difference would go unnoticed.
  sync_session_forget(*service);
  auto refused = sync_refresh_run(*service);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "il server ha rifiutato la firma o la sessione del dispositivo");
  server.clock([c = clock] { return c->unix_now() + 300; });
  EXPECT_TRUE(sync_refresh_run(*service));
}

TEST_F(SyncFlowTest, PendingLinkIsResumedAfterARestart) {
  auto ticket = sync_link_start_run(*service, records::NotesLanguage::It, false);
  ASSERT_TRUE(ticket);
  start();  // the program starts again: the request is only in the store
  // The saved request does not count as Linking until a start call takes it up again. Until then
  // open and poll both answer that the link has expired.
  EXPECT_EQ(state(), SyncState::Unlinked);
  EXPECT_EQ(sync_link_open_run(*service, records::NotesLanguage::It).error().kind, ErrorKind::SyncLinkExpired);
  EXPECT_EQ(sync_link_poll_run(*service).error().kind, ErrorKind::SyncLinkExpired);

  // Moving the clock makes a resumed request distinguishable from a new one: a resumed one keeps
  // the first expiry, a new one would expire 100 seconds later.
  clock->advance(std::chrono::seconds(100));
  auto resumed = sync_link_start_run(*service, records::NotesLanguage::It, true);
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_EQ(resumed->code, ticket->code);
  EXPECT_EQ(resumed->expires_at, ticket->expires_at);
  EXPECT_EQ(server.requests(AccountServer::kLinkCreate).size(), 1u);
  // The first start did not open the browser, so the single page comes from the resumed one.
  EXPECT_EQ(browser->opened().size(), 1u);
  EXPECT_EQ(state(), SyncState::Linking);

  // Approved while the program was closed: taken up, the expiry at least ten minutes ahead, and
  // no browser opened.
  server.approve(ticket->code);
  start();
  // 100 + 450 = 550 seconds have passed, so the ticket has 50 of its 600 left. The answered expiry
  // is nevertheless now + 600, which leaves time for the poll to complete the link.
  clock->advance(std::chrono::seconds(450));
  auto approved = sync_link_start_run(*service, records::NotesLanguage::It, true);
  ASSERT_TRUE(approved);
  EXPECT_EQ(approved->expires_at, clock->unix_now() + 600);
  EXPECT_EQ(browser->opened().size(), 1u);
  EXPECT_EQ(sync_link_poll_run(*service)->state, LinkPollState::Approved);
  EXPECT_EQ(state(), SyncState::Active);
}

// One second past the 600 of the saved request is enough for start to drop it and create another,
// with a different code and a second create request on the server.
TEST_F(SyncFlowTest, AStaleSavedRequestIsReplacedWithANewOne) {
  auto ticket = sync_link_start_run(*service, records::NotesLanguage::It, false);
  ASSERT_TRUE(ticket);
  start();
  clock->advance(std::chrono::seconds(601));
  auto fresh = sync_link_start_run(*service, records::NotesLanguage::It, false);
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->code, ticket->code);
  EXPECT_EQ(server.requests(AccountServer::kLinkCreate).size(), 2u);
}

// Three endings of a pending request: denied by the server, expired by the local clock, and not
// known to the server. Each one clears the request, so the next start creates a new one.
TEST_F(SyncFlowTest, PollEndsTheRequestWhenDeniedExpiredOrUnknown) {
  auto ticket = sync_link_start_run(*service, records::NotesLanguage::It, false);
  ASSERT_TRUE(ticket);
  server.deny(ticket->code);
  EXPECT_EQ(sync_link_poll_run(*service)->state, LinkPollState::Denied);
  EXPECT_EQ(state(), SyncState::Unlinked);

  ticket = sync_link_start_run(*service, records::NotesLanguage::It, false);
  const auto asked = server.requests(AccountServer::kLinkState).size();
  // The expiry second itself already counts as expired, and the service decides this from its own
  // clock without asking the server.
  clock->set_unix(ticket->expires_at);
  EXPECT_EQ(sync_link_poll_run(*service)->state, LinkPollState::Expired);
  EXPECT_EQ(server.requests(AccountServer::kLinkState).size(), asked) << "no request at the expiry second";

  ticket = sync_link_start_run(*service, records::NotesLanguage::It, false);
  // The clock is still before the new expiry here, so the Expired result comes from the 404 alone.
  server.fault(AccountServer::kLinkState, Fault{404, R"({"errore":"non_trovato"})"});
  EXPECT_EQ(sync_link_poll_run(*service)->state, LinkPollState::Expired);
  // The previous poll consumed the request. With none left, polling is an error and no longer a
  // state.
  EXPECT_EQ(sync_link_poll_run(*service).error().kind, ErrorKind::SyncLinkExpired);
}

// The request is still pending in memory, but the saved identity with its seed is wiped before the
// poll. An approval without the key it was given for cannot become a link, and nothing is written
// back to the store.
TEST_F(SyncFlowTest, ApprovalWithoutASavedIdentityIsNotLinked) {
  auto ticket = sync_link_start_run(*service, records::NotesLanguage::It, false);
  ASSERT_TRUE(ticket);
  server.approve(ticket->code);
  ASSERT_TRUE(sync_state_save(*service, std::nullopt));
  auto polled = sync_link_poll_run(*service);
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().message, "questo dispositivo non è collegato a un account");
  EXPECT_EQ(polled.error().kind, ErrorKind::SyncNotLinked);
  EXPECT_FALSE(d->store->raw(kEntry));
}

TEST_F(SyncFlowTest, StartRetriesOnceWithANewKeyAfter401) {
  // A fault answers one request unless a count is given, so the second attempt reaches the normal
  // server logic.
  server.fault(AccountServer::kLinkCreate, Fault{401, R"({"errore":"firma"})"});
  auto ticket = sync_link_start_run(*service, records::NotesLanguage::It, false);
  ASSERT_TRUE(ticket) << ticket.error().message;
  const auto sent = server.requests(AccountServer::kLinkCreate);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].body, sent[1].body) << "the second request carries a new key";
  auto kept = sync_state_load(*service).value();
  // The public key derived from the stored seed must be the one in the second body. If the first
  // key were kept, later signatures would not match the key the server knows.
  EXPECT_NE(sent[1].body.find(base64url_encode(device_key_from_seed(*kept->seed).public_key)), std::string::npos);

  // Clears the pending request, otherwise the next start would resume it and send no create
  // request for the fault to answer.
  sync_link_cancel_run(*service);
  // Queued twice, so a second attempt would meet the same refusal and could not hide it.
  server.fault(AccountServer::kLinkCreate, Fault{400, "{}"}, 2);
  auto refused = sync_link_start_run(*service, records::NotesLanguage::It, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "richiesta rifiutata dal server della sincronizzazione");
}

TEST_F(SyncFlowTest, StartRefusesLifetimesOutsideOneToAnHourAndUppercaseIds) {
  // Each refused row differs from the accepted ones in one respect: a lifetime of 0 or 3601,
  // capitals in the id, or a code ending in U instead of P. The accepted rows sit on the two ends,
  // 1 and 3600.
  const std::pair<std::string, bool> rows[] = {
      {R"({"id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","codice":"7K2M-XQ9P","scade_tra":0})", false},
      {R"({"id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","codice":"7K2M-XQ9P","scade_tra":3601})", false},
      {R"({"id":"7C9E6679-7425-40de-944b-e07fc1f90ae7","codice":"7K2M-XQ9P","scade_tra":60})", false},
      {R"({"id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","codice":"7K2M-XQ9U","scade_tra":60})", false},
      {R"({"id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","codice":"7K2M-XQ9P","scade_tra":1})", true},
      {R"({"id":"7c9e6679-7425-40de-944b-e07fc1f90ae7","codice":"7K2M-XQ9P","scade_tra":3600})", true},
  };
  for (const auto& [body, ok] : rows) {
    // A request left by an accepted row would be resumed by the next start, and that row's body
    // would not be read.
    sync_link_cancel_run(*service);
    server.fault(AccountServer::kLinkCreate, Fault{201, body});
    auto ticket = sync_link_start_run(*service, records::NotesLanguage::It, false);
    EXPECT_EQ(ticket.has_value(), ok) << body;
    if (!ok) {
      EXPECT_EQ(ticket.error().kind, ErrorKind::SyncServerError) << body;
    }
  }
}

// An active link is not replaced by a new one: the user has to unlink first. A revoked identity
// behaves differently and can be replaced.
TEST_F(SyncFlowTest, StartOnALinkedDeviceIsRefused) {
  link();
  auto again = sync_link_start_run(*service, records::NotesLanguage::It, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "questo dispositivo è già collegato a un account");
  EXPECT_EQ(again.error().kind, ErrorKind::InvalidInput);
}

TEST_F(SyncFlowTest, TwoUnauthorisedAnswersLogInTwiceAndReturnThe401) {
  link();
  const auto logins = server.requests(AccountServer::kLogin).size();
  // The first 401 makes the service log in again and repeat the request; the second is returned to
  // the caller. That is one extra login, not an endless loop.
  server.fault(AccountServer::kStato, Fault{401, "{}"}, 2);
  auto refused = sync_refresh_run(*service);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "il server ha rifiutato la firma o la sessione del dispositivo");
  EXPECT_EQ(server.requests(AccountServer::kLogin).size(), logins + 1);

  // A single 401 is recovered without the caller noticing. The total rises by just one more login,
  // so the session from the previous login was still held when this refresh began.
  server.fault(AccountServer::kStato, Fault{401, "{}"});
  EXPECT_TRUE(sync_refresh_run(*service));
  EXPECT_EQ(server.requests(AccountServer::kLogin).size(), logins + 2);
}

TEST_F(SyncFlowTest, SessionLifetimeIsClampedAndNotReusedInItsLastHalfMinute) {
  link();
  sync_session_forget(*service);
  // With a lifetime of zero the session is already too old for the next request, so the status and
  // the device list each log in: two logins for one refresh.
  server.session_lifetime(0);
  const auto logins = server.requests(AccountServer::kLogin).size();
  ASSERT_TRUE(sync_refresh_run(*service));
  EXPECT_EQ(server.requests(AccountServer::kLogin).size(), logins + 2) << "a zero lifetime is never reused";
  // One second over the hour is cut to 3600. One login now serves both requests of the refresh.
  server.session_lifetime(3601);
  ASSERT_TRUE(sync_refresh_run(*service));
  EXPECT_EQ(server.requests(AccountServer::kLogin).size(), logins + 3);
  {
    // The session is shared state guarded by this lock, so the test takes it before reading the
    // expiry.
    std::lock_guard lock(service->sync.session_lock);
    EXPECT_EQ(service->sync.session->expires_at, clock->unix_now() + 3600);
  }
  // 3600 - 3569 leaves 31 seconds, enough for reuse. One second later 30 are left, and the refresh
  // logs in again.
  clock->set_unix(clock->unix_now() + 3569);
  ASSERT_TRUE(sync_refresh_run(*service));
  EXPECT_EQ(server.requests(AccountServer::kLogin).size(), logins + 3);
  clock->set_unix(clock->unix_now() + 1);
  ASSERT_TRUE(sync_refresh_run(*service));
  EXPECT_EQ(server.requests(AccountServer::kLogin).size(), logins + 4) << "expiresAt - 30 is not reused";
}

// A revocation made on the server is discovered at the next login. The local identity stays
// without its seed, which is how the state can read Revoked and not Unlinked.
TEST_F(SyncFlowTest, ARevokedDeviceEndsRevokedWithItsEvent) {
  const std::string self = link();
  server.device_revoke(self);
  // Forces a login, the step at which the server's refusal is seen.
  sync_session_forget(*service);
  const int events = d->events->sync_changes;
  auto refused = sync_refresh_run(*service);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::SyncDeviceRevoked);
  EXPECT_EQ(state(), SyncState::Revoked);
  EXPECT_EQ(d->events->sync_changes, events + 1);
  EXPECT_FALSE(sync_state_load(*service).value()->seed) << "the seed is dropped";
  const auto sent = server.requests().size();
  EXPECT_EQ(sync_refresh_run(*service).error().kind, ErrorKind::SyncDeviceRevoked);
  EXPECT_EQ(server.requests().size(), sent) << "nothing more reaches the network";
  // A new link replaces the revoked identity.
  link();
  EXPECT_EQ(state(), SyncState::Active);
}

// An inactive account is recorded but, unlike a revocation, is not final: the keys are kept, and
// once the account is active again a plain refresh restores the state without a new link.
TEST_F(SyncFlowTest, RefusalsAtLoginRecordTheDeviceState) {
  link();
  sync_session_forget(*service);
  server.account_active(false);
  EXPECT_EQ(sync_refresh_run(*service).error().kind, ErrorKind::SyncAccountInactive);
  EXPECT_EQ(state(), SyncState::AccountInactive);
  server.account_active(true);
  ASSERT_TRUE(sync_refresh_run(*service));
  EXPECT_EQ(state(), SyncState::Active);
}

// A pause is not an error: the refresh succeeds and reports it. Only the reason "assistenza" sets
// the support flag; with "altro" the device is paused and the flag is false.
TEST_F(SyncFlowTest, PausedBySupportIsReported) {
  const std::string self = link();
  server.device_pause(self, "assistenza");
  auto overview = sync_refresh_run(*service);
  ASSERT_TRUE(overview);
  EXPECT_EQ(overview->status.state, SyncState::Paused);
  EXPECT_TRUE(overview->paused_by_support);
  server.device_pause(self, "altro");
  overview = sync_refresh_run(*service);
  EXPECT_EQ(overview->status.state, SyncState::Paused);
  EXPECT_FALSE(overview->paused_by_support);
}

// Revoking the device's own id also unlinks it locally, so the overview comes back with no devices
// and one event is emitted for the change.
TEST_F(SyncFlowTest, RevokingThisDeviceUnlinksIt) {
  const std::string self = link();
  const int events = d->events->sync_changes;
  auto overview = sync_device_revoke_run(*service, self, records::SyncRevokeReason::Replaced);
  ASSERT_TRUE(overview) << overview.error().message;
  EXPECT_EQ(overview->status.state, SyncState::Unlinked);
  EXPECT_TRUE(overview->devices.empty());
  EXPECT_FALSE(overview->paused_by_support);
  EXPECT_EQ(d->events->sync_changes, events + 1);
}

TEST_F(SyncFlowTest, DeviceNamesAndIdsAreCheckedBeforeAnyRequest) {
  const std::string self = link();
  const auto sent = server.requests().size();
  EXPECT_EQ(sync_device_rename_run(*service, "", "x").error().message, "dispositivo non valido");
  // "A" is a valid hexadecimal digit, so the id is refused for its case alone. The copy is needed
  // because replace() changes the string in place.
  EXPECT_EQ(sync_device_rename_run(*service, std::string(self).replace(0, 1, "A"), "x").error().kind,
            ErrorKind::InvalidInput);
  // The limit applies after trimming: 63 characters become 61, still one too many. Exactly 60 pass
  // in the last check.
  EXPECT_EQ(sync_device_rename_run(*service, self, " " + std::string(61, 'n') + " ").error().message,
            "nome del dispositivo: al massimo 60 caratteri, senza caratteri di controllo");
  // A tab inside the name is not removed by trimming and is refused as a control character.
  EXPECT_EQ(sync_device_rename_run(*service, self, "a\tb").error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(sync_device_revoke_run(*service, "x", records::SyncRevokeReason::Other).error().message,
            "dispositivo non valido");
  EXPECT_EQ(server.requests().size(), sent);
  EXPECT_TRUE(sync_device_rename_run(*service, self, std::string(60, 'n')));
}

// Sorts failures by what the user can do. A broken connection and a 502 count as offline, a 429
// passes its Retry-After seconds on in the message, and a redirect is a server error.
TEST_F(SyncFlowTest, NetworkFaultsAreOfflineAndLeaveTheSession) {
  link();
  server.fault(AccountServer::kStato, Fault{200, "", {}, std::chrono::milliseconds(0), true});
  EXPECT_EQ(sync_refresh_run(*service).error().kind, ErrorKind::SyncOffline);
  server.fault(AccountServer::kDevices, Fault{502, "bad gateway"});
  EXPECT_EQ(sync_refresh_run(*service).error().kind, ErrorKind::SyncOffline);
  server.fault(AccountServer::kDevices, Fault{429, "", {{"Retry-After", "120"}}});
  EXPECT_EQ(sync_refresh_run(*service).error().message, "troppe richieste al server: riprova fra 120 secondi");
  server.fault(AccountServer::kDevices, Fault{302, "", {{"Location", "https://altrove.example/"}}});
  EXPECT_EQ(sync_refresh_run(*service).error().kind, ErrorKind::SyncServerError);
  const auto before = server.requests().size();
  // Nothing is expected to listen on this port, so the connection fails and the account server's
  // log does not grow.
  service->cloud.origin = "http://127.0.0.1:1";
  EXPECT_EQ(sync_refresh_run(*service).error().kind, ErrorKind::SyncOffline);
  EXPECT_EQ(server.requests().size(), before);
}

// Six hours are 21,600 seconds: one second less does nothing, the exact value refreshes.
TEST_F(SyncFlowTest, BackgroundRefreshWaitsSixHoursAfterTheLastContact) {
  link();
  const auto asked = [&] { return server.requests(AccountServer::kStato).size(); };
  const auto start_count = asked();
  const std::int64_t contact = sync_status_run(*service)->last_contact_at.value();
  EXPECT_FALSE(sync_refresh_tick(*service, contact + 21'599));
  EXPECT_EQ(asked(), start_count);
  EXPECT_TRUE(sync_refresh_tick(*service, contact + 21'600));
  EXPECT_EQ(asked(), start_count + 1);
  // The clock has not moved, so the refresh above recorded the same contact time and contact - 1
  // still lies before it. Without this rule a clock set back would stop refreshes until it caught
  // up.
  EXPECT_TRUE(sync_refresh_tick(*service, contact - 1)) << "a contact in the future refreshes";
}

// Traces contacts at 299, 300 and 600 seconds after linking. The interval is measured from the
// contact held in memory, so the one at 300 is 1 second after the last and is not stored, while
// the one at 600 is 300 seconds after and is.
TEST_F(SyncFlowTest, ContactTimeReachesTheStoreOnlyEveryFiveMinutes) {
  link();
  const int writes = d->store->writes;
  clock->advance(std::chrono::seconds(299));
  ASSERT_TRUE(sync_refresh_run(*service));
  EXPECT_EQ(d->store->writes, writes);
  // The status shows the new time even though it was not written.
  EXPECT_EQ(sync_status_run(*service)->last_contact_at, clock->unix_now());
  clock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(sync_refresh_run(*service));
  EXPECT_EQ(d->store->writes, writes) << "300 s after the stored contact, but only 1 s after the cached one";
  clock->advance(std::chrono::seconds(300));
  ASSERT_TRUE(sync_refresh_run(*service));
  EXPECT_GT(d->store->writes, writes);
}

TEST_F(SyncFlowTest, ARevocationIsNeverUndoneByAContactSavedAtTheSameTime) {
  const std::string self = link();
  clock->advance(std::chrono::seconds(400));  // the next contact reaches the store
  // Both are atomic because the hook and the revoking thread touch them at the same time.
  std::atomic<bool> revoked{false};
  std::atomic<int> writes{0};
  std::thread revoker;
  d->store->before_write = [&] {
    // The hook runs for each store write, including any made by the revocation itself, so only the
    // first write starts the thread.
    if (writes++ != 0) return;
    // While the contact is being written, the server's revocation is recorded on another thread.
    revoker = std::thread([&] {
      sync_device_state_apply(*service, SyncDeviceState::Unlinked, self);
      revoked = true;
    });
    // The wait is bounded to about 300 ms. If the revocation has to wait for the write in
    // progress, it cannot finish while this hook holds that write up, and an open-ended loop would
    // hang.
    for (int i = 0; i < 30 && !revoked; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  };
  ASSERT_TRUE(sync_contact_record(*service, SyncDeviceState::Active, self));
  // The thread must have ended before the results are read. The join also relies on the 400
  // seconds above: without a write the hook would not run and there would be no thread to join.
  revoker.join();
  // The hook captures local variables by reference, so it is removed before they go out of scope.
  d->store->before_write = nullptr;
  EXPECT_EQ(state(), SyncState::Revoked);
  EXPECT_FALSE(sync_state_load(*service).value()->seed);
  const auto raw = d->store->raw(kEntry);
  ASSERT_TRUE(raw);
  // Decoding the raw entry checks the store itself. A stale write could put the seed back there
  // while the copy in memory still looked right.
  auto stored = sync_identity_decode(*raw, service->cloud.origin);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->seed) << "the dropped seed came back";
}

TEST_F(SyncFlowTest, CancelWithoutARequestEmitsNothing) {
  const int events = d->events->sync_changes;
  sync_link_cancel_run(*service);
  EXPECT_EQ(d->events->sync_changes, events);
  auto ticket = sync_link_start_run(*service, records::NotesLanguage::It, false);
  ASSERT_TRUE(ticket);
  sync_link_cancel_run(*service);
  EXPECT_EQ(state(), SyncState::Unlinked);
  // One event for the start and one for the cancel, none for the first cancel.
  EXPECT_EQ(d->events->sync_changes, events + 2);
  // The identity is still saved after a cancel, with its link request cleared.
  EXPECT_FALSE(sync_state_load(*service).value()->link);
}

TEST_F(SyncFlowTest, AFailedDeleteLeavesTheStatusActive) {
  link();
  // The store refuses the deletion, so the unlink has to fail as a whole. If the state were
  // cleared first, the device would look unlinked while its identity was still saved.
  d->store->fail_removes = true;
  EXPECT_FALSE(sync_unlink_local_run(*service));
  EXPECT_EQ(state(), SyncState::Active);
}

}  // namespace
}  // namespace quorel::service::test
