#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "quorel/core/temp_files.hpp"
#include "quorel/records/settings.hpp"
#include "quorel/service/leftovers.hpp"
#include "service_fixture.hpp"
#include "auto_backup_internal.hpp"
#include "cloud_backup_internal.hpp"
#include "error_internal.hpp"
#include "installation_internal.hpp"
#include "state_files_internal.hpp"
#include "unlock_internal.hpp"

namespace quorel::service::test {
namespace {

constexpr std::string_view kFullSettings = R"({
  "autoLockMinutes": 10,
  "lockOnSleep": false,
  "lockOnScreenLock": true,
  "lockOnMinimize": true,
  "clipboardClearSeconds": 45,
  "screenCaptureProtection": false,
  "language": "en",
  "theme": "light",
  "breachCheck": true,
  "quickUnlockDays": 7,
  "updateChannel": "beta",
  "installationStats": false
})";

std::string with(std::string_view text, std::string_view from, std::string_view to) {
  std::string s(text);
  s.replace(s.find(from), from.size(), to);
  return s;
}

// The temporary folders lying in a folder.
std::size_t temp_folders_in(const std::filesystem::path& folder) {
  std::size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().starts_with(core::kTempPrefix)) ++n;
  return n;
}

records::SettingsInput input_of(const Settings& s) {
  records::SettingsInput in;
  in.auto_lock_minutes = s.auto_lock_minutes;
  in.lock_on_sleep = s.lock_on_sleep;
  in.lock_on_screen_lock = s.lock_on_screen_lock;
  in.lock_on_minimize = s.lock_on_minimize;
  in.clipboard_clear_seconds = s.clipboard_clear_seconds;
  in.screen_capture_protection = s.screen_capture_protection;
  in.language = s.language;
  in.theme = s.theme;
  return in;
}

TEST(SettingsBounds, ValidationOrderAndLimits) {
  struct Case {
    std::uint32_t minutes;
    std::uint64_t clear;
    std::uint32_t days;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {240, 10, 1, nullptr},
      {0, 90, 30, nullptr},
      {241, 30, 14, "minuti di blocco automatico fuori dai limiti"},
      {300, 5, 14, "minuti di blocco automatico fuori dai limiti"},
      {5, 9, 14, "tempo di svuotamento degli appunti fuori dai limiti"},
      {5, 91, 14, "tempo di svuotamento degli appunti fuori dai limiti"},
      {5, 30, 0, "giorni dello sblocco rapido fuori dai limiti"},
      {5, 30, 31, "giorni dello sblocco rapido fuori dai limiti"},
  };
  for (const auto& c : cases) {
    Settings s;
    s.auto_lock_minutes = c.minutes;
    s.clipboard_clear_seconds = c.clear;
    s.quick_unlock_days = c.days;
    const auto r = validate_settings(s);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.minutes << " " << c.clear << " " << c.days;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), (AppError{c.error, ErrorKind::InvalidInput}));
    }
  }
}

class StateFilesTest : public ServiceTest {};

TEST_F(StateFilesTest, SettingsFileLoadsOrFallsBackToTheWholeDefaults) {
  std::filesystem::create_directories(app);
  const auto path = app / "settings.json";
  spit(path, kFullSettings);
  auto loaded = load_settings(path).settings;
  EXPECT_EQ(loaded.auto_lock_minutes, 10u);
  EXPECT_EQ(loaded.update_channel, records::UpdateChannel::Beta);
  EXPECT_FALSE(loaded.installation_stats);

  const std::string out_of_range[] = {
      with(kFullSettings, "\"autoLockMinutes\": 10", "\"autoLockMinutes\": 241"),
      with(kFullSettings, "\"clipboardClearSeconds\": 45", "\"clipboardClearSeconds\": 9"),
      with(kFullSettings, "\"quickUnlockDays\": 7", "\"quickUnlockDays\": 31"),
      with(kFullSettings, "\"autoLockMinutes\": 10,", ""),  // a required member missing
      "not json",
  };
  for (const auto& text : out_of_range) {
    spit(path, text);
    EXPECT_EQ(load_settings(path).settings, Settings{}) << text;
  }
  // The four later settings may be left out and take their defaults.
  auto older = with(kFullSettings, ",\n  \"breachCheck\": true,\n  \"quickUnlockDays\": 7,\n  \"updateChannel\": \"beta\",\n  \"installationStats\": false", "");
  spit(path, older);
  loaded = load_settings(path).settings;
  EXPECT_EQ(loaded.auto_lock_minutes, 10u);
  EXPECT_FALSE(loaded.breach_check);
  EXPECT_EQ(loaded.quick_unlock_days, 14u);
  EXPECT_EQ(loaded.update_channel, records::UpdateChannel::Stable);
  EXPECT_TRUE(loaded.installation_stats);
}

TEST_F(StateFilesTest, OutOfRangeClipboardDelayAtStartUpSetsTheDefaultDelay) {
  std::filesystem::create_directories(app);
  spit(app / "settings.json", with(kFullSettings, "\"clipboardClearSeconds\": 45", "\"clipboardClearSeconds\": 5"));
  auto& s = start();
  EXPECT_EQ(s.settings.settings, Settings{});
  EXPECT_EQ(d.clipboard->delay.load(), 30u);
}

TEST_F(StateFilesTest, SettingsSetSavesAtomicallyWithPrivateModes) {
  auto& s = start();
  EXPECT_EQ(mode_of(app), 0700u);
  Settings wanted;
  wanted.auto_lock_minutes = 15;
  wanted.clipboard_clear_seconds = 60;
  wanted.update_channel = records::UpdateChannel::Beta;
  auto in = input_of(wanted);
  in.update_channel = records::UpdateChannel::Beta;
  auto saved = settings_set_run(s, in);
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(*saved, wanted);
  EXPECT_EQ(d.clipboard->delay.load(), 60u);
  const auto path = app / "settings.json";
  EXPECT_EQ(slurp(path), records::settings_record_write(wanted).view());
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(temp_folders_in(app), 0u);
  // Left out, the update channel keeps its stored value.
  auto again = input_of(wanted);
  again.auto_lock_minutes = 20;
  ASSERT_TRUE(settings_set_run(s, again));
  EXPECT_EQ(s.settings.settings.update_channel, records::UpdateChannel::Beta);
  // Out of bounds: refused, nothing changes, not even in memory.
  auto bad = input_of(wanted);
  bad.auto_lock_minutes = 241;
  EXPECT_EQ(settings_set_run(s, bad).error().message, "minuti di blocco automatico fuori dai limiti");
  EXPECT_EQ(s.settings.settings.auto_lock_minutes, 20u);
  EXPECT_EQ(load_settings(path).settings.auto_lock_minutes, 20u);
}

