// The backup, import and export commands of the program's table, in-process on a real service
// with the in-memory adapters: argument rejections word for word, the service's answers passed
// through unchanged, and no secret argument or secret reply left readable in released memory.
#include "envelopes.hpp"
#include "release_scan.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "harness.hpp"
#include "quorel/commands/command_table.hpp"
#include "quorel/core/secret_key.hpp"
#include "quorel/service/locking.hpp"
#include "quorel/service/registry.hpp"
#include "quorel/service/service.hpp"
#include "quorel/service/testing/doubles.hpp"
#include "quorel/storage/unlock.hpp"

namespace quorel::commands {
namespace {

namespace fs = std::filesystem;
using testing::Harness;
using testing::ok;
using testing::failure;

// Test-only values; they protect nothing. Every secret argument below carries the marker, so one
// scan finds a copy of any of them.
constexpr std::string_view kMarker = "Zq7-segreto-di-prova";
constexpr std::string_view kPassword = "Quercia-Ombrello-Vento-Lontano-1987";
// Differs from the master passwords, so using one in place of the other would fail. All three are
// well above the 12 characters the commands ask for.
constexpr std::string_view kBackupPassword = "Tramonto-Gabbiano-Scoglio-2024";
constexpr std::string_view kNewPassword = "Lanterna-Castagno-Nebbia-Porto-77";

// Binary mode keeps the line ends exactly as given, and an existing file is replaced.
void spit(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}


// A credential store that hands every call to the in-memory one and tells the test when a
// Secret Key is stored.
class WatchedStore final : public service::CredentialStore {
 public:
  // Takes ownership of the inner store. Every result comes from that store unchanged, so the
  // service behaves as it would without the watcher.
  explicit WatchedStore(std::unique_ptr<service::CredentialStore> inner) : inner_(std::move(inner)) {}
  service::PlatformResult<void> write(const service::CredentialEntry& entry,
                                      std::span<const std::uint8_t> value) override {
    // The hook runs before the key is stored, on the thread that does the write, and only for
    // Secret Keys. An empty hook is skipped. The span belongs to the caller, so a hook that needs
    // the bytes later has to copy them.
    if (entry.kind == service::CredentialKind::SecretKey && on_secret_key) on_secret_key(value);
    return inner_->write(entry, value);
  }
  service::PlatformResult<std::optional<core::SecretBytes>> read(const service::CredentialEntry& entry) override {
    return inner_->read(entry);
  }
  service::PlatformResult<void> remove(const service::CredentialEntry& entry) override {
    return inner_->remove(entry);
  }
  // Set by a test once it has made the vaults it does not want to watch. A hook that captures
  // locals by reference must be cleared before they go, since the store lives as long as the
  // service.
  std::function<void(std::span<const std::uint8_t>)> on_secret_key;

 private:
  std::unique_ptr<service::CredentialStore> inner_;
};

// Runs the program's own command table on a real service. Vaults and settings live in a temporary
// folder, the clock moves only when a test sets it, and dialogs, events and credentials are the
// in-memory doubles. With no answer prepared, a dialog acts as if the user had closed it.
class FileCommandsTest : public ::testing::Test {
 protected:
  FileCommandsTest() : harness_(command_table()) {
    auto folders = testing::service_folders_in(tmp_.path());
    service::ServiceOptions options;
    options.clock = clock_;
    auto adapters = doubles_.adapters();
    // The watcher has to be put around the store before service_new, because the adapters are
    // moved into the service there.
    auto watched = std::make_unique<WatchedStore>(std::move(adapters.credential_store));
    // The plain pointer is taken before the unique_ptr is moved away. It does not own the store
    // and is valid only while the service lives.
    store_ = watched.get();
    adapters.credential_store = std::move(watched);
    service_ = service::service_new(std::move(folders), std::move(adapters), std::move(options));
    harness_.host().state().register_service(service_);
    // The folder for files outside the service's own folders starts empty, and some tests rely on
    // that: one checks that nothing was written there, another takes the only file it finds.
    fs::create_directories(out_);
  }

  // For calls that answer with an envelope and derive no keys from a password. Refused arguments
  // end as rejections and are checked through harness_.rejection, and slow calls go through
  // slow_call.
  std::string reply(std::string_view command, std::string_view payload) {
    return harness_.reply(harness_.send(std::string(command), payload));
  }

  // A call that derives keys: it may take long on a busy machine.
  std::shared_ptr<testing::Answer> slow_call(std::string_view command, std::string_view payload) {
    auto answer = harness_.send(std::string(command), payload);
    // A timeout is only an EXPECT, so the answer is returned all the same and the caller's own
    // check on its text fails next.
    EXPECT_TRUE(harness_.loop().run_until([&] { return answer->count > 0; }, std::chrono::minutes(3))) << "no answer";
    return answer;
  }

