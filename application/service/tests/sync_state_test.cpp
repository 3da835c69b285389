// This computer's sync identity: its stored map, loading once, saving, and recording contacts; and
// two programs on one computer that unlink it and link it anew, against the local account server.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "quorel/core/cbor.hpp"
#include "quorel/service/sync_account.hpp"
#include "quorel/service/testing/account_server.hpp"
#include "sync_state_internal.hpp"
#include "service_fixture.hpp"

namespace quorel::service::test {
namespace {

const CredentialEntry kSyncEntry{CredentialKind::SyncDevice, std::nullopt};
constexpr std::string_view kDevice = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr std::string_view kRequest = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr std::string_view kCode = "7K2M-XQ9P";
constexpr std::int64_t kContact = 1'750'000'000;

core::SecretArray<32> test_seed(std::uint8_t first) {
  std::array<std::uint8_t, 32> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(first + i);
  return core::SecretArray<32>(std::span<const std::uint8_t, 32>(b));
}

SyncIdentity linked(std::string origin) {
  SyncIdentity id;
  id.seed = test_seed(1);
  id.device_id = std::string(kDevice);
  id.account = "anna.rossi@example.com";
  id.linked_at = 1'700'000'000;
  id.origin = std::move(origin);
  id.last_state = SyncDeviceState::Active;
  id.last_contact_at = kContact;
  return id;
}

SyncIdentity linking(std::string origin) {
  SyncIdentity id;
  id.seed = test_seed(7);
  id.origin = std::move(origin);
  id.link = PendingLink{std::string(kRequest), std::string(kCode), -5};
  return id;
}

std::vector<std::uint8_t> bytes_of(const core::SecretBytes& b) { return {b.begin(), b.end()}; }

TEST(DeviceState, ParsesExactlyTheFourTexts) {
  const std::pair<std::string_view, std::optional<SyncDeviceState>> rows[] = {
      {"attivo", SyncDeviceState::Active},
      {"in_pausa", SyncDeviceState::Paused},
      {"scollegato", SyncDeviceState::Unlinked},
      {"account_non_attivo", SyncDeviceState::AccountInactive},
      {"Attivo", std::nullopt},
      {"attivo ", std::nullopt},
      {"", std::nullopt},
      {"active", std::nullopt},
  };
  for (const auto& [text, state] : rows) {
    EXPECT_EQ(device_state_parse(text), state) << text;
    if (state) {
      EXPECT_EQ(device_state_text(*state), text);
    }
  }
}

TEST(SyncIdentityStored, RoundTripsEveryForm) {
  SyncIdentity revoked = linked("https://conti.example");
  revoked.seed.reset();
  revoked.last_state = SyncDeviceState::Unlinked;
  SyncIdentity bare;
  bare.seed = test_seed(0);
  bare.origin = "https://conti.example";
  for (const SyncIdentity& id : {linked("https://conti.example"), linking("https://conti.example"), revoked, bare}) {
    const auto bytes = sync_identity_encode(id);
    auto back = sync_identity_decode(bytes, "https://conti.example");
    ASSERT_TRUE(back);
    EXPECT_TRUE(*back == id);
  }
}

TEST(SyncIdentityStored, WritesEveryKeyInOrderWithNullsForAbsentValues) {
  const auto bytes = sync_identity_encode(linking("o"));
  core::CborReader r(bytes);
  auto map = r.enter_map();
  ASSERT_TRUE(map);
  EXPECT_EQ(map->declared_size(), 11u);
  const std::vector<std::string> expected = {"v",          "seed",          "device_id",         "account",
                                             "linked_at",  "origin",        "last_state",        "last_contact_at",
                                             "link_request", "link_code", "link_expires_at"};
  std::vector<std::string> keys;
  std::vector<bool> nulls;
  while (r.next(*map).value()) {
    auto key = r.read_key().value();
    keys.emplace_back(key.begin(), key.end());
    nulls.push_back(r.take_absent().value());
    if (!nulls.back()) {
      ASSERT_TRUE(r.skip());
    }
  }
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(nulls, (std::vector<bool>{false, false, true, true, true, false, true, true, false, false, false}));
  // "v" is the one-byte unsigned 1 and the negative expiry takes its shortest head.
  EXPECT_EQ(bytes[0], 0xab);
  EXPECT_EQ(bytes[1], 0x61);
  EXPECT_EQ(bytes[2], 'v');
  EXPECT_EQ(bytes[3], 0x01);
  EXPECT_EQ(bytes.back(), 0x24);
}

// A stored map written member by member, so a test can drop or replace one of them.
using Writer = std::function<void(core::CborWriter&)>;
using Fields = std::vector<std::pair<std::string, Writer>>;

Writer text(std::string t) {
  return [t](core::CborWriter& w) { w.write_text(t); };
}
Writer integer(std::int64_t v) {
  return [v](core::CborWriter& w) { w.write_int(v); };
}
Writer null() {
  return [](core::CborWriter& w) { w.write_null(); };
}
Writer bytes(std::size_t n) {
  return [n](core::CborWriter& w) { w.write_bytes(std::vector<std::uint8_t>(n, 0x5a)); };
}

Fields valid_fields() {
  return {{"v", integer(1)},          {"seed", bytes(32)},           {"device_id", text(std::string(kDevice))},
          {"account", text("a@b.c")}, {"linked_at", integer(1)},     {"origin", text("https://o")},
          {"last_state", text("attivo")}, {"last_contact_at", integer(2)}, {"link_request", null()},
          {"link_code", null()},      {"link_expires_at", null()}};
}

std::vector<std::uint8_t> encode(const Fields& fields) {
  std::vector<std::uint8_t> out;
  core::CborWriter w(out);
  w.write_map(fields.size());
  for (const auto& [key, value] : fields) {
    w.write_text(key);
    value(w);
  }
  return out;
}

// Replaces (or, with no writer, removes) one member; adds it when missing.
Fields with(std::string key, std::optional<Writer> value, Fields fields = valid_fields()) {
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    if (it->first != key) continue;
    if (value) it->second = *value;
    else fields.erase(it);
    return fields;
  }
  if (value) fields.emplace_back(std::move(key), *value);
  return fields;
}

TEST(SyncIdentityStored, RefusesEveryUnusableRecord) {
  ASSERT_TRUE(sync_identity_decode(encode(valid_fields()), "https://o"));
  const std::string long_text(321, 'a');
  struct Row {
    std::string name;
    std::vector<std::uint8_t> stored;
  };
  auto trailing = encode(valid_fields());
  trailing.push_back(0x00);
  std::vector<std::uint8_t> array;
  core::CborWriter(array).write_array(1).write_uint(1);
  std::vector<std::uint8_t> empty_map;
  core::CborWriter(empty_map).write_map(0);
  auto unlinked_seedless = with("seed", null(), with("last_state", null()));
  const Row rows[] = {
      {"version 2", encode(with("v", integer(2)))},
      {"version missing", encode(with("v", std::nullopt))},
      {"version as text", encode(with("v", text("1")))},
      {"seed of 31 bytes", encode(with("seed", bytes(31)))},
      {"seed of 33 bytes", encode(with("seed", bytes(33)))},
      {"seed as text", encode(with("seed", text("seed"))) },
      {"no seed while active", encode(with("seed", null()))},
      {"no seed and no state", encode(unlinked_seedless)},
      {"device id not a lower-case uuid", encode(with("device_id", text("0F8FAD5B-D9CB-469F-A165-70867728950E")))},
      {"device id as integer", encode(with("device_id", integer(3)))},
      {"unknown state", encode(with("last_state", text("sconosciuto")))},
      {"state as integer", encode(with("last_state", integer(0)))},
      {"state too long", encode(with("last_state", text(long_text)))},
      {"account too long", encode(with("account", text(long_text)))},
      {"account as bytes", encode(with("account", bytes(3)))},
      {"origin missing", encode(with("origin", std::nullopt))},
      {"origin null", encode(with("origin", null()))},
      {"origin of another server", encode(with("origin", text("https://altro")))},
      {"origin too long", encode(with("origin", text(long_text)))},
      {"link time as text", encode(with("linked_at", text("1")))},
      {"contact beyond 64 signed bits",
       encode(with("last_contact_at", [&](core::CborWriter& w) { w.write_uint(UINT64_MAX); }))},
      {"not CBOR", {0x1c}},
      {"truncated", {0xab, 0x61}},
      {"an array", array},
      {"an empty map", empty_map},
      {"bytes after the map", trailing},
      {"empty", {}},
  };
  for (const auto& row : rows) EXPECT_FALSE(sync_identity_decode(row.stored, "https://o")) << row.name;
}

TEST(SyncIdentityStored, KeepsWhatMayBeMissingOrExtra) {
  auto revoked = sync_identity_decode(encode(with("seed", null(), with("last_state", text("scollegato")))), "https://o");
  ASSERT_TRUE(revoked);
  EXPECT_FALSE(revoked->seed);
  auto extra = sync_identity_decode(encode(with("nuovo", text("x"), with("account", std::nullopt))), "https://o");
  ASSERT_TRUE(extra);
  EXPECT_FALSE(extra->account);
  EXPECT_EQ(extra->device_id, std::string(kDevice));
}

TEST(SyncIdentityStored, KeepsALinkOnlyWhenWholeAndValid) {
  auto pending = [](Writer request, Writer code, Writer expires, bool device) {
    Fields f = with("link_request", request, with("link_code", code, with("link_expires_at", expires)));
    if (!device) f = with("device_id", null(), f);
    return encode(f);
  };
  const Writer req = text(std::string(kRequest)), code = text(std::string(kCode)), exp = integer(99);
  struct Row {
    std::string name;
    std::vector<std::uint8_t> stored;
    bool link;
  };
  const Row rows[] = {
      {"whole", pending(req, code, exp, false), true},
      {"with a device id", pending(req, code, exp, true), false},
      {"request not a uuid", pending(text("richiesta"), code, exp, false), false},
      {"code of another alphabet", pending(req, text("7K2M-XQ9U"), exp, false), false},
      {"code without dash", pending(req, text("7K2MXXQ9P"), exp, false), false},
      {"request too long", pending(text(std::string(321, 'a')), code, exp, false), false},
      {"expiry as text", pending(req, code, text("99"), false), false},
      {"expiry beyond 64 signed bits",
       pending(req, code, [](core::CborWriter& w) { w.write_uint(UINT64_MAX); }, false), false},
      {"code missing", encode(with("device_id", null(), with("link_request", req, with("link_code", std::nullopt,
                                                                                       with("link_expires_at", exp))))),
       false},
  };
  for (const auto& row : rows) {
    auto id = sync_identity_decode(row.stored, "https://o");
    ASSERT_TRUE(id) << row.name;  // a bad link never spoils the record
    EXPECT_EQ(id->link.has_value(), row.link) << row.name;
    if (row.link) {
      EXPECT_EQ(id->link, (PendingLink{std::string(kRequest), std::string(kCode), 99}));
    }
  }
}

TEST(SyncIdentityStored, ACloneIsAFullCopy) {
  const SyncIdentity a = linked("o");
  SyncIdentity b = sync_state_clone(a);
  EXPECT_TRUE(b == a);
  b.seed = test_seed(2);
  EXPECT_FALSE(b == a);
  EXPECT_TRUE(*a.seed == test_seed(1));
}

class SyncStateTest : public ServiceTest {
 protected:
  void SetUp() override { start(); }
  std::string origin() const { return service->cloud.origin; }
  void store(const SyncIdentity& id) { d.store->raw_set(kSyncEntry, bytes_of(sync_identity_encode(id))); }
  std::optional<SyncIdentity> loaded() { return sync_state_load(*service).value(); }
  std::optional<SyncIdentity> stored() {
    auto raw = d.store->raw(kSyncEntry);
    if (!raw) return std::nullopt;
    return sync_identity_decode(*raw, origin());
  }
};

TEST_F(SyncStateTest, LoadsFromTheStoreOnce) {
  store(linked(origin()));
  const int before = d.store->reads;
  auto first = loaded();
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first == linked(origin()));
  store(linking(origin()));
  EXPECT_TRUE(*loaded() == linked(origin()));
  EXPECT_EQ(d.store->reads - before, 1);
}