TEST_F(StateFilesTest, AFailedOrTornWriteLeavesTheOldFileReadable) {
  auto& s = start();
  Settings first;
  first.auto_lock_minutes = 9;
  ASSERT_TRUE(settings_set_run(s, input_of(first)));
  const auto path = app / "settings.json";
  const std::string before = slurp(path);
  // A crash after the temporary file was written, before the rename: a torn leftover.
  spit(app / "settings.json.tmp", "{\"autoLockMin");
  EXPECT_EQ(load_settings(path).settings.auto_lock_minutes, 9u);
  // The temporary file cannot be flushed: the answer is the error, the file and memory stay, and
  // the temporary folder goes.
  detail::set_sync_function([](int) {
    errno = EIO;
    return -1;
  });
  Settings second;
  second.auto_lock_minutes = 12;
  auto failed = settings_set_run(s, input_of(second));
  detail::set_sync_function(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Io);
  EXPECT_EQ(slurp(path), before);
  EXPECT_EQ(s.settings.settings.auto_lock_minutes, 9u);
  EXPECT_EQ(temp_folders_in(app), 0u);
}

// Two writers of one settings file (the window and the command runner, say) and a reader: the
// reader only ever finds a whole file, old or new, never an empty or cut one.
TEST_F(StateFilesTest, TwoWritersNeverLetAReaderSeeAPartialFile) {
  std::filesystem::create_directories(app);
  const auto path = app / "settings.json";
  // Large enough that a write is not one system call's worth of luck.
  const std::string texts[] = {std::string(200000, 'a'), std::string(150000, 'b'), std::string(100000, 'c')};
  ASSERT_TRUE(write_json_atomic(path, texts[0]));
  std::atomic<int> writers_left{2};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (writers_left.load() > 0 || reads.load() < 100) {
      const std::string seen = slurp(path);
      if (seen != texts[0] && seen != texts[1] && seen != texts[2]) ++torn;
      ++reads;
    }
  });
  auto writer = [&](const std::string& text) {
    for (int i = 0; i < 300; ++i) EXPECT_TRUE(write_json_atomic(path, text));
    --writers_left;
  };
  std::thread first(writer, texts[1]);
  std::thread second(writer, texts[2]);
  first.join();
  second.join();
  reader.join();
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
  EXPECT_EQ(temp_folders_in(app), 0u);
}

// A writer killed anywhere in its write leaves the whole old file or the whole new one; what it
// left in its temporary folder is the start's sweep's to remove.
TEST_F(StateFilesTest, AKilledWriterLeavesAWholeFile) {
  std::filesystem::create_directories(app);
  ASSERT_FALSE(core::temp_key_load(app));
  const auto path = app / "settings.json";
  const std::string texts[] = {std::string(300000, 'a'), std::string(200000, 'b')};
  ASSERT_TRUE(write_json_atomic(path, texts[0]));
  // Killed at a step: with every byte written, just before the flush and the rename.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    detail::set_sync_function([](int) -> int { return ::kill(::getpid(), SIGKILL); });
    (void)write_json_atomic(path, texts[1]);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(slurp(path), texts[0]);
  EXPECT_EQ(temp_folders_in(app), 1u);
  const core::TempSweepPlace places[] = {{app, 0}};
  core::temp_places_sweep(places);
  EXPECT_EQ(temp_folders_in(app), 0u);

  // Killed wherever it is: a writer going on and on, killed once it was seen to have written.
  child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0;; ++i) (void)write_json_atomic(path, texts[i % 2]);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (slurp(path) != texts[1] && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ::kill(child, SIGKILL);
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string left = slurp(path);
  EXPECT_TRUE(left == texts[0] || left == texts[1]) << "the file holds " << left.size() << " bytes";
}

// A FIFO or a link lying at a name older writes used stalls nothing and fails nothing: each write
// has a fresh name of its own. Waited for with a deadline; a stalled write is freed by a reader.
TEST_F(StateFilesTest, AFifoOrALinkAtATemporaryNameWedgesNoWrite) {
  std::filesystem::create_directories(app);
  const auto fifo = app / "settings.json.tmp";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto outside = tmp / "elsewhere.txt";
  spit(outside, "not ours");
  std::filesystem::create_symlink(outside, app / "auto-backup.json.tmp");
  auto& s = start();
  Settings next;
  next.auto_lock_minutes = 17;
  auto done = std::async(std::launch::async, [&] { return settings_set_run(s, input_of(next)); });
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    const int unblock = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    (void)done.wait_for(std::chrono::seconds(5));
    if (unblock >= 0) ::close(unblock);
    FAIL() << "settings_set did not return within 20 s with a FIFO at settings.json.tmp";
  }
  auto saved = done.get();
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(load_settings(app / "settings.json").settings.auto_lock_minutes, 17u);
  EXPECT_TRUE(write_json_atomic(app / "auto-backup.json", "{}"));
  EXPECT_EQ(slurp(app / "auto-backup.json"), "{}");
  EXPECT_EQ(slurp(outside), "not ours");
}