  // A vault opened by its key, without key derivation: no password opens it, and this device
  // keeps no Secret Key for it.
  void open_made_vault() {
    // This is the folder where the service keeps its own vaults: the restore test at the end finds
    // its new vault under the same path.
    const fs::path vaults = tmp_ / "Quorel" / "vaults";
    fs::create_directories(vaults);
    const fs::path file = vaults / "Casa.quorel";
    auto made = service::testing::vault_file_make(file);
    auto header = storage::open_vault(file);
    // The ASSERT macros return from the function they stand in, which is why this helper returns
    // void and hands over the vault through the service's session.
    ASSERT_TRUE(header.has_value());
    auto db = storage::vault_open_with_key(*header, made.vmk);
    ASSERT_TRUE(db.has_value());
    // Built while the header is still whole, and before the database is moved into the session.
    // The path is copied out of the header.
    auto info = service::vault_info_build(*service_, *header);
    service::VaultSession session{header->path, std::move(*db), std::move(info), std::nullopt, {}};
    ASSERT_TRUE(service::session_set(*service_, std::move(session)).has_value());
  }

  // The backup file name's local date and time.
  static std::string when_masked(const std::string& text) {
    // Turns "Quorel-Casa-2025-06-15-1706.quorel-backup" into "Quorel-Casa-<when>.quorel-backup".
    // The name uses local time, so the same clock value gives different names in different time
    // zones.
    return std::regex_replace(text, std::regex(R"(-\d{4}-\d{2}-\d{2}-\d{4}\.quorel-backup)"), "-<when>.quorel-backup");
  }

  // Pasted into JSON payloads without escaping, which works for paths that hold no quotes or
  // backslashes.
  std::string dir() const { return out_.string(); }

