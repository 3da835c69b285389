// Backups, imports and exports end to end through the command runner, on a real vault made with the
// cheapest key derivation: a backup written, checked and restored by merge, by replacement and as a
// new vault; a CSV file and a JSON export previewed and imported, and the vault exported and its
// export imported again. Whole answer lines are compared with the data folder, ids, times and
// Secret Keys masked; the test's own secret values are hidden from any failure message.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "envelopes.hpp"
#include "quorel/service/testing/doubles.hpp"
#include "runner_process.hpp"

namespace quorel::commands {
namespace {

namespace fs = std::filesystem;
using testing::RunnerProcess;
using testing::titles_in;
using testing::ok;

// Test-only values; they protect nothing.
constexpr std::string_view kFilePassword = "Quercia-Ombrello-Vento-Lontano-1987";
constexpr std::string_view kFileBackupPassword = "Tramonto-Gabbiano-Scoglio-2024";
constexpr std::string_view kFileNewPassword = "Lanterna-Castagno-Nebbia-Porto-77";
constexpr std::string_view kLoginPassword = "Faggio-Sentiero-42";
constexpr std::string_view kOtherLoginPassword = "Betulla-Ruscello-17";

std::string hide(std::string text) {
  for (std::string_view secret : {kFilePassword, kFileBackupPassword, kFileNewPassword, kLoginPassword, kOtherLoginPassword}) {
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "<secret>");
    }
  }
  return text;
}

void file_spit(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}


class FileRunnerTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> dialogs = {}) {
    std::vector<std::string> flags{"--fast-kdf"};
    for (auto& d : dialogs) {
      flags.push_back("--dialog");
      flags.push_back(std::move(d));
    }
    runner_.emplace(tmp_.path(), flags);
  }

  // Paths, ids, times, backup file dates and Secret Keys change from run to run.
  std::string mask(const std::string& line) const {
    std::string out = testing::runner_mask(line, tmp_.path());
    out = std::regex_replace(out, std::regex(R"re("(createdAt|modifiedAt|lastUsedAt|trashedAt)":\d+)re"), "\"$1\":<time>");
    out = std::regex_replace(out, std::regex(R"(-\d{4}-\d{2}-\d{2}-\d{4}\.quorel-backup)"), "-<when>.quorel-backup");
    out = std::regex_replace(out, std::regex(R"re("newSecretKey":"A1-[0-9A-Z-]{32}")re"), R"("newSecretKey":"<secret-key>")");
    // How the reader numbers source records is the format's own.
    out = std::regex_replace(out, std::regex(R"re("record":\d+)re"), R"("record":<n>)");
    return out;
  }

  // Sends one call and answers its raw answer line; the lines before it (events) are kept.
  std::string raw(const std::string& line) {
    runner_->send(line);
    while (auto got = runner_->next_line()) {
      if (got->starts_with("{\"cmd\":")) return *got;
      events_.push_back(mask(*got));
    }
    ADD_FAILURE() << "no answer to " << hide(line);
    return {};
  }

  // Sends the call and compares its masked reply; answers the raw line.
  std::string expect(const std::string& command, const std::string& args, const std::string& reply) {
    const std::string line = R"({"cmd":")" + command + R"(","args":)" + args + "}";
    const std::string got = raw(line);
    const std::string want = R"({"cmd":")" + command + R"(","reply":)" + reply + "}";
    EXPECT_TRUE(mask(got) == want) << "call: " << hide(line) << "\n got: " << hide(mask(got)) << "\nwant: " << hide(want);
    return got;
  }

  static std::string first(const std::string& text, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern))) return {};
    return m[1];
  }

  std::string vault_create(std::string_view name, std::string_view password) {
    const std::string got = raw(R"({"cmd":"vault_create","args":{"name":")" + std::string(name) +
                                R"(","masterPassword":")" + std::string(password) + R"("}})");
    EXPECT_TRUE(got.find(R"("ok":true)") != std::string::npos) << hide(got);
    return first(got, R"re("id":"([0-9a-f]{32})")re");
  }

  std::string save(const std::string& item) {
    const std::string got = raw(R"({"cmd":"item_save","args":{"item":)" + item + "}}");
    EXPECT_TRUE(got.find(R"("ok":true)") != std::string::npos) << hide(got);
    return first(got, R"re("data":\{"id":"([0-9a-f]{32})")re");
  }

  // The titles of the live items, in title order.
  std::string titles() { return titles_in(raw(R"({"cmd":"items_search","args":{"query":"","filters":{"scope":"all"},"sort":"title"}})")); }

  std::string home() const { return tmp_.path().string(); }

  service::testing::TempFolder tmp_;
  fs::path out_ = tmp_ / "fuori";
  std::optional<RunnerProcess> runner_;
  std::vector<std::string> events_;
};

