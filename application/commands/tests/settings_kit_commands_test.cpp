// The settings commands and the Emergency Kit save through the program's table, on a real service
// with the in-memory adapters: the settings' round trip and refusals, what settings_set does after
// a save (and not after a refusal), and every outcome of the kit's save with the file it leaves.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "quorel/core/secret_key.hpp"
#include "quorel/service/credentials.hpp"
#include "quorel/service/text.hpp"
#include "envelopes.hpp"
#include "tool_fixture.hpp"

namespace quorel::commands {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::failure;
using testing::ok;
using testing::ToolCommandsTest;

// What settings_get answers before anything has been saved. Replies are compared with it as text,
// so key order and spacing count as much as the values.
constexpr std::string_view kDefaults =
    R"({"autoLockMinutes":5,"lockOnSleep":true,"lockOnScreenLock":true,"lockOnMinimize":false,)"
    R"("clipboardClearSeconds":30,"screenCaptureProtection":true,"language":"it","theme":"dark",)"
    R"("breachCheck":false,"quickUnlockDays":14,"updateChannel":"stable","installationStats":true})";

// The eight required keys, with some values changed.
constexpr std::string_view kRequired =
    R"("autoLockMinutes":10,"lockOnSleep":false,"lockOnScreenLock":true,"lockOnMinimize":true,)"
    R"("clipboardClearSeconds":45,"screenCaptureProtection":false,"language":"en","theme":"light")";

// Builds a whole settings_set payload from the required keys. The text in `extra` is pasted in as
// raw JSON members, without a comma in front, so a test can add only the optional keys it is
// about.
std::string settings_args(std::string_view extra) {
  std::string body = R"({"settings":{)" + std::string(kRequired);
  // The comma is added only with something after it, because with an empty `extra` it would stand
  // before the closing brace and the JSON would not parse.
  if (!extra.empty()) body += "," + std::string(extra);
  return body + "}}";
}

// Replaces two service hooks with counters, so a test can tell whether a save set off its after
// effects without any real update or deletion work being done.
class SettingsCommandsTest : public ToolCommandsTest {
 protected:
  SettingsCommandsTest() {
    service_->hooks.pending_update_forget = [this] { ++forgotten_; };
    service_->hooks.installation_deletes_flush = [this](const std::shared_ptr<service::AppService>&) { ++flushed_; };
  }
  // Waits a little for detached work that may or may not come.
  void settle() { harness_.loop().run_until([] { return false; }, 200ms); }

  // Atomic because the flush comes from detached work, so a hook may count up while the test body
  // reads.
  std::atomic<int> forgotten_{0};
  std::atomic<int> flushed_{0};
};

// The payload holds the eight required keys alone, so the last four values in the expected reply
// can come only from the settings stored before, here the defaults.
TEST_F(SettingsCommandsTest, GetAnswersTheSettingsAndSetKeepsTheOptionalOnesLeftOut) {
  EXPECT_EQ(reply("settings_get"), ok(kDefaults));
  const std::string saved = reply("settings_set", settings_args(""));
  const std::string expected =
      R"({"autoLockMinutes":10,"lockOnSleep":false,"lockOnScreenLock":true,"lockOnMinimize":true,)"
      R"("clipboardClearSeconds":45,"screenCaptureProtection":false,"language":"en","theme":"light",)"
      R"("breachCheck":false,"quickUnlockDays":14,"updateChannel":"stable","installationStats":true})";
  // The answer to a save is the full settings record, in the same key order as settings_get, which
  // is why the next check can reuse the reply unchanged.
  EXPECT_EQ(saved, ok(expected));
  EXPECT_EQ(reply("settings_get"), saved);
  // Nothing has been copied in this test, so the 45 seconds reached the clipboard adapter through
  // the save itself.
  EXPECT_EQ(doubles_.clipboard->delay, 45u);
  // Kept in the settings file too.
  std::ifstream file(tmp_ / "Quorel" / "settings.json");
  // The file is written with a space after each colon while replies are compact, so the searched
  // text differs from the one in the reply.
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"clipboardClearSeconds\": 45"), std::string::npos);
}

