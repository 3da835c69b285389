// The server-backup commands through the command runner, against the local account server: a real
// vault made with the cheapest key derivation, linked, uploaded, listed, downloaded and restored,
// deleted; the refusals (not linked, locked, paused, ids out of form) and the downloads the client
// must turn away. Whole answer lines are compared with ids and times masked; the test's own secret
// values are hidden from any failure message.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "envelopes.hpp"
#include "quorel/service/testing/account_server.hpp"
#include "quorel/service/testing/doubles.hpp"
#include "runner_process.hpp"

namespace quorel::commands {
namespace cloud_runner {

namespace fs = std::filesystem;
using service::testing::AccountServer;
using testing::failure;
using testing::ok;
using testing::RunnerProcess;
using testing::titles_in;

// Test-only values; they protect nothing.
constexpr std::string_view kCloudPassword = "Ginepro-Falesia-Marea-Bussola-2031";
constexpr std::string_view kCloudNewPassword = "Salice-Torrente-Lucerna-Vela-58";

std::string hide(std::string text) {
  for (std::string_view secret : {kCloudPassword, kCloudNewPassword}) {
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "<secret>");
    }
  }
  text = std::regex_replace(text, std::regex(R"re("(secretKey|newSecretKey)":"[^"]*")re"), "\"$1\":\"<secret-key>\"");
  return text;
}

class CloudRunnerTest : public ::testing::Test {
 protected:
  CloudRunnerTest() : runner_(tmp_.path(), {"--fast-kdf"}, {"QUOREL_DEV_SYNC_ORIGIN=" + server_.origin()}) {}

  // Ids, vault ids, times and Secret Keys change from run to run.
  std::string mask(const std::string& line) const {
    std::string out = testing::runner_mask(line, tmp_.path());
    out = std::regex_replace(out, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}"), "<uuid>");
    out = std::regex_replace(out, std::regex(R"(\b1[0-9]{9}\b)"), "<t>");
    out = std::regex_replace(out, std::regex(R"re("newSecretKey":"A1-[0-9A-Z-]{32}")re"), R"("newSecretKey":"<secret-key>")");
    return out;
  }

  // Sends one call; answers its raw answer line and keeps the events before it.
  std::string raw(const std::string& command, const std::string& args = "{}") {
    runner_.send(R"({"cmd":")" + command + R"(","args":)" + args + "}");
    while (auto got = runner_.next_line()) {
      if (got->starts_with("{\"cmd\":")) return *got;
      events_.push_back(mask(*got));
    }
    ADD_FAILURE() << "no answer to " << command;
    return {};
  }

  // Compares the masked reply envelope; answers the raw line.
  std::string expect(const std::string& command, const std::string& args, const std::string& reply) {
    const std::string got = raw(command, args);
    const std::string want = R"({"cmd":")" + command + R"(","reply":)" + reply + "}";
    EXPECT_TRUE(mask(got) == want) << "call: " << command << " " << hide(args) << "\n got: " << hide(mask(got))
                                   << "\nwant: " << hide(want);
    return got;
  }
  void expect_rejected(const std::string& command, const std::string& args) {
    const std::string got = raw(command, args);
    EXPECT_TRUE(got.starts_with(R"({"cmd":")" + command + R"(","rejected":)")) << command << " " << hide(args)
                                                                              << "\n got: " << hide(got);
  }

  static std::string first(const std::string& text, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) return {};
    return m[1];
  }