  // Declared first because out_ is built from it. Members are destroyed in reverse order, so the
  // folder outlives the harness and the service that use files in it.
  service::testing::TempFolder tmp_;
  fs::path out_ = tmp_ / "fuori";
  service::testing::Doubles doubles_;
  std::shared_ptr<service::testing::ManualClock> clock_ = std::make_shared<service::testing::ManualClock>();
  WatchedStore* store_ = nullptr;
  std::shared_ptr<service::AppService> service_;
  // Declared last, so it is destroyed first, while the service, the clock and the doubles still
  // exist.
  Harness harness_;
};

TEST_F(FileCommandsTest, ArgumentsThatCannotBeReadRejectTheCallWithTheReadersText) {
  struct Case {
    std::string_view command;
    std::string_view payload;
    std::string_view text;
  };
  // The first fault ends the reading, so each payload is sound up to the argument under test. That
  // also fixes the order: with "{}" backup_create names mode and not path, because path may be
  // absent. Values of plain arguments are quoted back, such as integer `3`, while secrets show
  // only the kind.
  const Case cases[] = {
      {"backup_create", "{}",
       "invalid args `mode` for command `backup_create`: command backup_create missing required key mode"},
      // The path is read first: its fault wins over the mode's.
      {"backup_create", R"({"path":3})",
       "invalid args `path` for command `backup_create`: invalid type: integer `3`, expected a string"},
      {"backup_create", R"({"mode":"a"})",
       "invalid args `mode` for command `backup_create`: unknown variant `a`, expected `primary` or "
       "`separate_password`"},
      // Secrets: the kind of what was found, never its value.
      {"backup_create", R"({"mode":"primary","backupPassword":12})",
       "invalid args `backupPassword` for command `backup_create`: invalid type: integer, expected a string"},
      {"backup_create", R"({"mode":"primary","pin":true})",
       "invalid args `pin` for command `backup_create`: invalid type: boolean, expected a string"},
      {"backup_create", R"({"mode":"separate_password","masterPassword":["x"]})",
       "invalid args `masterPassword` for command `backup_create`: invalid type: sequence, expected a string"},
      {"backup_verify", R"({"path":false})",
       "invalid args `path` for command `backup_verify`: invalid type: boolean `false`, expected a string"},
      {"backup_restore", R"({"credentials":{}})",
       "invalid args `strategy` for command `backup_restore`: command backup_restore missing required key strategy"},
      {"backup_restore", R"({"strategy":"overwrite","credentials":{}})",
       "invalid args `strategy` for command `backup_restore`: unknown variant `overwrite`, expected one of "
       "`replace`, `merge`, `new_vault`"},
      {"backup_restore", R"({"strategy":"merge"})",
       "invalid args `credentials` for command `backup_restore`: command backup_restore missing required key "
       "credentials"},
      {"backup_restore", R"({"strategy":"merge","credentials":"x"})",
       "invalid args `credentials` for command `backup_restore`: invalid type: string, expected struct "
       "RestoreCredentials"},
      {"backup_restore", R"({"strategy":"merge","credentials":{"password":5}})",
       "invalid args `credentials` for command `backup_restore`: invalid type: integer, expected a string"},
      {"backup_restore", R"({"strategy":"new_vault","credentials":{},"pin":1})",
       "invalid args `pin` for command `backup_restore`: invalid type: integer, expected a string"},
      {"backup_auto_set", R"({"chooseFolder":false})",
       "invalid args `settings` for command `backup_auto_set`: command backup_auto_set missing required key settings"},
      {"backup_auto_set", R"({"settings":{"enabled":false,"frequency":"weekly","keep":10}})",
       "invalid args `chooseFolder` for command `backup_auto_set`: command backup_auto_set missing required key "
       "chooseFolder"},
      {"backup_auto_set", R"({"settings":{"enabled":false,"frequency":"hourly","keep":10},"chooseFolder":false})",
       "invalid args `settings` for command `backup_auto_set`: unknown variant `hourly`, expected one of `daily`, "
       "`weekly`, `monthly`"},
      {"backup_auto_set", R"({"settings":{"enabled":false,"frequency":"daily"},"chooseFolder":false})",
       "invalid args `settings` for command `backup_auto_set`: missing field `keep`"},
      {"backup_auto_set", R"({"settings":{"enabled":false,"frequency":"daily","keep":10},"chooseFolder":"no"})",
       "invalid args `chooseFolder` for command `backup_auto_set`: invalid type: string \"no\", expected a boolean"},
      {"import_preview", "{}",
       "invalid args `options` for command `import_preview`: command import_preview missing required key options"},
      {"import_preview", R"({"options":{"format":"csv"}})",
       "invalid args `options` for command `import_preview`: unknown variant `csv`, expected one of `chrome`, "
       "`firefox`, `safari`, `onepassword`, `bitwarden_csv`, `bitwarden_json`, `keepass_xml`, `quorel_json`, "
       "`generic`"},
      {"import_commit", R"({"path":1,"options":{}})",
       "invalid args `path` for command `import_commit`: invalid type: integer `1`, expected a string"},
      {"import_commit", R"({"options":null})",
       "invalid args `options` for command `import_commit`: invalid type: null, expected struct ImportOptionsDto"},
      {"export_file", R"({"masterPassword":"x"})",
       "invalid args `format` for command `export_file`: command export_file missing required key format"},
      {"export_file", R"({"format":"json","masterPassword":"x"})",
       "invalid args `format` for command `export_file`: unknown variant `json`, expected one of `chrome_csv`, "
       "`bitwarden_csv`, `quorel_json`"},
      {"export_file", R"({"format":"quorel_json","path":"/tmp/a"})",
       "invalid args `masterPassword` for command `export_file`: command export_file missing required key "
       "masterPassword"},
      {"export_file", R"({"format":"quorel_json","masterPassword":null})",
       "invalid args `masterPassword` for command `export_file`: invalid type: null, expected a string"},
      {"export_file", R"({"format":"quorel_json","masterPassword":"x","pin":5})",
       "invalid args `pin` for command `export_file`: invalid type: integer, expected a string"},
  };
  for (const auto& c : cases) {
    // The whole text is compared, so a changed word, a reordered variant list or a renamed key
    // fails here.
    EXPECT_EQ(harness_.rejection(harness_.send(std::string(c.command), c.payload)), c.text) << c.command << " " << c.payload;
  }
  // Nothing ran: no dialog was shown and nothing was written.
  EXPECT_EQ(doubles_.dialogs->shown.load(), 0);
  // The fixture leaves this folder empty, so any entry would come from one of the refused calls.
  EXPECT_TRUE(fs::is_empty(out_));
}

TEST_F(FileCommandsTest, WithNoVaultOpenTheServiceAnswersAndTheEnvelopeCarriesItUnchanged) {
  // The answer expected wherever the service looks for an open vault before anything else,
  // including the file.
  const std::string locked = failure("locked", "la cassaforte è bloccata");
  // Never created. Merge and replace answer locked for it and new_vault answers not_found, which
  // shows which check comes first in each.
  const std::string missing = (out_ / "assente.quorel-backup").string();
  // Carries the backup ending but not the content, so a refusal must come from reading the file
  // and not from its name.
  const fs::path not_backup = out_ / "testo.quorel-backup";
  spit(not_backup, "non sono un backup");
  struct Case {
    std::string_view command;
    std::string payload;
    std::string envelope;
  };
  const Case cases[] = {
      {"backup_create", R"({"mode":"primary","path":")" + dir() + R"("})", locked},
      {"backup_auto_get", "{}", locked},
      {"backup_auto_set", R"({"settings":{"enabled":false,"frequency":"weekly","keep":10},"chooseFolder":false})",
       locked},
      {"backup_auto_run_now", "{}", locked},
      {"backup_restore", R"({"path":")" + missing + R"(","strategy":"merge","credentials":{}})", locked},
      {"backup_restore", R"({"path":")" + missing + R"(","strategy":"replace","credentials":{}})", locked},
      // A new vault needs no open one: the file is looked at.
      {"backup_restore", R"({"path":")" + missing + R"(","strategy":"new_vault","credentials":{}})",
       failure("not_found", "file di backup inesistente")},
      {"backup_restore", R"({"path":"","strategy":"new_vault","credentials":{}})",
       failure("invalid_input", "percorso vuoto")},
      {"backup_verify", R"({"path":""})", failure("invalid_input", "percorso vuoto")},
      {"backup_verify", R"({"path":")" + missing + R"("})", failure("not_found", "file di backup inesistente")},
      // No path and the dialog closed; null acts as absent.
      {"backup_verify", "{}", failure("cancelled", "operazione annullata dall'utente")},
      {"backup_verify", R"({"path":null})", failure("cancelled", "operazione annullata dall'utente")},
      {"import_preview", R"({"options":{}})", locked},
      {"import_commit", R"({"path":")" + missing + R"(","options":{"format":"chrome"}})", locked},
      {"export_file", R"({"format":"quorel_json","masterPassword":"x"})", locked},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply(c.command, c.payload), c.envelope) << c.command << " " << c.payload;
  }
  // A file that is no backup: the header reader's own refusal, under its code.
  const std::string verdict = reply("backup_verify", R"({"path":")" + not_backup.string() + R"("})");
  // Only the start is compared, since the message after the code belongs to the header reader.
  EXPECT_TRUE(verdict.starts_with(R"({"ok":false,"data":null,"error":{"code":"backup_invalid","message":")")) << verdict;
  EXPECT_TRUE(fs::exists(not_backup));
  // The two are the backup_verify calls with no path and with a null path. import_preview had no
  // path either, but it stopped at the locked vault before asking for a file.
  EXPECT_EQ(doubles_.dialogs->shown.load(), 2);
}

TEST_F(FileCommandsTest, BackupCommandsOnAnOpenVault) {
  open_made_vault();
  // Fixes the time before anything is made, so it comes back as createdAt 1750000000 in the
  // replies below.
  clock_->set_unix(1'750'000'000);
  // The vault now holds exactly one item, which is the itemCount of 1 in the backups that follow.
  ASSERT_TRUE(reply("item_save", R"({"item":{"kind":"note","title":"Appunti","notes":"nota"}})").starts_with(R"({"ok":true)"));
  // No record yet: the defaults, and a reminder since no backup was ever made.
  EXPECT_EQ(reply("backup_auto_get", "{}"),
            ok(R"({"settings":{"enabled":false,"frequency":"weekly","folder":null,"keep":10},"lastBackupAt":null,"lastBackupPath":null,"lastError":null,"nextDueAt":null,"reminderDue":true})"));

  // Checks in the service's order: the password before the folder, so no dialog opens.
  EXPECT_EQ(reply("backup_create", R"({"mode":"primary","backupPassword":""})"),
            failure("invalid_input", "la modalità A non usa una password di backup"));
  EXPECT_EQ(reply("backup_create", R"({"mode":"separate_password"})"),
            failure("invalid_input", "password di backup mancante"));
  // "Corta-11chr" has 11 characters, one fewer than the minimum of 12, so it tests the limit
  // itself.
  EXPECT_EQ(reply("backup_create", R"({"mode":"separate_password","backupPassword":"Corta-11chr"})"),
            failure("weak_password", "la password principale deve avere almeno 12 caratteri"));
  EXPECT_EQ(doubles_.dialogs->shown.load(), 0);
  // An empty path is refused as input, while an absent one opens the dialog. Here no answer was
  // prepared, so the dialog counts as closed and the call as cancelled, and the counter goes to 1.
  EXPECT_EQ(reply("backup_create", R"({"mode":"primary","path":""})"), failure("invalid_input", "cartella vuota"));
  EXPECT_EQ(reply("backup_create", R"({"mode":"primary"})"), failure("cancelled", "operazione annullata dall'utente"));
  EXPECT_EQ(doubles_.dialogs->shown.load(), 1);

  // The folder from the dialog.
  doubles_.dialogs->answer(out_);
  // The expected path with the date already masked. Replies that contain the real name go through
  // when_masked before they are compared.
  const std::string backup = dir() + "/Quorel-Casa-<when>.quorel-backup";
  const std::string result = R"({"path":")" + backup + R"(","itemCount":1,"createdAt":1750000000,"verified":true})";
  const std::string created = reply("backup_create", R"({"mode":"primary"})");
  EXPECT_EQ(when_masked(created), ok(result));
  std::smatch m;
  // The real file name is known only from the reply. The match points into created, so that string
  // has to stay alive until the path is copied out of it.
  ASSERT_TRUE(std::regex_search(created, m, std::regex(R"re("path":"([^"]+)")re")));
  const std::string file = m[1];
  ASSERT_TRUE(fs::is_regular_file(file));

  // With the vault open its keys can read the backup, so the items are counted and verified is
  // true. The same call at the end of the test, with the vault locked, gives 0 and false.
  EXPECT_EQ(when_masked(reply("backup_verify", R"({"path":")" + file + R"("})")),
            ok(R"({"path":")" + backup +
               R"(","vaultName":"Casa","itemCount":1,"createdAt":1750000000,"mode":"primary","verified":true})"));
  // A manual backup becomes the latest one of the automatic backups.
  EXPECT_EQ(reply("backup_auto_get", "{}"),
            ok(R"({"settings":{"enabled":false,"frequency":"weekly","folder":null,"keep":10},"lastBackupAt":1750000000,"lastBackupPath":")" +
               file + R"(","lastError":null,"nextDueAt":null,"reminderDue":false})"));

  // The values just outside the allowed range of 1 to 100. The next call saves keep 100, so the
  // upper end itself is accepted.
  for (std::string_view keep : {"0", "101"}) {
    EXPECT_EQ(reply("backup_auto_set", R"({"settings":{"enabled":true,"frequency":"daily","keep":)" + std::string(keep) +
                                           R"(},"chooseFolder":false})"),
              failure("invalid_input", "copie da tenere: da 1 a 100"));
  }
  // Off and without a folder is a valid choice; a blank folder counts as none.
  EXPECT_EQ(reply("backup_auto_set", R"({"settings":{"enabled":false,"frequency":"monthly","folder":"  ","keep":100},"chooseFolder":false})"),
            ok(R"({"settings":{"enabled":false,"frequency":"monthly","folder":null,"keep":100},"lastBackupAt":1750000000,"lastBackupPath":")" +
               file + R"(","lastError":null,"nextDueAt":null,"reminderDue":false})"));
  // Switching on needs a folder. The choice saved just before has none, so this is refused, and
  // the run on request that follows is refused for the same reason.
  EXPECT_EQ(reply("backup_auto_set", R"({"settings":{"enabled":true,"frequency":"daily","keep":3},"chooseFolder":false})"),
            failure("invalid_input", "scegli la cartella dei backup automatici"));
  EXPECT_EQ(reply("backup_auto_run_now", "{}"), failure("invalid_input", "cartella dei backup automatici non scelta"));
  // The folder from the dialog replaces the one given.
  const fs::path auto_folder = tmp_ / "automatici";
  fs::create_directories(auto_folder);
  // Prepares the answer for one dialog, which the next call uses up.
  doubles_.dialogs->answer(auto_folder);
  // The folder in the settings does not exist, which does not matter because chooseFolder takes
  // the one from the dialog. The next backup is due one day after the last: 1750000000 + 86400 =
  // 1750086400.
  EXPECT_EQ(reply("backup_auto_set",
                  R"({"settings":{"enabled":true,"frequency":"daily","folder":"/non/esiste","keep":3},"chooseFolder":true})"),
            ok(R"({"settings":{"enabled":true,"frequency":"daily","folder":")" + auto_folder.string() +
               R"(","keep":3},"lastBackupAt":1750000000,"lastBackupPath":")" + file +
               R"(","lastError":null,"nextDueAt":1750086400,"reminderDue":false})"));
  // Switched off, the folder stays and a run on request still writes there.
  EXPECT_EQ(reply("backup_auto_set", R"({"settings":{"enabled":false,"frequency":"daily","folder":")" +
                                         auto_folder.string() + R"(","keep":3},"chooseFolder":false})"),
            ok(R"({"settings":{"enabled":false,"frequency":"daily","folder":")" + auto_folder.string() +
               R"(","keep":3},"lastBackupAt":1750000000,"lastBackupPath":")" + file +
               R"(","lastError":null,"nextDueAt":null,"reminderDue":false})"));
  // Moves the clock on by 600 seconds, so this run's createdAt of 1750000600 cannot be confused
  // with that of the manual backup.
  clock_->set_unix(1'750'000'600);
  EXPECT_EQ(when_masked(reply("backup_auto_run_now", "{}")),
            ok(R"({"path":")" + auto_folder.string() +
               R"(/Quorel-Casa-<when>.quorel-backup","itemCount":1,"createdAt":1750000600,"verified":true})"));

  // The vault's own primary backup merges with the open vault's keys, no credential needed.
  EXPECT_EQ(reply("backup_restore", R"({"path":")" + file +
                                        R"(","strategy":"merge","credentials":{"password":null,"secretKey":null,"newMasterPassword":null,"currentPassword":null}})"),
            ok(R"({"itemCount":1,"vault":null,"newSecretKey":null})"));
  // Replacing needs the current master password first.
  EXPECT_EQ(reply("backup_restore", R"({"path":")" + file + R"(","strategy":"replace","credentials":{"password":null}})"),
            failure("invalid_input", "password principale attuale mancante"));
  // A known vault is never restored a second time beside itself.
  EXPECT_EQ(reply("backup_restore", R"({"path":")" + file + R"(","strategy":"new_vault","credentials":{}})"),
            failure("already_exists", "questa cassaforte è già presente: usa Unisci o Sostituisci"));
  // The merge and the two refused restores must all have left the vault open, so no lock event may
  // have been sent before the explicit vault_lock below.
  EXPECT_TRUE(doubles_.events->locked().empty());

  // Locked, the check reads the header only.
  EXPECT_EQ(reply("vault_lock", "{}"), ok("null"));
  // The name, the time and the mode can still be read without keys. The items cannot, so itemCount
  // is 0 and verified is false although the file has not changed.
  EXPECT_EQ(when_masked(reply("backup_verify", R"({"path":")" + file + R"("})")),
            ok(R"({"path":")" + backup +
               R"(","vaultName":"Casa","itemCount":0,"createdAt":1750000000,"mode":"primary","verified":false})"));
}

