// Server backups without the account server: the state file, the work folders and their sweep, the
// download and upload checks over a scripted transport, and the schedule under a hand-moved clock.

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "state_files_internal.hpp"
#include "quorel/core/temp_files.hpp"
#include "quorel/core/values.hpp"
#include "quorel/service/leftovers.hpp"
#include "locking_internal.hpp"
#include "quorel/records/state_files.hpp"
#include "backup_helpers_internal.hpp"
#include "cloud_backup_internal.hpp"
#include "item_writes_internal.hpp"
#include "sync_request_internal.hpp"
#include "sync_state_internal.hpp"
#include "cloud_fixture.hpp"

namespace quorel::service::test {
namespace {

using records::CloudVaultState;

// Gives the lower-case hex digest as the server states it, worked out separately from the code
// under test.
std::string sha_hex(std::string_view bytes) {
  std::array<std::uint8_t, 32> out{};
  crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return hex_lower_digest(out);
}

// Answers each request from a script; a streamed reply body is handed to the sink in small chunks,
// the way a connection delivers it.
class ScriptedTransport final : public SyncTransport {
 public:
  // One request as it went out, with a streamed body gathered into a single string.
  struct Seen {
    std::string method;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  // Left empty, each request fails as if the connection broke. Tests set it back to nullptr to go
  // offline.
  std::function<SyncHttpReply(const Seen&)> answer;

  // Follows the order of a real exchange: the upload body is read to its end, the request is
  // recorded, the answer is made, the head is offered for checking and then the body is streamed.
  // A std::nullopt at any step stands for a transfer that did not complete.
  std::optional<SyncHttpReply> send(const SyncHttpRequest& request) override {
    Seen seen{request.method, request.url, request.headers, request.body};
    if (request.body_source) {
      std::array<char, 4096> buf{};
      for (;;) {
        // A source that fails ends the request before it is recorded; a count of zero is the
        // normal end of the body.
        auto n = request.body_source(buf);
        if (!n) return std::nullopt;
        if (*n == 0) break;
        seen.body.append(buf.data(), *n);
      }
    }
    {
      // The lock is held just for the push, so an answer that runs long or calls back into the
      // service does not block seen(). Recording comes before the answer, so requests that then
      // fail are counted too.
      std::lock_guard lock(mutex_);
      seen_.push_back(seen);
    }
    if (!answer) return std::nullopt;
    SyncHttpReply reply = answer(seen);
    // The check gets the status and headers with an empty body. If it refuses, no byte reaches the
    // sink, which is how an announced length over the limit ends without a file.
    if (request.head_check && !request.head_check(SyncHttpReply{reply.status, reply.headers, {}})) return std::nullopt;
    if (request.body_sink) {
      std::string_view rest = reply.body;
      while (!rest.empty()) {
        // A body of 5001 bytes arrives as five pieces of 1000 and one of 1, so a size limit has to
        // add up over several calls.
        if (!request.body_sink(rest.substr(0, 1000))) return std::nullopt;
        rest.remove_prefix(std::min<std::size_t>(1000, rest.size()));
      }
      // What was streamed is not handed over a second time: a caller that gave a sink has to take
      // the body, error replies included, from there.
      reply.body.clear();
    }
    return reply;
  }

  // Returns a copy, so a test can look through it while the upload thread or a later request adds
  // more.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<Seen> seen_;
};

// Compares names exactly, upper and lower case included, and gives an empty string when the header
// is absent.
std::string header_of(const ScriptedTransport::Seen& seen, std::string_view name) {
  for (const auto& [n, v] : seen.headers)
    if (n == name) return v;
  return {};
}

// In lower case on purpose: the same id in upper case is refused as badly formed in one of the
// tests.
constexpr std::string_view kCopyId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The server's description of one stored copy, as an upload is answered. The vault id is filled in
// so that the service can match it to the local vault and give its name.
std::string entry_json(std::string_view vault_hex) {
  return std::string(R"({"id":")") + std::string(kCopyId) + R"(","cassaforte":")" + std::string(vault_hex) +
         R"(","creato_il":1750000000,"caricato_il":1750000001,"dimensione":10,"settimanale":false})";
}

// Runs the service against the scripted transport, with no server and no thread of its own in
// view: a test sets the replies, moves the clock and calls the schedule's tick by hand.
class CloudBackupTest : public CloudVaultTest {
 protected:
  std::shared_ptr<ScriptedTransport> transport = std::make_shared<ScriptedTransport>();

  AppService& start() {
    auto adapters = d.adapters();
    // The test keeps its own pointer to the transport, to change the answers and read the requests
    // after the service has started.
    adapters.sync_transport = transport;
    start_with(std::move(adapters));
    service->cloud.origin = "http://127.0.0.1:9";
    return *service;
  }

  // A linked device with a live session: requests go straight to the transport.
  void link(std::optional<SyncDeviceState> state = SyncDeviceState::Active) {
    SyncIdentity identity;
    std::array<std::uint8_t, 32> seed{};
    // One fixed seed serves both the stored identity and the session, so the two describe the same
    // device.
    seed.fill(7);
    identity.seed = core::SecretArray<32>(std::span<const std::uint8_t, 32>(seed));
    identity.device_id = "5e3c2f2a-1b7d-4c1e-9a52-3c9b1a7e2d40";
    identity.account = "acct";
    identity.linked_at = clock->unix_now();
    identity.origin = service->cloud.origin;
    identity.last_state = state;
    // The identity is saved to the store and then a session is placed in memory, so no sign-in
    // request comes before the one a test looks for. Calling this again replaces both, which is
    // how tests change the device's state.
    ASSERT_TRUE(sync_state_save(*service, std::move(identity)));
    std::lock_guard lock(service->sync.session_lock);
    service->sync.session = SyncSession{core::SecretArray<32>(std::span<const std::uint8_t, 32>(seed)),
                                        std::numeric_limits<std::int64_t>::max() / 2,
                                        "5e3c2f2a-1b7d-4c1e-9a52-3c9b1a7e2d40"};
  }

  std::string vault_hex() const { return core::id_to_hex(vault); }


  // Answers a download with the given body and headers.
  void serve_download(std::string body, std::vector<std::pair<std::string, std::string>> headers, long status = 200) {
    // The body and headers move into the lambda, which gives the same reply to every request until
    // the answer is changed.
    transport->answer = [body = std::move(body), headers = std::move(headers), status](const auto&) {
      SyncHttpReply reply;
      reply.status = status;
      reply.headers = headers;
      reply.body = body;
      return reply;
    };
  }

  void serve_uploads(long status, std::string body) {
    transport->answer = [status, body = std::move(body)](const auto&) {
      SyncHttpReply reply;
      reply.status = status;
      reply.body = body;
      return reply;
    };
  }

  // Another program on the same application folder (the command runner beside the window), started
  // now: it loads the state files as they are.
  std::shared_ptr<AppService> other_program(Doubles& doubles) {
    // Shares the vaults folder, the application folder and the clock, but has its own credential
    // store and its own copy of the state. What the two programs know of each other goes through
    // the files.
    ServiceFolders folders;
    folders.vaults = vaults;
    folders.app_version = "0.1.0";
    folders.app_folder = app;
    ServiceOptions options;
    options.clock = clock;
    return service_new(std::move(folders), doubles.adapters(), std::move(options));
  }