TEST_F(StateFilesTest, WithoutAnApplicationFolderEverythingStaysInMemory) {
  with_app_folder = false;
  auto& s = start();
  Settings wanted;
  wanted.auto_lock_minutes = 1;
  ASSERT_TRUE(settings_set_run(s, input_of(wanted)));
  EXPECT_EQ(s.settings.settings.auto_lock_minutes, 1u);
  storage::StorageError wrong{core::CoreError(core::CoreErrorKind::Decrypt)};
  EXPECT_EQ(unlock_failure_record(s, wrong), unlock_failed_error());
  EXPECT_EQ(s.attempts.failures, 1u);
  EXPECT_FALSE(std::filesystem::exists(app));
}

TEST_F(StateFilesTest, InstallationStatisticsFollowTheSetting) {
  auto& s = start();
  const auto path = app / "installation.json";
  // Statistics are on by default: the id exists before any command ran.
  ASSERT_TRUE(s.installation.saved.id);
  const auto first_id = *s.installation.saved.id;
  EXPECT_EQ(first_id.size(), 36u);
  EXPECT_NE(slurp(path).find(first_id), std::string::npos);
  EXPECT_EQ(mode_of(path), 0600u);
  auto off = input_of(Settings{});
  off.installation_stats = false;
  ASSERT_TRUE(settings_set_run(s, off));
  EXPECT_FALSE(s.installation.saved.id);
  EXPECT_EQ(s.installation.saved.pending_deletes, std::vector<std::string>{first_id});
  auto on = input_of(Settings{});
  on.installation_stats = true;
  ASSERT_TRUE(settings_set_run(s, on));
  ASSERT_TRUE(s.installation.saved.id);
  EXPECT_NE(*s.installation.saved.id, first_id);
}

TEST_F(StateFilesTest, AttemptFileForms) {
  std::filesystem::create_directories(app);
  const auto path = app / "unlock-attempts.json";
  const std::int64_t now = 1'800'000'000;
  EXPECT_EQ(load_unlock_attempts(path, now).failures, 0u);  // missing
  struct Case {
    std::string text;
    std::uint32_t failures;
    std::int64_t last;
  };
  const Case cases[] = {
      {R"({"failures":6,"lastFailure":1700000000})", 6, 1'700'000'000},
      {R"({"lastFailure":5,"failures":2,"other":true})", 2, 5},
      {R"({"failures":6})", 21, now},
      {R"({"failures":-1,"lastFailure":0})", 21, now},
      {R"({"failures":"6","lastFailure":0})", 21, now},
      {"", 21, now},
      {"{\"failures\":6,\"lastFail", 21, now},
  };
  for (const auto& c : cases) {
    spit(path, c.text);
    const auto a = load_unlock_attempts(path, now);
    EXPECT_EQ(a.failures, c.failures) << c.text;
    EXPECT_EQ(a.last_failure, c.last) << c.text;
  }
  // An unreadable file counts as the worst, not as none.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(load_unlock_attempts(path, now).failures, 21u);
  std::filesystem::remove(path);

  UnlockAttempts a;
  a.path = path;
  a.failures = 3;
  a.last_failure = 42;
  save_unlock_attempts(a);
  EXPECT_EQ(slurp(path), R"({"failures":3,"lastFailure":42})");
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(temp_folders_in(app), 0u);
}

}  // namespace
}  // namespace quorel::service::test

namespace quorel::service::test {
namespace {

// What the start's sweep may meet in the application folder; each kind under its own name.
enum class StateTempKind { OurFolder, UnmarkedFolder, OtherUsersFolder, OldTempFile, Link, Fifo };

struct StateTempCase {
  const char* name;
  StateTempKind kind;
  bool swept;
};

constexpr StateTempCase kStateTempCases[] = {
    {".quorel-tmp-Sett01", StateTempKind::OurFolder, true},
    {".quorel-tmp-Clou02", StateTempKind::OurFolder, true},
    {".quorel-tmp-Priv03", StateTempKind::UnmarkedFolder, false},
    {".quorel-tmp-Othe04", StateTempKind::OtherUsersFolder, false},
    {"settings.json.tmp", StateTempKind::OldTempFile, false},  // no mark: never ours to judge
    {"vaults.json.tmp", StateTempKind::Link, false},
    {".quorel-tmp-Link05", StateTempKind::Link, false},
    {"other-state.json.tmp", StateTempKind::Fifo, false},
};

class StateTempSweepTest : public StateFilesTest {
 protected:
  std::filesystem::path outside = tmp / "elsewhere.txt";

  void plant() {
    std::filesystem::create_directories(app);
    ASSERT_FALSE(core::temp_key_load(app));
    spit(outside, "not ours to remove");
    for (const auto& c : kStateTempCases) {
      const auto p = app / c.name;
      std::error_code ec;
      std::filesystem::remove_all(p, ec);
      switch (c.kind) {
        case StateTempKind::OurFolder:
        case StateTempKind::OtherUsersFolder: {
          // What a write killed before its rename leaves.
          auto file = core::TempFile::create(app / "settings.json");
          ASSERT_TRUE(file.has_value());
          ASSERT_TRUE(file->write(std::string_view("{\"torn")));
          const auto made = file->dir().path();
          core::temp_dir_abandon(file->dir());
          std::filesystem::rename(made, p);
          if (c.kind == StateTempKind::OtherUsersFolder) {
            ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
          }
          break;
        }
        case StateTempKind::UnmarkedFolder:
          std::filesystem::create_directory(p);
          spit(p / "settings.json", "{\"torn");
          break;
        case StateTempKind::OldTempFile:
          spit(p, "{\"torn");
          break;
        case StateTempKind::Link:
          std::filesystem::create_symlink(outside, p);
          break;
        case StateTempKind::Fifo:
          ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
          break;
      }
    }
  }

  void expect_swept(std::string_view when) {
    for (const auto& c : kStateTempCases) {
      std::error_code ec;
      EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(app / c.name, ec)), !c.swept)
          << when << ": " << c.name;
    }
    EXPECT_EQ(slurp(outside), "not ours to remove") << when;
  }
};