TEST_F(FileCommandsTest, ImportAndExportCommandsOnAnOpenVault) {
  open_made_vault();
  const fs::path chrome = out_ / "chrome.csv";
  // The header row is what identifies the format: with empty options the preview answers "chrome".
  // The two rows are the two logins counted below.
  spit(chrome,
       "name,url,username,password,note\n"
       "Banca,https://banca.example.it,mario,Faggio-Sentiero-42,\n"
       "Posta,https://posta.example.it,mario,Betulla-Ruscello-17,\n");
  const fs::path generic = out_ / "altro.csv";
  // Uses semicolons and headings that fit no named format. The preview has to find the delimiter
  // by itself.
  spit(generic, "sito;utente;chiave\nBanca;mario;Faggio-Sentiero-42\n");
  const fs::path folder = out_ / "cartella";
  fs::create_directories(folder);

  // Both rows count as new. The commit further down still imports 2, so the previews before it
  // have changed nothing in the vault.
  const std::string counts_two =
      R"({"logins":2,"notes":0,"cards":0,"identities":0,"folders":0,"skipped":0,"duplicates":0,"warnings":[],"warningsOmitted":0})";
  EXPECT_EQ(reply("import_preview", R"({"path":")" + chrome.string() + R"(","options":{}})"),
            ok(R"({"path":")" + chrome.string() + R"(","format":"chrome","counts":)" + counts_two + R"(,"csv":null})"));
  // The file from the dialog; a closed dialog is the user's cancel.
  doubles_.dialogs->answer(chrome);
  EXPECT_EQ(reply("import_preview", R"({"options":{"format":"chrome"}})"),
            ok(R"({"path":")" + chrome.string() + R"(","format":"chrome","counts":)" + counts_two + R"(,"csv":null})"));
  // The prepared dialog answer was used up by the preview before, so this dialog acts as closed
  // and nothing is imported.
  EXPECT_EQ(reply("import_commit", R"({"options":{}})"), failure("cancelled", "operazione annullata dall'utente"));
  // The path exists but is a folder, which is refused as input and not reported as a missing file.
  EXPECT_EQ(reply("import_preview", R"({"path":")" + folder.string() + R"(","options":{}})"),
            failure("invalid_input", "il percorso non è un file"));

  // A CSV no named format recognises: its first row and a suggested mapping, and no count.
  const std::string preview = reply("import_preview", R"({"path":")" + generic.string() + R"(","options":{}})");
  // Suggested columns count from 0: "sito" becomes url 0 and "utente" username 1. "chiave" is not
  // taken for a password, so that field stays null and is left for the user to map.
  EXPECT_EQ(preview,
            ok(R"({"path":")" + generic.string() +
               R"(","format":"generic","counts":null,"csv":{"delimiter":";","columns":3,"headers":["sito","utente","chiave"],"suggested":{"delimiter":";","hasHeader":true,"title":null,"url":0,"username":1,"password":null,"notes":null,"totp":null,"folder":null,"tags":null,"favorite":null}}})"));
  // Naming the format generic is not enough to import: without a mapping nothing says which column
  // is which.
  EXPECT_EQ(reply("import_commit", R"({"path":")" + generic.string() + R"(","options":{"format":"generic"}})"),
            failure("invalid_input", "formato non riconosciuto: scegli il formato o la mappatura"));

  EXPECT_EQ(reply("import_commit", R"({"path":")" + chrome.string() + R"(","options":{}})"),
            ok(R"({"imported":2,"foldersCreated":0,"foldersReused":0,"skipped":0,"duplicates":0})"));
  // The same file again: what the vault holds is set aside.
  const std::string again = reply("import_commit", R"({"path":")" + chrome.string() + R"(","options":{}})");
  // Only the start is compared. What matters is that the second import adds no item, since both
  // logins are already in the vault.
  EXPECT_TRUE(again.starts_with(R"({"ok":true,"data":{"imported":0,)")) << again;

  // The export proves the master password first; this device keeps no Secret Key for the vault.
  EXPECT_EQ(reply("export_file", R"({"format":"quorel_json","path":")" + dir() + R"(/esportazione","masterPassword":""})"),
            failure("invalid_input", "password principale mancante"));
  // The vault was opened by its key and its Secret Key was never stored, so a password that is not
  // empty gets past the first check and stops at the missing key.
  EXPECT_EQ(reply("export_file",
                  R"({"format":"quorel_json","path":")" + dir() + R"(/esportazione","masterPassword":")" +
                      std::string(kPassword) + R"("})"),
            failure("secret_key_missing", "Chiave segreta assente dal portachiavi di questo dispositivo"));
  EXPECT_FALSE(fs::exists(out_ / "esportazione.json"));
}

