/*
 * Tests the automatic backups of a vault: their settings, when one falls due, the retry after a
 * failure, the pruning of old copies and the sweep of leftover temporary folders. The fixture
 * opens a vault and makes a backup folder. Most tests store settings, move the manual clock or
 * plant files, run the due check or a backup, then compare the folder's names with the stored
 * record. Some put their own function in place of the final link step, to hold a backup midway or
 * make it fail. That function is global to the process, so it is reset before the test goes on.
 */
#include "auto_backup_internal.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <latch>
#include <thread>

#include "backup_helpers_internal.hpp"
#include "backup_ops_internal.hpp"
#include "quorel/storage/backup.hpp"
#include "quorel/core/temp_files.hpp"
#include "quorel/service/leftovers.hpp"
#include "quorel/storage/temp_files.hpp"
#include "service_fixture.hpp"
#include "error_internal.hpp"

namespace quorel::service::test {
namespace {

namespace fs = std::filesystem;
using records::AutoBackupSettings;
using records::BackupFrequency;
using records::VaultBackupState;

// The error code keeps a folder that cannot be read from throwing; it counts as 0.
std::size_t temp_folders_in(const fs::path& folder) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().filename().string().starts_with(".quorel-tmp-")) ++n;
  return n;
}

// Sorted because a directory is listed in no fixed order, and the tests compare whole lists. A
// missing folder throws.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Starts each test with the vault "Casa" open and an empty backup folder, but with no automatic
// backup settings stored.
class AutoBackupTest : public ServiceTest {
 protected:
  fs::path folder;
  core::Id vault{};

  void SetUp() override {
    start();
    folder = tmp / "backups";
    fs::create_directories(folder);
    vault = open_made("Casa");
  }

  // Makes a vault file, opens it directly with its key and puts it in the session, so a second
  // call changes which vault is open. Failures throw, because the ASSERT macros work only in
  // functions that return nothing. The id returned is what the records and the pruning go by.
  core::Id open_made(const std::string& name) {
    fs::create_directories(vaults);
    const auto path = vaults / (name + ".quorel");
    auto made = vault_file_make(path);
    auto file = storage::open_vault(path);
    if (!file) throw std::runtime_error("open");
    auto db = storage::vault_open_with_key(*file, made.vmk);
    if (!db) throw std::runtime_error("unlock");
    VaultSession s{path, std::move(*db), vault_info_build(*service, *file), std::nullopt, {}};
    if (!session_set(*service, std::move(s))) throw std::runtime_error("session");
    return made.id;
  }

  // Settings that are valid as they stand: switched on, with a folder that exists and a count
  // between 1 and 100.
  AutoBackupSettings on(BackupFrequency f = BackupFrequency::Weekly, std::uint32_t keep = 10) {
    return AutoBackupSettings{true, f, folder.string(), keep};
  }

  // Reads the service's state in memory, not the file, and returns a copy taken under the lock.
  VaultBackupState record() {
    std::lock_guard lock(service->auto_backup_lock);
    return auto_backup_state_get(service->auto_backup, vault);
  }

  // A backup of the open vault named with the given local time.
  fs::path backup_at(std::uint16_t year, std::uint8_t month, std::uint8_t day, std::string_view name = "Casa") {
    // The open database is read here, so the session lock is held until the copy is written. Only
    // the date varies: 6 January 2025 gives Quorel-Casa-2025-01-06-1200.quorel-backup. created_at
    // is 1 for each copy, so a choice of the newest cannot rest on it.
    std::lock_guard lock(service->session_lock);
    storage::BackupRequest r;
    r.destination = folder;
    r.vault_name = name;
    r.app_version = "0.1.0";
    r.created_at = 1;
    r.local_time = {year, month, day, 12, 0};
    auto report = storage::create_backup(service->session->db, r);
    if (!report) throw std::runtime_error("backup");
    return report->path;
  }
};

TEST_F(AutoBackupTest, DefaultStatusOfAVaultWithoutRecord) {
  auto status = service_backup_auto_get(*service);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->settings, (AutoBackupSettings{false, BackupFrequency::Weekly, std::nullopt, 10}));
  EXPECT_FALSE(status->last_backup_at);
  EXPECT_FALSE(status->last_error);
  EXPECT_FALSE(status->next_due_at);
  // With no backup on record the reminder is due, even though automatic backups are off and there
  // is no next date.
  EXPECT_TRUE(status->reminder_due);
  lock_vault(*service);
  EXPECT_EQ(service_backup_auto_get(*service).error(), vault_locked_error());
}