  // Writes one item: the vault's change counter moves.
  void change_vault() {
    // Needs an open vault. A moved counter is what makes an already uploaded vault a candidate for
    // the next upload.
    records::ItemInput input;
    input.title.assign("Banca");
    auto saved = item_save_run(*service, std::move(input));
    ASSERT_TRUE(saved) << saved.error().message;
  }
};

// ---- State file ----

TEST_F(CloudBackupTest, StateFileIsWrittenPrettyWithIdsAscendingAndKeysInOrder) {
  start();
  core::Id low{};
  core::Id high{};
  high.fill(0xab);
  // The higher id is recorded first, so the ascending order in the file comes from the writing and
  // not from the order of the calls.
  cloud_attempt_record(*service, high, 200, CloudAttemptOutcome(std::unexpected(ErrorKind::SyncOffline)));
  cloud_attempt_record(*service, low, 100, CloudAttemptOutcome(42));
  const std::string expected = std::string("{\n  \"vaults\": {\n    \"") + core::id_to_hex(low) +
                               "\": {\n      \"enabled\": true,\n      \"lastUploadAt\": 100,\n"
                               "      \"lastUploadedCounter\": 42,\n      \"lastAttemptAt\": 100,\n"
                               "      \"lastError\": null\n    },\n    \"" +
                               core::id_to_hex(high) +
                               "\": {\n      \"enabled\": true,\n      \"lastUploadAt\": null,\n"
                               "      \"lastUploadedCounter\": null,\n      \"lastAttemptAt\": 200,\n"
                               "      \"lastError\": \"sync_offline\"\n    }\n  }\n}";
  // The whole text is compared, so the indentation, the order of the keys and the explicit nulls
  // are all fixed by this test.
  EXPECT_EQ(slurp(app / "cloud-backup.json"), expected);
  EXPECT_EQ(mode_of(app / "cloud-backup.json") & 0777u, 0600u);
  for (const auto& e : std::filesystem::directory_iterator(app))
    EXPECT_FALSE(e.path().filename().string().starts_with(".quorel-tmp-")) << "a temporary folder was left";

  // A failure keeps the last upload; a success clears the error.
  cloud_attempt_record(*service, low, 300, CloudAttemptOutcome(std::unexpected(ErrorKind::RateLimited)));
  // Held to the end of the test, as the map is read directly here. The calls to
  // cloud_attempt_record come before it, outside the lock.
  std::lock_guard lock(service->cloud.lock);
  const auto kept = cloud_state_get(service->cloud.state.vaults, low);
  EXPECT_EQ(kept.last_upload_at, 100);
  EXPECT_EQ(kept.last_uploaded_counter, 42u);
  EXPECT_EQ(kept.last_attempt_at, 300);
  EXPECT_EQ(kept.last_error, ErrorKind::RateLimited);
  const auto fresh = cloud_state_get(service->cloud.state.vaults, core::Id{1});
  // A vault with no record equals the default state, so a missing entry means switched on and due,
  // not off.
  EXPECT_EQ(fresh, CloudVaultState{}) << "a vault without a record: enabled, never uploaded";
}

TEST_F(CloudBackupTest, LoadKeepsOnlyWellFormedRecords) {
  const std::string good = std::string(32, 'a');
  const std::string rec = R"({"enabled":false,"lastUploadAt":5,"lastUploadedCounter":3,"lastAttemptAt":6,"lastError":null})";
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> kept;
  };
  // Two degrees of damage: a record with a bad id or a negative time is dropped alone and its
  // neighbours stay, while a repeated key inside a record or at the root, a wrong type or broken
  // text empties the whole map.
  const std::vector<Case> cases = {
      {"plain", R"({"vaults":{")" + good + R"(":)" + rec + "}}", {good}},
      {"upper-case id dropped", R"({"vaults":{")" + std::string(32, 'A') + R"(":)" + rec + "}}", {}},
      {"short id dropped", R"({"vaults":{")" + std::string(31, 'a') + R"(":)" + rec + "}}", {}},
      {"negative attempt dropped",
       R"({"vaults":{")" + good + R"(":{"lastAttemptAt":-1},")" + std::string(32, 'b') + R"(":{}}})",
       {std::string(32, 'b')}},
      {"negative upload dropped", R"({"vaults":{")" + good + R"(":{"lastUploadAt":-5}}})", {}},
      {"repeated record key empties the map",
       R"({"vaults":{")" + good + R"(":{"enabled":true,"enabled":false},")" + std::string(32, 'b') + R"(":{}}})", {}},
      {"repeated root key empties the map", R"({"vaults":{")" + good + R"(":{}},"vaults":{}})", {}},
      {"wrong type empties the map", R"({"vaults":{")" + good + R"(":{"enabled":"yes"}}})", {}},
      {"not json", "vaults", {}},
  };
  TempFolder folder;
  for (const auto& c : cases) {
    spit(folder / "cloud-backup.json", c.text);
    const auto map = cloud_state_load(folder / "cloud-backup.json");
    std::vector<std::string> keys;
    for (const auto& [k, v] : map) keys.push_back(k);
    EXPECT_EQ(keys, c.kept) << c.what;
  }
  // A vault id given twice is not treated like the repeated keys above: the map survives and the
  // later record wins, here the one switched off.
  spit(folder / "cloud-backup.json", R"({"vaults":{")" + good + R"(":{"enabled":true},")" + good +
                                         R"(":{"enabled":false}}})");
  const auto twice = cloud_state_load(folder / "cloud-backup.json");
  ASSERT_TRUE(twice.contains(good));
  EXPECT_FALSE(twice.at(good).enabled) << "a vault id given twice keeps the later record";
  spit(folder / "cloud-backup.json", R"({"vaults":{")" + good + R"(":)" + rec + "}}");
  const auto read = cloud_state_load(folder / "cloud-backup.json").at(good);
  // Pins each field to its place: off, uploaded at 5 with counter 3, attempted at 6, no error.
  EXPECT_EQ(read, (CloudVaultState{false, 5, 3u, 6, std::nullopt}));
  // A missing file is an empty map, as on the first start.
  EXPECT_TRUE(cloud_state_load(folder / "missing.json").empty());
}

TEST_F(CloudBackupTest, StatusAndSetNeedAnOpenVaultAndFollowTheSwitch) {
  start();
  EXPECT_EQ(cloud_backup_status_run(*service).error().kind, ErrorKind::Locked);
  EXPECT_EQ(cloud_backup_set_run(*service, true).error().kind, ErrorKind::Locked);
  // A refused switch must not write: no file appears for a change that did not happen.
  EXPECT_FALSE(std::filesystem::exists(app / "cloud-backup.json"));
  open_shared();
  auto status = cloud_backup_status_run(*service);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->enabled);
  // The switch and the availability are separate: the backup is on by default, yet nothing can be
  // sent before the device is linked.
  EXPECT_FALSE(status->available) << "not linked";
  EXPECT_FALSE(status->last_attempt_at);

  cloud_attempt_record(*service, vault, 500, CloudAttemptOutcome(std::unexpected(ErrorKind::SyncOffline)));
  auto off = cloud_backup_set_run(*service, false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->enabled);
  EXPECT_EQ(off->last_attempt_at, 500);
  EXPECT_EQ(off->last_error, ErrorKind::SyncOffline) << "switching off keeps the times and the error";
  auto on = cloud_backup_set_run(*service, true);
  ASSERT_TRUE(on);
  EXPECT_TRUE(on->enabled);
  EXPECT_EQ(on->last_attempt_at, 500);
  // The old error would otherwise hold back the next try, since a failed attempt has to wait
  // before it is due again. The attempt time stays.
  EXPECT_FALSE(on->last_error) << "switching on clears the last error";
  // What the next start reads.
  const auto stored = cloud_state_get(cloud_state_load(app / "cloud-backup.json"), vault);
  EXPECT_TRUE(stored.enabled);
  EXPECT_EQ(stored.last_attempt_at, 500);
  EXPECT_FALSE(stored.last_error);
}