// Runs one call while the scan watches every release for the marker.
struct Scanned {
  // Keeps the results of one scan, so they can be checked after the scan has ended and its scope
  // is closed.
  std::string answer;
  std::size_t released = 0;
  std::size_t holding = 0;
};

TEST_F(FileCommandsTest, SecretArgumentsLeaveNoReadableCopyOnAnyPath) {
  open_made_vault();
  doubles_.dialogs->answer(out_);
  // Makes a real backup first, so that the restore cases reach their credentials and do not stop
  // at a missing file.
  ASSERT_TRUE(reply("backup_create", R"({"mode":"primary"})").starts_with(R"({"ok":true)"));
  std::string file;
  // The folder holds only the backup just made, so the last entry seen is that file.
  for (const auto& e : fs::directory_iterator(out_)) file = e.path().string();
  ASSERT_FALSE(file.empty());

  const std::string m(kMarker);
  // Each credential carries the marker with its own ending, so one scan covers all four while the
  // values still differ.
  const std::string creds = R"({"password":")" + m + R"(-1","secretKey":")" + m + R"(-2","newMasterPassword":")" + m +
                            R"(-3","currentPassword":")" + m + R"(-4"})";
  struct Case {
    std::string_view command;
    std::string payload;
    std::string_view answer_starts;
  };
  // Built before any scan, and kept until the end: the test's own copies are not the layer's.
  const std::vector<Case> cases = {
      {"backup_create",
       R"({"path":")" + dir() + R"(","mode":"separate_password","backupPassword":")" + m + R"(-Abete-Ruscello","pin":")" + m +
           R"(-pin","masterPassword":")" + m + R"(-principale"})",
       R"({"ok":false,"data":null,"error":{"code":"secret_key_missing")"},
      // A later argument refused after the secrets were read.
      {"backup_create",
       R"({"mode":"separate_password","backupPassword":")" + m + R"(-Abete","pin":")" + m + R"(-pin","masterPassword":5})",
       "invalid args `masterPassword`"},
      {"backup_restore", R"({"path":")" + file + R"(","strategy":"merge","credentials":)" + creds + R"(,"pin":")" + m + R"(-pin"})",
       R"({"ok":false,"data":null,"error":{"code":"secret_key_invalid")"},
      {"backup_restore",
       R"({"path":")" + file + R"(","strategy":"replace","credentials":)" + creds + R"(,"pin":")" + m + R"(-pin"})",
       R"({"ok":false,"data":null,"error":{"code":"secret_key_missing")"},
      {"backup_restore", R"({"strategy":"new_vault","credentials":)" + creds + R"(,"pin":[")" + m + R"("]})",
       "invalid args `pin`"},
      {"export_file",
       R"({"format":"chrome_csv","path":")" + dir() + R"(/e","masterPassword":")" + m + R"(-principale","pin":")" + m + R"(-pin"})",
       R"({"ok":false,"data":null,"error":{"code":"secret_key_missing")"},
      {"export_file", R"({"format":"chrome_csv","masterPassword":")" + m + R"(-principale","pin":{}})", "invalid args `pin`"},
  };
  // The cases end in different places, some in the reading of the arguments and some in the
  // service, because each way out has to wipe the secrets read so far.
  for (const auto& c : cases) {
    Scanned got;
    {
      // The scan lives only for this one call, so what earlier calls released does not count
      // against the command under test.
      test::ReleaseScan scan(kMarker);
      auto answer = harness_.send(std::string(c.command), c.payload);
      harness_.await(answer);
      // Stopped before the answer is copied, so that the test's own strings do not enter the
      // figures.
      scan.stop();
      got = {answer->text, scan.released(), scan.holding()};
    }
    // Confirms that the call ended where the case means it to. A different error would leave other
    // paths unscanned. At most 80 characters are printed.
    EXPECT_TRUE(got.answer.starts_with(c.answer_starts)) << c.command << ": " << got.answer.substr(0, 80);
    // If no release had been seen, the count of zero on the next line would prove nothing.
    EXPECT_GT(got.released, 0u);
    EXPECT_EQ(got.holding, 0u) << c.command << " left a secret argument readable";
  }
}