// Leftovers of state-file writes go with the start's sweep, on its own thread; writes meanwhile
// neither wait for it nor trip over what lies there.
TEST_F(StateTempSweepTest, LeftoversOfStateFileWritesGoWithTheStartsSweep) {
  if (::geteuid() != 0) GTEST_SKIP() << "a folder of another user needs root to be made";
  plant();
  auto& s = start();
  // Not while the service is made: that is on the window's thread.
  EXPECT_TRUE(std::filesystem::exists(app / ".quorel-tmp-Sett01"));
  Settings next;
  next.auto_lock_minutes = 7;
  ASSERT_TRUE(settings_set_run(s, input_of(next)));
  ASSERT_FALSE(leftovers_sweep_start(service));
  const auto swept_all = [&] {
    return std::none_of(std::begin(kStateTempCases), std::end(kStateTempCases),
                        [&](const StateTempCase& c) { return c.swept && std::filesystem::exists(app / c.name); });
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!swept_all() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(swept_all()) << "the start's sweep did not take our leftovers within 20 s";
  expect_swept("at start");
  EXPECT_EQ(load_settings(app / "settings.json").settings.auto_lock_minutes, 7u);
}

// What the state-file write flushed, in order: a file or a folder, and what the target held then.
struct SyncSeen {
  bool folder;
  ino_t inode;
  std::string target;
};
std::vector<SyncSeen> g_syncs_seen;
std::filesystem::path g_sync_target;

int sync_recorded(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  g_syncs_seen.push_back({S_ISDIR(st.st_mode), st.st_ino, slurp(g_sync_target)});
  return ::fsync(fd);
}

struct SyncSeam {
  SyncSeam() { detail::set_sync_function(&sync_recorded); }
  ~SyncSeam() { detail::set_sync_function(nullptr); }
};

// After the rename the folder is flushed too, or a crash may bring back the old file (or none).
TEST_F(StateFilesTest, TheFolderIsFlushedAfterTheRename) {
  auto& s = start();
  const auto path = app / "settings.json";
  g_sync_target = path;
  g_syncs_seen.clear();
  Settings next;
  next.auto_lock_minutes = 33;
  {
    SyncSeam seam;
    ASSERT_TRUE(settings_set_run(s, input_of(next)));
  }
  const std::string written(records::settings_record_write(next).view());
  struct stat folder {};
  ASSERT_EQ(::stat(app.c_str(), &folder), 0);
  ASSERT_GE(g_syncs_seen.size(), 2u);
  const auto& file = g_syncs_seen[g_syncs_seen.size() - 2];
  const auto& last = g_syncs_seen.back();
  EXPECT_FALSE(file.folder);
  EXPECT_NE(file.target, written);  // the file itself, before the rename
  EXPECT_TRUE(last.folder);
  EXPECT_EQ(last.inode, folder.st_ino);
  EXPECT_EQ(last.target, written);  // the folder, after the rename
}

// Two programs on one application folder, each with the files loaded at its start: the one that
// writes later never undoes the other's change with its stale copy, in the settings, the vault
// list and the automatic-backup records alike.
TEST_F(StateFilesTest, TwoProgramsKeepEachOthersChangesInEveryStateFile) {
  auto& window = start();
  Doubles runner_doubles;
  ServiceFolders folders;
  folders.vaults = vaults;
  folders.app_version = "0.1.0";
  folders.app_folder = app;
  ServiceOptions options;
  options.clock = clock;
  auto runner = service_new(std::move(folders), runner_doubles.adapters(), std::move(options));

  // Settings: the window picks the beta channel; the runner, which does not send the channel,
  // changes the lock delay.
  auto beta = input_of(Settings{});
  beta.update_channel = records::UpdateChannel::Beta;
  ASSERT_TRUE(settings_set_run(window, beta));
  Settings seven;
  seven.auto_lock_minutes = 7;
  ASSERT_TRUE(settings_set_run(*runner, input_of(seven)));
  const auto settings = load_settings(app / "settings.json").settings;
  EXPECT_EQ(settings.update_channel, records::UpdateChannel::Beta) << "the window's channel was undone";
  EXPECT_EQ(settings.auto_lock_minutes, 7u);

  // The vault list: each adds a vault kept elsewhere.
  {
    std::lock_guard lock(window.registry_lock);
    ASSERT_TRUE(registry_external_add(window.registry, "/altrove/lavoro.quorel", false));
  }
  {
    std::lock_guard lock(runner->registry_lock);
    ASSERT_TRUE(registry_external_add(runner->registry, "/altrove/casa.quorel", false));
  }
  EXPECT_EQ(registry_load(app / "vaults.json").data.external,
            (std::vector<std::filesystem::path>{"/altrove/lavoro.quorel", "/altrove/casa.quorel"}));

  // Automatic backups: the window sets a vault's schedule, the runner records a manual backup of it.
  core::Id vault{};
  vault.fill(3);
  records::VaultBackupState schedule;
  schedule.enabled = true;
  schedule.folder = "/copie";
  schedule.keep = 5;
  {
    std::lock_guard lock(window.auto_backup_lock);
    ASSERT_TRUE(auto_backup_state_store(window.auto_backup, vault, schedule));
  }
  auto_backup_result_record(*runner, vault, records::BackupResult{"/copie/casa.quorel-backup", 3, 1234, true});
  const auto backup = auto_backup_state_get(auto_backup_state_load(app / "auto-backup.json"), vault);
  EXPECT_TRUE(backup.enabled) << "the window's schedule was undone";
  EXPECT_EQ(backup.keep, 5u);
  EXPECT_EQ(backup.last_backup_at, 1234);
}

// A holder that does not let go makes a change fail after a while, with a text that says why,
// instead of hanging the program.
TEST_F(StateFilesTest, AStateFileHeldByAnotherProgramFailsTheChangeInsteadOfHanging) {
  auto& s = start();
  const auto lock_path = app / "settings.json.lock";
  const int other = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  // A separate open file: the same as another process's hold.
  ASSERT_EQ(::flock(other, LOCK_EX), 0);
  Settings next;
  next.auto_lock_minutes = 11;
  auto done = std::async(std::launch::async, [&] { return settings_set_run(s, input_of(next)); });
  const bool ended = done.wait_for(kStateLockWait + std::chrono::seconds(20)) == std::future_status::ready;
  ::close(other);
  ASSERT_TRUE(ended) << "settings_set still waited for the lock 20 s after its own limit";
  auto failed = done.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Io);
  EXPECT_EQ(failed.error().message, "file di stato settings.json in uso da un altro programma: riprova");
  ASSERT_TRUE(settings_set_run(s, input_of(next))) << "the lock, once let go, is taken again";
  EXPECT_EQ(load_settings(app / "settings.json").settings.auto_lock_minutes, 11u);
}

