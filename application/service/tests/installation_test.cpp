// The installation identity in "installation.json", and the customer-area addresses.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "customer_pages_internal.hpp"
#include "quorel/records/settings.hpp"
#include "installation_internal.hpp"
#include "service_fixture.hpp"

namespace quorel::service::test {
namespace {

// Valid ids told apart by their last digits.
std::string id_n(int n) {
  // The 4 opening the third group and the 8 opening the fourth are what installation_id_valid asks
  // for, so replacing only the tail keeps the id valid.
  std::string id = "00000000-0000-4000-8000-000000000000";
  const std::string digits = std::to_string(n);
  // Overwrites as many final characters as the number has digits, so the length stays 36. For n =
  // 12 the replacement starts at 34 and the id ends in "000000000012".
  id.replace(36 - digits.size(), digits.size(), digits);
  return id;
}

const std::string kA = id_n(1);
const std::string kB = id_n(2);

TEST(InstallationId, Form) {
  for (int i = 0; i < 50; ++i) {
    const auto id = new_installation_id();
    EXPECT_TRUE(installation_id_valid(id)) << id;
  }
  // Two calls in a row must not give the same id.
  EXPECT_NE(new_installation_id(), new_installation_id());
  EXPECT_TRUE(installation_id_valid("8f0e2c1a-3b4d-4e5f-9a6b-7c8d9e0f1a2b"));
  // In order: upper case, a third group starting with 3, a fourth group starting with 7 and then
  // with c, a hyphen moved to the end with the length still 36, one digit short, empty, and a last
  // character that is no hex digit.
  for (const char* bad : {"8F0E2C1A-3B4D-4E5F-9A6B-7C8D9E0F1A2B", "8f0e2c1a-3b4d-3e5f-9a6b-7c8d9e0f1a2b",
                          "8f0e2c1a-3b4d-4e5f-7a6b-7c8d9e0f1a2b", "8f0e2c1a-3b4d-4e5f-ca6b-7c8d9e0f1a2b",
                          "8f0e2c1a3b4d-4e5f-9a6b-7c8d9e0f1a2b-", "8f0e2c1a-3b4d-4e5f-9a6b-7c8d9e0f1a2", "",
                          "8f0e2c1a-3b4d-4e5f-9a6b-7c8d9e0f1a2g"}) {
    EXPECT_FALSE(installation_id_valid(bad)) << bad;
  }
}

class InstallationTest : public ServiceTest {
 protected:
  std::filesystem::path file() { return tmp / "installation.json"; }
  // Replaces the file's content and reads it back without starting a service, so the tests using
  // it see the loader alone.
  InstallationState load(std::string_view text) {
    spit(file(), text);
    return installation_load(file());
  }
};

// Statistics switched off, then a crash (or a failed write) before "installation.json" followed:
// the next start finds the setting off and an id still current, and retires it as switching off
// would have, so it reaches the deletion flush and is never sent again.
TEST_F(InstallationTest, AStartWithStatisticsOffRetiresAStoredId) {
  // Each case gives the setting and file found at start-up, then the id and pending list expected
  // afterwards. A retired id goes behind those already waiting, hence kB before kA, and one that
  // is already pending isn't added twice.
  const struct {
    std::string name;
    bool statistics;
    std::string file;
    std::optional<std::string> id;
    std::vector<std::string> pending;
  } cases[] = {
      {"off with an id left current", false, "{\"id\": \"" + kA + "\", \"pendingDeletes\": [\"" + kB + "\"]}",
       std::nullopt, {kB, kA}},
      {"off with the id already pending", false, "{\"id\": \"" + kA + "\", \"pendingDeletes\": [\"" + kA + "\"]}",
       std::nullopt, {kA}},
      {"off and retired", false, "{\"pendingDeletes\": [\"" + kB + "\"]}", std::nullopt, {kB}},
      {"on keeps its id", true, "{\"id\": \"" + kA + "\", \"pendingDeletes\": [\"" + kB + "\"]}", kA, {kB}},
  };
  for (const auto& c : cases) {
    // Removes what the previous case's service saved, so each start sees only the two files
    // written below.
    std::filesystem::remove_all(app);
    std::filesystem::create_directories(app);
    Settings settings;
    settings.installation_stats = c.statistics;
    // Both files must be in place before start_with, because the id is retired during start-up
    // according to the stored setting.
    spit(app / "settings.json", records::settings_record_write(settings).view());
    spit(app / "installation.json", c.file);
    Doubles fresh;
    auto& s = start_with(fresh.adapters());
    EXPECT_EQ(s.installation.saved.id, c.id) << c.name;
    EXPECT_EQ(installation_pending_list(s), c.pending) << c.name;
    // On the disk too: a second crash loses nothing.
    const auto saved = installation_load(app / "installation.json");
    EXPECT_EQ(saved.saved.id, c.id) << c.name;
    EXPECT_EQ(saved.saved.pending_deletes, c.pending) << c.name;
    // The result has two layers: the outer one tells whether the call worked, the inner one
    // whether there is an id. With statistics off the call succeeds and the inner value is empty.
    auto id = installation_id_current(s);
    ASSERT_TRUE(id) << c.name;
    EXPECT_EQ(*id, c.id) << c.name;
  }
}

TEST_F(InstallationTest, LoadingKeepsOnlyWellFormedIds) {
  // Builds a list of twenty valid ids; the loader is expected to keep the first sixteen and drop
  // the rest.
  std::string twenty = "{\"pendingDeletes\": [";
  std::vector<std::string> first16;
  for (int i = 1; i <= 20; ++i) {
    twenty += (i > 1 ? ", \"" : "\"") + id_n(i) + "\"";
    if (i <= 16) first16.push_back(id_n(i));
  }
  twenty += "]}";
  // Bad entries are dropped one by one, while a repeated key or broken JSON discards the whole
  // content. Only neighbouring repeats are merged: kA, kB, kB, kA loads as kA, kB, kA. An id under
  // the old single key goes to the front unless the list already holds it, and then the list keeps
  // its order.
  const struct {
    std::string name;
    std::string text;
    std::optional<std::string> id;
    std::vector<std::string> pending;
  } cases[] = {
      {"well formed", "{\"id\": \"" + kA + "\", \"pendingDeletes\": [\"" + kB + "\"]}", kA, {kB}},
      {"upper-case id", "{\"id\": \"8F0E2C1A-3B4D-4E5F-9A6B-7C8D9E0F1A2B\"}", std::nullopt, {}},
      {"legacy single form", "{\"pendingDelete\": \"" + kA + "\"}", std::nullopt, {kA}},
      {"legacy form joins the front", "{\"pendingDelete\": \"" + kB + "\", \"pendingDeletes\": [\"" + kA + "\"]}",
       std::nullopt, {kB, kA}},
      {"legacy form already listed", "{\"pendingDelete\": \"" + kB + "\", \"pendingDeletes\": [\"" + kA + "\", \"" + kB + "\"]}",
       std::nullopt, {kA, kB}},
      {"adjacent repeats", "{\"pendingDeletes\": [\"" + kA + "\", \"" + kB + "\", \"" + kB + "\", \"" + kA + "\"]}",
       std::nullopt, {kA, kB, kA}},
      {"entries that are no ids", "{\"pendingDeletes\": [\"x\", \"" + kA + "\", \"" + kA.substr(1) + "\"]}", std::nullopt,
       {kA}},
      {"twenty entries", twenty, std::nullopt, first16},
      {"unknown keys", "{\"other\": [1, {}], \"id\": \"" + kA + "\"}", kA, {}},
      {"key given twice", "{\"id\": \"" + kA + "\", \"id\": \"" + kB + "\"}", std::nullopt, {}},
      {"not json", "{\"id\": ", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const auto state = load(c.text);
    EXPECT_EQ(state.saved.id, c.id) << c.name;
    EXPECT_EQ(state.saved.pending_deletes, c.pending) << c.name;
    // The path is set even when the text is unusable, so a later save still knows where to write.
    EXPECT_EQ(state.path, file()) << c.name;
  }
  // A missing file loads as an empty state, not as an error.
  EXPECT_FALSE(installation_load(tmp / "missing.json").saved.id);
}

TEST_F(InstallationTest, TheLegacyFormIsWrittenAsTheListAtTheNextSave) {
  auto state = load("{\"pendingDelete\": \"" + kA + "\"}");
  ASSERT_TRUE(installation_save(state));
  // Compares the exact bytes: the old key is gone, and "id" is left out when there is none, not
  // written as null.
  EXPECT_EQ(slurp(file()), "{\n  \"pendingDeletes\": [\n    \"" + kA + "\"\n  ]\n}");
}

TEST_F(InstallationTest, RetiringMovesTheIdToTheEndOfAtMostSixteen) {
  // Sixteen ids are already pending, so adding the current one must push one out.
  std::string text = "{\"id\": \"" + id_n(99) + "\", \"pendingDeletes\": [";
  for (int i = 1; i <= 16; ++i) text += (i > 1 ? ", \"" : "\"") + id_n(i) + "\"";
  auto state = load(text + "]}");
  auto newest = installation_id_retire(state);
  ASSERT_TRUE(newest);
  EXPECT_EQ(*newest, id_n(99));
  EXPECT_FALSE(state.saved.id);
  ASSERT_EQ(state.saved.pending_deletes.size(), 16u);
  // Ids 1 to 16 plus 99 make seventeen; the oldest, 1, leaves from the front, so the list runs
  // from 2 to 16 and ends with 99.
  EXPECT_EQ(state.saved.pending_deletes.front(), id_n(2));
  EXPECT_EQ(state.saved.pending_deletes.back(), id_n(99));
  EXPECT_EQ(installation_load(file()).saved.pending_deletes, state.saved.pending_deletes);

  // An id already pending leaves the list as it was, and the file is still written.
  auto again = load("{\"id\": \"" + kA + "\", \"pendingDeletes\": [\"" + kA + "\", \"" + kB + "\"]}");
  // Deleted so that its existence below proves that retiring wrote it again.
  std::filesystem::remove(file());
  auto answer = installation_id_retire(again);
  ASSERT_TRUE(answer);
  // The answer is the last id in the pending list, not the one just retired: kA was already first,
  // so kB comes back.
  EXPECT_EQ(*answer, kB);
  EXPECT_EQ((std::vector<std::string>{kA, kB}), again.saved.pending_deletes);
  EXPECT_TRUE(std::filesystem::exists(file()));

  // Nothing to retire and nothing pending: the empty object.
  auto empty = load("{}");
  std::filesystem::remove(file());
  auto none = installation_id_retire(empty);
  ASSERT_TRUE(none);
  // The call succeeded, but with an empty list there is no last id to give.
  EXPECT_FALSE(*none);
  EXPECT_EQ(slurp(file()), "{}");
}

TEST_F(InstallationTest, AFailedSaveReportsAndKeepsTheChangeInMemory) {
  InstallationState state;
  // The parent folder doesn't exist, so each save fails.
  state.path = tmp / "no-such-folder" / "installation.json";
  auto made = installation_id_ensure(state, true);
  EXPECT_FALSE(made);
  // The id is made before the save is tried and stays after it fails, so the running process goes
  // on with one id instead of making another at the next call.
  ASSERT_TRUE(state.saved.id);
  EXPECT_TRUE(installation_id_valid(*state.saved.id));
  const auto id = *state.saved.id;
  EXPECT_FALSE(installation_id_retire(state));
  // The move to the pending list also survives the failed save, so the id is still there to be
  // deleted later.
  EXPECT_EQ(state.saved.pending_deletes, std::vector<std::string>{id});

  // Statistics off: none, and the stored id stays.
  InstallationState off;
  off.saved.id = kA;
  auto answer = installation_id_ensure(off, false);
  ASSERT_TRUE(answer);
  // Turning statistics off here only hides the id from the caller; moving it to the pending list
  // is the work of installation_id_retire.
  EXPECT_FALSE(*answer);
  EXPECT_EQ(off.saved.id, kA);
}

TEST_F(InstallationTest, ServiceOperations) {
  auto& s = start();
  const auto path = app / "installation.json";
  // Statistics on by default: the id is there and saved.
  auto current = installation_id_current(s);
  ASSERT_TRUE(current && *current);
  EXPECT_NE(slurp(path).find(**current), std::string::npos);

  {
    std::lock_guard lock(s.installation_lock);
    // Set directly in memory, past the loader, with kA twice and not side by side, so that the
    // removal below has two entries to find.
    s.installation.saved.pending_deletes = {kA, kB, kA};
  }
  EXPECT_EQ(installation_pending_list(s), (std::vector<std::string>{kA, kB, kA}));
  std::filesystem::remove(path);
  ASSERT_TRUE(installation_pending_remove(s, id_n(7)));
  EXPECT_FALSE(std::filesystem::exists(path)) << "nothing removed, nothing written";
  ASSERT_TRUE(installation_pending_remove(s, kA));
  // One call removes both copies of kA; a leftover copy would keep the id pending after its
  // removal.
  EXPECT_EQ(installation_pending_list(s), std::vector<std::string>{kB});
  EXPECT_EQ(installation_load(path).saved.pending_deletes, std::vector<std::string>{kB});

  {
    std::lock_guard lock(s.settings_lock);
    // Changed in memory only, without a restart: installation_id_current has to look at the
    // setting at each call, not at what start-up found.
    s.settings.settings.installation_stats = false;
  }
  auto off = installation_id_current(s);
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
}

TEST_F(InstallationTest, StartUpReplacesAnUnusableIdWhileStatisticsAreOn) {
  std::filesystem::create_directories(app);
  // The upper-case form is refused by the loader, so start-up sees no id and must make and save a
  // new one.
  spit(app / "installation.json", "{\"id\": \"8F0E2C1A-3B4D-4E5F-9A6B-7C8D9E0F1A2B\"}");
  auto& s = start();
  ASSERT_TRUE(s.installation.saved.id);
  EXPECT_TRUE(installation_id_valid(*s.installation.saved.id));
  EXPECT_EQ(installation_load(app / "installation.json").saved.id, s.installation.saved.id);
}

TEST(CustomerPages, Origins) {
  // An origin is scheme, host and optional port with nothing after it, not even a slash. Plain
  // http passes only for the local machine, and the whole host is compared, so "localhost.evil"
  // fails. Ports go up to 65535; a plus sign before the digits is accepted, but a sign or colon
  // without digits is not.
  const struct {
    const char* origin;
    bool valid;
  } cases[] = {
      {"https://area.quorel.app", true},
      {"https://area.quorel.app:443", true},
      {"https://area.quorel.app:+443", true},
      {"https://AREA-1.example", true},
      {"http://localhost:8080", true},
      {"http://127.0.0.1", true},
      {"https://area.quorel.app/", false},
      {"https://area.quorel.app/it", false},
      {"https://user@area.quorel.app", false},
      {"https://[::1]", false},
      {"http://area.quorel.app", false},
      {"http://localhost.evil", false},
      {"https://area.quorel.app:65536", false},
      {"https://area.quorel.app:65535", true},
      {"https://area.quorel.app:", false},
      {"https://area.quorel.app:+", false},
      {"https://area.quorel.app:-1", false},
      {"https://area.quorel.app:123456", false},
      {"https://", false},
      {"ftp://area.quorel.app", false},
      {"https://area quorel.app", false},
  };
  for (const auto& c : cases) EXPECT_EQ(account_origin_valid(c.origin), c.valid) << c.origin;
  // The built-in address has to pass the same test, since account_page_open refuses an origin that
  // doesn't.
  EXPECT_TRUE(account_origin_valid(account_base_url()));
  // The limit is on the host alone: 253 characters pass although the scheme makes the whole text
  // longer.
  EXPECT_FALSE(account_origin_valid("https://" + std::string(254, 'a')));
  EXPECT_TRUE(account_origin_valid("https://" + std::string(253, 'a')));
}

TEST(CustomerPages, LinkPageAddresses) {
  auto it = link_page_url("https://area.quorel.app", records::NotesLanguage::It, "7K3M-Q9ZX");
  ASSERT_TRUE(it);
  // The language changes both the prefix and the word for the page, "it/collega" against
  // "en/link".
  EXPECT_EQ(*it, "https://area.quorel.app/it/collega/7K3M-Q9ZX");
  auto en = link_page_url("https://area.quorel.app", records::NotesLanguage::En, "7K3M-Q9ZX");
  ASSERT_TRUE(en);
  EXPECT_EQ(*en, "https://area.quorel.app/en/link/7K3M-Q9ZX");
  // In order: lower case, the letter O, one character short, one too many, no hyphen though the
  // length is right, and a space in the hyphen's place.
  for (const char* bad : {"7k3m-q9zx", "7K3M-Q9ZO", "7K3M-Q9Z", "7K3M-Q9ZXY", "7K3MQ9ZX0", "7K3M Q9ZX"}) {
    auto refused = link_page_url("https://area.quorel.app", records::NotesLanguage::It, bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), (AppError{"codice di collegamento non valido", ErrorKind::Internal}));
  }
}

TEST(CustomerPages, DevicesPageOpensThroughTheOpener) {
  std::vector<std::string> opened;
  // Records each address instead of starting a browser, so the test can compare the addresses and
  // count the calls.
  UrlOpener opener = [&](const std::string& url) -> AppResult<void> {
    opened.push_back(url);
    return {};
  };
  ASSERT_TRUE(account_page_open("https://area.quorel.app", records::AccountPage::Devices, records::AccountLang::En, opener));
  ASSERT_TRUE(account_page_open("https://area.quorel.app", records::AccountPage::Devices, records::AccountLang::It, opener));
  EXPECT_EQ(opened, (std::vector<std::string>{"https://area.quorel.app/en/devices", "https://area.quorel.app/it/dispositivi"}));
  auto bad = account_page_open("https://area.quorel.app/", records::AccountPage::Devices, records::AccountLang::It, opener);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), (AppError{"origine dell'area clienti non valida", ErrorKind::Internal}));
  // Still two: the origin is refused before the opener is called.
  EXPECT_EQ(opened.size(), 2u);
  UrlOpener failing = [](const std::string&) -> AppResult<void> { return std::unexpected(browser_not_started_error()); };
  auto failed = account_page_open(account_base_url(), records::AccountPage::Devices, records::AccountLang::It, failing);
  ASSERT_FALSE(failed);
  // The opener's own error reaches the caller unchanged.
  EXPECT_EQ(failed.error(), (AppError{"browser di sistema non avviato", ErrorKind::Io}));
}

}  // namespace
}  // namespace quorel::service::test