// A restore that makes new vault keys answers the new Secret Key; once the envelope is written
// the reply leaves no readable copy of it. The scan starts when the key is stored on this
// device, before the reply exists.
TEST_F(FileCommandsTest, TheNewSecretKeyOfARestoreIsWipedAfterTheReplyIsWritten) {
  // Made through the real command, so the vault has a password and a stored Secret Key, both
  // needed for the separate-password backup. The hook is not set yet, so this first key starts no
  // scan.
  const std::string created =
      slow_call("vault_create", R"({"name":"Casa","masterPassword":")" + std::string(kPassword) + R"("})")->text;
  ASSERT_TRUE(created.starts_with(R"({"ok":true)"));
  const std::string backup_call = R"({"path":")" + dir() + R"(","mode":"separate_password","backupPassword":")" +
                                  std::string(kBackupPassword) + R"(","masterPassword":")" + std::string(kPassword) +
                                  R"("})";
  const std::string made = slow_call("backup_create", backup_call)->text;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(made, m, std::regex(R"re("path":"([^"]+)")re"))) << made.substr(0, 80);
  const std::string file = m[1];

  // Empty until the hook runs, because the text to look for is the new key, which does not exist
  // before the restore makes it.
  std::optional<test::ReleaseScan> scan;
  // Atomic because the key may be stored on another thread than the one that runs the test.
  std::atomic<int> stored{0};
  store_->on_secret_key = [&](std::span<const std::uint8_t> value) {
    // The stored form: a version byte, then the key.
    if (value.size() != core::kSecretKeySize + 1) return;
    // subspan(1) drops the version byte. The size check above guarantees that exactly
    // kSecretKeySize bytes remain, which the fixed-size span requires. The scan needs the
    // formatted text, since that is the form the reply carries.
    const core::SecretString text =
        core::format_secret_key(std::span<const std::uint8_t, core::kSecretKeySize>(value.subspan(1)));
    ++stored;
    // A second key would replace the running scan and lose its counts, so the test later insists
    // that stored is exactly 1.
    scan.emplace(text.view());
  };
  // Restores beside the original vault, which is still there. The backup password opens the file
  // and the new master password is for the restored vault, which gets its own Secret Key and the
  // name "Casa (ripristinata)".
  const std::string call = R"({"path":")" + file + R"(","strategy":"new_vault","credentials":{"password":")" +
                           std::string(kBackupPassword) + R"(","newMasterPassword":")" + std::string(kNewPassword) +
                           R"("}})";
  auto answer = slow_call("backup_restore", call);
  // Zero would mean that the restore never stored a key, so the scan would not exist. Only the
  // first 120 characters of the reply are printed.
  ASSERT_EQ(stored.load(), 1) << answer->text.substr(0, 120);
  ASSERT_TRUE(scan.has_value());
  // Stopped before the masking below, which makes and drops copies of a reply that contains the
  // key. The answer itself still holds that text and is not released before this point.
  scan->stop();
  // The hook refers to locals of this test, and the store outlives them, so it is cleared before
  // they go.
  store_->on_secret_key = nullptr;
  // The key and the id are new in every run, so both are replaced by fixed words. The patterns
  // still check their form: "A1-" and 32 capitals, digits or dashes for the key, 32 hexadecimal
  // digits for the id.
  std::string masked = std::regex_replace(answer->text, std::regex(R"("newSecretKey":"A1-[0-9A-Z-]{32}")"),
                                          R"("newSecretKey":"<secret-key>")");
  masked = std::regex_replace(masked, std::regex(R"("id":"[0-9a-f]{32}")"), R"("id":"<id>")");
  // itemCount is 0 because nothing was saved in the vault before its backup. The path shows that
  // the restored vault lies in the service's own folder, hence external false.
  EXPECT_EQ(masked, ok(R"j({"itemCount":0,"vault":{"id":"<id>","name":"Casa (ripristinata)","path":")j" +
                       (tmp_ / "Quorel" / "vaults").string() +
                       R"j(/Casa (ripristinata).quorel","quickUnlockEnabled":false,"requiresHardwareKey":false,"external":false},"newSecretKey":"<secret-key>"})j"));
  // As in the test before, the scan must have seen releases for the zero on the next line to mean
  // anything.
  EXPECT_GT(scan->released(), 0u);
  EXPECT_EQ(scan->holding(), 0u) << "the new Secret Key was left readable";
}

}  // namespace
}  // namespace quorel::commands