// ---- Failed reads, damaged files and locks that cannot be used ----

// The seams of these tests: the state file whose reads fail (and how), flock(2), and the log.
std::mutex g_seam_mutex;
std::string g_failing_name;
int g_failing_errno = 0;
std::vector<std::string> g_log_lines;

int read_fault(const std::filesystem::path& path) {
  std::lock_guard lock(g_seam_mutex);
  return path.filename() == g_failing_name ? g_failing_errno : 0;
}

void log_capture(const std::string& line) {
  std::lock_guard lock(g_seam_mutex);
  g_log_lines.push_back(line);
}

class Seams {
 public:
  Seams() {
    detail::set_read_fault(&read_fault);
    detail::set_state_log_function(&log_capture);
  }
  ~Seams() {
    detail::set_read_fault(nullptr);
    detail::set_state_log_function(nullptr);
    detail::set_flock_function(nullptr);
    fail_reads("", 0);
    std::lock_guard lock(g_seam_mutex);
    g_log_lines.clear();
  }
  Seams(const Seams&) = delete;
  Seams& operator=(const Seams&) = delete;

  // Reads of the file named `name` fail with `error` (none: reads work).
  void fail_reads(std::string name, int error) {
    std::lock_guard lock(g_seam_mutex);
    g_failing_name = std::move(name);
    g_failing_errno = error;
  }
  std::vector<std::string> log() {
    std::lock_guard lock(g_seam_mutex);
    return g_log_lines;
  }
  void clear_log() {
    std::lock_guard lock(g_seam_mutex);
    g_log_lines.clear();
  }
};

// What lies beside a state file under a set-aside name.
std::vector<std::filesystem::path> asides_of(const std::filesystem::path& file) {
  std::vector<std::filesystem::path> out;
  const std::string prefix = file.filename().string() + ".aside-";
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path()))
    if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
  return out;
}

bool has_line(const std::vector<std::string>& lines, std::string_view a, std::string_view b) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(a) != std::string::npos && l.find(b) != std::string::npos; });
}

core::Id vault_n(std::uint8_t n) {
  core::Id id{};
  id.fill(n);
  return id;
}

// Each shared state file with the program's own changes: two that seed it with two records, a
// third that changes one record, and what the file must hold once all three are in.
struct SharedFile {
  const char* name;
  std::function<AppResult<void>(AppService&)> seed_first;
  std::function<AppResult<void>(AppService&)> seed_second;
  std::function<AppResult<void>(AppService&)> change;
  std::function<void(const std::filesystem::path& app, bool seeded)> expect_changed;
};

records::SettingsInput settings_input(std::uint32_t minutes) {
  Settings s;
  s.auto_lock_minutes = minutes;
  return input_of(s);
}

AppResult<void> settings_change(AppService& s, const records::SettingsInput& in) {
  auto r = settings_set_run(s, in);
  if (!r) return std::unexpected(r.error());
  return {};
}

AppResult<void> external_add(AppService& s, const char* path) {
  std::lock_guard lock(s.registry_lock);
  return registry_external_add(s.registry, path, false);
}

AppResult<void> auto_backup_change(AppService& s, std::uint8_t vault, const std::function<void(records::VaultBackupState&)>& edit) {
  std::lock_guard lock(s.auto_backup_lock);
  auto r = auto_backup_state_change(s.auto_backup, vault_n(vault), edit);
  if (!r) return std::unexpected(r.error());
  return {};
}

AppResult<void> cloud_change(AppService& s, std::uint8_t vault, const std::function<void(records::CloudVaultState&)>& edit) {
  std::lock_guard lock(s.cloud.lock);
  auto r = cloud_state_change(s, vault_n(vault), edit);
  if (!r) return std::unexpected(r.error());
  return {};
}