TEST_F(SyncStateTest, NeverLinkedIsNoneAndAlsoKept) {
  const int before = d.store->reads;
  EXPECT_FALSE(loaded());
  store(linked(origin()));
  EXPECT_FALSE(loaded());
  EXPECT_EQ(d.store->reads - before, 1);
}

TEST_F(SyncStateTest, AnUnusableEntryIsNoneAndLeftAlone) {
  d.store->raw_set(kSyncEntry, {0x01, 0x02});
  EXPECT_FALSE(loaded());
  EXPECT_EQ(d.store->raw(kSyncEntry), (std::vector<std::uint8_t>{0x01, 0x02}));
}

TEST_F(SyncStateTest, AFailedReadIsAnErrorAndReadAgainNextTime) {
  store(linked(origin()));
  d.store->fail_reads = true;
  auto failed = sync_state_load(*service);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Internal);
  d.store->fail_reads = false;
  EXPECT_TRUE(loaded());
}

TEST_F(SyncStateTest, SaveStoresTheWholeRecordAndKeepsIt) {
  const int reads = d.store->reads;
  ASSERT_TRUE(sync_state_save(*service, linking(origin())));
  EXPECT_EQ(d.store->raw(kSyncEntry), bytes_of(sync_identity_encode(linking(origin()))));
  EXPECT_TRUE(*loaded() == linking(origin()));
  EXPECT_EQ(d.store->reads, reads);
  ASSERT_TRUE(sync_state_save(*service, std::nullopt));
  EXPECT_FALSE(d.store->raw(kSyncEntry));
  EXPECT_FALSE(loaded());
}

