// The vault registry, creation, unlock and lock commands of the program's table, on a real service
// with the in-memory adapters: argument rejections word for word, and the service reached only
// by calls whose arguments were read.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "harness.hpp"
#include "quorel/commands/command_table.hpp"
#include "quorel/service/service.hpp"
#include "quorel/service/testing/doubles.hpp"

namespace quorel::commands {
namespace {

namespace fs = std::filesystem;
using testing::Harness;

// Names the table must hold. The list need not be complete: a command in the table but not here
// fails no test, while a name removed from the table does.
constexpr std::string_view kBuilt[] = {"vault_list",   "vault_open_file", "vault_rename", "vault_forget",
                                       "vault_create", "vault_unlock",    "vault_lock",   "items_search",
                                       "item_get",     "item_reveal",     "item_copy",    "item_save",
                                       "item_trash",   "item_restore",    "item_delete",  "trash_empty",
                                       "totp_code",    "backup_create",   "backup_verify", "backup_restore",
                                       "backup_auto_get", "backup_auto_set", "backup_auto_run_now", "import_preview",
                                       "import_commit", "export_file", "totp_qr_scan", "totp_qr_discard", "generator_generate",
                                       "strength_estimate", "password_health", "breach_check", "clipboard_copy",
                                       "quick_unlock_status", "quick_unlock_set", "session_touch"};

// Members are destroyed in reverse order, so harness_, declared last, goes first, while the
// service, the doubles and the temporary folder are still there. Keep that order when adding
// members.
class VaultCommandsTest : public ::testing::Test {
 protected:
  // The commands reach the service through the host's state, so it must be registered before a
  // test sends anything; otherwise the calls answer "app non inizializzata".
  VaultCommandsTest() : harness_(command_table()) {
    auto folders = testing::service_folders_in(tmp_.path());
    service_ = service::service_new(std::move(folders), doubles_.adapters());
    harness_.host().state().register_service(service_);
  }

  // A folder that does not exist counts as empty, since a fresh service may not have made it yet.
  // The error_code overloads keep a file system error from throwing in the middle of a test.
  bool vaults_folder_empty() const {
    std::error_code ec;
    return !fs::exists(tmp_ / "Quorel" / "vaults", ec) || fs::is_empty(tmp_ / "Quorel" / "vaults", ec);
  }