const std::vector<SharedFile>& shared_files() {
  static const std::vector<SharedFile> files = {
      {"settings.json",
       [](AppService& s) {
         auto in = settings_input(3);
         in.update_channel = records::UpdateChannel::Beta;
         return settings_change(s, in);
       },
       [](AppService& s) {
         auto in = settings_input(4);
         in.installation_stats = false;
         in.quick_unlock_days = 3;
         return settings_change(s, in);
       },
       // Without the optional members: they stay as the file holds them.
       [](AppService& s) { return settings_change(s, settings_input(7)); },
       [](const std::filesystem::path& app, bool seeded) {
         const auto loaded = load_settings(app / "settings.json").settings;
         EXPECT_EQ(loaded.auto_lock_minutes, 7u);
         if (!seeded) return;
         EXPECT_EQ(loaded.update_channel, records::UpdateChannel::Beta);
         EXPECT_FALSE(loaded.installation_stats);
         EXPECT_EQ(loaded.quick_unlock_days, 3u);
       }},
      {"vaults.json", [](AppService& s) { return external_add(s, "/altrove/a.quorel"); },
       [](AppService& s) { return external_add(s, "/altrove/b.quorel"); },
       [](AppService& s) { return external_add(s, "/altrove/c.quorel"); },
       [](const std::filesystem::path& app, bool seeded) {
         const auto external = registry_load(app / "vaults.json").data.external;
         using Paths = std::vector<std::filesystem::path>;
         const Paths all = {"/altrove/a.quorel", "/altrove/b.quorel", "/altrove/c.quorel"};
         EXPECT_EQ(external, seeded ? all : Paths{"/altrove/c.quorel"});
       }},
      {"auto-backup.json",
       [](AppService& s) {
         return auto_backup_change(s, 1, [](records::VaultBackupState& r) {
           r.enabled = true;
           r.folder = "/copie/uno";
         });
       },
       [](AppService& s) {
         return auto_backup_change(s, 2, [](records::VaultBackupState& r) {
           r.enabled = true;
           r.folder = "/copie/due";
         });
       },
       [](AppService& s) { return auto_backup_change(s, 1, [](records::VaultBackupState& r) { r.last_backup_at = 42; }); },
       [](const std::filesystem::path& app, bool seeded) {
         const auto store = auto_backup_state_load(app / "auto-backup.json");
         EXPECT_EQ(auto_backup_state_get(store, vault_n(1)).last_backup_at, 42);
         EXPECT_EQ(auto_backup_state_get(store, vault_n(1)).enabled, seeded);
         EXPECT_EQ(auto_backup_state_get(store, vault_n(2)).enabled, seeded);
       }},
      {"cloud-backup.json", [](AppService& s) { return cloud_change(s, 1, [](auto& r) { r.enabled = false; }); },
       [](AppService& s) { return cloud_change(s, 2, [](auto& r) { r.enabled = false; }); },
       [](AppService& s) { return cloud_change(s, 1, [](auto& r) { r.last_attempt_at = 500; }); },
       [](const std::filesystem::path& app, bool seeded) {
         const auto map = cloud_state_load(app / "cloud-backup.json");
         EXPECT_EQ(cloud_state_get(map, vault_n(1)).last_attempt_at, 500);
         EXPECT_EQ(cloud_state_get(map, vault_n(1)).enabled, !seeded);
         EXPECT_EQ(cloud_state_get(map, vault_n(2)).enabled, !seeded);
       }},
  };
  return files;
}

// A change whose read of the file fails (EIO, EACCES, no descriptors, no memory: through the seam;
// a folder or a FIFO in the file's place: for real) writes nothing, answers an error that names the
// file, and leaves the program's copy usable: once the file reads again the change keeps every
// record.
TEST_F(StateFilesTest, AFailedReadFailsTheChangeAndWritesNothingInEveryStateFile) {
  enum class Failure { Seam, Folder, Fifo };
  const struct {
    const char* what;
    Failure failure;
    int error;
  } failures[] = {
      {"EIO", Failure::Seam, EIO},          {"EACCES", Failure::Seam, EACCES}, {"EMFILE", Failure::Seam, EMFILE},
      {"ENOMEM", Failure::Seam, ENOMEM},    {"a folder", Failure::Folder, 0},  {"a FIFO", Failure::Fifo, 0},
  };
  Seams seams;
  for (const auto& file : shared_files()) {
    for (const auto& f : failures) {
      SCOPED_TRACE(std::string(file.name) + ", " + f.what);
      std::filesystem::remove_all(app);
      Doubles fresh;
      auto& s = start_with(fresh.adapters());
      const auto path = app / file.name;
      ASSERT_TRUE(file.seed_first(s));
      ASSERT_TRUE(file.seed_second(s));
      const std::string before = slurp(path);
      const auto moved = tmp / "kept-away";
      if (f.failure == Failure::Seam) {
        seams.fail_reads(file.name, f.error);
      } else {
        std::filesystem::rename(path, moved);
        if (f.failure == Failure::Folder) std::filesystem::create_directory(path);
        else ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      }
      auto failed = file.change(s);
      seams.fail_reads("", 0);
      ASSERT_FALSE(failed) << "the change answered ok without reading the file";
      EXPECT_NE(failed.error().message.find(std::string("file di stato ") + file.name), std::string::npos)
          << failed.error().message;
      if (f.failure != Failure::Seam) {
        const auto type = std::filesystem::symlink_status(path).type();
        EXPECT_EQ(type, f.failure == Failure::Folder ? std::filesystem::file_type::directory
                                                      : std::filesystem::file_type::fifo)
            << "replaced what lay at the name";
        std::filesystem::remove_all(path);
        std::filesystem::rename(moved, path);
      }
      EXPECT_EQ(slurp(path), before) << "written over a file that could not be read";
      EXPECT_TRUE(asides_of(path).empty());
      ASSERT_TRUE(file.change(s));
      file.expect_changed(app, true);
    }
  }
}

// A file that reads but is not the record is kept aside, with a log line, before the change that
// replaces it; the change then starts from the defaults (or, for the automatic backups, from the
// records that did read).
TEST_F(StateFilesTest, ADamagedFileIsSetAsideBeforeAChangeReplacesIt) {
  Seams seams;
  for (const auto& file : shared_files()) {
    SCOPED_TRACE(file.name);
    std::filesystem::remove_all(app);
    std::filesystem::create_directories(app);
    const auto path = app / file.name;
    const std::string damaged = "{\"rotto";
    spit(path, damaged);
    Doubles fresh;
    auto& s = start_with(fresh.adapters());
    EXPECT_EQ(slurp(path), damaged) << "the start wrote over it";
    EXPECT_TRUE(asides_of(path).empty()) << "set aside before any change";
    ASSERT_TRUE(file.change(s));
    const auto asides = asides_of(path);
    ASSERT_EQ(asides.size(), 1u);
    EXPECT_EQ(slurp(asides[0]), damaged);
    EXPECT_TRUE(has_line(seams.log(), file.name, asides[0].filename().string()));
    file.expect_changed(app, false);
    ASSERT_TRUE(file.change(s));
    EXPECT_EQ(asides_of(path).size(), 1u) << "a file that reads is not set aside";
  }

  // A copy that cannot be set aside keeps the file from being replaced.
  std::filesystem::remove_all(app);
  std::filesystem::create_directories(app);
  const std::string damaged = "[\"rotto\"]";
  spit(app / "vaults.json", damaged);
  {
    Doubles fresh;
    auto& s = start_with(fresh.adapters());
    static std::atomic<int> syncs{0};
    syncs = 0;
    detail::set_sync_function([](int fd) {
      if (syncs++ > 0) return ::fsync(fd);
      errno = EIO;  // the set-aside copy's first flush
      return -1;
    });
    auto failed = external_add(s, "/altrove/d.quorel");
    detail::set_sync_function(nullptr);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("file di stato vaults.json"), std::string::npos) << failed.error().message;
    EXPECT_EQ(slurp(app / "vaults.json"), damaged) << "replaced without a copy set aside";
    EXPECT_TRUE(asides_of(app / "vaults.json").empty());
  }

  // A record of the automatic backups that does not read costs only itself.
  std::filesystem::remove_all(app);
  std::filesystem::create_directories(app);
  const std::string good(32, 'a');
  const std::string text = R"({"vaults": {")" + good + R"(": {"enabled": false, "keep": 5},
    "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb": {"enabled": true, "keep": "many"}}})";
  spit(app / "auto-backup.json", text);
  auto& s = start();
  core::Id kept{};
  kept.fill(0xaa);
  ASSERT_TRUE(auto_backup_change(s, 1, [](records::VaultBackupState& r) { r.keep = 9; }));
  const auto asides = asides_of(app / "auto-backup.json");
  ASSERT_EQ(asides.size(), 1u);
  EXPECT_EQ(slurp(asides[0]), text);
  const auto store = auto_backup_state_load(app / "auto-backup.json");
  EXPECT_EQ(auto_backup_state_get(store, kept).keep, 5u);
  EXPECT_EQ(auto_backup_state_get(store, vault_n(1)).keep, 9u);
  EXPECT_EQ(store.data.vaults.size(), 2u);
}