TEST_F(SyncStateTest, AFailedSaveChangesNeitherStoreNorMemory) {
  store(linked(origin()));
  ASSERT_TRUE(loaded());
  d.store->fail_writes = true;
  auto failed = sync_state_save(*service, linking(origin()));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(*loaded() == linked(origin()));
  EXPECT_TRUE(*stored() == linked(origin()));
  d.store->fail_removes = true;
  ASSERT_FALSE(sync_state_save(*service, std::nullopt));
  EXPECT_TRUE(loaded());
}

TEST_F(SyncStateTest, AContactBeforeAnyLinkStoresNothing) {
  ASSERT_TRUE(sync_contact_record(*service, SyncDeviceState::Active, kDevice));
  ASSERT_TRUE(sync_contact_record_restore(*service));
  EXPECT_EQ(d.store->writes, 0);
  EXPECT_FALSE(d.store->raw(kSyncEntry));
}

TEST_F(SyncStateTest, AContactIsStoredOnlyWhenDueOrChanged) {
  struct Row {
    std::string name;
    std::optional<SyncDeviceState> previous_state;
    std::optional<std::int64_t> previous_contact;
    std::optional<SyncDeviceState> given;  // none: after a restore
    std::int64_t now;
    bool written;
  };
  const auto active = SyncDeviceState::Active;
  const Row rows[] = {
      {"same state at once", active, kContact, active, kContact, false},
      {"same state after 299 s", active, kContact, active, kContact + 299, false},
      {"same state after 300 s", active, kContact, active, kContact + 300, true},
      {"clock moved back", active, kContact, active, kContact - 1, true},
      {"state changed", active, kContact, SyncDeviceState::Paused, kContact + 1, true},
      {"no previous state", std::nullopt, kContact, active, kContact + 1, true},
      {"no previous contact", active, std::nullopt, active, kContact + 1, true},
      {"restore after 299 s", active, kContact, std::nullopt, kContact + 299, false},
      {"restore without state", std::nullopt, kContact, std::nullopt, kContact + 10, false},
      {"restore after 300 s", active, kContact, std::nullopt, kContact + 300, true},
      {"restore with the clock moved back", active, kContact, std::nullopt, kContact - 1, true},
      {"restore without previous contact", active, std::nullopt, std::nullopt, kContact, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(sync_state_save(*service, std::nullopt));
    SyncIdentity before = linked(origin());
    before.last_state = row.previous_state;
    before.last_contact_at = row.previous_contact;
    ASSERT_TRUE(sync_state_save(*service, before));
    const int writes = d.store->writes;
    clock->set_unix(row.now);
    ASSERT_TRUE(row.given ? sync_contact_record(*service, *row.given, kDevice) : sync_contact_record_restore(*service));

    SyncIdentity after = before;
    after.last_contact_at = row.now;
    if (row.given) after.last_state = row.given;
    EXPECT_TRUE(*loaded() == after);
    EXPECT_EQ(d.store->writes - writes, row.written ? 1 : 0);
    EXPECT_TRUE(*stored() == (row.written ? after : before));
  }
}

TEST_F(SyncStateTest, AFailedContactWriteIsAnsweredAndKeepsThePreviousState) {
  const SyncIdentity before = linked(origin());
  store(before);
  d.store->fail_writes = true;
  clock->set_unix(kContact + 300);
  auto failed = sync_contact_record(*service, SyncDeviceState::Active, kDevice);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Internal);
  EXPECT_TRUE(*loaded() == before);
  EXPECT_TRUE(*stored() == before);
}