TEST_F(FileRunnerTest, BackupWrittenCheckedAndRestoredByEveryStrategy) {
  fs::create_directories(out_ / "separato");
  // The separate-password backup goes to the folder the dialog answers.
  start({(out_ / "separato").string()});
  const std::string vault = vault_create("Casa", kFilePassword);
  ASSERT_EQ(vault.size(), 32u);
  const std::string note = save(R"({"kind":"note","title":"Appunti","notes":"scadenze"})");
  save(R"({"kind":"login","title":"Banca","username":"mario","password":")" + std::string(kLoginPassword) + R"("})");

  const std::string backup = "<home>/fuori/Quorel-Casa-<when>.quorel-backup";
  const std::string written = expect("backup_create", R"({"path":")" + out_.string() + R"(","mode":"primary"})",
                                     ok(R"({"path":")" + backup + R"(","itemCount":2,"createdAt":<time>,"verified":true})"));
  const std::string primary = first(written, R"re("path":"([^"]+)")re");
  ASSERT_TRUE(fs::is_regular_file(primary));
  expect("backup_verify", R"({"path":")" + primary + R"("})",
         ok(R"({"path":")" + backup + R"(","vaultName":"Casa","itemCount":2,"createdAt":<time>,"mode":"primary","verified":true})"));

  // Merge brings a deleted entry back, with the open vault's keys and no credential.
  raw(R"({"cmd":"item_trash","args":{"id":")" + note + R"("}})");
  expect("item_delete", R"({"id":")" + note + R"("})", ok("null"));
  EXPECT_EQ(titles(), "Banca");
  expect("backup_restore", R"({"path":")" + primary + R"(","strategy":"merge","credentials":{}})",
         ok(R"({"itemCount":2,"vault":null,"newSecretKey":null})"));
  EXPECT_EQ(titles(), "Appunti,Banca");

  // Replace: the current master password is proved, the vault is locked and its file replaced.
  save(R"({"kind":"note","title":"Dopo il backup"})");
  EXPECT_EQ(titles(), "Appunti,Banca,Dopo il backup");
  expect("backup_restore",
         R"({"path":")" + primary + R"(","strategy":"replace","credentials":{"currentPassword":")" + std::string(kFilePassword) + R"("}})",
         ok(R"({"itemCount":2,"vault":null,"newSecretKey":null})"));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], R"({"event":"quorel://locked","payload":{"reason":"manual"}})");
  expect("items_search", R"({"query":"","filters":{"scope":"all"},"sort":"title"})",
         R"({"ok":false,"data":null,"error":{"code":"locked","message":"la cassaforte è bloccata"}})");
  expect("vault_unlock",
         R"({"vaultId":")" + vault + R"(","masterPassword":")" + std::string(kFilePassword) + R"(","options":{"quickUnlock":false}})",
         ok(R"({"itemCount":2})"));
  EXPECT_EQ(titles(), "Appunti,Banca");
  // A copy of the replaced file is kept.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp_ / "Quorel" / "vaults" / "copie-di-sicurezza"), fs::directory_iterator()), 1);

  // A backup under its own password, into the folder the dialog chose.
  const std::string separate_written =
      expect("backup_create",
             R"({"mode":"separate_password","backupPassword":")" + std::string(kFileBackupPassword) + R"(","masterPassword":")" +
                 std::string(kFilePassword) + R"("})",
             ok(R"({"path":"<home>/fuori/separato/Quorel-Casa-<when>.quorel-backup","itemCount":2,"createdAt":<time>,"verified":true})"));
  const std::string separate = first(separate_written, R"re("path":"([^"]+)")re");
  ASSERT_TRUE(fs::is_regular_file(separate));
  // Its content opens with its own password only: the check reads the header.
  expect("backup_verify", R"({"path":")" + separate + R"("})",
         ok(R"({"path":"<home>/fuori/separato/Quorel-Casa-<when>.quorel-backup","vaultName":"Casa","itemCount":0,"createdAt":<time>,"mode":"separate_password","verified":false})"));

  // A new vault from it: new keys, a new Secret Key shown and kept on this device.
  const std::string restored = expect(
      "backup_restore",
      R"({"path":")" + separate + R"(","strategy":"new_vault","credentials":{"password":")" + std::string(kFileBackupPassword) +
          R"(","newMasterPassword":")" + std::string(kFileNewPassword) + R"("}})",
      ok(R"j({"itemCount":2,"vault":{"id":"<id>","name":"Casa (ripristinata)","path":"<home>/Quorel/vaults/Casa (ripristinata).quorel","quickUnlockEnabled":false,"requiresHardwareKey":false,"external":false},"newSecretKey":"<secret-key>"})j"));
  const std::string copy_id = first(restored, R"re("vault":\{"id":"([0-9a-f]{32})")re");
  ASSERT_EQ(copy_id.size(), 32u);
  EXPECT_NE(copy_id, vault);
  expect("vault_unlock",
         R"({"vaultId":")" + copy_id + R"(","masterPassword":")" + std::string(kFileNewPassword) + R"(","options":{"quickUnlock":false}})",
         ok(R"({"itemCount":2})"));
  EXPECT_EQ(titles(), "Appunti,Banca");
  runner_->close_input();
  EXPECT_EQ(runner_->wait(), 0);
}

