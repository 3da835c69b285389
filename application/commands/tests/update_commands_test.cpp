// The update, installation and account-page commands over a real service, against an update
// server of the test's own over TLS (certificate made here), with packages signed by Debian's
// minisign and a fake URL handler.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "envelopes.hpp"
#include "harness.hpp"
#include "quorel/commands/command_table.hpp"
#include "quorel/commands/updates.hpp"
#include "quorel/platform/testing/update_server.hpp"
#include "quorel/service/installation.hpp"
#include "quorel/service/service.hpp"
#include "quorel/service/testing/doubles.hpp"

namespace quorel::commands {
namespace {

namespace fs = std::filesystem;
using platform::testing::file_put;
using platform::testing::file_text;
using platform::testing::MinisignKeys;
using platform::testing::UpdateServer;
using testing::failure;
using testing::ok;

// The number's digits overwrite the tail of a fixed 36-character id, so the length and the hyphens
// stay put: id_n(12) starts at position 34 and ends in "000000000012". Meant for numbers from zero
// up, since a minus sign would land in the id too.
std::string id_n(int n) {
  std::string id = "00000000-0000-4000-8000-000000000000";
  const std::string digits = std::to_string(n);
  id.replace(36 - digits.size(), digits.size(), digits);
  return id;
}

TEST(UpdaterConfigured, OnlyARealKey) {
  EXPECT_FALSE(updater_configured("SEGNAPOSTO"));
  EXPECT_FALSE(updater_configured("FKOAHCQISW"));
  // The placeholder word inside a longer, key-like text is enough for a refusal; it need not be
  // the whole value.
  EXPECT_FALSE(updater_configured("dW50cnVzdGVkSEGNAPOSTOIGNvbW1lbnQ="));
  EXPECT_FALSE(updater_configured(""));
  // Whitespace alone counts as no key, like the empty text above.
  EXPECT_FALSE(updater_configured(" \t\n"));
  EXPECT_TRUE(updater_configured("dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk="));
}

TEST(UpdateEndpoint, ChannelAndLanguage) {
  // Channel and language are filled in here, while the names in double braces stay as they are.
  // They get their values when the request is made: the tests below see /v1/linux/x86_64/0.1.5 and
  // pacchetto=bin arrive at the server.
  EXPECT_EQ(update_endpoint("https://updates.quorel.app", records::UpdateChannel::Beta, records::NotesLanguage::En),
            "https://updates.quorel.app/v1/{{target}}/{{arch}}/{{current_version}}?canale=beta&pacchetto={{bundle_type}}"
            "&lingua=en");
  EXPECT_EQ(update_endpoint("https://u.example", records::UpdateChannel::Stable, records::NotesLanguage::It),
            "https://u.example/v1/{{target}}/{{arch}}/{{current_version}}?canale=stable&pacchetto={{bundle_type}}"
            "&lingua=it");
}

class UpdateCommandsTest : public ::testing::Test {
 protected:
  // The order matters: the certificate must be in the folder before the server is built on it, and
  // the subfolders must exist before the keys and the program are written. That is why keys_ and
  // server_ are optionals, filled in the body. The checks are EXPECT because an ASSERT returns,
  // which a constructor does not allow.
  UpdateCommandsTest() : harness_(command_table()) {
    EXPECT_TRUE(platform::testing::make_certificate(tmp_.path()));
    fs::create_directories(tmp_ / "keys");
    fs::create_directories(tmp_ / "app");
    keys_.emplace(tmp_ / "keys");
    EXPECT_TRUE(keys_->made) << "minisign could not make a key";
    server_.emplace(tmp_.path());
    program_ = tmp_ / "app" / "quorel";
    // The known old content lets a test tell a replaced program from an untouched one.
    file_put(program_, "old program");
    auto& f = harness_.host().facilities();
    f.updater.pubkey = keys_->config_pubkey();
    // The version that releases are measured against: 0.1.6 counts as newer, 0.1.5 as no update.
    f.updater.current_version = "0.1.5";
    f.updater.install_path = program_;
    f.updater.http.ca_file = server_->ca_file();
    f.update_origin = server_->origin();
    service_ = service::service_new(testing::service_folders_in(tmp_.path()), doubles_.adapters());
    harness_.host().state().register_service(service_);
  }