// At start a file that cannot be read gives the defaults in memory only: nothing is written over
// it, and nothing follows from values it may hold. The statistics switch decides the installation
// id: settings that cannot be read neither make an id nor retire one.
TEST_F(StateFilesTest, AFileUnreadAtStartIsNeverWrittenOverNorActedOn) {
  Seams seams;
  const std::string pending = "{\n  \"pendingDeletes\": [\n    \"00000000-0000-4000-8000-000000000002\"\n  ]\n}";
  const std::string current = "{\n  \"id\": \"00000000-0000-4000-8000-000000000001\"\n}";
  Settings off;
  off.installation_stats = false;
  const std::string settings_off(records::settings_record_write(off).view());
  const std::string settings_on(records::settings_record_write(Settings{}).view());
  const struct {
    const char* what;
    const char* failing;
    std::string settings;
    std::string installation;
  } cases[] = {
      {"settings unread, statistics off and an id retired", "settings.json", settings_off, pending},
      {"settings unread, statistics off and an id current", "settings.json", settings_off, current},
      {"installation unread, statistics on", "installation.json", settings_on, current},
      {"installation unread, statistics off", "installation.json", settings_off, current},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(app);
    std::filesystem::create_directories(app);
    spit(app / "settings.json", c.settings);
    spit(app / "installation.json", c.installation);
    seams.clear_log();
    seams.fail_reads(c.failing, EIO);
    Doubles fresh;
    auto& s = start_with(fresh.adapters());
    EXPECT_EQ(slurp(app / "installation.json"), c.installation) << "the start wrote the installation";
    EXPECT_EQ(slurp(app / "settings.json"), c.settings);
    auto id = installation_id_current(s);
    EXPECT_TRUE(!id || !*id) << "an id would be sent: " << **id;
    EXPECT_EQ(slurp(app / "installation.json"), c.installation) << "the update check wrote the installation";
    EXPECT_TRUE(has_line(seams.log(), c.failing, "predefiniti"));
    seams.fail_reads("", 0);
  }

  // Once it reads again, the stored id is the one used, never a new one.
  auto id = installation_id_current(*service);
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, std::optional<std::string>()) << "statistics are off in the last case";
  auto on = input_of(Settings{});
  on.installation_stats = true;
  ASSERT_TRUE(settings_set_run(*service, on));
  EXPECT_EQ(installation_id_current(*service).value(), "00000000-0000-4000-8000-000000000001");
}

// A vault of this path taken off the list once: a new one made under it must be listed.
AppResult<void> hidden_add(AppService& s, const std::filesystem::path& path) {
  std::lock_guard lock(s.registry_lock);
  return registry_change(s.registry, [&](records::RegistryData& data) -> AppResult<void> {
    data.hidden.push_back(path);
    return {};
  });
}

// On a file system without locks (flock fails with ENOLCK) every change goes through, and says so
// once in the log.
TEST_F(StateFilesTest, WithoutLocksOnTheFileSystemChangesGoOnAndAreLoggedOnce) {
  Seams seams;
  auto& s = start();
  // A vault of this name was taken off the list once; a new one made under it must be listed.
  const auto file_name = validate_vault_name("Nuova");
  ASSERT_TRUE(file_name);
  ASSERT_TRUE(hidden_add(s, vaults / *file_name));
  detail::set_flock_function([](int, int) {
    errno = ENOLCK;
    return -1;
  });
  for (const auto& file : shared_files()) {
    SCOPED_TRACE(file.name);
    ASSERT_TRUE(file.seed_first(s));
    ASSERT_TRUE(file.seed_second(s));
    ASSERT_TRUE(file.change(s));
    file.expect_changed(app, true);
  }
  const auto [id, secret_key] = create("Nuova");
  EXPECT_TRUE(registry_load(app / "vaults.json").data.hidden.empty()) << "the new vault's listing was dropped";
  auto listed = vault_list_run(s);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [&](const records::VaultInfo& v) { return v.id == id; }));
  const auto lines = seams.log();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("blocchi") != std::string::npos; }),
            1);
}