TEST_F(CloudBackupTest, AvailableOnlyForAnActiveLinkedDevice) {
  start();
  open_shared();
  struct Case {
    std::optional<SyncDeviceState> state;
    bool available;
  };
  // A state that was not recorded counts as active; the other three block the backup until the
  // server says otherwise.
  for (const Case c : {Case{std::nullopt, true}, Case{SyncDeviceState::Active, true},
                       Case{SyncDeviceState::Paused, false}, Case{SyncDeviceState::Unlinked, false},
                       Case{SyncDeviceState::AccountInactive, false}}) {
    link(c.state);
    EXPECT_EQ(cloud_backup_status_run(*service)->available, c.available)
        << (c.state ? device_state_text(*c.state) : "absent");
  }
}

TEST_F(CloudBackupTest, AFailedCommitLeavesMapAndFileAsTheyWere) {
  start();
  open_shared();
  // Makes the file exist with the switch off, so the failed change below has an earlier content to
  // keep.
  ASSERT_TRUE(cloud_backup_set_run(*service, false));
  const std::string before = slurp(app / "cloud-backup.json");
  // The write cannot reach the disk.
  detail::set_sync_function([](int) {
    // The error code is set by hand because the caller of a failed sync reads errno to build its
    // message.
    errno = EIO;
    return -1;
  });
  auto failed = cloud_backup_set_run(*service, true);
  // Put back before the first ASSERT; an early return would otherwise leave every later write of
  // the test run failing.
  detail::set_sync_function(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Io);
  // File and memory have to agree after a failed commit. If the map had changed alone, the program
  // would show a switch that the next start does not find.
  EXPECT_EQ(slurp(app / "cloud-backup.json"), before);
  EXPECT_FALSE(record().enabled) << "the map keeps its previous content";
}

TEST_F(CloudBackupTest, WithoutAnApplicationFolderTheStateLivesInMemory) {
  // Has to be set before start(), which hands the folders to the service.
  with_app_folder = false;
  start();
  open_shared();
  ASSERT_TRUE(cloud_backup_set_run(*service, false));
  EXPECT_FALSE(record().enabled);
  EXPECT_FALSE(service->cloud.state_path);
  // The downloads still need a place on disk, which then lies in a folder with its own name and
  // not in the application folder.
  EXPECT_EQ(service->cloud.temp_folder->filename(), "quorel-cloud-tmp");
}

// ---- Work folders ----

TEST_F(CloudBackupTest, WorkFoldersAreNewPrivateMarkedAndGoWhenReleased) {
  TempFolder root;
  // Neither "nested" nor "cloud-tmp" exists yet: the first call makes the missing parents, the
  // second finds them and must still give a folder of its own.
  auto a = cloud_tmp_dir_create(root / "nested" / "cloud-tmp");
  auto b = cloud_tmp_dir_create(root / "nested" / "cloud-tmp");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path(), b->path());
  EXPECT_TRUE(a->path().filename().string().starts_with(core::kTempPrefix));
  // The marker, together with the name's prefix, is what lets a later sweep recognise the folder
  // as ours.
  EXPECT_TRUE(std::filesystem::exists(a->path() / core::kTempMarkerName));
  EXPECT_EQ(mode_of(a->path()) & 0777u, 0700u);
  EXPECT_EQ(mode_of(root / "nested" / "cloud-tmp") & 0777u, 0700u);
  // The path is copied first, as the folder object is not asked for it after the release.
  const auto gone = a->path();
  a->release();
  EXPECT_FALSE(std::filesystem::exists(gone));
  // A root that is a link (a shared temporary folder someone prepared) is refused.
  std::filesystem::create_directory_symlink(root / "nested", root / "link");
  // Following the link would put private data in a place that someone else chose, so a link as the
  // root is an error and not resolved.
  EXPECT_FALSE(cloud_tmp_dir_create(root / "link"));
}

// ---- Download ----

TEST_F(CloudBackupTest, DownloadSizeLimitIsExactWithAndWithoutALength) {
  start();
  link();
  constexpr std::uint64_t kLimit = 5000;
  for (const bool announced : {false, true}) {
    // Four rounds: 5000 and 5001 bytes, with and without a content-length. At 5001 the error is
    // the same whether the head or the counted body gives it away.
    for (const std::uint64_t size : {kLimit, kLimit + 1}) {
      const std::string body(size, 'q');
      std::vector<std::pair<std::string, std::string>> headers{{"quorel-sha256", sha_hex(body)}};
      if (announced) headers.emplace_back("content-length", std::to_string(size));
      serve_download(body, headers);
      // A new folder per round, so a file left by one download cannot be taken for the next one's.
      TempFolder folder;
      auto got = cloud_backup_download(*service, kCopyId, folder.path(), kLimit);
      const std::string what = std::to_string(size) + (announced ? " announced" : " not announced");
      if (size == kLimit) {
        ASSERT_TRUE(got) << what << ": " << got.error().message;
        EXPECT_EQ(slurp(*got), body) << what;
        EXPECT_EQ(got->filename(), "server.quorel-backup");
      } else {
        ASSERT_FALSE(got) << what;
        EXPECT_EQ(got.error().message, "backup scaricato non valido: troppo grande") << what;
        EXPECT_EQ(got.error().kind, ErrorKind::BackupInvalid);
      }
    }
  }
  // A length announced above the limit is refused from the head, even when the body is short:
  // no file is made.
  serve_download("abc", {{"quorel-sha256", sha_hex("abc")}, {"content-length", "5001"}});
  TempFolder folder;
  EXPECT_EQ(cloud_backup_download(*service, kCopyId, folder.path(), kLimit).error().message,
            "backup scaricato non valido: troppo grande");
  // Three bytes are far below the limit, so the refusal came from the announced 5001, and the
  // empty folder shows that it came before the file was opened.
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

TEST_F(CloudBackupTest, DownloadChecksTheServersDigest) {
  start();
  link();
  const std::string body = "contenuto del backup";
  // Hex digits may come in either case, so the same digest in capitals has to be accepted.
  std::string upper = sha_hex(body);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* what;
    std::optional<std::string> header;
    std::string served;
    std::optional<std::string> error;
  };
  // Three groups: digests that differ in case or in blanks around them pass; one that is absent or
  // not 64 hex digits counts as missing; a well-formed one that does not fit the bytes is a
  // mismatch. In the mismatch group the body is cut or has one letter changed.
  const std::vector<Case> cases = {
      {"lower case", sha_hex(body), body, std::nullopt},
      {"upper case", upper, body, std::nullopt},
      {"spaces and tabs around", " \t" + sha_hex(body) + "  ", body, std::nullopt},
      {"absent", std::nullopt, body, "backup scaricato non valido: manca lo SHA-256"},
      {"too short", sha_hex(body).substr(1), body, "backup scaricato non valido: manca lo SHA-256"},
      {"not hex", std::string(64, 'g'), body, "backup scaricato non valido: manca lo SHA-256"},
      {"control character", sha_hex(body) + "\x01", body, "backup scaricato non valido: manca lo SHA-256"},
      {"truncated body", sha_hex(body), body.substr(0, 5), "backup scaricato non valido: lo SHA-256 non corrisponde"},
      {"corrupted body", sha_hex(body), "Contenuto del backup", "backup scaricato non valido: lo SHA-256 non corrisponde"},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // The absent case sends no header at all, which must be answered like a header that cannot be
    // read.
    if (c.header) headers.emplace_back("quorel-sha256", *c.header);
    serve_download(c.served, headers);
    TempFolder folder;
    auto got = cloud_backup_download(*service, kCopyId, folder.path(), kCloudDownloadLimit);
    if (!c.error) {
      EXPECT_TRUE(got) << c.what << ": " << (got ? "" : got.error().message);
    } else {
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().message, *c.error) << c.what;
      EXPECT_EQ(got.error().kind, ErrorKind::BackupInvalid) << c.what;
    }
  }
  // The last request made: a download is a plain GET with the copy's id at the end of the address.
  const auto seen = transport->seen().back();
  EXPECT_EQ(seen.method, "GET");
  EXPECT_EQ(seen.url, "http://127.0.0.1:9/v1/backup/" + std::string(kCopyId));
}

