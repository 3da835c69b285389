// The update facility against an update server of the test's own over TLS, packages signed by
// Debian's minisign with keys made here.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quorel/core/temp_files.hpp"
#include "quorel/platform/browser.hpp"
#include "quorel/platform/testing/update_server.hpp"
#include "quorel/platform/updater.hpp"

namespace quorel::platform {
namespace {

namespace fs = std::filesystem;
using testing::file_put;
using testing::file_text;
using testing::MinisignKeys;
using testing::UpdateServer;

constexpr const char* kEndpointPath = "/v1/{{target}}/{{arch}}/{{current_version}}?canale=stable&pacchetto={{bundle_type}}&lingua=it";

// Numbers compare by value, not as text: 0.1.10 is above 0.1.9, and beta.11 above beta.2. A
// pre-release ranks below its release, and a numeric identifier below a word, so alpha beats 1.
// Build metadata takes part too: 0.1.5+2 is newer than 0.1.5, although Semantic Versioning ignores
// it for precedence.
TEST(SemVer, OrderAndParsing) {
  const struct {
    const char* remote;
    const char* running;
    bool newer;
  } cases[] = {
      {"0.1.6", "0.1.5", true},
      {"0.1.5", "0.1.5", false},
      {"0.1.4", "0.1.5", false},
      {"0.1.10", "0.1.9", true},
      {"1.0.0", "0.99.99", true},
      {"0.1.5-beta.1", "0.1.5", false},
      {"0.1.5", "0.1.5-beta.1", true},
      {"0.1.5-beta.2", "0.1.5-beta.1", true},
      {"0.1.5-beta.11", "0.1.5-beta.2", true},
      {"0.1.5-alpha", "0.1.5-1", true},
      {"0.1.5-beta", "0.1.5-beta.1", false},
      {"0.1.5-beta.1", "0.1.5-beta", true},
      {"0.1.5+2", "0.1.5", true},
      {"0.1.5+1", "0.1.5+1", false},
      {"0.1.5+b", "0.1.5+a", true},
      {"18446744073709551615.0.0", "1.0.0", true},
      {"01.2.3", "0.0.1", false},
      {"1.2", "0.0.1", false},
      {"1.2.3-", "0.0.1", false},
      {"1.2.3-01", "0.0.1", false},
      {"v1.2.3", "0.0.1", false},
      {"1.2.3.4", "0.0.1", false},
      {"1.2.3+", "0.0.1", false},
      {"18446744073709551616.0.0", "0.0.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(version_is_newer(c.remote, c.running), c.newer) << c.remote << " vs " << c.running;
}

// The keys and the server are optional because they need dir_, which exists only once SetUp has
// run. GoogleTest builds a new fixture for each test, so nothing carries over from one test to the
// next.
class UpdaterTest : public ::testing::Test {
 public:  // the table of refusals arranges its cases through a reference
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "quorel-update-XXXXXX").string();
    // mkdtemp writes the final name over the X's, so it needs the string's own writable buffer.
    dir_ = mkdtemp(tmpl.data());
    ASSERT_TRUE(testing::make_certificate(dir_));
    fs::create_directories(dir_ / "keys");
    fs::create_directories(dir_ / "other");
    fs::create_directories(dir_ / "app");
    keys_.emplace(dir_ / "keys");
    other_.emplace(dir_ / "other");
    ASSERT_TRUE(keys_->made && other_->made) << "minisign could not make a key";
    server_.emplace(dir_);
    ASSERT_TRUE(server_->valid());
    // The program sits alone in its folder, so anything else found there after an install was left
    // by the updater.
    program_ = dir_ / "app" / "quorel";
    file_put(program_, "old program");
    ::chmod(program_.c_str(), 0755);
  }
  void TearDown() override {
    // The server goes before the folder it was given.
    server_.reset();
    fs::remove_all(dir_);
  }

  // Only keys_ is configured as the accepted key, which makes a package signed by other_ a refusal
  // case. The running version is 0.1.5, so 0.1.6 counts as an update and 0.1.4 does not.
  UpdaterSettings settings() const {
    UpdaterSettings s;
    s.pubkey = keys_->config_pubkey();
    s.current_version = "0.1.5";
    s.install_path = program_;
    s.http.ca_file = server_->ca_file();
    return s;
  }
  UpdaterRequest request(std::string endpoint = {}) const {
    UpdaterRequest r;
    // An empty endpoint means the test server with the template path; other text goes to the
    // updater unchanged, so that tests can pass bad addresses.
    r.endpoint = endpoint.empty() ? server_->origin() + kEndpointPath : std::move(endpoint);
    return r;
  }
  // Serves `bytes` as the package of `version`, signed by `signer` with this trusted comment.
  void publish(const std::string& version, const std::string& bytes, const MinisignKeys& signer, const std::string& comment,
               bool legacy = false) {
    // The package stays here after publishing, with its signature beside it as package.minisig.
    // Tests read that file to build a release with an altered signature or extra fields.
    const fs::path file = dir_ / "package";
    file_put(file, bytes);
    const std::string sig = signer.sign(file, comment, legacy);
    ASSERT_FALSE(sig.empty()) << "minisign could not sign";
    server_->package(bytes);
    server_->release(UpdateServer::release_json(version, server_->package_url(), sig));
  }
  // There are three outcomes: an error, success with no update, and success with one. A failed
  // build comes back as an error like a failed check, so tests of the build itself call
  // Updater::build directly.
  std::expected<std::optional<ReleaseUpdate>, std::string> check() {
    auto updater = Updater::build(settings(), request());
    if (!updater) return std::unexpected(updater.error());
    return updater->check();
  }
  // Only the program is left in its folder.
  void expect_folder_clean() {
    std::size_t n = 0;
    // The comparison adds 1 for an entry that is not the program. Names starting with a dot are
    // listed too, so a forgotten temporary folder is counted.
    for (const auto& e : fs::directory_iterator(dir_ / "app")) n += e.path() != program_;
    EXPECT_EQ(n, 0u);
  }

  fs::path dir_;
  fs::path program_;
  std::optional<MinisignKeys> keys_;
  std::optional<MinisignKeys> other_;
  std::optional<UpdateServer> server_;
};

TEST_F(UpdaterTest, NewerReleaseIsFoundDownloadedVerifiedAndInstalledInBothSignatureForms) {
  for (bool legacy : {false, true}) {
    // These are minisign's two algorithm marks: "Ed" signs the file itself, "ED" signs its BLAKE2b
    // hash.
    SCOPED_TRACE(legacy ? "Ed" : "ED");
    file_put(program_, "old program");
    // The literal is split because a hex escape takes in all the hex digits that follow, and the E
    // of ELF is one. The ending differs per round, so the second install cannot pass on the first
    // one's bytes.
    const std::string bytes = std::string("\x7f" "ELF new program ") + (legacy ? "legacy" : "prehashed");
    publish("0.1.6", bytes, *keys_, "timestamp:1 file:quorel version:0.1.6", legacy);
    auto found = check();
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_TRUE(found->has_value());
    const ReleaseUpdate& update = **found;
    EXPECT_EQ(update.version, "0.1.6");
    EXPECT_EQ(update.notes, "Note di 0.1.6");
    EXPECT_FALSE(update.critical);
    auto installed = update_download_and_install(update);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(file_text(program_), bytes);
    struct stat st {};
    ASSERT_EQ(::stat(program_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    expect_folder_clean();
  }
  const auto seen = server_->seen();
  ASSERT_FALSE(seen.empty());
  // The first request shows the template filled in: the running version, not the offered one, goes
  // into the path, and bundle_type becomes "bin". The expected text holds for x86_64 Linux.
  EXPECT_EQ(seen.front().path, "/v1/linux/x86_64/0.1.5?canale=stable&pacchetto=bin&lingua=it");
  EXPECT_FALSE(seen.front().had_installation);
}

// The program is not rewritten between cases: a case that changed it would fail there and then.
TEST_F(UpdaterTest, RefusedPackagesLeaveTheProgramAsItWas) {
  const std::string good = "new program";
  const std::string comment = "timestamp:1 file:quorel version:0.1.6";
  const struct {
    const char* name;
    std::function<void(UpdaterTest&)> arrange;
  } cases[] = {
      {"tampered package",
       [&](UpdaterTest& t) {
         t.publish("0.1.6", good, *t.keys_, comment);
         // The package is swapped after signing, so the release still carries the signature of the
         // shorter bytes.
         t.server_->package(good + "!");
       }},
      {"signed by another key", [&](UpdaterTest& t) { t.publish("0.1.6", good, *t.other_, comment); }},
      {"tampered trusted comment",
       [&](UpdaterTest& t) {
         t.publish("0.1.6", good, *t.keys_, comment);
         std::string sig = file_text(t.dir_ / "package.minisig");
         const auto at = sig.find("timestamp:1");
         // The replacement has the same 11 characters but for one digit. The signature over the
         // package still matches; the one minisign makes over the trusted comment no longer does.
         sig.replace(at, 11, "timestamp:2");
         t.server_->release(UpdateServer::release_json("0.1.6", t.server_->package_url(), testing::base64(sig)));
       }},
      {"signature naming another version",
       [&](UpdaterTest& t) { t.publish("0.1.6", good, *t.keys_, "timestamp:1 file:quorel version:0.1.4"); }},
      {"signature naming no version", [&](UpdaterTest& t) { t.publish("0.1.6", good, *t.keys_, "timestamp:1"); }},
      {"package not found",
       [&](UpdaterTest& t) {
         t.publish("0.1.6", good, *t.keys_, comment);
         t.server_->package("", 404);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    auto found = check();
    // The check must still offer the update, which places the refusal in the download and install
    // step.
    ASSERT_TRUE(found.has_value() && found->has_value()) << (found ? "no update" : found.error());
    EXPECT_FALSE(update_download_and_install(**found).has_value());
    EXPECT_EQ(file_text(program_), "old program");
    expect_folder_clean();
  }
}

// What may lie beside the program besides a package a killed download left; each under its own name.
enum class UpdateTempKind { OurFolder, OldFile, Link, OtherUsersFolder, Fifo, UnmarkedFolder, SimilarName };

struct UpdateTempCase {
  const char* name;
  UpdateTempKind kind;
  bool swept;
};

// Swept names have exactly six characters after ".quorel-tmp-". The link, the pipe, the unmarked
// folder and the other user's folder have names of that form and are spared for what they are. The
// SimilarName rows are properly marked folders spared for their name alone: "Long006" has seven
// characters, and the last row lacks the dot.
constexpr UpdateTempCase kUpdateTempCases[] = {
    {".quorel-tmp-Ab3dE9", UpdateTempKind::OurFolder, true},
    {".quorel-tmp-zz0000", UpdateTempKind::OurFolder, true},
    {".quorel-tmp-update-Ab3dE9", UpdateTempKind::OldFile, false},  // no mark: never ours to judge
    {".quorel-tmp-Link01", UpdateTempKind::Link, false},
    {".quorel-tmp-Other2", UpdateTempKind::OtherUsersFolder, false},
    {".quorel-tmp-Fifo03", UpdateTempKind::Fifo, false},
    {".quorel-tmp-Fold04", UpdateTempKind::UnmarkedFolder, false},
    {".quorel-tmp-Long006", UpdateTempKind::SimilarName, false},
    {"quorel-tmp-Ab3dE9", UpdateTempKind::SimilarName, false},
};

class UpdateTempSweepTest : public UpdaterTest {
 protected:
  // Kept alive across the sweep, so that their folders count as in use.
  std::vector<core::TempDir> held_;

  // The link's target lies outside the swept folder; its text shows whether a sweep followed the
  // link.
  fs::path outside() const { return dir_ / "other" / "precious"; }

  // A marked folder as a killed download leaves it, under `p`.
  void ours(const fs::path& p) {
    // TempDir makes the folder and its mark under a name of its own choosing. The folder is then
    // abandoned, which leaves it on disk without a holder, and renamed to the name the case needs.
    auto made = core::TempDir::create(p.parent_path());
    ASSERT_TRUE(made.has_value());
    const fs::path at = made->path();
    file_put(at / "quorel", "half a program");
    core::temp_dir_abandon(*made);
    fs::rename(at, p);
  }

  void plant() {
    // And one a download in progress holds, under the name it made.
    held_.clear();
    auto held = core::TempDir::create(dir_ / "app");
    ASSERT_TRUE(held.has_value());
    file_put(held->path() / "quorel", "half a program");
    held_.push_back(std::move(*held));
    file_put(outside(), "not ours to remove");
    for (const auto& c : kUpdateTempCases) {
      const fs::path p = dir_ / "app" / c.name;
      // The test plants twice, and spared entries are still there the second time; mkfifo and
      // create_symlink would fail on a name already taken.
      fs::remove_all(p);
      switch (c.kind) {
        case UpdateTempKind::OurFolder:
        case UpdateTempKind::SimilarName:
        case UpdateTempKind::OtherUsersFolder:
          ours(p);
          // The owner is all that sets this folder apart from one that is swept.
          if (c.kind == UpdateTempKind::OtherUsersFolder) ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
          break;
        case UpdateTempKind::OldFile:
          file_put(p, "half a program");
          break;
        case UpdateTempKind::Link:
          fs::create_symlink(outside(), p);
          break;
        case UpdateTempKind::Fifo:
          ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
          break;
        case UpdateTempKind::UnmarkedFolder:
          fs::create_directory(p);
          file_put(p / "notes", "someone's");
          break;
      }
    }
  }

  void expect_swept(std::string_view when) {
    for (const auto& c : kUpdateTempCases) {
      // symlink_status looks at the link itself, so a removed link is told apart from a link whose
      // target is gone.
      EXPECT_EQ(fs::exists(fs::symlink_status(dir_ / "app" / c.name)), !c.swept) << when << ": " << c.name;
    }
    for (const auto& dir : held_) EXPECT_TRUE(fs::exists(dir.path() / "quorel")) << when << ": held by a download";
    EXPECT_EQ(file_text(outside()), "not ours to remove") << when;
  }
};

TEST_F(UpdateTempSweepTest, LeftoverPackagesGoAtStartAndBeforeEachDownload) {
  // Giving a folder to another user with chown takes root rights.
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to be made";
  plant();
  (void)update_temp_files_sweep(dir_ / "app");
  expect_swept("at start");
  // The first sweep removed the leftovers, so they are planted again; this time the download has
  // to clear them without a separate sweep call.
  plant();
  publish("0.1.6", "new program", *keys_, "timestamp:1 file:quorel version:0.1.6");
  auto found = check();
  ASSERT_TRUE(found.has_value() && found->has_value()) << (found ? "no update" : found.error());
  auto installed = update_download_and_install(**found);
  ASSERT_TRUE(installed.has_value()) << installed.error();
  EXPECT_EQ(file_text(program_), "new program");
  expect_swept("before a download");
}

TEST_F(UpdaterTest, ChecksThatFindNothingOrFail) {
  const std::string comment = "timestamp:1 file:quorel version:";
  // Not newer: no update, and no failure.
  for (const char* version : {"0.1.5", "0.1.5-beta.1", "0.1.4"}) {
    publish(version, "p", *keys_, comment + version);
    auto found = check();
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_FALSE(found->has_value()) << version;
  }
  // Status 204, no content, is a successful answer meaning no update.
  server_->release_status(204);
  auto none = check();
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_FALSE(none->has_value());

  // A redirect is the final answer, and not a release.
  server_->release_status(302, server_->origin() + "/v1/elsewhere");
  EXPECT_FALSE(check().has_value());
  server_->release_status(500);
  EXPECT_FALSE(check().has_value());
  // In turn: a repeated key, a missing url, JSON that is not an object, and text that is not JSON.
  // The repeated version is refused rather than settled by picking one of the two.
  for (const char* body : {R"({"version":"0.1.6","version":"0.1.7","url":"https://x/p","signature":"x"})",
                           R"({"version":"0.1.6","signature":"x"})", R"([1])", "not json"}) {
    server_->release(body);
    EXPECT_FALSE(check().has_value()) << body;
  }

  // "critical" counts only as the JSON value true.
  for (const auto& [extra, critical] : {std::pair{R"(,"critical":true)", true}, std::pair{R"(,"critical":"true")", false},
                                        std::pair{R"(,"critical":1)", false}}) {
    publish("0.1.6", "p", *keys_, comment + "0.1.6");
    // publish() takes no extra fields, so the release is built again around the signature it has
    // just made.
    const std::string sig = testing::base64(file_text(dir_ / "package.minisig"));
    server_->release(UpdateServer::release_json("0.1.6", server_->package_url(), sig, extra));
    auto found = check();
    ASSERT_TRUE(found.has_value() && found->has_value()) << extra;
    EXPECT_EQ((*found)->critical, critical) << extra;
  }
}

TEST_F(UpdaterTest, OnlyHttpsEndpointsAndCarriableHeadersBuild) {
  EXPECT_FALSE(Updater::build(settings(), request("http://127.0.0.1:1" + std::string(kEndpointPath))).has_value());
  EXPECT_FALSE(Updater::build(settings(), request("https://" + std::string(kEndpointPath))).has_value());
  EXPECT_FALSE(Updater::build(settings(), request("not a url")).has_value());
  auto r = request();
  // The line break would end this header and start a second one, so the build must fail before
  // anything is sent.
  r.headers = {{"Quorel-Installation", "bad\r\nInjected: 1"}};
  EXPECT_FALSE(Updater::build(settings(), r).has_value());
  r.headers = {{"Quorel-Installation", "8f0e2c1a-3b4d-4e5f-9a6b-7c8d9e0f1a2b"}};
  auto built = Updater::build(settings(), r);
  ASSERT_TRUE(built.has_value());
  server_->release_status(204);
  ASSERT_TRUE(built->check().has_value());
  EXPECT_EQ(server_->seen().back().installation, "8f0e2c1a-3b4d-4e5f-9a6b-7c8d9e0f1a2b");

  // Without the test's CA the throwaway certificate is not trusted.
  auto untrusted = settings();
  untrusted.http.ca_file.clear();
  auto plain = Updater::build(untrusted, request());
  // Building makes no judgement on the certificate; the missing trust shows at the first request.
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->check().has_value());
}

// A 400 counts as accepted while a 404 does not, and a 302 is a failure like a 500.
TEST_F(UpdaterTest, InstallationDeletionCountsSuccessAnd400) {
  const struct {
    int status;
    bool accepted;
  } cases[] = {{204, true}, {200, true}, {400, true}, {404, false}, {500, false}, {302, false}};
  HttpOptions base;
  base.ca_file = server_->ca_file();
  for (const auto& c : cases) {
    // Each status gets an id of its own, so the answers set on the server do not overlap.
    const std::string id = "id-" + std::to_string(c.status);
    server_->delete_status(id, c.status);
    EXPECT_EQ(send_installation_stat(server_->origin() + "/v1/installazioni/" + id, base), c.accepted) << c.status;
  }
  EXPECT_EQ(server_->seen().back().user_agent, "Quorel-Vedu");
  // The deletion has no body, and announces none.
  EXPECT_FALSE(server_->seen().back().had_content_type);
  EXPECT_FALSE(server_->seen().back().had_content_length);
  // An unreachable server and a plain http address both give false.
  EXPECT_FALSE(send_installation_stat("https://127.0.0.1:1/v1/installazioni/x", base));
  EXPECT_FALSE(send_installation_stat("http://127.0.0.1:1/v1/installazioni/x", base));
}

TEST(UrlHandler, StartsTheHandlerWithTheAddressAsOneArgument) {
  std::string tmpl = (fs::temp_directory_path() / "quorel-browser-XXXXXX").string();
  const fs::path dir = mkdtemp(tmpl.data());
  const fs::path handler = dir / "xdg-open";
  const fs::path out = dir / "args";
  // The script prints the number of arguments, then each one followed by a bar. It writes to a
  // .tmp name and moves the result, so the awaited file appears only when complete.
  file_put(handler, "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > \"" + out.string() + ".tmp\"\nmv \"" + out.string() +
                        ".tmp\" \"" + out.string() + "\"\n");
  ::chmod(handler.c_str(), 0755);
  ASSERT_TRUE(url_handler_start("https://area.example/it/dispositivi?a=b c;$(x)", handler.string()));
  // The handler runs on its own time, so its output is polled for: 500 waits of 10 ms, about 5
  // seconds at most.
  for (int i = 0; i < 500 && !fs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The leading 1 is the argument count. A shell would have split the address at the space and the
  // semicolon and run $(x); here they arrive as plain text.
  EXPECT_EQ(file_text(out), "1|https://area.example/it/dispositivi?a=b c;$(x)|");
  EXPECT_FALSE(url_handler_start("https://x", (dir / "missing").string()));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quorel::platform