TEST_F(SyncStateTest, AFailedLoadIsTheContactsFailure) {
  d.store->fail_reads = true;
  EXPECT_FALSE(sync_contact_record(*service, SyncDeviceState::Active, kDevice));
  EXPECT_FALSE(sync_contact_record_restore(*service));
  EXPECT_EQ(d.store->writes, 0);
}

// One credential store seen by several programs, as the system keyring is.
class KeyringOfAll final : public CredentialStore {
 public:
  explicit KeyringOfAll(MemoryCredentialStore& store) : store_(store) {}
  PlatformResult<void> write(const CredentialEntry& entry, std::span<const std::uint8_t> value) override {
    return store_.write(entry, value);
  }
  PlatformResult<std::optional<core::SecretBytes>> read(const CredentialEntry& entry) override {
    return store_.read(entry);
  }
  PlatformResult<void> remove(const CredentialEntry& entry) override { return store_.remove(entry); }

 private:
  MemoryCredentialStore& store_;
};

// A program on the same application folder and keyring as the test's service, started now; its
// requests go to the account server when one is given.
std::shared_ptr<AppService> program_beside(const std::filesystem::path& app, Doubles& doubles,
                                           MemoryCredentialStore& keyring, std::shared_ptr<ManualClock> clock,
                                           const AccountServer* server = nullptr) {
  auto adapters = doubles.adapters();
  adapters.credential_store = std::make_unique<KeyringOfAll>(keyring);
  adapters.sync_transport = std::make_shared<LoopbackSyncTransport>();
  ServiceFolders folders;
  folders.vaults = app / "vaults";
  folders.app_version = "0.1.0";
  folders.app_folder = app;
  ServiceOptions options;
  options.clock = std::move(clock);
  auto program = service_new(std::move(folders), std::move(adapters), std::move(options));
  if (server) program->cloud.origin = server->origin();
  return program;
}