// Runs the restore into one failure after another and checks the work folder after each. The vault
// stays closed throughout, since restoring as a new vault does not need one.
TEST_F(CloudBackupTest, RefusedOrBrokenRestoreLeavesNothingBehind) {
  start();
  link();
  records::RestoreCredentials credentials;
  credentials.password = secret("una password");
  // A corrupted copy.
  serve_download("rotto", {{"quorel-sha256", sha_hex("intero")}});
  auto corrupted = cloud_backup_restore_run(*service, kCopyId, records::RestoreStrategy::NewVault, credentials, {});
  ASSERT_FALSE(corrupted);
  EXPECT_EQ(corrupted.error().kind, ErrorKind::BackupInvalid);
  EXPECT_FALSE(credentials.password) << "the credentials are wiped on an early exit";
  EXPECT_TRUE(work_entries().empty());
  // A refusal answered by the server, read from the streamed body.
  serve_download(R"({"errore":"non_trovato"})", {}, 404);
  auto missing = cloud_backup_restore_run(*service, kCopyId, records::RestoreStrategy::NewVault, credentials, {});
  ASSERT_FALSE(missing);
  // The error name stands in a JSON body that was streamed to the sink, so the service has to read
  // it back from there, and the body must not be kept as a downloaded backup.
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  EXPECT_TRUE(work_entries().empty());
  // The connection breaking off.
  transport->answer = nullptr;
  auto offline = cloud_backup_restore_run(*service, kCopyId, records::RestoreStrategy::NewVault, credentials, {});
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().kind, ErrorKind::SyncOffline);
  EXPECT_TRUE(work_entries().empty());
  // Replace and merge need an open vault; an id out of form sends nothing.
  const auto sent = transport->seen().size();
  EXPECT_EQ(cloud_backup_restore_run(*service, kCopyId, records::RestoreStrategy::Merge, credentials, {}).error().kind,
            ErrorKind::Locked);
  // The copy's id in capitals. It goes into the request's address, so its form is checked strictly
  // and not converted.
  auto upper = cloud_backup_restore_run(*service, "0F8FAD5B-D9CB-469F-A165-70867728950E",
                                        records::RestoreStrategy::NewVault, credentials, {});
  EXPECT_EQ(upper.error().message, "backup non valido");
  EXPECT_EQ(upper.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(cloud_backup_delete_run(*service, "not-a-uuid").error().message, "backup non valido");
  EXPECT_EQ(transport->seen().size(), sent);
}

// ---- Upload ----

TEST_F(CloudBackupTest, UploadStreamsTheFileAndRecordsTheOutcome) {
  start();
  open_shared();
  link();
  struct Case {
    long status;
    bool unchanged;
  };
  // 201 means the server stored a new copy, 200 that it already had this one. Both are successful
  // uploads and leave the same record.
  for (const Case c : {Case{201, false}, Case{200, true}}) {
    // Moves the counter in each round, so the second round's record cannot be satisfied by the
    // first one's values.
    change_vault();
    serve_uploads(c.status, entry_json(vault_hex()));
    auto built = cloud_backup_build(*service);
    ASSERT_TRUE(built) << built.error().message;
    // The bytes and the folder's path are taken now, because the upload takes over the built
    // backup and removes its folder.
    const std::string file_bytes = slurp(built->file);
    const auto folder = built->folder.path();
    EXPECT_EQ(built->counter, session_counter());
    // Ten seconds between building and sending, so the recorded times are seen to be those of the
    // upload.
    clock->advance(std::chrono::seconds(10));
    auto sent = cloud_backup_upload(*service, std::move(*built), clock->unix_now());
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(sent->unchanged, c.unchanged) << c.status;
    EXPECT_EQ(sent->entry.id, kCopyId);
    EXPECT_EQ(sent->entry.local_vault_name, "Prova");
    EXPECT_FALSE(std::filesystem::exists(folder));
    const auto seen = transport->seen().back();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.url, "http://127.0.0.1:9/v1/backup");
    EXPECT_EQ(seen.body, file_bytes) << "the file as it was written";
    // The digest is compared with one worked out here over the file's bytes, the same bytes that
    // were found in the body above.
    EXPECT_EQ(header_of(seen, "Quorel-Sha256"), sha_hex(file_bytes));
    EXPECT_EQ(header_of(seen, "Content-Type"), "application/vnd.quorel-backup");
    EXPECT_FALSE(header_of(seen, "Quorel-Firma").empty()) << "signed";
    const auto r = record();
    EXPECT_EQ(r.last_upload_at, clock->unix_now());
    EXPECT_EQ(r.last_attempt_at, clock->unix_now());
    // The counter is the one read when the backup was built. Writing a later one would hide
    // changes made while the upload was under way.
    EXPECT_EQ(r.last_uploaded_counter, session_counter());
    EXPECT_FALSE(r.last_error);
  }
  // A successful upload also counts as contact with the server, which is saved with the device and
  // not with the vault.
  EXPECT_EQ(sync_state_load(*service).value()->last_contact_at, clock->unix_now());
}

TEST_F(CloudBackupTest, UploadRefusedAsPausedRecordsTheDeviceAndTheError) {
  start();
  open_shared();
  link();
  const auto uploaded_at = clock->unix_now();
  // An earlier success is recorded first, so the test can tell a kept upload time from one that
  // was never set.
  cloud_attempt_record(*service, vault, uploaded_at, CloudAttemptOutcome(1));
  serve_uploads(403, R"({"errore":"dispositivo_in_pausa"})");
  // Fifty seconds apart, so the attempt time and the upload time in the record cannot be mixed up.
  clock->advance(std::chrono::seconds(50));
  auto built = cloud_backup_build(*service);
  ASSERT_TRUE(built);
  const auto folder = built->folder.path();
  auto sent = cloud_backup_upload(*service, std::move(*built), clock->unix_now());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, ErrorKind::SyncDevicePaused);
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(sync_state_load(*service).value()->last_state, SyncDeviceState::Paused);
  const auto r = record();
  EXPECT_EQ(r.last_error, ErrorKind::SyncDevicePaused);
  EXPECT_EQ(r.last_attempt_at, clock->unix_now());
  EXPECT_EQ(r.last_upload_at, uploaded_at) << "the last upload is kept";
  // The saved pause shows at once in the status, without another request.
  EXPECT_EQ(cloud_backup_status_run(*service)->available, false);
}

TEST_F(CloudBackupTest, UploadIsASuccessEvenWhenTheContactCannotBeStored) {
  start();
  open_shared();
  link();
  serve_uploads(201, entry_json(vault_hex()));
  auto built = cloud_backup_build(*service);
  ASSERT_TRUE(built);
  // Far enough after the last contact that the service tries to store a new one, which is the
  // write that fails here.
  clock->advance(std::chrono::seconds(1000));
  d.store->fail_writes = true;
  auto sent = cloud_backup_upload(*service, std::move(*built), clock->unix_now());
  d.store->fail_writes = false;
  ASSERT_TRUE(sent) << sent.error().message;
  // The server has the copy, so a failure to note the contact must not turn the upload into an
  // error; if it did, the same vault would be sent again.
  EXPECT_FALSE(record().last_error);
}