// The first payload also changes the channel and turns statistics off. Had it been accepted, both
// counters would move, so zeros at the end show that a refusal stops the after effects as well as
// the save.
TEST_F(SettingsCommandsTest, RefusalsLeaveTheSettingsAndRunNoAfterEffect) {
  std::string out_of_bounds = settings_args(R"("updateChannel":"beta","installationStats":false)");
  // The first ":10," in the text belongs to autoLockMinutes, and the four characters become
  // ":241,", giving 241 minutes, which is over the limit.
  out_of_bounds.replace(out_of_bounds.find(":10,"), 4, ":241,");
  EXPECT_EQ(reply("settings_set", out_of_bounds),
            failure("invalid_input", "minuti di blocco automatico fuori dai limiti"));
  // Calling rfind with position 0 can match only at the start, so this is a prefix check; the rest
  // of the message is left open.
  EXPECT_EQ(rejection("settings_set", R"({"settings":{"autoLockMinutes":5}})").rfind(
                "invalid args `settings` for command `settings_set`: ", 0),
            0u);
  EXPECT_EQ(rejection("settings_set", "{}"),
            "invalid args `settings` for command `settings_set`: command settings_set missing required key settings");
  // A flush would arrive later than the reply, so a zero read without this wait would prove
  // nothing.
  settle();
  EXPECT_EQ(reply("settings_get"), ok(kDefaults));
  EXPECT_EQ(forgotten_, 0);
  EXPECT_EQ(flushed_, 0);
}

// The counter is read straight after each reply with no wait, so the hook has to run before
// settings_set answers. From the default stable the channel goes stable, beta, beta, stable, and
// the count goes 0, 1, 1, 2.
TEST_F(SettingsCommandsTest, ForgetsThePendingUpdateOnlyWhenTheChannelChanges) {
  reply("settings_set", settings_args(R"("updateChannel":"stable")"));
  EXPECT_EQ(forgotten_, 0);
  reply("settings_set", settings_args(R"("updateChannel":"beta")"));
  EXPECT_EQ(forgotten_, 1);
  reply("settings_set", settings_args(""));  // left out: stays beta
  EXPECT_EQ(forgotten_, 1);
  reply("settings_set", settings_args(R"("updateChannel":"stable")"));
  EXPECT_EQ(forgotten_, 2);
}

// Only the step from on to off starts a flush. On to on gives none, on to off gives one, and then
// off to off and off to on add nothing, so the count ends at 1.
TEST_F(SettingsCommandsTest, StartsOneDeletionFlushWhenStatisticsAreTurnedOff) {
  reply("settings_set", settings_args(R"("installationStats":true)"));
  settle();
  EXPECT_EQ(flushed_, 0);
  reply("settings_set", settings_args(R"("installationStats":false)"));
  // The flush is detached from the reply, so the loop has to run until the hook is called.
  EXPECT_TRUE(harness_.loop().run_until([&] { return flushed_ > 0; }));
  reply("settings_set", settings_args(R"("installationStats":false)"));
  reply("settings_set", settings_args(R"("installationStats":true)"));
  settle();
  EXPECT_EQ(flushed_, 1);
}

// A save must succeed even when there is no window handle to apply its settings to, so only the
// start of a successful envelope is checked.
TEST_F(SettingsCommandsTest, AnswersWithoutAMainWindow) {
  doubles_.main_window->handle.reset();
  EXPECT_EQ(reply("settings_set", settings_args("")).rfind(R"({"ok":true,)", 0), 0u);
  settle();
}

class KitCommandTest : public ToolCommandsTest {
 protected:
  // Opens the vault and keeps a Secret Key for it in the store; answers the vault id in hex.
  std::string open_with_key() {
    // The vault has to be open first, since the id the key is stored under is read from the open
    // vault.
    open_vault();
    const core::Id id = service::testing::open_vault_id(*service_);
    std::array<std::uint8_t, 16> key{};
    // Gives 1, 8, 15 and so on up to 106, so the sixteen bytes are all different, fit in a byte
    // and are the same in every run.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    EXPECT_TRUE(service::secret_key_store_write(*service_->credential_store, id, key));
    std::string hex;
    for (auto b : id) {
      static constexpr char kDigits[] = "0123456789abcdef";
      // The high half of each byte goes first, so 0xa7 becomes "a7", and the digits are in lower
      // case.
      hex += kDigits[b >> 4];
      hex += kDigits[b & 15];
    }
    return hex;
  }
  std::string save(std::string_view id) { return reply("emergency_kit_save", R"({"vaultId":")" + std::string(id) + "\"}"); }
  // Reads in binary so the PDF's bytes arrive unchanged. A file that cannot be opened gives an
  // empty string, which then fails the caller's check.
  static std::string contents(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
};