  std::string reply(std::string_view command, std::string_view payload = "{}") {
    return harness_.reply(harness_.send(std::string(command), payload));
  }
  // Signs the very bytes it then serves, and puts the same version in the signing text and in the
  // release, so the result installs unless a test swaps a part afterwards. The ASSERT leaves only
  // this helper: the calling test goes on, with the failure recorded.
  void publish(const std::string& version, const std::string& bytes) {
    const fs::path file = tmp_ / "package";
    file_put(file, bytes);
    const std::string sig = keys_->sign(file, "timestamp:1 file:quorel version:" + version);
    ASSERT_FALSE(sig.empty());
    server_->package(bytes);
    server_->release(UpdateServer::release_json(version, server_->package_url(), sig));
  }
  // Changes the list in memory under the service's lock and writes nothing to disk, so what a test
  // later reads from installation.json was put there by the code under test.
  void pending(std::vector<std::string> ids) {
    std::lock_guard lock(service_->installation_lock);
    service_->installation.saved.pending_deletes = std::move(ids);
  }
  // Returns a copy made under the lock, which stays usable after the lock is released.
  std::optional<std::string> installation_id() {
    std::lock_guard lock(service_->installation_lock);
    return service_->installation.saved.id;
  }
  template <class F>
  void settings(F change) {
    service::testing::settings_edit(*service_, change);
  }

