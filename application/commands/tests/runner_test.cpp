// The command runner end to end: the real binary on a private data folder, fed line by line,
// its whole output lines compared with the data folder, vault ids and the Secret Key masked.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "quorel/records/state_files.hpp"
#include "quorel/service/testing/doubles.hpp"
#include "runner_process.hpp"

namespace quorel::commands {
namespace {

namespace fs = std::filesystem;
using testing::RunnerProcess;

// Test-only credentials; they protect nothing.
constexpr std::string_view kPassword = "Quercia-Ombrello-Vento-Lontano-1987";
// Differs from the right password in the last digit only, so length and form cannot be what makes
// the unlock fail.
constexpr std::string_view kWrongPassword = "Quercia-Ombrello-Vento-Lontano-1988";

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives each test a data folder of its own and turns the runner's output into comparable lines.
// Tests create the runner as a local variable, so its destructor has ended the child before the
// folder member is destroyed.
class RunnerTest : public ::testing::Test {
 protected:
  // Sends one line and answers the masked lines written until the call's own answer.
  std::vector<std::string> call(RunnerProcess& runner, const std::string& line) {
    // The result of the send is not looked at: if the runner has gone, the loop below finds no
    // line and the failure is reported there.
    runner.send(line);
    std::vector<std::string> out;
    while (auto got = runner.next_line()) {
      out.push_back(testing::runner_mask(*got, home()));
      // Looks at the start of the unmasked line: answers and rejections begin with cmd, events
      // with event. Lines collected before it are therefore events of the same call.
      if (got->starts_with("{\"cmd\":")) return out;
    }
    ADD_FAILURE() << "no answer";
    return out;
  }
  // For calls that must cause no event: an extra line fails the count. The last line is still
  // returned, so the caller's comparison shows what the answer was.
  std::string answer(RunnerProcess& runner, const std::string& line) {
    auto lines = call(runner, line);
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? std::string() : lines.back();
  }

  const fs::path& home() const { return tmp_.path(); }
  fs::path app() const { return home() / "Quorel"; }

  service::testing::TempFolder tmp_;
};

// The path is fixed while the name varies, because a rename changes only the listed name: after
// renaming to Ufficio the entry still points to Casa.quorel.
std::string vault_info(std::string_view name) {
  return R"({"id":"<id>","name":")" + std::string(name) +
         R"(","path":"<home>/Quorel/vaults/Casa.quorel","quickUnlockEnabled":false,"requiresHardwareKey":false,"external":false})";
}

// Needs the real id, not the masked one. Both values are put into the JSON unescaped, so they must
// hold no quotes or backslashes.
std::string unlock_line(const std::string& id, std::string_view password) {
  return R"({"cmd":"vault_unlock","args":{"vaultId":")" + id + R"(","masterPassword":")" + std::string(password) +
         R"(","options":{"quickUnlock":false}}})";
}