TEST_F(AutoBackupTest, SettingsChecks) {
  // The values just outside the range, 0 and 101. The dialog was asked for, yet the count of shown
  // dialogs stays 0: the number is checked before the user is made to choose a folder.
  for (std::uint32_t keep : {0u, 101u}) {
    auto r = service_backup_auto_set(*service, on(BackupFrequency::Daily, keep), true);
    EXPECT_EQ(r.error(), (AppError{"copie da tenere: da 1 a 100", ErrorKind::InvalidInput}));
  }
  EXPECT_EQ(d.dialogs->shown.load(), 0);
  EXPECT_TRUE(service_backup_auto_set(*service, on(BackupFrequency::Daily, 1), false));
  EXPECT_TRUE(service_backup_auto_set(*service, on(BackupFrequency::Daily, 100), false));
  // A folder of spaces counts as none. That is an error only while backups are switched on; the
  // same settings switched off are stored without a folder.
  EXPECT_EQ(service_backup_auto_set(*service, {true, BackupFrequency::Daily, "   ", 3}, false).error().message,
            "scegli la cartella dei backup automatici");
  EXPECT_TRUE(service_backup_auto_set(*service, {false, BackupFrequency::Daily, std::nullopt, 3}, false));
  EXPECT_EQ(service_backup_auto_set(*service, {true, BackupFrequency::Daily, (tmp / "nope").string(), 3}, false)
                .error()
                .message,
            "la cartella dei backup non esiste");
  // Closing the dialog without a choice gives the cancelled error.
  d.dialogs->answer(std::nullopt);
  EXPECT_EQ(service_backup_auto_set(*service, on(), true).error(), cancelled_error());
  // The folder picked in the dialog takes the place of the one sent with the settings, here
  // "ignored".
  d.dialogs->answer(folder);
  auto picked = service_backup_auto_set(*service, {true, BackupFrequency::Monthly, "ignored", 4}, true);
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->settings.folder, folder.string());
  // The store survives a restart.
  EXPECT_EQ(auto_backup_state_load(app / "auto-backup.json").data.vaults.size(), 1u);
}

TEST_F(AutoBackupTest, FrequencyChangeKeepsErrorFolderChangeClearsIt) {
  ASSERT_TRUE(service_backup_auto_set(*service, on(), false));
  {
    // Plants a failed attempt straight in the store, under its lock, without having to make a
    // backup fail.
    std::lock_guard lock(service->auto_backup_lock);
    auto s = auto_backup_state_get(service->auto_backup, vault);
    s.last_error = ErrorKind::Io;
    s.last_attempt_at = clock->unix_now();
    ASSERT_TRUE(auto_backup_state_store(service->auto_backup, vault, s));
  }
  EXPECT_EQ(service_backup_auto_set(*service, on(BackupFrequency::Daily), false)->last_error, ErrorKind::Io);
  fs::create_directories(tmp / "other");
  // The error belonged to the old folder. With it goes the hour's wait after a failure, so the
  // next backup is due now.
  auto moved = service_backup_auto_set(*service, {true, BackupFrequency::Daily, (tmp / "other").string(), 10}, false);
  EXPECT_FALSE(moved->last_error);
  EXPECT_EQ(moved->next_due_at, clock->unix_now());
}