  service::testing::TempFolder tmp_;
  service::testing::Doubles doubles_;
  std::shared_ptr<service::AppService> service_;
  Harness harness_;
};

TEST(VaultCommandTable, HoldsTheVaultAndItemCommands) {
  const auto table = command_table();
  for (std::string_view name : kBuilt) {
    // A name that is not in the table comes back as a null pointer; the name is printed so that a
    // failure says which one is gone.
    EXPECT_NE(table.find(name), nullptr) << name;
  }
  EXPECT_NE(table.find("master_password_change"), nullptr);
}

TEST(VaultCommandTable, BeforeTheStateIsRegisteredEveryCommandAnswersNotInitialized) {
  // A harness of its own, outside the fixture, because the fixture's constructor would register a
  // service.
  Harness harness(command_table());
  for (std::string_view name : {"vault_list", "vault_lock", "vault_forget"}) {
    // The same payload serves the three commands. "00" can be read as a string, so the call is not
    // rejected for its arguments, and the answer is the internal error rather than a complaint
    // about the id.
    EXPECT_EQ(harness.reply(harness.send(std::string(name), R"({"vaultId":"00"})")),
              R"({"ok":false,"data":null,"error":{"code":"internal","message":"app non inizializzata"}})");
  }
}

TEST_F(VaultCommandsTest, NamesAreFoundOnlyAsSent) {
  // Other case, a space at either end, one letter short and one too many: lookup does no trimming,
  // case folding or prefix matching.
  for (std::string_view name : {"Vault_list", "vault_list ", " vault_list", "vault_lis", "vault_lists", "VAULT_LOCK"}) {
    // The name comes back in the text exactly as it was sent, spaces included.
    EXPECT_EQ(harness_.rejection(harness_.send(std::string(name))), "Command " + std::string(name) + " not found");
  }
}

// One call and the full text of its rejection. The views point at string literals, which live as
// long as the program, so nothing here owns memory.
struct Rejection {
  std::string_view command;
  std::string_view payload;
  std::string_view text;
};

TEST_F(VaultCommandsTest, ArgumentsThatCannotBeReadRejectTheCallWithTheReadersText) {
  // The cases pair a missing key with a value of the wrong kind, since the two give different
  // texts. Keys are case sensitive, so "VaultId" leaves vaultId missing, and a null vaultId is a
  // wrong kind, not a missing key. For vault_forget a `path` of 5 is reported even though vaultId
  // is absent too: the path's fault comes first.
  const Rejection cases[] = {
      {"vault_forget", "{}",
       "invalid args `vaultId` for command `vault_forget`: command vault_forget missing required key vaultId"},
      {"vault_forget", R"({"VaultId":"0123456789abcdef0123456789abcdef"})",
       "invalid args `vaultId` for command `vault_forget`: command vault_forget missing required key vaultId"},
      {"vault_forget", R"({"vaultId":null})",
       "invalid args `vaultId` for command `vault_forget`: invalid type: null, expected a string"},
      {"vault_forget", R"({"path":5})",
       "invalid args `path` for command `vault_forget`: invalid type: integer `5`, expected a string"},
      {"vault_rename", R"({"vaultId":5})",
       "invalid args `vaultId` for command `vault_rename`: invalid type: integer `5`, expected a string"},
      {"vault_rename", R"({"vaultId":"x","name":true})",
       "invalid args `name` for command `vault_rename`: invalid type: boolean `true`, expected a string"},
      {"vault_open_file", R"({"path":["/tmp/a.quorel"]})",
       "invalid args `path` for command `vault_open_file`: invalid type: sequence, expected a string"},
      // The name is read first: its fault wins over the password's.
      {"vault_create", R"({"masterPassword":7})",
       "invalid args `name` for command `vault_create`: command vault_create missing required key name"},
      {"vault_create", R"({"name":"Casa"})",
       "invalid args `masterPassword` for command `vault_create`: command vault_create missing required key "
       "masterPassword"},
      {"vault_create", R"({"name":"Casa","masterPassword":{"a":1}})",
       "invalid args `masterPassword` for command `vault_create`: invalid type: map, expected a string"},
      {"vault_unlock", R"({"vaultId":"x","masterPassword":"p"})",
       "invalid args `options` for command `vault_unlock`: command vault_unlock missing required key options"},
      {"vault_unlock", R"({"vaultId":"x","secretKey":12,"options":{"quickUnlock":false}})",
       // A secret's reader names the kind of what it found, never the value.
       "invalid args `secretKey` for command `vault_unlock`: invalid type: integer, expected a string"},
      {"vault_unlock", R"({"vaultId":"x","options":{}})",
       "invalid args `options` for command `vault_unlock`: missing field `quickUnlock`"},
      {"vault_unlock", R"({"vaultId":"x","options":"quick"})",
       // The options can hold a PIN: a wrong kind is named without its value.
       "invalid args `options` for command `vault_unlock`: invalid type: string, expected struct UnlockOptions"},
      {"vault_unlock", R"({"vaultId":"x","options":{"quickUnlock":"yes"}})",
       "invalid args `options` for command `vault_unlock`: invalid type: string \"yes\", expected a boolean"},
      // Not an object: the first required key counts as absent.
      {"vault_unlock", "[]",
       "invalid args `vaultId` for command `vault_unlock`: command vault_unlock missing required key vaultId"},
  };
  // The whole text is compared, not a part of it, so a change of wording in a reader shows up
  // here. Command and payload are printed because several cases share a command.
  for (const auto& c : cases) {
    EXPECT_EQ(harness_.rejection(harness_.send(std::string(c.command), c.payload)), c.text) << c.command << " " << c.payload;
  }
  // Looked at once after the whole run: had one of the calls got through, a vault file or a lock
  // event could have been left behind.
  EXPECT_TRUE(vaults_folder_empty());
  EXPECT_TRUE(doubles_.events->locked().empty());
}

TEST_F(VaultCommandsTest, OptionalArgumentsAbsentOrNullReachTheServiceAsNone) {
  // No path: the dialog is shown, and closing it is the service's "cancelled".
  for (std::string_view payload : {"{}", R"({"path":null})", ""}) {
    EXPECT_EQ(harness_.reply(harness_.send("vault_open_file", payload)),
              R"({"ok":false,"data":null,"error":{"code":"cancelled","message":"operazione annullata dall'utente"}})");
  }
  // One dialog for each of the three payloads above.
  EXPECT_EQ(doubles_.dialogs->shown.load(), 3);
  // A path that is given skips the dialog, and a relative one is refused by the service. The
  // argument was readable, so this is an error envelope and not a rejection.
  EXPECT_EQ(harness_.reply(harness_.send("vault_open_file", R"({"path":"relativo.quorel"})")),
            R"({"ok":false,"data":null,"error":{"code":"invalid_input","message":"serve il percorso completo del file"}})");
  // Still three: the refused path must not fall back to asking the user.
  EXPECT_EQ(doubles_.dialogs->shown.load(), 3);
}

TEST_F(VaultCommandsTest, ServiceErrorsPassUnchanged) {
  // With no vaults the data is an empty array, not null.
  EXPECT_EQ(harness_.reply(harness_.send("vault_list", "{}")), R"({"ok":true,"data":[],"error":null})");
  // "xyz" is a string, so it passes the argument reader; it is the service that finds it is no id.
  EXPECT_EQ(harness_.reply(harness_.send("vault_forget", R"({"vaultId":"xyz"})")),
            R"({"ok":false,"data":null,"error":{"code":"invalid_input","message":"id non valido"}})");
  // The upper-case hex digits are accepted as a well-formed id, and the absent name does not
  // reject the call, so the answer is that the vault is unknown.
  EXPECT_EQ(harness_.reply(harness_.send("vault_rename", R"({"vaultId":"0123456789ABCDEF0123456789abcdef"})")),
            R"({"ok":false,"data":null,"error":{"code":"not_found","message":"cassaforte sconosciuta"}})");
  // "corta" has 5 characters, under the 12 required.
  EXPECT_EQ(harness_.reply(harness_.send("vault_create", R"({"name":"Casa","masterPassword":"corta"})")),
            R"({"ok":false,"data":null,"error":{"code":"weak_password","message":"la password principale deve avere almeno 12 caratteri"}})");
  // masterPassword may be left out here, unlike in vault_create, where its absence is a rejection.
  // The service then reports the missing password, although no vault with this id exists either.
  EXPECT_EQ(harness_.reply(harness_.send("vault_unlock", R"({"vaultId":"0123456789abcdef0123456789abcdef","options":{"quickUnlock":false}})")),
            R"({"ok":false,"data":null,"error":{"code":"invalid_input","message":"password principale mancante"}})");
  // The refused creation must leave no file behind.
  EXPECT_TRUE(vaults_folder_empty());
}

// A listed file that cannot be read comes without an id; an external one leaves the list by its path.
TEST_F(VaultCommandsTest, AnUnreadableExternalEntryIsForgottenByItsPath) {
  // Outside the service's own vaults folder, which is what makes the entry external.
  const fs::path file = tmp_ / "altrove" / "Guasta.quorel";
  fs::create_directories(file.parent_path());
  service::testing::vault_file_make(file);
  // Quotes are put around the path without escaping, which is enough while the temporary path
  // holds no quote or backslash.
  const std::string path_json = "\"" + file.string() + "\"";
  // The file must still be a good vault at this point: opening it is what puts it on the list. It
  // is damaged only afterwards.
  ASSERT_NE(harness_.reply(harness_.send("vault_open_file", R"({"path":)" + path_json + "}")).find(R"("ok":true)"),
            std::string::npos);
  {
    // The inner block closes the stream, so the new bytes are written out before the list reads
    // the file. Truncating removes the old content entirely.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "non più una cassaforte";
  }
  // The entry stays on the list with an error text instead of vanishing or failing the whole call.
  // Its id is empty, so the path is what is left to name it by.
  EXPECT_EQ(harness_.reply(harness_.send("vault_list", "{}")),
            R"({"ok":true,"data":[{"id":"","name":"Guasta","path":)" + path_json +
                R"(,"quickUnlockEnabled":false,"requiresHardwareKey":false,"external":true,)"
                R"("error":"il file non è una cassaforte di Quorel Vedu o è danneggiato"}],"error":null})");
  // Same file name, different folder: the path has to match as a whole, so this one is unknown and
  // the entry stays.
  EXPECT_EQ(harness_.reply(harness_.send("vault_forget", R"({"path":"/nessuna/Guasta.quorel"})")),
            R"({"ok":false,"data":null,"error":{"code":"not_found","message":"cassaforte sconosciuta"}})");
  // A path alone is enough here, although an empty payload is rejected for its missing vaultId.
  EXPECT_EQ(harness_.reply(harness_.send("vault_forget", R"({"path":)" + path_json + "}")),
            R"({"ok":true,"data":null,"error":null})");
  EXPECT_EQ(harness_.reply(harness_.send("vault_list", "{}")), R"({"ok":true,"data":[],"error":null})");
  // Forgetting takes the entry off the list and leaves the user's file on disk.
  EXPECT_TRUE(fs::exists(file));
}

TEST_F(VaultCommandsTest, LockWithNothingOpenSucceedsAndStillTellsTheFrontEnd) {
  EXPECT_EQ(harness_.reply(harness_.send("vault_lock", "{}")), R"({"ok":true,"data":null,"error":null})");
  // Exactly one event, sent even though no vault was open, so the front end can rely on hearing
  // about a lock it asked for.
  ASSERT_EQ(doubles_.events->locked().size(), 1u);
  EXPECT_EQ(doubles_.events->locked()[0], records::LockReason::Manual);
  // The count must have moved above zero as well, not just the event been sent.
  EXPECT_GT(service_->lock_generation.load(), 0u);
}

}  // namespace
}  // namespace quorel::commands