// One runner goes through the whole life of a vault, and each step relies on the state left by the
// one before: the creation leaves it open, forgetting needs it locked, and the dialog answer set
// at the start is used up only near the end.
TEST_F(RunnerTest, VaultLifeFromCreationToForgetting) {
  const fs::path vault_file = app() / "vaults" / "Casa.quorel";
  RunnerProcess runner(home(), {"--fast-kdf", "--dialog", vault_file.string()});
  const std::string ok_null = R"({"ok":true,"data":null,"error":null})";
  const std::string locked_event = R"({"event":"quorel://locked","payload":{"reason":"manual"}})";

  EXPECT_EQ(answer(runner, R"({"cmd":"vault_list","args":{}})"),
            R"({"cmd":"vault_list","reply":{"ok":true,"data":[],"error":null}})");

  // Sent and read by hand rather than through answer(), which would return the id already masked;
  // the later calls need the real one.
  runner.send(R"({"cmd":"vault_create","args":{"name":"Casa","masterPassword":")" + std::string(kPassword) + "\"}}");
  const auto created = runner.next_line();
  ASSERT_TRUE(created);
  EXPECT_EQ(testing::runner_mask(*created, home()),
            R"({"cmd":"vault_create","reply":{"ok":true,"data":{"vault":)" + vault_info("Casa") +
                R"(,"secretKey":"<secret-key>"},"error":null}})");
  std::smatch id_match;
  ASSERT_TRUE(std::regex_search(*created, id_match, std::regex("\"id\":\"([0-9a-f]{32})\"")));
  const std::string id = id_match[1];
  EXPECT_TRUE(fs::exists(vault_file));

  EXPECT_EQ(answer(runner, R"({"cmd":"vault_list","args":{}})"),
            R"({"cmd":"vault_list","reply":{"ok":true,"data":[)" + vault_info("Casa") + R"(],"error":null}})");
  // CASA is refused while Casa exists, so two names that differ only in letter case count as the
  // same.
  EXPECT_EQ(answer(runner, R"({"cmd":"vault_create","args":{"name":"CASA","masterPassword":")" + std::string(kPassword) + "\"}}"),
            R"({"cmd":"vault_create","reply":{"ok":false,"data":null,"error":{"code":"already_exists","message":"esiste già una cassaforte con questo nome"}}})");
  // The new vault is the open one: it cannot leave the list before it is locked.
  EXPECT_EQ(answer(runner, R"({"cmd":"vault_forget","args":{"vaultId":")" + id + R"("}})"),
            R"({"cmd":"vault_forget","reply":{"ok":false,"data":null,"error":{"code":"invalid_input","message":"la cassaforte è aperta: bloccala prima di toglierla dall'elenco"}}})");

  // The event comes out as its own line, before the answer of the call that caused it.
  EXPECT_EQ(call(runner, R"({"cmd":"vault_lock","args":{}})"),
            (std::vector<std::string>{locked_event, R"({"cmd":"vault_lock","reply":)" + ok_null + "}"}));

  EXPECT_EQ(answer(runner, unlock_line(id, kPassword)),
            R"({"cmd":"vault_unlock","reply":{"ok":true,"data":{"itemCount":0},"error":null}})");
  EXPECT_EQ(call(runner, R"({"cmd":"vault_lock","args":{}})"),
            (std::vector<std::string>{locked_event, R"({"cmd":"vault_lock","reply":)" + ok_null + "}"}));

  // Bad credentials give an ordinary reply with ok false. The word rejected is kept for calls that
  // never reach a command, such as those with a missing argument or an unknown name.
  EXPECT_EQ(answer(runner, unlock_line(id, kWrongPassword)),
            R"({"cmd":"vault_unlock","reply":{"ok":false,"data":null,"error":{"code":"unlock_failed","message":"sblocco non riuscito: credenziali errate o dati alterati"}}})");
  // The failure is counted in the application folder.
  const auto attempts = records::unlock_attempts_record_read(slurp(app() / "unlock-attempts.json"));
  // Stops the test here, since the next line dereferences the record.
  ASSERT_TRUE(attempts);
  // Exactly one: the successful unlock before it added nothing to the count.
  EXPECT_EQ(attempts->failures, 1u);

  // Works on a locked vault, and the failed unlock just before does not stand in the way.
  EXPECT_EQ(answer(runner, R"({"cmd":"vault_rename","args":{"vaultId":")" + id + R"(","name":"Ufficio"}})"),
            R"({"cmd":"vault_rename","reply":{"ok":true,"data":)" + vault_info("Ufficio") + R"(,"error":null}})");
  EXPECT_EQ(answer(runner, R"({"cmd":"vault_list","args":{}})"),
            R"({"cmd":"vault_list","reply":{"ok":true,"data":[)" + vault_info("Ufficio") + R"(],"error":null}})");

  EXPECT_EQ(answer(runner, R"({"cmd":"vault_forget","args":{"vaultId":")" + id + R"("}})"),
            R"({"cmd":"vault_forget","reply":)" + ok_null + "}");
  EXPECT_EQ(answer(runner, R"({"cmd":"vault_list","args":{}})"),
            R"({"cmd":"vault_list","reply":{"ok":true,"data":[],"error":null}})");
  // Forgetting takes away only the list entry. The file must survive, as the next step opens it
  // again.
  EXPECT_TRUE(fs::exists(vault_file));

  // The one dialog answer brings the file back, under its own name; the next dialog is closed.
  EXPECT_EQ(answer(runner, R"({"cmd":"vault_open_file","args":{}})"),
            R"({"cmd":"vault_open_file","reply":{"ok":true,"data":)" + vault_info("Casa") + R"(,"error":null}})");
  // A null path is treated like a missing one and asks the dialog, which has no answer left.
  EXPECT_EQ(answer(runner, R"({"cmd":"vault_open_file","args":{"path":null}})"),
            R"({"cmd":"vault_open_file","reply":{"ok":false,"data":null,"error":{"code":"cancelled","message":"operazione annullata dall'utente"}}})");

  EXPECT_EQ(answer(runner, R"({"cmd":"vault_forget","args":{}})"),
            R"({"cmd":"vault_forget","rejected":"invalid args `vaultId` for command `vault_forget`: command vault_forget missing required key vaultId"})");
  // Command names are matched with their letter case. The missing args play no part, as the name
  // is refused first.
  EXPECT_EQ(answer(runner, R"({"cmd":"vault_Lock"})"), R"({"cmd":"vault_Lock","rejected":"Command vault_Lock not found"})");

  // The end of its input is what makes the runner finish. The output is read to its end, under a
  // time limit, before wait(), which has none.
  runner.close_input();
  EXPECT_TRUE(runner.rest().empty());
  EXPECT_EQ(runner.wait(), 0);
}

// Fed all at once, the calls still run one after the other: the quick listing after the slow
// creation sees the new vault, and the answers keep the order of the input.
TEST_F(RunnerTest, OrderedModeSendsEachCallAfterThePreviousAnswer) {
  // No --concurrent flag is given, so this runs the default, ordered mode.
  RunnerProcess runner(home(), {"--fast-kdf"});
  runner.send(R"({"cmd":"vault_create","args":{"name":"Casa","masterPassword":")" + std::string(kPassword) + "\"}}");
  runner.send(R"({"cmd":"vault_list"})");
  runner.send(R"({"cmd":"vault_lock"})");
  runner.send(R"({"cmd":"vault_list"})");
  runner.close_input();
  std::vector<std::string> lines;
  for (const auto& line : runner.rest()) lines.push_back(testing::runner_mask(line, home()));
  EXPECT_EQ(runner.wait(), 0);
  // The same text serves for the listing before and after the lock, because locking changes
  // nothing in the entry.
  const std::string listed = R"({"cmd":"vault_list","reply":{"ok":true,"data":[)" + vault_info("Casa") + R"(],"error":null}})";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"({"cmd":"vault_create","reply":{"ok":true,"data":{"vault":)" + vault_info("Casa") +
                           R"(,"secretKey":"<secret-key>"},"error":null}})",
                       listed,
                       R"({"event":"quorel://locked","payload":{"reason":"manual"}})",
                       R"({"cmd":"vault_lock","reply":{"ok":true,"data":null,"error":null}})",
                       listed,
                   }));
}