  // A vault with two items, open; answers its id and keeps its Secret Key.
  std::string vault_with_items() {
    const std::string got = raw("vault_create", R"({"name":"Casa","masterPassword":")" + std::string(kCloudPassword) + R"("})");
    EXPECT_TRUE(got.find(R"("ok":true)") != std::string::npos) << hide(got);
    secret_key_ = first(got, R"re("secretKey":"([^"]+)")re");
    for (const char* title : {"Appunti", "Banca"}) {
      const std::string saved = raw("item_save", R"({"item":{"kind":"note","title":")" + std::string(title) + R"("}})");
      EXPECT_TRUE(saved.find(R"("ok":true)") != std::string::npos) << hide(saved);
      last_item_ = first(saved, R"re("data":\{"id":"([0-9a-f]{32})")re");
    }
    return first(got, R"re("id":"([0-9a-f]{32})")re");
  }

  // Links this computer through the server's approval; answers the device id the server gave.
  std::string link() {
    const std::string started = raw("sync_link_start", R"({"lang":"it","openBrowser":false})");
    const std::string self = server_.approve(first(started, R"re("code":"([^"]+)")re"));
    EXPECT_FALSE(self.empty()) << started;
    EXPECT_TRUE(raw("sync_link_poll").find(R"("state":"approved")") != std::string::npos);
    return self;
  }

  // The titles of the live items, in title order.
  std::string titles() { return titles_in(raw("items_search", R"({"query":"","filters":{"scope":"all"},"sort":"title"})")); }

  // No work folder is left behind in the application folder's "cloud-tmp".
  bool work_folders_gone() const {
    const fs::path tmp = tmp_.path() / "Quorel" / "cloud-tmp";
    return !fs::exists(tmp) || fs::is_empty(tmp);
  }

  std::string entry_json(const AccountServer::StoredBackup& b, std::string_view name, std::string_view device) const {
    return R"({"id":"<uuid>","vaultId":"<id>","localVaultName":)" + std::string(name) +
           R"(,"createdAt":<t>,"uploadedAt":<t>,"sizeBytes":)" + std::to_string(b.size) + R"(,"appVersion":")" +
           b.app_version.value_or("") + R"(","deviceName":)" + std::string(device) + R"(,"weekly":false})";
  }

  service::testing::TempFolder tmp_;
  AccountServer server_;
  RunnerProcess runner_;
  std::vector<std::string> events_;
  std::string secret_key_;
  std::string last_item_;
};

constexpr std::string_view kLocked = R"({"ok":false,"data":null,"error":{"code":"locked","message":"la cassaforte è bloccata"}})";

TEST_F(CloudRunnerTest, UploadListRestoreAndDeleteWithExactEnvelopes) {
  // Nothing open, nothing linked.
  expect("cloud_backup_status", "{}", std::string(kLocked));
  expect("cloud_backup_set", R"({"enabled":true})", std::string(kLocked));
  expect_rejected("cloud_backup_set", R"({"enabled":"true"})");
  expect_rejected("cloud_backup_set", "{}");
  const std::string not_linked = failure("sync_not_linked", "questo dispositivo non è collegato a un account");
  expect("cloud_backup_list", "{}", not_linked);
  expect("cloud_backup_delete_all", "{}", not_linked);

  const std::string vault = vault_with_items();
  ASSERT_EQ(vault.size(), 32u);
  expect("cloud_backup_status", "{}",
         ok(R"({"enabled":true,"lastUploadAt":null,"lastAttemptAt":null,"lastError":null,"available":false})"));
  expect("cloud_backup_run_now", "{}", not_linked);
  EXPECT_TRUE(server_.backups().empty());
  expect("cloud_backup_set", R"({"enabled":false})",
         ok(R"({"enabled":false,"lastUploadAt":null,"lastAttemptAt":null,"lastError":null,"available":false})"));

  const std::string self = link();
  ASSERT_FALSE(self.empty());
  raw("sync_device_rename", R"({"deviceId":")" + self + R"(","name":"Portatile"})");
  expect("cloud_backup_status", "{}",
         ok(R"({"enabled":false,"lastUploadAt":null,"lastAttemptAt":null,"lastError":null,"available":true})"));

  // An upload at once, whatever the automatic setting says.
  const std::string uploaded = raw("cloud_backup_run_now");
  ASSERT_EQ(server_.backups().size(), 1u) << hide(uploaded);
  const AccountServer::StoredBackup copy = server_.backups()[0];
  const std::string entry = entry_json(copy, R"("Casa")", R"("Portatile")");
  EXPECT_EQ(mask(uploaded), R"({"cmd":"cloud_backup_run_now","reply":)" + ok(R"({"entry":)" + entry + R"(,"unchanged":false})") + "}")
      << hide(uploaded);
  EXPECT_EQ(first(uploaded, R"re("id":"([^"]+)")re"), copy.id);
  EXPECT_EQ(copy.vault, vault);
  EXPECT_TRUE(copy.app_version && !copy.app_version->empty());
  EXPECT_TRUE(work_folders_gone());
  expect("cloud_backup_status", "{}",
         ok(R"({"enabled":false,"lastUploadAt":<t>,"lastAttemptAt":<t>,"lastError":null,"available":true})"));
  expect("cloud_backup_list", "{}", ok("[" + entry + "]"));

  // The server answers 200 when it holds the copy already: no new version.
  server_.fault(AccountServer::kBackupUpload, AccountServer::Fault{200, server_.backup_record(copy.id)});
  expect("cloud_backup_run_now", "{}", ok(R"({"entry":)" + entry + R"(,"unchanged":true})"));
  EXPECT_TRUE(work_folders_gone());

  // Merge brings a deleted entry back from the downloaded copy.
  raw("item_trash", R"({"id":")" + last_item_ + R"("})");
  raw("item_delete", R"({"id":")" + last_item_ + R"("})");
  EXPECT_EQ(titles(), "Appunti");
  expect("cloud_backup_restore", R"({"backupId":")" + copy.id + R"(","strategy":"merge","credentials":{}})",
         ok(R"({"itemCount":2,"vault":null,"newSecretKey":null})"));
  EXPECT_EQ(titles(), "Appunti,Banca");
  EXPECT_TRUE(work_folders_gone());

  // A primary copy of a vault this computer lists is no new vault; without the vault open,
  // replace and merge are refused while new_vault goes ahead.
  const std::string present =
      failure("already_exists", "questa cassaforte è già presente: usa Unisci o Sostituisci");
  const std::string with_password =
      R"(","credentials":{"password":")" + std::string(kCloudPassword) + R"("}})";
  raw("vault_lock");
  expect("cloud_backup_status", "{}", std::string(kLocked));
  expect("cloud_backup_run_now", "{}", std::string(kLocked));
  expect("cloud_backup_restore", R"({"backupId":")" + copy.id + R"(","strategy":"replace)" + with_password,
         std::string(kLocked));
  expect("cloud_backup_restore", R"({"backupId":")" + copy.id + R"(","strategy":"merge)" + with_password,
         std::string(kLocked));
  expect("cloud_backup_restore", R"({"backupId":")" + copy.id + R"(","strategy":"new_vault)" + with_password, present);
  EXPECT_TRUE(work_folders_gone());

  // Forgotten here, the vault comes back as a new vault from the server's copy.
  expect("vault_forget", R"({"vaultId":")" + vault + R"("})", ok("null"));
  const std::string restored = expect(
      "cloud_backup_restore",
      R"({"backupId":")" + copy.id + R"(","strategy":"new_vault","credentials":{"password":")" + std::string(kCloudPassword) +
          R"(","secretKey":")" + secret_key_ + R"("},"pin":null})",
      ok(R"j({"itemCount":2,"vault":{"id":"<id>","name":"cassaforte","path":"<home>/Quorel/vaults/cassaforte.quorel","quickUnlockEnabled":false,"requiresHardwareKey":false,"external":false},"newSecretKey":null})j"));
  EXPECT_TRUE(work_folders_gone());
  expect("vault_unlock",
         R"({"vaultId":")" + vault + R"(","masterPassword":")" + std::string(kCloudPassword) + R"(","options":{"quickUnlock":false}})",
         ok(R"({"itemCount":2})"));
  EXPECT_EQ(titles(), "Appunti,Banca");

  // Deleting works while locked; ids out of form are refused before anything is sent.
  raw("vault_lock");
  const auto sent = server_.requests().size();
  const std::string bad_id = failure("invalid_input", "backup non valido");
  std::string upper = copy.id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  expect("cloud_backup_delete", R"({"backupId":")" + upper + R"("})", bad_id);
  expect("cloud_backup_restore", R"({"backupId":")" + upper + R"(","strategy":"new_vault","credentials":{}})", bad_id);
  expect("cloud_backup_delete", R"({"backupId":""})", bad_id);
  expect_rejected("cloud_backup_delete", R"({"backupId":7})");
  expect_rejected("cloud_backup_restore", R"({"backupId":")" + copy.id + R"(","strategy":"nuovo","credentials":{}})");
  expect_rejected("cloud_backup_restore", R"({"backupId":")" + copy.id + R"(","strategy":"merge"})");
  EXPECT_EQ(server_.requests().size(), sent);

  expect("cloud_backup_delete", R"({"backupId":")" + copy.id + R"("})", ok("null"));
  EXPECT_TRUE(server_.backups().empty());
  EXPECT_TRUE(server_.refusals().empty()) << server_.refusals().front();
  expect("cloud_backup_delete", R"({"backupId":")" + copy.id + R"("})",
         failure("not_found", "elemento inesistente sul server"));
  expect("cloud_backup_list", "{}", ok("[]"));
  runner_.close_input();
  runner_.rest();
  EXPECT_EQ(runner_.wait(), 0);
}