TEST_F(AutoBackupTest, DueRuleAtOneWeek) {
  const std::int64_t t = clock->unix_now();
  ASSERT_TRUE(service_backup_auto_set(*service, on(), false));
  // A vault never backed up is due at once, not a week after the settings were made.
  EXPECT_EQ(service_backup_auto_get(*service)->next_due_at, t);
  ASSERT_EQ(auto_backup_due_check(*service, t), true);
  EXPECT_EQ(record().last_backup_at, t);
  EXPECT_EQ(service_backup_auto_get(*service)->next_due_at, t + 604'800);

  // One second short of the 604,800 of a week: the check returns false and leaves the time of the
  // last attempt as it was. The next second makes the second backup.
  clock->set_unix(t + 604'799);
  EXPECT_EQ(auto_backup_due_check(*service, t + 604'799), false);
  EXPECT_EQ(record().last_attempt_at, t);
  clock->set_unix(t + 604'800);
  EXPECT_EQ(auto_backup_due_check(*service, t + 604'800), true);
  EXPECT_EQ(record().last_backup_at, t + 604'800);
  EXPECT_EQ(names_in(folder).size(), 2u);
}

TEST_F(AutoBackupTest, RetryAnHourAfterAFailure) {
  const std::int64_t a = clock->unix_now();
  ASSERT_TRUE(service_backup_auto_set(*service, on(BackupFrequency::Daily), false));
  // The folder disappears after the settings were accepted, as a removed drive would, so the
  // failure comes from the run itself.
  fs::remove(folder);
  auto failed = auto_backup_due_check(*service, a);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), (AppError{"cartella dei backup automatici non raggiungibile", ErrorKind::Io}));
  EXPECT_EQ(record().last_error, ErrorKind::Io);
  EXPECT_EQ(record().last_attempt_at, a);
  // A failure is tried again after 3,600 seconds, not after the day of the chosen frequency.
  EXPECT_EQ(service_backup_auto_get(*service)->next_due_at, a + 3'600);

  fs::create_directories(folder);
  EXPECT_EQ(auto_backup_due_check(*service, a + 3'599), false);
  EXPECT_EQ(record().last_attempt_at, a);
  clock->set_unix(a + 3'600);
  EXPECT_EQ(auto_backup_due_check(*service, a + 3'600), true);
  EXPECT_FALSE(record().last_error);
}

TEST(AutoBackupStatus, NextDueAndReminderTable) {
  const std::int64_t now = 1'800'000'000;
  VaultBackupState s;
  s.enabled = true;
  s.frequency = BackupFrequency::Daily;
  s.keep = 10;
  // 2,592,000 seconds are 30 days of 86,400. The reminder is not due at exactly that age, only
  // from the next second.
  s.last_backup_at = now - 2'592'000;
  EXPECT_FALSE(auto_backup_status_compute(s, now).reminder_due);
  s.last_backup_at = now - 2'592'001;
  EXPECT_TRUE(auto_backup_status_compute(s, now).reminder_due);

  // A failed attempt waits for the later of base and attempt + 3,600.
  s.last_backup_at = now;
  // The attempt lies at now + 90,000, so the retry falls at now + 93,600, later than the daily
  // date of now + 86,400. With the attempt at now the retry would be at now + 3,600, and the daily
  // date wins.
  s.last_attempt_at = now + 90'000;
  s.last_error = ErrorKind::Io;
  EXPECT_EQ(auto_backup_status_compute(s, now).next_due_at, now + 93'600);
  s.last_attempt_at = now;
  EXPECT_EQ(auto_backup_status_compute(s, now).next_due_at, now + 86'400);
  // Without an error the time of the attempt no longer counts, late as it is.
  s.last_error.reset();
  s.last_attempt_at = now + 90'000;
  EXPECT_EQ(auto_backup_status_compute(s, now).next_due_at, now + 86'400);
  s.enabled = false;
  EXPECT_FALSE(auto_backup_status_compute(s, now).next_due_at);
  // Saturating arithmetic at the limits.
  s.enabled = true;
  // Adding a day to this value would overflow, so the result stays at the largest number.
  s.last_backup_at = std::numeric_limits<std::int64_t>::max() - 5;
  EXPECT_EQ(auto_backup_status_compute(s, now).next_due_at, std::numeric_limits<std::int64_t>::max());
  // Now the age is the smallest number less the largest, which does not fit either. It has to come
  // out as a backup in the future, hence no reminder.
  s.last_backup_at = std::numeric_limits<std::int64_t>::max();
  EXPECT_FALSE(auto_backup_status_compute(s, std::numeric_limits<std::int64_t>::min()).reminder_due);
}

TEST_F(AutoBackupTest, PruningKeepsNewestOfThisVaultOnly) {
  // Six days and a second copy for the sixth make seven copies of this vault. The second one meets
  // a name already taken and gets the counter "-1".
  for (std::uint8_t day = 1; day <= 6; ++day) backup_at(2025, 1, day);
  const auto clash = backup_at(2025, 1, 6);
  EXPECT_EQ(clash.filename(), "Quorel-Casa-2025-01-06-1200-1.quorel-backup");
  // Older files that are not copies of this vault: a three-digit counter, a foreign file, a
  // backup of another vault under the same name.
  const auto three = backup_at(2024, 12, 1);
  fs::rename(three, folder / "Quorel-Casa-2024-12-01-1200-100.quorel-backup");
  spit(folder / "Quorel-Casa-2024-12-02-1200.quorel-backup", "not a backup");
  // Opens another vault, so the next copy has "Casa" in its name but another vault's id inside.
  // The variable vault still holds the first id.
  open_made("Altro");
  backup_at(2024, 12, 3, "Casa");

  // Of the seven copies the newest three stay, both of 6 January and the one of 5 January, and the
  // four of 1 to 4 January go. The three files from 2024 are older, yet are neither deleted nor
  // counted among the three.
  EXPECT_EQ(auto_backup_prune(folder, "Casa", vault, 3), 4u);
  EXPECT_EQ(names_in(folder), (std::vector<std::string>{
                                  "Quorel-Casa-2024-12-01-1200-100.quorel-backup",
                                  "Quorel-Casa-2024-12-02-1200.quorel-backup",
                                  "Quorel-Casa-2024-12-03-1200.quorel-backup",
                                  "Quorel-Casa-2025-01-05-1200.quorel-backup",
                                  "Quorel-Casa-2025-01-06-1200-1.quorel-backup",
                                  "Quorel-Casa-2025-01-06-1200.quorel-backup",
                              }));
  // A folder that does not exist gives 0 and no exception.
  EXPECT_EQ(auto_backup_prune(tmp / "missing", "Casa", vault, 1), 0u);
}

// Three runs within one minute with keep 1, then a run beside a copy whose name carries a later
// minute (a clock set back, a new time zone): the file just written is the one kept, and the reply
// and the record name it.
TEST_F(AutoBackupTest, PruningNeverDeletesTheBackupJustWritten) {
  ASSERT_TRUE(service_backup_auto_set(*service, on(BackupFrequency::Daily, 1), false));
  // Checks after each run that the folder holds one file and that it is the one the reply names.
  // The stored status must name it too, since a record of a pruned file would point at nothing.
  const auto run_once = [&](const std::string& label) {
    auto r = service_backup_auto_run_now(*service);
    ASSERT_TRUE(r) << label << ": " << r.error().message;
    EXPECT_EQ(names_in(folder), std::vector<std::string>{fs::path(r->path).filename().string()}) << label;
    const auto status = service_backup_auto_get(*service);
    ASSERT_TRUE(status->last_backup_path) << label;
    EXPECT_EQ(*status->last_backup_path, r->path) << label;
    EXPECT_TRUE(fs::exists(*status->last_backup_path)) << label;
  };
  for (int n = 1; n <= 3; ++n) run_once("run " + std::to_string(n) + " in the same minute");
  // By name this copy is newer than the one the next run writes. With keep 1 it still has to go,
  // because the file just written is not up for deletion.
  const auto later = backup_at(2099, 1, 1);
  run_once("beside a later-named copy");
  EXPECT_FALSE(fs::exists(later));
}

// The listing itself passes over links and folders, whatever their header says: a link to a real
// copy of this vault would pass the header check, and a folder is shown to a selection that reads
// no header.
TEST_F(AutoBackupTest, CollectionPassesOverLinksAndFolders) {
  const auto real = backup_at(2025, 1, 1);
  fs::create_symlink(real, folder / "Quorel-Casa-2025-01-03-1200.quorel-backup");
  // A folder and a link to it, both under names that a real copy could have. Together with the
  // link above they make three entries to pass over.
  fs::create_directory(folder / "Quorel-Casa-2025-01-02-1200.quorel-backup");
  fs::create_symlink(folder / "Quorel-Casa-2025-01-02-1200.quorel-backup",
                     folder / "Quorel-Casa-2025-01-04-1200.quorel-backup");
  std::vector<fs::path> found;
  for (const auto& entry : backup_files_collect(folder, "Casa", vault)) found.push_back(entry.path);
  EXPECT_EQ(found, std::vector<fs::path>{real});

  // The selection here refuses each file and only notes what it was handed, so it shows what the
  // listing lets through before a header is read.
  std::vector<std::string> handed;
  (void)backup_files_collect(folder, [&](const fs::path& path) -> std::optional<BackupFileEntry> {
    handed.push_back(path.filename().string());
    return std::nullopt;
  });
  EXPECT_EQ(handed, std::vector<std::string>{real.filename().string()});
  // With keep 1 and one real copy there is nothing to delete. If the links or the folder counted,
  // their later dates would push out the real one.
  EXPECT_EQ(auto_backup_prune(folder, "Casa", vault, 1), 0u);
  EXPECT_EQ(names_in(folder).size(), 4u);
}

TEST(AutoBackupLoad, ABadRecordCostsOnlyItself) {
  testing::TempFolder tmp;
  const auto path = tmp / "auto-backup.json";
  const std::string good(32, 'a');
  // Only the first record is in order. The second has a negative count, the third is switched on
  // without a folder, and the fourth has a frequency that does not exist. The unknown member
  // "other" must not cost the good record.
  const std::string text = R"({"vaults": {")" + good +
                           R"(": {"enabled": false, "frequency": "daily", "folder": null, "keep": 5},
    "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb": {"enabled": true, "keep": -1},
    "cccccccccccccccccccccccccccccccc": {"enabled": true, "frequency": "weekly", "keep": 4},
    "dddddddddddddddddddddddddddddddd": {"frequency": "yearly", "keep": 3}}, "other": [1]})";
  spit(path, text);
  auto store = auto_backup_state_load(path);
  ASSERT_EQ(store.data.vaults.size(), 1u);
  EXPECT_EQ(store.data.vaults.at(good).keep, 5u);
  EXPECT_EQ(store.data.vaults.at(good).frequency, BackupFrequency::Daily);
  // A load writes nothing: the file that could not be read whole is set aside by the next change.
  EXPECT_EQ(slurp(path), text);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);

  // The text breaks off with two braces still open, as after an interrupted write. The record that
  // was complete by then is kept, although it gives only its count.
  spit(path, "{\"vaults\": {\"" + good + "\": {\"keep\": 5}");
  EXPECT_EQ(auto_backup_state_load(path).data.vaults.size(), 1u);
  EXPECT_TRUE(auto_backup_state_load(tmp / "none.json").data.vaults.empty());
}

TEST_F(AutoBackupTest, RunNowAndManualRecord) {
  // Without a folder the run fails, and the failure is recorded even though this vault had no
  // settings yet.
  EXPECT_EQ(service_backup_auto_run_now(*service).error().message, "cartella dei backup automatici non scelta");
  EXPECT_EQ(record().last_error, ErrorKind::InvalidInput);
  // Switched off, but with a folder: the due check would not run, while a run on demand does.
  ASSERT_TRUE(service_backup_auto_set(*service, {false, BackupFrequency::Weekly, folder.string(), 5}, false));
  auto run = service_backup_auto_run_now(*service);
  ASSERT_TRUE(run);
  EXPECT_TRUE(fs::exists(run->path));
  auto status = service_backup_auto_get(*service);
  EXPECT_EQ(status->last_backup_at, run->created_at);
  EXPECT_EQ(status->last_backup_path, run->path);
  EXPECT_FALSE(status->last_error);

  // A backup written elsewhere is recorded as well. Its time, 42, replaces that of the run above,
  // while settings such as the count of 5 stay.
  auto_backup_result_record(*service, vault, {"/elsewhere/x.quorel-backup", 0, 42, true});
  EXPECT_EQ(record().last_backup_at, 42);
  EXPECT_EQ(record().keep, 5u);
}

TEST_F(AutoBackupTest, LockRunsTheDueBackupFirst) {
  ASSERT_TRUE(service_backup_auto_set(*service, on(), false));
  // The backup needs the open vault, so it has to run before the session is closed; one file in
  // the folder afterwards shows that it did.
  lock_with_hooks(*service, records::LockReason::Manual);
  EXPECT_FALSE(is_open());
  EXPECT_EQ(names_in(folder).size(), 1u);
  // No vault open: nothing runs.
  EXPECT_EQ(auto_backup_due_check(*service, clock->unix_now() + 10'000'000), false);
}

// The link step is replaced by a plain function, which can capture nothing, so the latches reach
// it through these globals. They must be set before the function is installed.
std::latch* g_link_entered = nullptr;
std::latch* g_link_release = nullptr;
// Reports that the backup has reached its last step, holds it there until released, then makes the
// real link so that the backup ends as usual.
int blocking_link(const char* from, const char* to) {
  g_link_entered->count_down();
  g_link_release->wait();
  return ::link(from, to);
}

TEST_F(AutoBackupTest, ALockWaitsForARunningBackup) {
  ASSERT_TRUE(service_backup_auto_set(*service, on(), false));
  std::latch entered(1), release(1);
  g_link_entered = &entered;
  g_link_release = &release;
  storage::detail::set_link_function(&blocking_link);
  std::thread backup([&] { (void)auto_backup_due_check(*service, clock->unix_now()); });
  bool started = false;
  // Looks up to 1,000 times, 10 ms apart, about ten seconds in all, because a latch has no wait
  // with a time limit.
  for (int i = 0; i < 1000 && !(started = entered.try_wait()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!started) {
    // The backup may still arrive at the latch, so it is released before the join, which could
    // otherwise wait forever. A thread destroyed without a join would end the whole program.
    release.count_down();
    backup.join();
    storage::detail::set_link_function(nullptr);
    FAIL() << "the backup never started";
  }
  std::atomic<bool> locked{false};
  std::thread locker([&] {
    lock_vault(*service);
    locked = true;
  });
  // Gives the lock time to get through if it were not waiting. A slow machine can only hide such a
  // fault here, not make a good run fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(locked.load());
  // From here the backup can finish and the lock can follow. The single file and the recorded time
  // show that the backup ended whole in spite of the lock.
  release.count_down();
  backup.join();
  locker.join();
  storage::detail::set_link_function(nullptr);
  EXPECT_TRUE(locked.load());
  EXPECT_EQ(names_in(folder).size(), 1u);
  EXPECT_TRUE(record().last_backup_at);
}

// Answers as if each name tried were already taken, so the finished copy can never be moved to its
// place.
int link_always_taken(const char*, const char*) {
  errno = EEXIST;
  return -1;
}

TEST_F(AutoBackupTest, NoTemporaryFolderLeftWhenTheMoveIsRefused) {
  ASSERT_TRUE(service_backup_auto_set(*service, on(), false));
  storage::detail::set_link_function(&link_always_taken);
  auto r = auto_backup_due_check(*service, clock->unix_now());
  // Reset before the first ASSERT, which would leave the test at once and pass the failing link on
  // to the tests after it.
  storage::detail::set_link_function(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(record().last_error, r.error().kind);
  EXPECT_EQ(temp_folders_in(folder), 0u);
  EXPECT_TRUE(names_in(folder).empty());
}


// What a backup folder the user chose may hold beside our leftovers; each kind under its own name.
enum class BackupTempKind { StaleFolder, YoungFolder, UnmarkedFolder, OtherUsersFolder, Link, File, LongerName };

struct BackupTempCase {
  const char* name;
  BackupTempKind kind;
  // True only for what the sweep has to delete; anything else must still be there afterwards.
  bool swept;
};

// A name of ours has six characters after the prefix, as in Ab3dE9. Longer5 has seven and the last
// entry has none, so neither matches, although both are real leftovers in content and age.
constexpr BackupTempCase kBackupTempCases[] = {
    {".quorel-tmp-Ab3dE9", BackupTempKind::StaleFolder, true},
    {".quorel-tmp-Young1", BackupTempKind::YoungFolder, false},  // perhaps another computer's backup
    // Another account's private folder renamed to our name in a shared folder: old enough, and of
    // this user, yet never ours.
    {".quorel-tmp-Privat", BackupTempKind::UnmarkedFolder, false},
    {".quorel-tmp-Other2", BackupTempKind::OtherUsersFolder, false},
    {".quorel-tmp-Link03", BackupTempKind::Link, false},
    {".quorel-tmp-File04", BackupTempKind::File, false},
    {".quorel-tmp-Longer5", BackupTempKind::LongerName, false},
    {".quorel-tmp-", BackupTempKind::LongerName, false},
};

// Sets both times back from the system clock, not from the test's manual one. A link is aged
// itself and not the folder it points to.
void backup_temp_age(const fs::path& p, std::time_t seconds) {
  const std::time_t then = std::time(nullptr) - seconds;
  const timespec times[2] = {{then, 0}, {then, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Fills the backup folder with one entry for each row of the table and checks after a sweep that
// only the marked rows are gone. The folder outside is the target of the link and must keep its
// file.
class BackupTempSweepTest : public AutoBackupTest {
 protected:
  fs::path outside = tmp / "elsewhere";

  void plant() {
    fs::create_directories(outside);
    spit(outside / "precious", "p");
    for (const auto& c : kBackupTempCases) {
      const auto p = folder / c.name;
      // The test plants several times and most entries outlive a sweep, so the old one goes first.
      // For the link this removes the link and not its target.
      fs::remove_all(p);
      switch (c.kind) {
        case BackupTempKind::StaleFolder:
        case BackupTempKind::YoungFolder:
        case BackupTempKind::OtherUsersFolder:
        case BackupTempKind::LongerName: {
          // What a backup killed while it wrote leaves.
          auto made = core::TempDir::create(folder);
          ASSERT_TRUE(made.has_value());
          const fs::path at = made->path();
          spit(at / "backup.quorel-backup", "half a backup");
          // Lets go of the folder without deleting it, as a killed process would, so that it can
          // be renamed to the name in the table.
          core::temp_dir_abandon(*made);
          fs::rename(at, p);
          if (c.kind == BackupTempKind::OtherUsersFolder) {
            // Giving a folder to another user needs root, which is why the test is skipped for
            // anyone else.
            ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
          }
          break;
        }
        // Made by hand and not as a temporary folder, so it lacks what marks one of ours. Its
        // name, age and owner would all fit.
        case BackupTempKind::UnmarkedFolder:
          fs::create_directory(p);
          spit(p / "tesi.odt", "someone's work");
          break;
        case BackupTempKind::Link:
          fs::create_directory_symlink(outside, p);
          break;
        case BackupTempKind::File:
          spit(p, "f");
          break;
      }
      // Comes last, since writing into a folder makes it new again. The young one is an hour old,
      // the others two days.
      backup_temp_age(p, c.kind == BackupTempKind::YoungFolder ? 3600 : 2 * 86400);
    }
    // The target is aged too: if a sweep followed the link, its youth would not save it and the
    // loss would show.
    backup_temp_age(outside, 2 * 86400);
  }

  void expect_swept(std::string_view when) {
    for (const auto& c : kBackupTempCases) {
      // Looks at the entry itself. A plain exists() would follow the link and report on the target
      // instead.
      EXPECT_EQ(fs::exists(fs::symlink_status(folder / c.name)), !c.swept) << when << ": " << c.name;
    }
    EXPECT_EQ(slurp(outside / "precious"), "p") << when;
    EXPECT_EQ(slurp(folder / ".quorel-tmp-Privat" / "tesi.odt"), "someone's work") << when;
  }
};

// A backup killed while it wrote leaves its temporary folder in the user's backup folder. It goes
// before the next backup into that folder, manual or automatic, and with the start's sweep for the
// automatic ones.
TEST_F(BackupTempSweepTest, LeftoversOfInterruptedBackupsGoAtStartAndBeforeEachBackup) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to be made";
  ASSERT_TRUE(service_backup_auto_set(*service, on(), false));
  plant();
  ASSERT_TRUE(service_backup_auto_run_now(*service));
  expect_swept("before an automatic backup");
  // Planted again before each sweep, because the one before has already removed the stale folder.
  plant();
  auto manual = service_backup_create(*service, folder.string(), records::BackupModeDto::Primary, std::nullopt,
                                      std::nullopt, std::nullopt);
  ASSERT_TRUE(manual) << manual.error().message;
  expect_swept("before a manual backup");
  plant();
  // Ends the service and starts another with new doubles on the same folders, so the backup folder
  // can be known only from the stored settings. The places to sweep must include it.
  service.reset();
  Doubles again;
  start_with(again.adapters());
  const auto places = leftover_places(*service);
  EXPECT_TRUE(std::any_of(places.begin(), places.end(), [&](const auto& p) { return p.folder == folder; }));
  core::temp_places_sweep(places);
  expect_swept("at start");
}

}  // namespace
}  // namespace quorel::service::test