TEST_F(CloudBackupTest, RunNowNeedsAnOpenVaultAndALinkedDevice) {
  start();
  EXPECT_EQ(cloud_backup_now_run(*service).error().kind, ErrorKind::Locked);
  open_shared();
  EXPECT_EQ(cloud_backup_now_run(*service).error().kind, ErrorKind::SyncNotLinked);
  // Without a link no attempt was made, so there is no time to record and no error that would
  // delay the first real upload.
  EXPECT_FALSE(record().last_attempt_at) << "nothing is recorded without a link";
  link();
  serve_uploads(201, entry_json(vault_hex()));
  auto sent = cloud_backup_now_run(*service);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_FALSE(sent->unchanged);
  EXPECT_TRUE(work_entries().empty());
  EXPECT_EQ(record().last_uploaded_counter, session_counter());
}

// ---- Schedule ----

TEST_F(CloudBackupTest, DueRuleFollowsCounterTimesAndFailures) {
  start();
  EXPECT_FALSE(cloud_backup_due(*service, clock->unix_now())) << "no vault, no identity";
  open_shared();
  const std::int64_t t = clock->unix_now();
  EXPECT_FALSE(cloud_backup_due(*service, t)) << "not linked";
  link();
  // A linked, active device and an open vault with no record is due at once: a new link does not
  // wait for a day to pass.
  EXPECT_TRUE(cloud_backup_due(*service, t)) << "no record: due";

  const std::uint64_t counter = session_counter();
  // Replaces the whole record through the normal change path, so file and map agree.
  // cloud_state_change expects the caller to hold cloud.lock, as its other callers here do.
  auto set = [&](CloudVaultState s) {
    std::lock_guard lock(service->cloud.lock);
    ASSERT_TRUE(cloud_state_change(*service, vault, [&](CloudVaultState& r) { r = s; }));
  };
  struct Case {
    const char* what;
    CloudVaultState state;
    std::int64_t now;
    bool due;
  };
  // The wait between two uploads. The cases at day - 1 and at day are the two sides of the limit.
  const std::int64_t day = kCloudUploadSpacing;
  // A counter of counter - 1 stands for a vault changed since its upload, an equal one for an
  // unchanged vault, which is not due even after a year. After a failure the wait is 3600 s: 3599
  // is too early, 3600 is due. A clock that now shows a time before the record makes the vault
  // due, or a wrong date once set could stop backups for years. In the last case the difference of
  // the two times does not fit in 64 bits and has to saturate.
  const std::vector<Case> cases = {
      {"unchanged counter, a year later", {true, t, counter, t, std::nullopt}, t + 365 * day, false},
      {"switched off", {false, std::nullopt, std::nullopt, std::nullopt, std::nullopt}, t, false},
      {"changed, less than a day", {true, t, counter - 1, t, std::nullopt}, t + day - 1, false},
      {"changed, a day later", {true, t, counter - 1, t, std::nullopt}, t + day, true},
      {"failure, before the hour", {true, std::nullopt, std::nullopt, t, ErrorKind::SyncOffline}, t + 3599, false},
      {"failure, after the hour", {true, std::nullopt, std::nullopt, t, ErrorKind::SyncOffline}, t + 3600, true},
      {"failure without an attempt time", {true, std::nullopt, std::nullopt, std::nullopt, ErrorKind::Io}, t, true},
      {"clock set back before the attempt", {true, std::nullopt, std::nullopt, t, ErrorKind::SyncOffline}, t - 1, true},
      {"clock set back before the upload", {true, t, counter - 1, t - day, std::nullopt}, t - 1, true},
      {"far past and future saturate",
       {true, std::numeric_limits<std::int64_t>::min(), counter - 1, std::nullopt, std::nullopt},
       std::numeric_limits<std::int64_t>::max(), true},
  };
  for (const auto& c : cases) {
    set(c.state);
    EXPECT_EQ(cloud_backup_due(*service, c.now), c.due) << c.what;
  }
  set({true, std::nullopt, std::nullopt, std::nullopt, std::nullopt});
  // The record was set back to one that is due, so the device's state is what makes the answer
  // false.
  for (auto state : {SyncDeviceState::Paused, SyncDeviceState::Unlinked, SyncDeviceState::AccountInactive}) {
    link(state);
    EXPECT_FALSE(cloud_backup_due(*service, t)) << device_state_text(state);
  }
}

// The throttle counts from the last check that ran, not from the last call. The check at t + 600
// runs and finds nothing due; the one a second short of a day runs too. The call at exactly a day
// comes 1 s after it and is refused, and 599 s later 600 s have passed and the upload goes out.
TEST_F(CloudBackupTest, TickUploadsDueVaultsAtMostEveryTenMinutes) {
  start();
  open_shared();
  link();
  serve_uploads(201, entry_json(vault_hex()));
  const std::int64_t t = clock->unix_now();
  EXPECT_TRUE(cloud_backup_tick(*service, t)) << "no record: uploaded at the first check";
  EXPECT_EQ(record().last_upload_at, t);
  change_vault();
  EXPECT_FALSE(cloud_backup_tick(*service, t + 599)) << "within 600 s of the last check";
  EXPECT_FALSE(cloud_backup_tick(*service, t + 600)) << "checked, but a day has not passed";
  EXPECT_FALSE(cloud_backup_tick(*service, t + kCloudUploadSpacing - 1)) << "checked, a second short of a day";
  EXPECT_FALSE(cloud_backup_tick(*service, t + kCloudUploadSpacing)) << "due, but checked a second ago";
  EXPECT_TRUE(cloud_backup_tick(*service, t + kCloudUploadSpacing + 599));
  EXPECT_EQ(record().last_uploaded_counter, session_counter());
  EXPECT_FALSE(cloud_backup_tick(*service, t + 5 * kCloudUploadSpacing)) << "no change since";
  // A clock set back passes the throttle.
  change_vault();
  // Earlier than both the last check and the last upload. Neither wait may hold when the clock has
  // gone back, so the changed vault is sent at once.
  EXPECT_TRUE(cloud_backup_tick(*service, t - 10));
  EXPECT_TRUE(work_entries().empty());
  // A failed upload is recorded and waits an hour.
  change_vault();
  transport->answer = nullptr;
  const std::int64_t f = t + 10 * kCloudUploadSpacing;
  // True although the upload failed: the result tells that one was tried, and the record tells how
  // it ended.
  EXPECT_TRUE(cloud_backup_tick(*service, f));
  EXPECT_EQ(record().last_error, ErrorKind::SyncOffline);
  serve_uploads(201, entry_json(vault_hex()));
  EXPECT_FALSE(cloud_backup_tick(*service, f + 3599));
  // Both waits are over: 4200 s since the failure, more than the hour, and 601 s since the check
  // at f + 3599.
  EXPECT_TRUE(cloud_backup_tick(*service, f + 3600 + 600));
  EXPECT_FALSE(record().last_error);
}