// One program unlinks this computer while another, which loaded the link earlier, goes on talking to
// the server: its saves change only what they are about, on the entry as it is now, so the link and
// its device key never come back; a program started afterwards shows the computer unlinked.
TEST_F(SyncStateTest, AnUnlinkInOneProgramIsNeverUndoneByAnotherThatLoadedTheLinkEarlier) {
  struct Case {
    const char* what;
    std::function<void(AppService&)> save;
  };
  const Case cases[] = {
      {"contact", [](AppService& s) { (void)sync_contact_record(s, SyncDeviceState::Active, kDevice); }},
      {"contact after a download", [](AppService& s) { (void)sync_contact_record_restore(s); }},
      {"device state reported", [](AppService& s) { sync_device_state_apply(s, SyncDeviceState::Paused, kDevice); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store(linked(origin()));
    clock->set_unix(kContact);
    Doubles window_doubles;
    Doubles runner_doubles;
    auto window = program_beside(app, window_doubles, *d.store, clock);
    auto runner = program_beside(app, runner_doubles, *d.store, clock);
    ASSERT_TRUE(sync_state_load(*window).value());
    ASSERT_TRUE(sync_state_load(*runner).value()) << "the runner has the link, device key included";

    ASSERT_TRUE(sync_unlink_local_run(*window));
    clock->set_unix(kContact + 400);  // past the contact rule's five minutes: a save is due
    c.save(*runner);

    EXPECT_FALSE(d.store->raw(kSyncEntry)) << "the unlinked device was written back";
    EXPECT_EQ(sync_status_run(*runner)->state, records::SyncState::Unlinked);
    Doubles later_doubles;
    auto later = program_beside(app, later_doubles, *d.store, clock);
    EXPECT_EQ(sync_status_run(*later)->state, records::SyncState::Unlinked);
  }
}

// The runner, which loaded the link while it was active, records a contact after the window
// recorded the device paused: only the contact time changes, the pause stays.
TEST_F(SyncStateTest, AContactSavedByAnotherProgramKeepsTheStateThisOneRecorded) {
  store(linked(origin()));
  clock->set_unix(kContact);
  Doubles runner_doubles;
  auto runner = program_beside(app, runner_doubles, *d.store, clock);
  ASSERT_EQ(sync_state_load(*runner).value()->last_state, SyncDeviceState::Active);
  ASSERT_TRUE(sync_state_load(*service).value());
  clock->set_unix(kContact + 10);
  sync_device_state_apply(*service, SyncDeviceState::Paused, kDevice);
  clock->set_unix(kContact + 400);
  ASSERT_TRUE(sync_contact_record_restore(*runner));
  const auto now_stored = stored();
  ASSERT_TRUE(now_stored);
  EXPECT_EQ(now_stored->last_state, SyncDeviceState::Paused) << "the pause was undone";
  EXPECT_EQ(now_stored->last_contact_at, kContact + 400);
  EXPECT_TRUE(now_stored->seed) << "a paused device keeps its key";
}

// The unlink comes while the other program is between its read of the entry and its write: it
// waits for that write and removes the entry after it, instead of being undone by it.
TEST_F(SyncStateTest, AnUnlinkDuringAnotherProgramsContactSaveComesAfterIt) {
  store(linked(origin()));
  clock->set_unix(kContact);
  Doubles window_doubles;
  Doubles runner_doubles;
  auto window = program_beside(app, window_doubles, *d.store, clock);
  auto runner = program_beside(app, runner_doubles, *d.store, clock);
  ASSERT_TRUE(sync_state_load(*window).value());
  ASSERT_TRUE(sync_state_load(*runner).value());
  clock->set_unix(kContact + 400);

  std::atomic<bool> unlinked{false};
  std::atomic<int> writes{0};
  std::thread unlinker;
  d.store->before_write = [&] {
    if (writes++ != 0) return;
    unlinker = std::thread([&] {
      (void)sync_unlink_local_run(*window);
      unlinked = true;
    });
    // Given time to go through unless something holds it back; with the lock it waits.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (!unlinked && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  ASSERT_TRUE(sync_contact_record(*runner, SyncDeviceState::Active, kDevice));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!unlinked && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool done = unlinked;
  if (unlinker.joinable()) unlinker.join();
  d.store->before_write = nullptr;
  ASSERT_TRUE(done) << "the unlink did not end within 20 s of the contact save";
  EXPECT_FALSE(d.store->raw(kSyncEntry)) << "the contact save brought the unlinked device back";
}


// Two programs on one application folder and keyring (the window and a second program), each with
// its own session and pending link, against one account server.
class SyncProgramsTest : public SyncStateTest {
 protected:
  AccountServer server;
  std::vector<std::unique_ptr<Doubles>> doubles;
  std::shared_ptr<AppService> window;
  std::shared_ptr<AppService> runner;

  void SetUp() override {
    SyncStateTest::SetUp();
    clock->set_unix(kContact);
    server.clock([c = clock] { return c->unix_now(); });
    restart();
  }

  // Both programs start anew on an empty keyring.
  void restart() {
    window.reset();
    runner.reset();
    d.store->remove(kSyncEntry);
    window = program();
    runner = program();
  }

  std::shared_ptr<AppService> program() {
    doubles.push_back(std::make_unique<Doubles>());
    return program_beside(app, *doubles.back(), *d.store, clock, &server);
  }

  records::SyncState state_of(AppService& program) { return sync_status_run(program).value().state; }

  // The keyring's entry as a program started now reads it.
  std::optional<SyncIdentity> entry() {
    auto raw = d.store->raw(kSyncEntry);
    if (!raw) return std::nullopt;
    return sync_identity_decode(*raw, server.origin());
  }

  AppResult<records::LinkTicket> start_link(AppService& program) {
    return sync_link_start_run(program, records::NotesLanguage::It, false);
  }

  // Links through the server's approval step; answers the new device's id.
  std::string link(AppService& program) {
    auto ticket = start_link(program);
    EXPECT_TRUE(ticket) << (ticket ? "" : ticket.error().message);
    if (!ticket) return {};
    const std::string id = server.approve(ticket->code);
    auto polled = sync_link_poll_run(program);
    EXPECT_TRUE(polled && polled->state == records::LinkPollState::Approved);
    return id;
  }
};

// The runner signed in as the linked device and holds its session; the window unlinks the computer
// and the runner links it anew. The runner then speaks as the new device: the old one paused at the
// server, then revoked there as the user would, is never the new link's state.
TEST_F(SyncProgramsTest, ANewLinkAfterAnotherProgramsUnlinkSpeaksAsTheNewDevice) {
  const std::string old_device = link(*window);
  ASSERT_TRUE(sync_refresh_run(*runner)) << "the runner signs in as the linked device";
  ASSERT_TRUE(sync_unlink_local_run(*window));
  server.device_pause(old_device, "altro");

  const std::string new_device = link(*runner);
  ASSERT_FALSE(new_device.empty());
  EXPECT_EQ(state_of(*runner), records::SyncState::Active) << "the new link took the old device's pause";
  server.device_revoke(old_device);
  auto overview = sync_refresh_run(*runner);
  ASSERT_TRUE(overview) << overview.error().message;
  EXPECT_EQ(overview->status.state, records::SyncState::Active);
  EXPECT_EQ(overview->status.device_id, new_device);
  ASSERT_EQ(overview->devices.size(), 1u);
  EXPECT_EQ(overview->devices[0].id, new_device);
  EXPECT_TRUE(overview->devices[0].is_this);
  const auto now_stored = entry();
  ASSERT_TRUE(now_stored);
  EXPECT_EQ(now_stored->device_id, new_device);
  EXPECT_TRUE(now_stored->seed) << "the new device's key was dropped";
  EXPECT_TRUE(server.refusals().empty()) << server.refusals().front();
}

// The runner still knows the computer as the old device (with its session, or signing in as it)
// after the window unlinked it and linked anew. What the server answers the runner about the old
// device, paused or revoked as the user would, is never recorded on the window's new link (also
// when the runner, having read the entry anew, cannot sign in as the new device afterwards).
TEST_F(SyncProgramsTest, WhatTheServerSaysOfTheOldDeviceNeverReachesTheNewLink) {
  struct Case {
    const char* what;
    bool with_session;
    bool revoked;
    bool unreachable_after;  // once it answered the status, the server is out of reach for a sign-in
  };
  const Case cases[] = {
      {"paused, its session held", true, false, true},
      {"paused, signing in", false, false, true},
      {"revoked, its session held", true, true, false},
      {"revoked, signing in", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    const std::string old_device = link(*window);
    ASSERT_TRUE(sync_state_load(*runner).value()) << "the runner knows the link";
    if (c.with_session) {
      ASSERT_TRUE(sync_refresh_run(*runner));
    }
    ASSERT_TRUE(sync_unlink_local_run(*window));
    clock->advance(std::chrono::seconds(1));  // the window's new request is signed anew
    const std::string new_device = link(*window);
    ASSERT_FALSE(new_device.empty());
    const auto contact = entry().value().last_contact_at;
    clock->advance(std::chrono::seconds(400));  // a contact now reaches the store
    if (c.revoked) {
      server.device_revoke(old_device);
    } else {
      server.device_pause(old_device, "altro");
    }
    if (c.unreachable_after) {
      server.on_next(AccountServer::kStato,
                     [&] { server.fault(AccountServer::kChallenge, AccountServer::Fault{503, ""}); });
    }

    (void)sync_refresh_run(*runner);
    const auto now_stored = entry();
    ASSERT_TRUE(now_stored);
    EXPECT_EQ(now_stored->device_id, new_device);
    EXPECT_TRUE(now_stored->seed) << "the new device's key was dropped";
    EXPECT_EQ(now_stored->last_state, SyncDeviceState::Active);
    EXPECT_EQ(now_stored->last_contact_at, contact) << "the old device's contact was recorded on the new one";
    EXPECT_EQ(state_of(*program()), records::SyncState::Active);
    EXPECT_TRUE(sync_refresh_run(*window)) << "the new link no longer signs in";
  }
}

// Both programs link the computer, each asked by the user: the second takes up the request the
// first one saved, never replaces it, also when it starts while the first one's request is on its
// way (at the same second too: the server refuses the first one's repeat of the second's request)
// or while the first one asks about a stale request it then drops. One approval links the computer
// once; both programs sign in as that one device.
TEST_F(SyncProgramsTest, TwoProgramsLinkingAtOnceShowOneRequestAndLinkOneDevice) {
  struct Case {
    const char* what;
    const char* during;  // the endpoint of the window's request the runner starts during; none: after
    bool same_second;
    bool stale;  // the window saved a request earlier, expired since
  };
  const Case cases[] = {
      {"one after the other", nullptr, false, false},
      {"during the other's request", AccountServer::kLinkCreate, false, false},
      {"during the other's request, at the same second", AccountServer::kLinkCreate, true, false},
      {"while the other asks about its stale request", AccountServer::kLinkState, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restart();
    clock->advance(std::chrono::seconds(1));
    ASSERT_EQ(state_of(*runner), records::SyncState::Unlinked) << "the runner loaded the computer unlinked";
    if (c.stale) {
      ASSERT_TRUE(start_link(*window));
      clock->advance(std::chrono::seconds(601));
    }
    const auto devices = server.devices().size();
    std::optional<AppResult<records::LinkTicket>> second;
    if (c.during) {
      server.on_next(c.during, [&] {
        if (!c.same_second) clock->advance(std::chrono::seconds(1));
        second = start_link(*runner);
      });
    }
    auto first = start_link(*window);
    if (!c.during) second = start_link(*runner);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(second && *second) << (second ? second->error().message : "the runner did not start");
    EXPECT_EQ((*second)->code, first->code) << "the runner shows a request of its own";

    const std::string device = server.approve(first->code);
    const std::int64_t approved_at = clock->unix_now();
    for (AppService* program : {window.get(), runner.get()}) {
      auto polled = sync_link_poll_run(*program);
      ASSERT_TRUE(polled) << polled.error().message;
      EXPECT_EQ(polled->state, records::LinkPollState::Approved);
      auto overview = sync_refresh_run(*program);
      ASSERT_TRUE(overview) << overview.error().message;
      EXPECT_EQ(overview->status.device_id, device);
      clock->advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(server.devices().size(), devices + 1);
    EXPECT_EQ(entry().value().linked_at, approved_at) << "the second approval linked the computer again";
  }
}

// The runner shows the window's request; the window then unlinks and links anew with a new key. The
// first request, approved later in the page the runner opened, made a device with the abandoned
// key: it is not recorded, and the window's new link signs in.
TEST_F(SyncProgramsTest, AnApprovalIsRecordedOnlyWithTheKeyThatAskedForIt) {
  auto first = start_link(*window);
  ASSERT_TRUE(first) << first.error().message;
  auto shown = start_link(*runner);
  ASSERT_TRUE(shown) << shown.error().message;
  ASSERT_EQ(shown->code, first->code);
  ASSERT_TRUE(sync_unlink_local_run(*window));
  clock->advance(std::chrono::seconds(1));
  auto second = start_link(*window);
  ASSERT_TRUE(second) << second.error().message;
  ASSERT_NE(second->code, first->code);

  server.approve(first->code);
  auto refused = sync_link_poll_run(*runner);
  ASSERT_FALSE(refused) << "an approval of another key was recorded";
  EXPECT_EQ(refused.error().kind, ErrorKind::SyncNotLinked);
  auto kept = entry();
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->device_id);

  const std::string device = server.approve(second->code);
  auto approved = sync_link_poll_run(*window);
  ASSERT_TRUE(approved) << approved.error().message;
  EXPECT_EQ(approved->state, records::LinkPollState::Approved);
  auto overview = sync_refresh_run(*window);
  ASSERT_TRUE(overview) << overview.error().message;
  EXPECT_EQ(overview->status.device_id, device);
}

// The window unlinks the computer; the runner, which loaded the link earlier and has not spoken with
// the server since, links it anew at once.
TEST_F(SyncProgramsTest, ALinkStartsFromTheEntryAsItIsNow) {
  link(*window);
  ASSERT_EQ(state_of(*runner), records::SyncState::Active);
  ASSERT_TRUE(sync_unlink_local_run(*window));
  auto ticket = start_link(*runner);
  ASSERT_TRUE(ticket) << ticket.error().message;
  EXPECT_EQ(state_of(*runner), records::SyncState::Linking);
}

}  // namespace
}  // namespace quorel::service::test