// Calls may overlap here, so nothing is said about order; the test checks that closing the input
// straight away loses no answer.
TEST_F(RunnerTest, ConcurrentModeAnswersEveryCallBeforeItEnds) {
  RunnerProcess runner(home(), {"--concurrent"});
  // Nine lines give nine output lines, though not one to one: the empty line gives none, while the
  // lock gives its event and its answer even with no vault open. The rename has no name and is
  // still answered with not_found, not rejected. A line that is no JSON object is rejected with a
  // null cmd.
  const std::vector<std::string> input = {
      R"({"cmd":"vault_list","args":{}})",
      R"({"args":{},"cmd":"vault_list"})",
      R"({"cmd":"vault_lock"})",
      R"({"cmd":"vault_rename","args":{"vaultId":"0123456789abcdef0123456789abcdef"}})",
      R"({"cmd":"item_list","args":{}})",
      R"({"cmd":"vault_forget","args":{"vaultId":1}})",
      R"(["vault_list"])",
      "",
      R"({"cmd":"vault_list","args":{}})",
  };
  for (const auto& line : input) runner.send(line);
  runner.close_input();
  std::vector<std::string> lines;
  for (const auto& line : runner.rest()) lines.push_back(testing::runner_mask(line, home()));
  EXPECT_EQ(runner.wait(), 0);

  std::vector<std::string> expected = {
      R"({"cmd":"vault_list","reply":{"ok":true,"data":[],"error":null}})",
      R"({"cmd":"vault_list","reply":{"ok":true,"data":[],"error":null}})",
      R"({"cmd":"vault_list","reply":{"ok":true,"data":[],"error":null}})",
      R"({"event":"quorel://locked","payload":{"reason":"manual"}})",
      R"({"cmd":"vault_lock","reply":{"ok":true,"data":null,"error":null}})",
      R"({"cmd":"vault_rename","reply":{"ok":false,"data":null,"error":{"code":"not_found","message":"cassaforte sconosciuta"}}})",
      R"({"cmd":"item_list","rejected":"Command item_list not found"})",
      R"({"cmd":"vault_forget","rejected":"invalid args `vaultId` for command `vault_forget`: invalid type: integer `1`, expected a string"})",
      R"({"cmd":null,"rejected":"not a call: expected a JSON object"})",
  };
  // Sorting both sides compares them as sets that keep duplicates: the three equal listings must
  // all be there, in whatever place they came.
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

// The flag is the beginning of --fast-kdf, which shows that shortened flags are not accepted.
TEST_F(RunnerTest, AnUnknownFlagStopsItBeforeAnyCall) {
  RunnerProcess runner(home(), {"--fast"});
  // The runner may have ended by now. RunnerProcess ignores SIGPIPE, so the write then just fails
  // and the test goes on.
  runner.send(R"({"cmd":"vault_list","args":{}})");
  runner.close_input();
  EXPECT_TRUE(runner.rest().empty());
  EXPECT_EQ(runner.wait(), 2);
  // Not even the application folder is made, so the flags are checked before anything is written
  // to disk.
  EXPECT_FALSE(fs::exists(app()));
}

}  // namespace
}  // namespace quorel::commands