// A locked vault cannot be read, so a due backup is built while the vault is still open and left
// in cloud.staged for the next tick. The test follows that copy from its folder to the upload.
TEST_F(CloudBackupTest, LockStagesADueBackupAndTheThreadUploadsIt) {
  start();
  open_shared();
  link();
  serve_uploads(201, entry_json(vault_hex()));
  const auto uploads_before = transport->seen().size();
  // The lock that runs the hooks is used, since staging is one of them.
  ASSERT_TRUE(lock_with_hooks(*service, records::LockReason::Manual));
  std::optional<std::filesystem::path> staged;
  {
    // The scope ends before the next lock_with_hooks, which has to take staged_lock itself to put
    // the new copy there.
    std::lock_guard lock(service->cloud.staged_lock);
    ASSERT_TRUE(service->cloud.staged) << "a due backup is written before the lock";
    EXPECT_EQ(service->cloud.staged->vault_id, vault);
    EXPECT_TRUE(std::filesystem::exists(service->cloud.staged->file));
    staged = service->cloud.staged->folder.path();
  }
  EXPECT_EQ(transport->seen().size(), uploads_before) << "staging sends nothing";

  // Opened and locked again before the thread came: the second copy replaces the first.
  open_shared();
  ASSERT_TRUE(lock_with_hooks(*service, records::LockReason::Manual));
  std::filesystem::path second;
  {
    std::lock_guard lock(service->cloud.staged_lock);
    ASSERT_TRUE(service->cloud.staged);
    second = service->cloud.staged->folder.path();
    EXPECT_TRUE(std::filesystem::exists(service->cloud.staged->file));
  }
  EXPECT_NE(second, *staged);
  // One copy is kept, the newest. Replacing it also removes the older folder, so repeated locking
  // does not pile up files.
  EXPECT_FALSE(std::filesystem::exists(*staged));

  // The vault is locked by now: the upload works from the staged file alone.
  EXPECT_TRUE(cloud_backup_tick(*service, clock->unix_now()));
  EXPECT_EQ(transport->seen().back().method, "POST");
  EXPECT_FALSE(std::filesystem::exists(second));
  EXPECT_EQ(record().last_upload_at, clock->unix_now());
  std::lock_guard lock(service->cloud.staged_lock);
  EXPECT_FALSE(service->cloud.staged);
}

TEST_F(CloudBackupTest, APausedDeviceDiscardsWhatWasStaged) {
  start();
  open_shared();
  link();
  serve_uploads(201, entry_json(vault_hex()));
  ASSERT_TRUE(lock_with_hooks(*service, records::LockReason::Manual));
  std::filesystem::path folder;
  {
    std::lock_guard lock(service->cloud.staged_lock);
    ASSERT_TRUE(service->cloud.staged);
    folder = service->cloud.staged->folder.path();
  }
  // The device becomes paused after the copy was staged, so the tick has to look at the state
  // again before sending.
  link(SyncDeviceState::Paused);
  const auto sent = transport->seen().size();
  EXPECT_FALSE(cloud_backup_tick(*service, clock->unix_now()));
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(transport->seen().size(), sent);
  // A discarded copy is not an attempt: a recorded failure would delay the first upload after the
  // pause ends.
  EXPECT_FALSE(record().last_attempt_at);
  // A paused device does not stage either.
  open_shared();
  ASSERT_TRUE(lock_with_hooks(*service, records::LockReason::Manual));
  std::lock_guard lock(service->cloud.staged_lock);
  EXPECT_FALSE(service->cloud.staged);
}

// Reads of "cloud-backup.json" fail (EIO) while one of these lives.
class CloudReadsFail {
 public:
  CloudReadsFail() {
    // The service reads the state file again at each decision, so a fault on this one name reaches
    // the due check and the tick without touching the vault's own files.
    detail::set_read_fault([](const std::filesystem::path& path) { return path.filename() == "cloud-backup.json" ? EIO : 0; });
  }
  // Clears the fault at the end of the scope, also when a failed ASSERT leaves the test early.
  ~CloudReadsFail() { detail::set_read_fault(nullptr); }
  // Not copyable, as the first copy destroyed would end the fault for the others.
  CloudReadsFail(const CloudReadsFail&) = delete;
  CloudReadsFail& operator=(const CloudReadsFail&) = delete;
};

// A switch that cannot be read says nothing: the lock's due check stages no copy of a vault whose
// server backup is off, whether this program switched it off or another one did, and this
// program's copy of the switch is not taken for the defaults.
TEST_F(CloudBackupTest, ADueCheckThatCannotReadTheSwitchStagesNothing) {
  start();
  open_shared();
  link();
  auto staged = [&] {
    std::lock_guard lock(service->cloud.staged_lock);
    return service->cloud.staged.has_value();
  };
  // The vault has no upload on record and would be due, so the switch is what must keep it from
  // being staged.
  ASSERT_TRUE(cloud_backup_set_run(*service, false));
  {
    CloudReadsFail fail;
    // When the switch cannot be read the answer is "not due". Taking an unreadable file for an
    // empty one would give the default, which is on.
    EXPECT_FALSE(cloud_backup_due(*service, clock->unix_now()));
    ASSERT_TRUE(lock_with_hooks(*service, records::LockReason::Manual));
  }
  EXPECT_FALSE(staged()) << "a copy of a vault this program switched off was staged";
  EXPECT_FALSE(record().enabled) << "the program's copy of the switch was replaced by the defaults";

  open_shared();
  ASSERT_TRUE(cloud_backup_set_run(*service, true));
  Doubles runner_doubles;
  // Started after the switch was turned on again, so both programs begin from the same content.
  auto runner = other_program(runner_doubles);
  {
    std::lock_guard lock(runner->cloud.lock);
    // Changes the file and the runner's own map. The first program's map still says on, so it
    // learns of the switch from the file or not at all.
    ASSERT_TRUE(cloud_state_change(*runner, vault, [](CloudVaultState& r) { r.enabled = false; }));
  }
  {
    CloudReadsFail fail;
    ASSERT_TRUE(lock_with_hooks(*service, records::LockReason::Manual));
  }
  EXPECT_FALSE(staged()) << "a copy of a vault another program switched off was staged";
}

// The pass reads the switch again just before it sends a staged copy: switched off since (here by
// another program), the copy goes unsent; while the switch cannot be read, the copy waits.
TEST_F(CloudBackupTest, AStagedCopyIsSentOnlyWhileItsSwitchReadsOn) {
  start();
  open_shared();
  link();
  serve_uploads(201, entry_json(vault_hex()));
  // Gives the path of the waiting copy, or nothing. It takes staged_lock itself and so can be
  // called between ticks without a scope.
  auto staged_folder = [&]() -> std::optional<std::filesystem::path> {
    std::lock_guard lock(service->cloud.staged_lock);
    if (!service->cloud.staged) return std::nullopt;
    return service->cloud.staged->folder.path();
  };
  ASSERT_TRUE(cloud_backup_set_run(*service, true));  // the file exists, with the switch on
  ASSERT_TRUE(lock_with_hooks(*service, records::LockReason::Manual));
  const auto folder = staged_folder();
  ASSERT_TRUE(folder);
  const auto sent = transport->seen().size();
  {
    CloudReadsFail fail;
    EXPECT_FALSE(cloud_backup_tick(*service, clock->unix_now()));
  }
  EXPECT_EQ(transport->seen().size(), sent) << "sent while the switch could not be read";
  // Not sent and not thrown away: a read error may pass, and the vault is locked, so a discarded
  // copy could not be built again.
  EXPECT_EQ(staged_folder(), folder) << "the copy does not wait for the next pass";

  Doubles runner_doubles;
  auto runner = other_program(runner_doubles);
  {
    std::lock_guard lock(runner->cloud.lock);
    ASSERT_TRUE(cloud_state_change(*runner, vault, [](CloudVaultState& r) { r.enabled = false; }));
  }
  // The same clock time as the tick before, and yet the copy is dealt with: the ten-minute
  // throttle does not hold back what is already staged.
  EXPECT_FALSE(cloud_backup_tick(*service, clock->unix_now()));
  EXPECT_EQ(transport->seen().size(), sent) << "a copy of a switched-off vault was sent";
  // Now the switch was read and is off, so the copy is removed instead of waiting, and no attempt
  // is recorded for it.
  EXPECT_FALSE(std::filesystem::exists(*folder));
  EXPECT_FALSE(staged_folder());
  EXPECT_FALSE(record().last_attempt_at);

  // Switched on again: the next staged copy goes.
  open_shared();
  // Written by the first program over the other's change: the later decision of the user counts.
  ASSERT_TRUE(cloud_backup_set_run(*service, true));
  ASSERT_TRUE(lock_with_hooks(*service, records::LockReason::Manual));
  ASSERT_TRUE(staged_folder());
  EXPECT_TRUE(cloud_backup_tick(*service, clock->unix_now()));
  EXPECT_EQ(transport->seen().back().method, "POST");
  EXPECT_EQ(record().last_upload_at, clock->unix_now());
}