TEST_F(CloudRunnerTest, DownloadsOutOfRuleAreRefusedAndUploadRefusalsRecorded) {
  ASSERT_EQ(vault_with_items().size(), 32u);
  const std::string self = link();
  ASSERT_TRUE(raw("cloud_backup_run_now").find(R"("ok":true)") != std::string::npos);
  ASSERT_EQ(server_.backups().size(), 1u);
  const AccountServer::StoredBackup copy = server_.backups()[0];
  const std::string merge = R"({"backupId":")" + copy.id + R"(","strategy":"merge","credentials":{}})";

  std::string upper = copy.sha256;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    AccountServer::DownloadShape shape;
    std::string reply;
  };
  const std::vector<Case> cases{
      {"no digest header", {.sha256_header = ""}, failure("backup_invalid", "backup scaricato non valido: manca lo SHA-256")},
      {"digest not hex", {.sha256_header = std::string(63, 'a') + "g"},
       failure("backup_invalid", "backup scaricato non valido: manca lo SHA-256")},
      {"another digest", {.sha256_header = std::string(64, '0')},
       failure("backup_invalid", "backup scaricato non valido: lo SHA-256 non corrisponde")},
      {"body cut short", {.cut_after = copy.size / 2},
       failure("sync_offline", "server della sincronizzazione non raggiungibile")},
      {"announced above 1 GiB", {.sha256_header = std::string(64, '0'), .zeros = 1073741825},
       failure("backup_invalid", "backup scaricato non valido: troppo grande")},
      {"digest in upper case with spaces", {.sha256_header = "  " + upper + " "},
       ok(R"({"itemCount":2,"vault":null,"newSecretKey":null})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.download_shape(c.shape);
    expect("cloud_backup_restore", merge, c.reply);
    EXPECT_TRUE(work_folders_gone());
    EXPECT_EQ(titles(), "Appunti,Banca");
  }

  // Upload refusals land in the vault's last error; the last good upload stays.
  server_.backup_quota(copy.size);
  expect("cloud_backup_run_now", "{}", failure("sync_quota_exceeded", "il backup supera lo spazio del piano"));
  expect("cloud_backup_status", "{}",
         ok(R"({"enabled":true,"lastUploadAt":<t>,"lastAttemptAt":<t>,"lastError":"sync_quota_exceeded","available":true})"));
  EXPECT_TRUE(work_folders_gone());

  // A pause the server reports on a download is recorded here too.
  server_.fault(AccountServer::kBackupDownload, AccountServer::Fault{403, R"({"errore":"dispositivo_in_pausa"})"});
  expect("cloud_backup_restore", merge,
         failure("sync_device_paused", "questo dispositivo è in pausa: i caricamenti sono sospesi"));
  EXPECT_TRUE(work_folders_gone());
  expect("cloud_backup_status", "{}",
         ok(R"({"enabled":true,"lastUploadAt":<t>,"lastAttemptAt":<t>,"lastError":"sync_quota_exceeded","available":false})"));
  server_.device_pause(self, "supporto");
  expect("cloud_backup_run_now", "{}",
         failure("sync_device_paused", "questo dispositivo è in pausa: i caricamenti sono sospesi"));
  expect("cloud_backup_status", "{}",
         ok(R"({"enabled":true,"lastUploadAt":<t>,"lastAttemptAt":<t>,"lastError":"sync_device_paused","available":false})"));
  expect("cloud_backup_set", R"({"enabled":true})",
         ok(R"({"enabled":true,"lastUploadAt":<t>,"lastAttemptAt":<t>,"lastError":null,"available":false})"));
  EXPECT_EQ(server_.backups().size(), 1u);
  EXPECT_TRUE(work_folders_gone());

  // Deleting every copy: refused to a device linked under a day while another device's copy is
  // there; any 2xx answer is success, the vault locked or not.
  raw("vault_lock");
  server_.backup_add({.device = server_.device_add("Tablet"), .vault = std::string(32, 'a'), .data = "copia"});
  expect("cloud_backup_delete_all", "{}",
         failure("sync_device_too_recent",
                 "dispositivo collegato da meno di 24 ore: non elimina i backup di altri dispositivi"));
  EXPECT_EQ(server_.backups().size(), 2u);
  server_.fault(AccountServer::kBackupDeleteAll, AccountServer::Fault{202, "non è JSON"});
  expect("cloud_backup_delete_all", "{}", ok("null"));
  server_.device_linked_at(self, 1000000000);
  expect("cloud_backup_delete_all", "{}", ok("null"));
  EXPECT_TRUE(server_.backups().empty());
  expect("cloud_backup_list", "{}", ok("[]"));
  runner_.close_input();
  runner_.rest();
  EXPECT_EQ(runner_.wait(), 0);
}

}  // namespace cloud_runner
}  // namespace quorel::commands