// A new vault whose listing cannot be written (its list cannot be read) is not answered as made:
// the call names the list, and neither the file nor its Secret Key stays behind.
TEST_F(StateFilesTest, AVaultWhoseListingFailsIsNotAnsweredAsMade) {
  Seams seams;
  auto& s = start();
  const auto file_name = validate_vault_name("Nuova");
  ASSERT_TRUE(file_name);
  ASSERT_TRUE(hidden_add(s, vaults / *file_name));
  const auto keys_before = d.store->size();
  seams.fail_reads("vaults.json", EIO);
  auto made = vault_create_run(s, "Nuova", secret(kPassword));
  ASSERT_FALSE(made) << "a vault was answered as made while its listing was dropped";
  EXPECT_NE(made.error().message.find("vaults.json"), std::string::npos) << made.error().message;
  EXPECT_FALSE(std::filesystem::exists(vaults / *file_name));
  EXPECT_EQ(d.store->size(), keys_before) << "the new vault's keys stayed behind";
  seams.fail_reads("", 0);
  const auto [id, secret_key] = create("Nuova");
  EXPECT_TRUE(registry_load(app / "vaults.json").data.hidden.empty());
}

// What lies at a lock's name and cannot serve (a link, a folder, a FIFO, a file of another user
// that this one cannot open, as a run under sudo leaves) is set aside and made anew, with a log
// line; the change goes through, and what a link points to is left alone.
TEST_F(StateFilesTest, ALockThatCannotBeUsedIsSetAsideAndMadeAnew) {
  enum class Kind { Link, Folder, Fifo, OtherUsers };
  const struct {
    const char* what;
    Kind kind;
  } cases[] = {
      {"a link", Kind::Link}, {"a folder", Kind::Folder}, {"a FIFO", Kind::Fifo}, {"root's file", Kind::OtherUsers}};
  Seams seams;
  const auto outside = tmp / "elsewhere.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.kind == Kind::OtherUsers && ::geteuid() != 0) continue;  // a file of another user needs root
    std::filesystem::remove_all(app);
    std::filesystem::create_directories(app);
    spit(outside, "not ours");
    const auto lock = app / "settings.json.lock";
    switch (c.kind) {
      case Kind::Link: std::filesystem::create_symlink(outside, lock); break;
      case Kind::Folder:
        std::filesystem::create_directory(lock);
        spit(lock / "inside", "kept");
        break;
      case Kind::Fifo: ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); break;
      case Kind::OtherUsers: spit(lock, ""); ASSERT_EQ(::chmod(lock.c_str(), 0600), 0); break;
    }
    SettingsStore store;
    store.path = app / "settings.json";
    Settings next;
    next.auto_lock_minutes = 19;
    if (c.kind != Kind::OtherUsers) {
      auto saved = save_settings(store, next);
      ASSERT_TRUE(saved) << saved.error().message;
    } else {
      // Root's lock, and a program of another user on the same folder.
      ASSERT_EQ(::chmod(tmp.path().c_str(), 0711), 0);
      ASSERT_EQ(::chown(app.c_str(), 65534, 65534), 0);
      const pid_t child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        ::_exit(save_settings(store, next) ? 0 : 1);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status)) << "the other user's program did not end";
      ASSERT_EQ(WEXITSTATUS(status), 0) << "the other user's change failed";
    }
    EXPECT_EQ(load_settings(store.path).settings.auto_lock_minutes, 19u);
    const auto asides = asides_of(lock);
    ASSERT_EQ(asides.size(), 1u);
    // The other user's program logged in its own process.
    if (c.kind != Kind::OtherUsers) {
      EXPECT_TRUE(has_line(seams.log(), "settings.json.lock", asides[0].filename().string()));
    }
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the lock was not made anew";
    EXPECT_EQ(slurp(outside), "not ours");
    if (c.kind == Kind::Folder) {
      EXPECT_EQ(slurp(asides[0] / "inside"), "kept");
    }
    // The new lock serves the next change.
    next.auto_lock_minutes = 21;
    ASSERT_TRUE(save_settings(store, next));
    EXPECT_EQ(asides_of(lock).size(), 1u);
  }
}

// A lock that can be neither opened nor judged fails the change with an error that names it.
TEST_F(StateFilesTest, ALockErrorNamesTheFile) {
  auto taken = StateFileLock::take(tmp / "missing-folder" / "vaults.json");
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().message.find("vaults.json.lock"), std::string::npos) << taken.error().message;
}

// A holder that keeps the lock for a few seconds is waited for. The holder is an open file of its
// own on the lock (as another program's); it lets go once the change has been turned away for
// three seconds, which no wait of a second or two outlasts.
std::atomic<int> g_holder{-1};
std::atomic<std::int64_t> g_first_refusal{0};

int flock_holder_lets_go(int fd, int operation) {
  if (::flock(fd, operation) == 0) return 0;
  if (errno != EWOULDBLOCK) return -1;
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t first = 0;
  if (!g_first_refusal.compare_exchange_strong(first, now)) {
    if (std::chrono::steady_clock::duration(now - first) >= std::chrono::seconds(3)) {
      const int holder = g_holder.exchange(-1);
      if (holder >= 0) ::close(holder);
      return ::flock(fd, operation);
    }
  }
  errno = EWOULDBLOCK;
  return -1;
}

TEST_F(StateFilesTest, AHolderOfAFewSecondsIsWaitedFor) {
  auto& s = start();
  const auto lock_path = app / "settings.json.lock";
  const int holder = ::open(lock_path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  g_holder = holder;
  g_first_refusal = 0;
  Seams seams;
  detail::set_flock_function(&flock_holder_lets_go);
  Settings next;
  next.auto_lock_minutes = 13;
  auto done = std::async(std::launch::async, [&] { return settings_set_run(s, input_of(next)); });
  const bool ended = done.wait_for(kStateLockWait + std::chrono::seconds(20)) == std::future_status::ready;
  if (const int left = g_holder.exchange(-1); left >= 0) ::close(left);
  ASSERT_TRUE(ended) << "settings_set did not end within 20 s of its own limit after the holder let go";
  auto saved = done.get();
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_NE(g_first_refusal.load(), 0) << "the change never met the holder";
  EXPECT_EQ(load_settings(app / "settings.json").settings.auto_lock_minutes, 13u);
}

}  // namespace
}  // namespace quorel::service::test
