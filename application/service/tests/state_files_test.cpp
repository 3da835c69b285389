#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "quorel/records/settings.hpp"
#include "service_fixture.hpp"
#include "error_internal.hpp"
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
  EXPECT_FALSE(std::filesystem::exists(app / "settings.json.tmp"));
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
  // The temporary path cannot be written: the answer is the error, the file and memory stay.
  std::filesystem::remove(app / "settings.json.tmp");
  std::filesystem::create_directory(app / "settings.json.tmp");
  Settings second;
  second.auto_lock_minutes = 12;
  auto failed = settings_set_run(s, input_of(second));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ErrorKind::Io);
  EXPECT_EQ(slurp(path), before);
  EXPECT_EQ(s.settings.settings.auto_lock_minutes, 9u);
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
  EXPECT_FALSE(std::filesystem::exists(app / "unlock-attempts.json.tmp"));
}

}  // namespace
}  // namespace quorel::service::test

namespace quorel::service::test {
namespace {

// What a sweep may meet in the application folder; each kind is made under its own name.
enum class StateTempKind { OurFile, Link, OtherUsersFile, Fifo, Folder, HeldByAWriter, SimilarName };

struct StateTempCase {
  const char* name;
  StateTempKind kind;
  bool swept;
};

constexpr StateTempCase kStateTempCases[] = {
    {"settings.json.tmp", StateTempKind::OurFile, true},
    {"cloud-backup.json.tmp", StateTempKind::OurFile, true},
    {"auto-backup.json.unreadable.tmp", StateTempKind::OurFile, true},
    {"vaults.json.tmp", StateTempKind::Link, false},
    {"unlock-attempts.json.tmp", StateTempKind::OtherUsersFile, false},
    {"other-state.json.tmp", StateTempKind::Fifo, false},
    {"folder-state.json.tmp", StateTempKind::Folder, false},
    {"held-state.json.tmp", StateTempKind::HeldByAWriter, false},
    {"Settings.json.tmp", StateTempKind::SimilarName, false},
    {"settings.json.tmp.bak", StateTempKind::SimilarName, false},
    {"settings.tmp", StateTempKind::SimilarName, false},
    {".json.tmp", StateTempKind::SimilarName, false},
};

class StateTempSweepTest : public StateFilesTest {
 protected:
  std::filesystem::path outside = tmp / "elsewhere.txt";
  std::vector<int> held;

  ~StateTempSweepTest() override {
    for (int fd : held) ::close(fd);
  }

  void plant() {
    std::filesystem::create_directories(app);
    spit(outside, "not ours to remove");
    for (const auto& c : kStateTempCases) {
      const auto p = app / c.name;
      std::error_code ec;
      std::filesystem::remove(p, ec);
      switch (c.kind) {
        case StateTempKind::OurFile:
        case StateTempKind::SimilarName:
          spit(p, "{\"torn");
          break;
        case StateTempKind::Link:
          std::filesystem::create_symlink(outside, p);
          break;
        case StateTempKind::OtherUsersFile:
          spit(p, "{\"torn");
          ASSERT_EQ(::chown(p.c_str(), 4242, 4242), 0);
          break;
        case StateTempKind::Fifo:
          ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
          break;
        case StateTempKind::Folder:
          std::filesystem::create_directory(p);
          break;
        case StateTempKind::HeldByAWriter: {
          spit(p, "{\"half");
          const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
          ASSERT_GE(fd, 0);
          ASSERT_EQ(::flock(fd, LOCK_EX), 0);
          held.push_back(fd);
          break;
        }
      }
    }
  }

  void expect_swept(std::string_view when) {
    for (const auto& c : kStateTempCases) {
      if (c.kind == StateTempKind::OtherUsersFile && ::geteuid() != 0) continue;  // no other user to be
      std::error_code ec;
      EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(app / c.name, ec)), !c.swept)
          << when << ": " << c.name;
    }
    EXPECT_EQ(slurp(outside), "not ours to remove") << when;
  }
};

TEST_F(StateTempSweepTest, LeftoversOfStateFileWritesGoAtStartAndBeforeEachWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "a file of another user needs root to be made";
  plant();
  // An id stored already: the start writes no state file, so only the start's own sweep can act.
  spit(app / "installation.json", R"({"id": "00000000-0000-4000-8000-000000000001"})");
  auto& s = start();
  expect_swept("at start");
  plant();
  Settings next;
  next.auto_lock_minutes = 7;
  ASSERT_TRUE(settings_set_run(s, input_of(next)));
  expect_swept("before a write");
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

}  // namespace
}  // namespace quorel::service::test