TEST_F(FileRunnerTest, CsvAndJsonImportedAndTheVaultExportedAndImportedAgain) {
  fs::create_directories(out_);
  const fs::path chrome = out_ / "chrome.csv";
  file_spit(chrome, "name,url,username,password,note\n"
               "Banca,https://banca.example.it,mario," + std::string(kLoginPassword) + ",\n"
               "Posta,https://posta.example.it,mario," + std::string(kOtherLoginPassword) + ",conto\n");
  const fs::path generic = out_ / "altro.csv";
  file_spit(generic, "sito;utente;chiave\nForno;luca;" + std::string(kLoginPassword) + "\n");
  // The CSV export goes where the save dialog answers.
  const fs::path csv_export = out_ / "esportazione-chrome.csv";
  start({csv_export.string()});
  ASSERT_EQ(vault_create("Casa", kFilePassword).size(), 32u);

  const std::string counts_two =
      R"({"logins":2,"notes":0,"cards":0,"identities":0,"folders":0,"skipped":0,"duplicates":0,"warnings":[],"warningsOmitted":0})";
  expect("import_preview", R"({"path":")" + chrome.string() + R"(","options":{}})",
         ok(R"({"path":"<home>/fuori/chrome.csv","format":"chrome","counts":)" + counts_two + R"(,"csv":null})"));
  expect("import_commit", R"({"path":")" + chrome.string() + R"(","options":{}})",
         ok(R"({"imported":2,"foldersCreated":0,"foldersReused":0,"skipped":0,"duplicates":0})"));
  // The generic CSV with the user's mapping.
  expect("import_commit",
         R"({"path":")" + generic.string() +
             R"(","options":{"format":"generic","mapping":{"delimiter":";","hasHeader":true,"title":0,"username":1,"password":2}}})",
         ok(R"({"imported":1,"foldersCreated":0,"foldersReused":0,"skipped":0,"duplicates":0})"));
  EXPECT_EQ(titles(), "Banca,Forno,Posta");

  // The export: the extension is added to a given path; the file holds the entries in clear.
  expect("export_file",
         R"({"format":"quorel_json","path":")" + (out_ / "esportazione").string() + R"(","masterPassword":")" +
             std::string(kFilePassword) + R"("})",
         ok(R"({"path":"<home>/fuori/esportazione.json","exported":3,"skipped":0,"warning":"plaintext_file"})"));
  const fs::path json_export = out_ / "esportazione.json";
  ASSERT_TRUE(fs::is_regular_file(json_export));
  EXPECT_NE(slurp(json_export).find(kOtherLoginPassword), std::string::npos);
  expect("export_file", R"({"format":"chrome_csv","masterPassword":")" + std::string(kFilePassword) + R"("})",
         ok(R"({"path":"<home>/fuori/esportazione-chrome.csv","exported":3,"skipped":0,"warning":"plaintext_file"})"));
  ASSERT_TRUE(fs::is_regular_file(csv_export));
  // A wrong master password is a failed unlock, and nothing is written.
  expect("export_file",
         R"({"format":"bitwarden_csv","path":")" + (out_ / "sbagliata.csv").string() + R"(","masterPassword":")" +
             std::string(kFileNewPassword) + R"("})",
         R"({"ok":false,"data":null,"error":{"code":"unlock_failed","message":"sblocco non riuscito: credenziali errate o dati alterati"}})");
  EXPECT_FALSE(fs::exists(out_ / "sbagliata.csv"));
  // A given path that exists already is never overwritten.
  const std::string before = slurp(json_export);
  const std::string refused = raw(R"({"cmd":"export_file","args":{"format":"quorel_json","path":")" + json_export.string() +
                                  R"(","masterPassword":")" + std::string(kFilePassword) + R"("}})");
  EXPECT_NE(refused.find(R"("reply":{"ok":false,"data":null,"error":{"code":")"), std::string::npos) << hide(mask(refused));
  EXPECT_NE(refused.find(R"(","message":"errore di lettura o scrittura: )"), std::string::npos) << hide(mask(refused));
  EXPECT_EQ(slurp(json_export), before);

  // Into the same vault the export brings nothing new: every entry is already there.
  expect("import_preview", R"({"path":")" + json_export.string() + R"(","options":{}})",
      ok(R"({"path":"<home>/fuori/esportazione.json","format":"quorel_json","counts":{"logins":0,"notes":0,"cards":0,"identities":0,"folders":0,"skipped":3,"duplicates":3,"warnings":[{"record":<n>,"code":"duplicate"},{"record":<n>,"code":"duplicate"},{"record":<n>,"code":"duplicate"}],"warningsOmitted":0},"csv":null})"));

  // Into a second vault both exports bring every entry; the second finds them all there.
  ASSERT_EQ(vault_create("Altra", kFileNewPassword).size(), 32u);
  expect("import_preview", R"({"path":")" + json_export.string() + R"(","options":{}})",
         ok(R"({"path":"<home>/fuori/esportazione.json","format":"quorel_json","counts":{"logins":3,"notes":0,"cards":0,"identities":0,"folders":0,"skipped":0,"duplicates":0,"warnings":[],"warningsOmitted":0},"csv":null})"));
  expect("import_commit", R"({"path":")" + json_export.string() + R"(","options":{}})",
         ok(R"({"imported":3,"foldersCreated":0,"foldersReused":0,"skipped":0,"duplicates":0})"));
  EXPECT_EQ(titles(), "Banca,Forno,Posta");
  expect("import_commit", R"({"path":")" + csv_export.string() + R"(","options":{}})",
         ok(R"({"imported":0,"foldersCreated":0,"foldersReused":0,"skipped":3,"duplicates":3})"));
  EXPECT_EQ(titles(), "Banca,Forno,Posta");
  EXPECT_TRUE(events_.empty());
  runner_->close_input();
  EXPECT_EQ(runner_->wait(), 0);
}

}  // namespace
}  // namespace quorel::commands