// The pass's own due copy too: the switch read once more just before the send (here the read
// that fails is the one after the due check) keeps the copy unsent when it cannot be read.
std::atomic<int> g_cloud_reads{0};

TEST_F(CloudBackupTest, ADueCopyIsSentOnlyWhileItsSwitchReadsOn) {
  start();
  open_shared();
  link();
  serve_uploads(201, entry_json(vault_hex()));
  ASSERT_TRUE(cloud_backup_set_run(*service, true));  // the file exists, with the switch on
  g_cloud_reads = 0;
  // The counter is a global because the hook captures nothing. The name is compared first, so
  // reads of other files are not counted: the first read of the state file gets 0 and each later
  // one EIO.
  detail::set_read_fault([](const std::filesystem::path& path) {
    return path.filename() == "cloud-backup.json" && g_cloud_reads++ > 0 ? EIO : 0;
  });
  const std::int64_t t = clock->unix_now();
  // The result is kept in a variable so that the fault is gone before anything is checked.
  const bool uploaded = cloud_backup_tick(*service, t);
  detail::set_read_fault(nullptr);
  EXPECT_FALSE(uploaded);
  // Without a second read the test would pass for lack of a fault, so the number of reads is
  // checked as well.
  EXPECT_GE(g_cloud_reads.load(), 2) << "the switch was not read again after the due check";
  EXPECT_TRUE(transport->seen().empty()) << "sent while the switch could not be read";
  EXPECT_TRUE(work_entries().empty());
  // The pass that sent nothing still counts as a check, so the next try is one check spacing
  // later. No failure was recorded, and there is no hour to wait.
  EXPECT_TRUE(cloud_backup_tick(*service, t + kCloudCheckSpacing));
  EXPECT_EQ(record().last_upload_at, t + kCloudCheckSpacing);
}

// ---- Several programs on one application folder ----

// The window switches the vault's server backup off while the command runner, started before,
// records its uploads: neither undoes the other's change, and neither uploads a switched-off vault.
TEST_F(CloudBackupTest, TwoProgramsOnOneFolderNeverUndoEachOthersChanges) {
  start();
  open_shared();
  link();
  Doubles runner_doubles;
  // Loads its copy of the state before the switch-off below, so each program is out of date about
  // the other from here on.
  auto runner = other_program(runner_doubles);
  ASSERT_TRUE(cloud_backup_status_run(*service)->enabled);

  ASSERT_TRUE(cloud_backup_set_run(*service, false));
  const std::int64_t t = clock->unix_now();
  // Eighty uploads at t to t + 79 with counters 100 to 179. Every write starts from the runner's
  // side, whose own copy was loaded with the switch on.
  for (std::int64_t i = 0; i < 80; ++i) cloud_attempt_record(*runner, vault, t + i, CloudAttemptOutcome(100 + i));

  const auto stored = cloud_state_get(cloud_state_load(app / "cloud-backup.json"), vault);
  // A change has to be applied to what the file holds at that moment. Writing the runner's copy
  // back as a whole would turn the switch on again.
  EXPECT_FALSE(stored.enabled) << "the switch-off was undone by the runner's uploads";
  EXPECT_EQ(stored.last_upload_at, t + 79);
  EXPECT_EQ(stored.last_uploaded_counter, 179u);
  EXPECT_FALSE(cloud_backup_due(*service, t + 10 * kCloudUploadSpacing)) << "switched off";

  // The window, which loaded the file before the uploads, writes again: the uploads stay.
  cloud_attempt_record(*service, vault, t + 100, CloudAttemptOutcome(std::unexpected(ErrorKind::SyncOffline)));
  const auto after = cloud_state_get(cloud_state_load(app / "cloud-backup.json"), vault);
  EXPECT_FALSE(after.enabled);
  // The same the other way round: the window's failed attempt sets the time and the error and
  // leaves the upload fields that the runner wrote.
  EXPECT_EQ(after.last_upload_at, t + 79) << "the runner's upload records were lost";
  EXPECT_EQ(after.last_uploaded_counter, 179u);
  EXPECT_EQ(after.last_error, ErrorKind::SyncOffline);
  const auto shown = cloud_backup_status_run(*service);
  ASSERT_TRUE(shown);
  // The status is refreshed from the file, as the window itself never made these uploads.
  EXPECT_EQ(shown->last_upload_at, t + 79) << "the window shows what the runner recorded";

  // A program started afterwards sees the vault switched off, and so does the runner's schedule.
  Doubles later_doubles;
  auto later = other_program(later_doubles);
  std::lock_guard lock(later->cloud.lock);
  EXPECT_FALSE(cloud_state_get(later->cloud.state.vaults, vault).enabled);
}

// Two processes write the file at once, many times each, to their own vaults and to one shared
// vault's different fields: every change is there at the end.
TEST_F(CloudBackupTest, InterleavedWritersInTwoProcessesLoseNoChange) {
  start();
  // Made before the fork, so that both processes find the folder and the test is about the file
  // alone.
  std::filesystem::create_directories(app);
  constexpr int kEach = 60;
  // Both processes write this record, but different fields of it: the child the upload, the parent
  // the switch.
  const core::Id shared_vault = [] {
    core::Id id{};
    id.fill(0x5a);
    return id;
  }();
  // The first byte names the process and the second the round, so no two records share an id; 60
  // rounds fit easily in a byte.
  auto own_vault = [](std::uint8_t process, int i) {
    core::Id id{};
    id[0] = process;
    id[1] = static_cast<std::uint8_t>(i);
    return id;
  };
  // A starting signal: the child waits on the pipe until the parent is ready to write, so the two
  // loops overlap.
  int go[2];
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(go[1]);
    char byte = 0;
    // If the pipe closes without a byte, the child ends with status 2, which the parent reports.
    // _exit skips the destructors and the test framework's ending, which belong to the parent.
    if (::read(go[0], &byte, 1) != 1) ::_exit(2);
    Doubles child_doubles;
    // The child builds its own service, as a separate program would, with its own locks and map.
    // What keeps the two apart then has to work between processes.
    auto runner = other_program(child_doubles);
    for (int i = 0; i < kEach; ++i) {
      cloud_attempt_record(*runner, own_vault(2, i), 1000 + i, CloudAttemptOutcome(static_cast<std::uint64_t>(i)));
      cloud_attempt_record(*runner, shared_vault, 1000 + i, CloudAttemptOutcome(static_cast<std::uint64_t>(i)));
    }
    ::_exit(0);
  }
  ::close(go[0]);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  for (int i = 0; i < kEach; ++i) {
    cloud_attempt_record(*service, own_vault(1, i), 2000 + i, CloudAttemptOutcome(std::unexpected(ErrorKind::Io)));
    // Taken after cloud_attempt_record has returned, since that call does its own locking, while
    // cloud_state_change is made with the lock held.
    std::lock_guard lock(service->cloud.lock);
    ASSERT_TRUE(cloud_state_change(*service, shared_vault, [&](CloudVaultState& r) { r.enabled = i % 2 == 0; }));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Checked before the file is read: a child that broke off would look like lost changes.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the second process failed";

  const auto map = cloud_state_load(app / "cloud-backup.json");
  for (int i = 0; i < kEach; ++i) {
    const auto mine = cloud_state_get(map, own_vault(1, i));
    EXPECT_EQ(mine.last_attempt_at, 2000 + i) << "lost: this process's record " << i;
    EXPECT_EQ(mine.last_error, ErrorKind::Io) << i;
    const auto theirs = cloud_state_get(map, own_vault(2, i));
    EXPECT_EQ(theirs.last_upload_at, 1000 + i) << "lost: the other process's record " << i;
    EXPECT_EQ(theirs.last_uploaded_counter, static_cast<std::uint64_t>(i)) << i;
  }
  const auto both = cloud_state_get(map, shared_vault);
  // The last round is i = 59, an odd number, so the parent's last switch was off.
  EXPECT_FALSE(both.enabled) << "this process's last switch is lost";
  // 1000 + 59 = 1059, the child's last upload, in the same record as the parent's switch.
  EXPECT_EQ(both.last_upload_at, 1000 + kEach - 1) << "the other process's last upload is lost";
  // 60 records from each process and the shared one make 121, so nothing was lost and nothing
  // extra was added.
  EXPECT_EQ(map.size(), static_cast<std::size_t>(2 * kEach + 1));
}