  service::testing::TempFolder tmp_;
  testing::Harness harness_;
  service::testing::Doubles doubles_;
  std::shared_ptr<service::AppService> service_;
  std::optional<MinisignKeys> keys_;
  std::optional<UpdateServer> server_;
  fs::path program_;
};

TEST_F(UpdateCommandsTest, WithoutASigningKeyNothingIsAsked) {
  // One deletion is waiting, so the flush below has something it could send.
  pending({id_n(1)});
  harness_.host().facilities().updater.pubkey = "SEGNAPOSTO";
  EXPECT_EQ(reply("update_check"),
            failure("unsupported", "aggiornamenti non ancora configurati: manca la chiave pubblica di firma"));
  // Called directly, the flush must hold back as well: the id stays queued for a time when a key
  // is configured.
  installation_deletes_flush(harness_.host().facilities(), harness_.host().state());
  EXPECT_TRUE(server_->seen().empty());
  EXPECT_EQ(service::installation_pending_list(*service_), std::vector<std::string>{id_n(1)});
}

TEST_F(UpdateCommandsTest, ANewerReleaseIsFoundAndInstalled) {
  publish("0.1.6", "new program");
  // Read before the check, to be compared with the id the server receives.
  const auto id = installation_id();
  ASSERT_TRUE(id);
  EXPECT_EQ(reply("update_check"),
            ok(R"({"currentVersion":"0.1.5","available":true,"version":"0.1.6","notes":"Note di 0.1.6","critical":false})"));
  auto seen = server_->seen();
  ASSERT_EQ(seen.size(), 1u);
  // With default settings and no `lang`, the request asks for the stable channel and Italian
  // notes.
  EXPECT_EQ(seen[0].path, "/v1/linux/x86_64/0.1.5?canale=stable&pacchetto=bin&lingua=it");
  EXPECT_EQ(seen[0].installation, *id);
  // The check leaves what it found with the host, and update_install takes it from there; the
  // install call itself names no version.
  EXPECT_TRUE(harness_.host().pending_update().holds());

  EXPECT_EQ(reply("update_install"), ok(R"({"state":"ready_to_restart"})"));
  EXPECT_EQ(file_text(program_), "new program");
  EXPECT_FALSE(harness_.host().pending_update().holds());
  // Installing locks first, and the front end is told with the reason Manual.
  EXPECT_EQ(doubles_.events->locked(), std::vector<records::LockReason>{records::LockReason::Manual});
  // The install used up the pending update, so a second call has nothing to work on until another
  // check finds one.
  EXPECT_EQ(reply("update_install"), ok(R"({"state":"not_available"})"));
}

TEST_F(UpdateCommandsTest, LanguageChannelAndTheInstallationHeader) {
  // A 204 is the server's way of saying there is no newer release: the check succeeds with
  // available false and null version and notes.
  server_->release_status(204);
  settings([](records::Settings& s) {
    s.language = records::LanguageSetting::En;
    s.update_channel = records::UpdateChannel::Beta;
    s.installation_stats = false;
  });
  EXPECT_EQ(reply("update_check"), ok(R"({"currentVersion":"0.1.5","available":false,"version":null,"notes":null,"critical":false})"));
  // A `lang` in the call wins over the language in the settings, which is still English here.
  EXPECT_EQ(reply("update_check", R"({"lang":"it"})"), ok(R"({"currentVersion":"0.1.5","available":false,"version":null,"notes":null,"critical":false})"));
  settings([](records::Settings& s) { s.language = records::LanguageSetting::System; });
  // A null `lang` is accepted and leaves the choice to the settings; System gives Italian in this
  // test.
  reply("update_check", R"({"lang":null})");
  const auto seen = server_->seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/v1/linux/x86_64/0.1.5?canale=beta&pacchetto=bin&lingua=en");
  EXPECT_EQ(seen[1].path, "/v1/linux/x86_64/0.1.5?canale=beta&pacchetto=bin&lingua=it");
  EXPECT_EQ(seen[2].path, "/v1/linux/x86_64/0.1.5?canale=beta&pacchetto=bin&lingua=it");
  // With installation_stats off, none of the three requests may carry the installation id.
  for (const auto& s : seen) EXPECT_FALSE(s.had_installation) << s.path;
  // An unknown language is a rejected argument, not a failure envelope.
  EXPECT_NE(harness_.rejection(harness_.send("update_check", R"({"lang":"de"})")).find("`lang`"), std::string::npos);
}

TEST_F(UpdateCommandsTest, WhatAFailedCheckOrInstallLeavesPending) {
  publish("0.1.6", "new program");
  reply("update_check");
  ASSERT_TRUE(harness_.host().pending_update().holds());
  // A check that fails leaves the found update in place.
  server_->release_status(500);
  EXPECT_EQ(reply("update_check"), failure("io", "controllo non riuscito: il server ha risposto 500"));
  EXPECT_TRUE(harness_.host().pending_update().holds());
  // An install that fails leaves nothing pending, and the program as it was.
  server_->package("tampered program");
  // The package was swapped but the release still carries the signature of "new program", so the
  // bytes no longer match it.
  const std::string failed = reply("update_install");
  // rfind with position 0 matches at the very start or not at all. Just the beginning is compared,
  // because the rest of the message gives the detail of the failure.
  EXPECT_EQ(failed.rfind(R"({"ok":false,"data":null,"error":{"code":"io","message":"installazione non riuscita: )", 0), 0u)
      << failed;
  EXPECT_EQ(file_text(program_), "old program");
  // The failed install consumed the pending update too; trying again takes a new check.
  EXPECT_EQ(reply("update_install"), ok(R"({"state":"not_available"})"));

  // An equal version is no update, and empties what was pending.
  publish("0.1.6", "new program");
  // Publishing again replaces both the 500 and the tampered package, so this check finds 0.1.6
  // once more.
  reply("update_check");
  ASSERT_TRUE(harness_.host().pending_update().holds());
  publish("0.1.5", "same program");
  EXPECT_EQ(reply("update_check"), ok(R"({"currentVersion":"0.1.5","available":false,"version":null,"notes":null,"critical":false})"));
  EXPECT_FALSE(harness_.host().pending_update().holds());
  // Fills and empties the holder directly, without a command: even a default-made update counts as
  // held until clear.
  harness_.host().pending_update().replace(platform::ReleaseUpdate{});
  harness_.host().pending_update().clear();
  EXPECT_FALSE(harness_.host().pending_update().holds());
}

TEST_F(UpdateCommandsTest, TheDeletionFlushStopsAtTheFirstRefusal) {
  server_->release_status(204);
  pending({id_n(1), id_n(2), id_n(3)});
  // The two refusals differ. A 400 settles id 1, which leaves the queue; a 500 keeps id 2 and ends
  // the round, so id 3 is not even asked.
  server_->delete_status(id_n(1), 400);
  server_->delete_status(id_n(2), 500);
  // The check itself sends the waiting deletions, even when it finds no release.
  reply("update_check");
  EXPECT_EQ(server_->deletions(), (std::vector<std::string>{id_n(1), id_n(2)}));
  EXPECT_EQ(service::installation_pending_list(*service_), (std::vector<std::string>{id_n(2), id_n(3)}));
  // Loaded afresh from disk: the shortened queue must be saved, or a restart would send id 1
  // again.
  EXPECT_EQ(service::installation_load(tmp_ / "Quorel" / "installation.json").saved.pending_deletes,
            (std::vector<std::string>{id_n(2), id_n(3)}));
  settings([](records::Settings& s) { s.installation_stats = false; });
  // Turning the statistics off does not erase the id, and pendingDelete stays true while the queue
  // holds something.
  EXPECT_EQ(reply("installation_info"), ok(R"({"enabled":false,"id":")" + *installation_id() + R"(","pendingDelete":true})"));

  // Neither a 404 nor a redirect counts as a deletion done: the queue stays whole after both.
  for (int status : {404, 302}) {
    server_->delete_status(id_n(2), status);
    installation_deletes_flush(harness_.host().facilities(), harness_.host().state());
    EXPECT_EQ(service::installation_pending_list(*service_), (std::vector<std::string>{id_n(2), id_n(3)})) << status;
  }
  // Once id 2 is accepted the round goes on to id 3, for which no status was set, and the queue
  // empties, although statistics are off.
  server_->delete_status(id_n(2), 204);
  installation_deletes_flush(harness_.host().facilities(), harness_.host().state());
  EXPECT_TRUE(service::installation_pending_list(*service_).empty());
  {
    std::lock_guard lock(service_->installation_lock);
    service_->installation.saved.id.reset();
  }
  EXPECT_EQ(reply("installation_info"), ok(R"({"enabled":false,"id":null,"pendingDelete":false})"));

  // The background start: the flush runs as a job of its own.
  pending({id_n(4)});
  auto& host = harness_.host();
  const CommandRuntime runtime{host.pool(), harness_.loop(), host.state(), host.pending_update(), host.facilities()};
  installation_flush_start(runtime);
  // The job runs on its own, so the test polls: up to 1000 waits of 10 ms, about ten seconds,
  // ending as soon as the queue is empty.
  for (int i = 0; i < 1000 && !service::installation_pending_list(*service_).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(service::installation_pending_list(*service_).empty());
}

TEST_F(UpdateCommandsTest, AccountPageOpensInTheUrlHandler) {
  const fs::path handler = tmp_ / "xdg-open";
  const fs::path out = tmp_ / "opened";
  // The script appends each argument on a line of its own, so two openings give two lines and
  // neither overwrites the other.
  file_put(handler, "#!/bin/sh\nprintf '%s\\n' \"$@\" >> \"" + out.string() + "\"\n");
  ::chmod(handler.c_str(), 0755);
  auto& f = harness_.host().facilities();
  f.url_handler = handler.string();
  EXPECT_EQ(reply("account_open", R"({"page":"devices","lang":"en"})"), ok("null"));
  EXPECT_EQ(reply("account_open", R"({"page":"devices","lang":"it"})"), ok("null"));
  // The command answers without waiting for the handler, so the output may come later: up to 500
  // waits of 10 ms for two line ends.
  for (int i = 0; i < 500; ++i) {
    const std::string so_far = file_text(out);
    if (std::count(so_far.begin(), so_far.end(), '\n') >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string opened = file_text(out);
  // The two handlers may finish in either order, so each address is looked for anywhere in the
  // text; the line end after it rules out a longer address.
  EXPECT_NE(opened.find("https://area.quorel.app/en/devices\n"), std::string::npos) << opened;
  EXPECT_NE(opened.find("https://area.quorel.app/it/dispositivi\n"), std::string::npos) << opened;

  f.url_handler = (tmp_ / "missing").string();
  EXPECT_EQ(reply("account_open", R"({"page":"devices","lang":"it"})"), failure("io", "browser di sistema non avviato"));
  // The handler is still the missing one, yet the error changes: the origin is checked before
  // anything is started, and plain http is refused.
  f.account_origin = "http://area.quorel.app";
  EXPECT_EQ(reply("account_open", R"({"page":"devices","lang":"it"})"),
            failure("internal", "origine dell'area clienti non valida"));
  // The origin is still the refused one, so these rejections show that arguments are read before
  // it is looked at.
  EXPECT_NE(harness_.rejection(harness_.send("account_open", R"({"page":"devices","lang":"de"})")).find("`lang`"),
            std::string::npos);
  EXPECT_NE(harness_.rejection(harness_.send("account_open", R"({"lang":"it"})")).find("`page`"), std::string::npos);
}

}  // namespace
}  // namespace quorel::commands