// Each call gets one check further than the one before: the form of the id, the lock, the match
// with the open vault, then the stored key. The dialog has an answer ready all along, so a save
// that got past its check would leave a file at the target.
TEST_F(KitCommandTest, RefusesBeforeAnyDialogAndWritesNothing) {
  const fs::path target = tmp_ / "kit.pdf";
  doubles_.dialogs->answer(target);
  EXPECT_EQ(save("abc"), failure("invalid_input", "id non valido"));
  // Thirty-two hex digits are a well-formed id, so this call gets as far as the lock. The same id
  // is used again below with a vault open and is then refused as the wrong vault.
  EXPECT_EQ(save(std::string(32, 'a')), failure("locked", "la cassaforte è bloccata"));
  const std::string id = open_with_key();
  EXPECT_EQ(save(std::string(32, 'a')), failure("invalid_input", "il Kit si crea per la cassaforte aperta"));
  // Removes the stored key while the vault stays open, which leaves the missing key as the only
  // reason to refuse.
  ASSERT_TRUE(service::vault_store_entries_delete(*service_->credential_store, *service::id_from_hex(id)));
  EXPECT_EQ(save(id), failure("not_found", "Chiave segreta assente dal portachiavi di questo dispositivo"));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(rejection("emergency_kit_save", "{}"),
            "invalid args `vaultId` for command `emergency_kit_save`: command emergency_kit_save missing required key vaultId");
}

TEST_F(KitCommandTest, ACancelledDialogWritesNothing) {
  const std::string id = open_with_key();
  doubles_.dialogs->answer(std::nullopt);
  EXPECT_EQ(save(id), failure("cancelled", "operazione annullata dall'utente"));
  // Only folders may stand at the top of the temporary folder, so a half-written or temporary kit
  // would be caught here too.
  for (const auto& e : fs::directory_iterator(tmp_.path())) EXPECT_TRUE(e.is_directory()) << e.path().filename();
}

TEST_F(KitCommandTest, WritesAPrivatePdfUnderThePdfExtension) {
  const std::string id = open_with_key();
  // Upper case stays as chosen (the id's case does not matter either).
  std::string upper = id;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  doubles_.dialogs->answer(tmp_ / "Kit.PDF");
  EXPECT_EQ(save(upper), ok(R"({"path":")" + (tmp_ / "Kit.PDF").string() + "\"}"));
  const std::string pdf = contents(tmp_ / "Kit.PDF");
  EXPECT_EQ(pdf.rfind("%PDF-1.4\n", 0), 0u);
  // Tj is the PDF operator that shows a string, so finding it in the raw bytes also means that
  // this text is stored uncompressed.
  EXPECT_NE(pdf.find("(Prova) Tj"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((tmp_ / "Kit.PDF").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  doubles_.dialogs->answer(tmp_ / "kit.txt");
  // The reply must name the file really written, kit.pdf, and not the kit.txt picked in the
  // dialog.
  EXPECT_EQ(save(id), ok(R"({"path":")" + (tmp_ / "kit.pdf").string() + "\"}"));
  EXPECT_FALSE(fs::exists(tmp_ / "kit.txt"));
  EXPECT_TRUE(contents(tmp_ / "kit.pdf").starts_with("%PDF-1.4\n"));
}

TEST_F(KitCommandTest, ReplacesOnlyAFileTheDialogConfirmed) {
  const std::string id = open_with_key();
  {
    // The unnamed stream is destroyed at the end of the statement, so "old" is on disk before the
    // save looks at the file.
    std::ofstream(tmp_ / "kit.pdf") << "old";
  }
  // Chosen as kit.txt, written as kit.pdf: nobody confirmed replacing kit.pdf.
  doubles_.dialogs->answer(tmp_ / "kit.txt");
  EXPECT_EQ(save(id), failure("already_exists", "errore di lettura o scrittura: entity already exists"));
  // Comparing inside EXPECT_TRUE keeps a whole PDF out of the failure message.
  EXPECT_TRUE(contents(tmp_ / "kit.pdf") == "old") << "kit.pdf was replaced";
  // Chosen as kit.pdf itself: the dialog asked.
  doubles_.dialogs->answer(tmp_ / "kit.pdf");
  EXPECT_EQ(save(id), ok(R"({"path":")" + (tmp_ / "kit.pdf").string() + "\"}"));
  EXPECT_TRUE(contents(tmp_ / "kit.pdf").starts_with("%PDF-1.4\n"));
  // No temporary file is left beside it.
  int files = 0;
  for (const auto& e : fs::directory_iterator(tmp_.path())) files += e.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1);
}

}  // namespace
}  // namespace quorel::commands