// ---- Work folders and the start's sweep ----

void set_age(const std::filesystem::path& path, std::time_t seconds) {
  // Sets both file times back from the real clock and not from the test's, since the times on disk
  // are real ones. On a folder this has to come after its files are written, because adding an
  // entry renews the folder's time.
  const std::time_t then = std::time(nullptr) - seconds;
  const utimbuf times{then, then};
  ASSERT_EQ(::utime(path.c_str(), &times), 0) << path;
}

// A restore downloading into its work folder while another program starts and sweeps: the folder
// is held, so it stays, however old it looks, and the restore ends well.
TEST_F(CloudBackupTest, ARestoreInProgressOutlivesAnotherProgramsStartAndSweep) {
  start();
  open_shared();
  link();
  auto built = cloud_backup_build(*service);
  ASSERT_TRUE(built) << built.error().message;
  // The bytes of a real backup, which the transport serves later as the server's copy. The build
  // folder is then released, so that the restore's folder is the one left to find.
  const std::string copy = slurp(built->file);
  built->folder.release();
  // This lock stages nothing, unlike lock_with_hooks. A staged copy would add a second folder in
  // "cloud-tmp", and held_seen has to end at 1.
  lock_vault(*service);
  std::filesystem::remove(file);

  std::atomic<int> held_seen{0};
  transport->answer = [&](const auto&) {
    // The download is under way: another program starts and runs its sweep.
    for (const auto& e : std::filesystem::directory_iterator(app / "cloud-tmp")) {
      // Three days old by its time, so age alone would let the sweep take it; what protects it is
      // that the restore still holds it.
      set_age(e.path(), 3 * 86400);
      ++held_seen;
    }
    Doubles other_doubles;
    auto other = other_program(other_doubles);
    // Runs the sweep at once on this thread, so it has finished before the reply's body is written
    // into the folder.
    core::temp_places_sweep(leftover_places(*other));
    SyncHttpReply reply;
    reply.status = 200;
    reply.headers = {{"quorel-sha256", sha_hex(copy)}};
    reply.body = copy;
    return reply;
  };
  records::RestoreCredentials credentials;
  credentials.password = secret(kPassword);
  auto restored = cloud_backup_restore_run(*service, kCopyId, records::RestoreStrategy::NewVault, credentials, {});
  ASSERT_TRUE(restored) << restored.error().message;
  // Exactly one folder was seen, which also proves that the loop ran and the sweep had something
  // to spare.
  EXPECT_EQ(held_seen.load(), 1) << "the restore's work folder was not there during the download";
  ASSERT_TRUE(restored->vault);
  EXPECT_EQ(restored->vault->id, vault_hex());
  EXPECT_TRUE(work_entries().empty()) << "the work folder goes once the restore ends";
}

std::atomic<bool> g_judged_on_caller{false};
std::atomic<int> g_judged_off_caller{0};
std::thread::id g_sweep_caller;

// Called for each folder the sweep judges. It notes whether that happened on the thread that
// started the program; the hook is a plain function, so the results go to globals, set before it
// is installed.
void judged_where(int, std::string_view) {
  if (std::this_thread::get_id() == g_sweep_caller) g_judged_on_caller = true;
  else ++g_judged_off_caller;
}

// What a killed transfer left in "cloud-tmp" goes with the start's sweep, on its own thread; the
// program's start itself removes nothing there. Folders that are not provably ours stay: someone
// else's under our name, and the unmarked work folders of earlier versions.
TEST_F(CloudBackupTest, TheStartsSweepTakesOnlyOurAbandonedWorkFoldersOffTheStartingThread) {
  start();
  const auto root = app / "cloud-tmp";
  // Makes a folder as a killed transfer leaves it: marked, with part of a file in it and with no
  // holder, because temp_dir_abandon lets go without removing.
  auto abandoned = [&] {
    auto made = cloud_tmp_dir_create(root);
    EXPECT_TRUE(made.has_value());
    const auto path = made->path();
    spit(path / std::string(kCloudDownloadName), "partial");
    core::temp_dir_abandon(*made);
    return path;
  };
  const auto killed = abandoned();
  const auto young = abandoned();
  // Has our prefix and no marker, so the name alone must not be enough to delete it.
  const auto foreign = root / ".quorel-tmp-Zz0000";
  std::filesystem::create_directories(foreign);
  spit(foreign / "tesi.odt", "not ours");
  const auto earlier_version = root / std::string(32, 'c');
  std::filesystem::create_directories(earlier_version);
  spit(earlier_version / "server.quorel-backup", "unmarked");
  // Two days, past the one-day limit. The two unmarked folders are just as old as the killed one,
  // so age cannot be what saves them.
  for (const auto& p : {killed, foreign, earlier_version}) set_age(p, 2 * 86400);
  // An hour old, marked and not held: this one is spared by its age alone.
  set_age(young, 3600);

  g_sweep_caller = std::this_thread::get_id();
  g_judged_on_caller = false;
  g_judged_off_caller = 0;
  core::detail::set_sweep_judged_hook(&judged_where);
  Doubles next_doubles;
  auto next = other_program(next_doubles);
  EXPECT_TRUE(std::filesystem::exists(killed)) << "the start swept on its own thread";
  // A false result means that the thread was started.
  ASSERT_FALSE(leftovers_sweep_start(next));
  // The removal happens on another thread, so the test looks every 5 ms and gives up after 20 s.
  // It uses the steady clock, which a change of the system time does not move.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::filesystem::exists(killed) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The outcome is kept before the hook is taken out, so that a failed check cannot leave it
  // installed.
  const bool swept = !std::filesystem::exists(killed);
  core::detail::set_sweep_judged_hook(nullptr);
  EXPECT_TRUE(swept) << "the sweep thread did not remove the abandoned work folder within 20 s";
  EXPECT_FALSE(g_judged_on_caller.load()) << "a folder was judged on the starting thread";
  // Shows that the hook was called at all; otherwise the check before it would say nothing.
  EXPECT_GT(g_judged_off_caller.load(), 0);
  EXPECT_TRUE(std::filesystem::exists(young)) << "younger than a day";
  EXPECT_EQ(slurp(foreign / "tesi.odt"), "not ours");
  EXPECT_EQ(slurp(earlier_version / "server.quorel-backup"), "unmarked");
}

}  // namespace
}  // namespace quorel::service::test
