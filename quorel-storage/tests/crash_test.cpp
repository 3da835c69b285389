// A writer killed at any moment of a long counted write leaves a file that opens, verifies, and
// holds either the state before the write or the state after it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "vault_support.hpp"

namespace qs = quorel::storage;
namespace qc = quorel::core;
using qs::RecordTable;
using qs::StorageResult;
using qs::test::must;
using qs::test::test_id;
using qs::test::test_row;

namespace {

// A VFS over the default one that counts the writes and syncs of every file. At the chosen event
// it tells the parent through a pipe and waits there to be killed.
struct Watch {
  sqlite3_vfs* real = nullptr;
  std::atomic<bool> counting{false};
  long events = 0;
  long stop_at = -1;
  int notify_fd = -1;
} g_watch;

struct WatchedFile {
  sqlite3_file base;
  sqlite3_file* real;
};

sqlite3_file* crash_real_of(sqlite3_file* f) { return reinterpret_cast<WatchedFile*>(f)->real; }

void on_event() {
  if (!g_watch.counting) return;
  ++g_watch.events;
  if (g_watch.events == g_watch.stop_at) {
    const char k = 'K';
    (void)!::write(g_watch.notify_fd, &k, 1);
    for (;;) ::pause();
  }
}

int w_close(sqlite3_file* f) { return crash_real_of(f)->pMethods->xClose(crash_real_of(f)); }
int w_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return crash_real_of(f)->pMethods->xRead(crash_real_of(f), b, n, o); }
int w_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  on_event();
  return crash_real_of(f)->pMethods->xWrite(crash_real_of(f), b, n, o);
}
int w_truncate(sqlite3_file* f, sqlite3_int64 s) { return crash_real_of(f)->pMethods->xTruncate(crash_real_of(f), s); }
int w_sync(sqlite3_file* f, int flags) {
  on_event();
  return crash_real_of(f)->pMethods->xSync(crash_real_of(f), flags);
}
int w_size(sqlite3_file* f, sqlite3_int64* s) { return crash_real_of(f)->pMethods->xFileSize(crash_real_of(f), s); }
int w_lock(sqlite3_file* f, int l) { return crash_real_of(f)->pMethods->xLock(crash_real_of(f), l); }
int w_unlock(sqlite3_file* f, int l) { return crash_real_of(f)->pMethods->xUnlock(crash_real_of(f), l); }
int w_reserved(sqlite3_file* f, int* r) { return crash_real_of(f)->pMethods->xCheckReservedLock(crash_real_of(f), r); }
int w_control(sqlite3_file* f, int op, void* a) { return crash_real_of(f)->pMethods->xFileControl(crash_real_of(f), op, a); }
int w_sector(sqlite3_file* f) { return crash_real_of(f)->pMethods->xSectorSize(crash_real_of(f)); }
int w_device(sqlite3_file* f) { return crash_real_of(f)->pMethods->xDeviceCharacteristics(crash_real_of(f)); }
int w_shm_map(sqlite3_file* f, int i, int s, int e, void volatile** p) {
  return crash_real_of(f)->pMethods->xShmMap(crash_real_of(f), i, s, e, p);
}
int w_shm_lock(sqlite3_file* f, int o, int n, int fl) { return crash_real_of(f)->pMethods->xShmLock(crash_real_of(f), o, n, fl); }
void w_shm_barrier(sqlite3_file* f) { crash_real_of(f)->pMethods->xShmBarrier(crash_real_of(f)); }
int w_shm_unmap(sqlite3_file* f, int d) { return crash_real_of(f)->pMethods->xShmUnmap(crash_real_of(f), d); }
// No memory-mapped pages: every page write goes through xWrite.
int w_fetch(sqlite3_file*, sqlite3_int64, int, void** p) {
  *p = nullptr;
  return SQLITE_OK;
}
int w_unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

const sqlite3_io_methods kWatchedMethods = {
    3,        w_close, w_read,     w_write,       w_truncate, w_sync,  w_size,   w_lock,    w_unlock,
    w_reserved, w_control, w_sector, w_device, w_shm_map, w_shm_lock, w_shm_barrier, w_shm_unmap, w_fetch, w_unfetch,
};

int w_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* wf = reinterpret_cast<WatchedFile*>(f);
  wf->real = reinterpret_cast<sqlite3_file*>(wf + 1);
  const int rc = g_watch.real->xOpen(g_watch.real, name, wf->real, flags, out_flags);
  wf->base.pMethods = wf->real->pMethods != nullptr ? &kWatchedMethods : nullptr;
  return rc;
}

sqlite3_vfs g_watch_vfs;

void install_watch_vfs() {
  g_watch.real = sqlite3_vfs_find(nullptr);
  g_watch_vfs = *g_watch.real;
  g_watch_vfs.zName = "quorel-watch";
  g_watch_vfs.szOsFile = static_cast<int>(sizeof(WatchedFile)) + g_watch.real->szOsFile;
  g_watch_vfs.pAppData = nullptr;
  g_watch_vfs.xOpen = w_open;
  sqlite3_vfs_register(&g_watch_vfs, 1);
}

constexpr std::uint8_t kOldRows = 40;
constexpr std::uint8_t kNewRows = 150;

// The long write: every existing item gets a new revision (its old one archived), and many large
// items are added; together more than SQLite's page cache holds, so pages reach the log before
// the commit.
StorageResult<void> long_write(qs::VaultDb& db) {
  return qs::vault_counted_write(db, [](qs::Connection& c) -> StorageResult<void> {
    for (std::uint8_t i = 0; i < kOldRows; ++i) {
      if (auto r = qs::archive_record_revision(c, test_id(i)); !r) return r;
      if (auto r = qs::upsert_record_row(c, RecordTable::records, test_row(test_id(i), 2, 3000, 0x33)); !r) return r;
    }
    for (std::uint8_t i = 0; i < kNewRows; ++i) {
      const auto id = test_id(static_cast<std::uint8_t>(0x60 + i / 2), static_cast<std::uint8_t>(i));
      if (auto r = qs::upsert_record_row(c, RecordTable::records, test_row(id, 1, 16000, i)); !r) return r;
    }
    return {};
  });
}

// In the child: open the vault, run the long write with the watch armed, report the event count.
[[noreturn]] void child_main(const std::filesystem::path& path, const qc::Key& key, long stop_at, int fd) {
  install_watch_vfs();
  g_watch.stop_at = stop_at;
  g_watch.notify_fd = fd;
  auto db = qs::test::reopen_test_vault(path, key);
  if (!db) ::_exit(2);
  sqlite3_exec(db->connection().handle(), "PRAGMA cache_size = -1024", nullptr, nullptr, nullptr);
  g_watch.counting = true;
  auto r = long_write(*db);
  g_watch.counting = false;
  if (!r) ::_exit(3);
  const char d = 'D';
  (void)!::write(fd, &d, 1);
  (void)!::write(fd, &g_watch.events, sizeof g_watch.events);
  ::_exit(0);
}

enum class Outcome { completed, killed };

// Runs the child on `path`; kills it when it reports the chosen event. Returns the outcome and,
// for a completed run, the number of events it saw.
std::pair<Outcome, long> run_child(const std::filesystem::path& path, const qc::Key& key, long stop_at) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(fds[0]);
    child_main(path, key, stop_at, fds[1]);
  }
  ::close(fds[1]);
  char tag = 0;
  long events = 0;
  const ssize_t n = ::read(fds[0], &tag, 1);
  if (n == 1 && tag == 'K') {
    ::kill(pid, SIGKILL);
  } else if (n == 1 && tag == 'D') {
    if (::read(fds[0], &events, sizeof events) != static_cast<ssize_t>(sizeof events)) events = -1;
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (tag == 'K') {
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) throw std::runtime_error("child not killed");
    return {Outcome::killed, 0};
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("child failed with status " + std::to_string(status));
  }
  return {Outcome::completed, events};
}

}  // namespace

TEST(CrashSafety, KilledWriterLeavesTheOldOrTheNewState) {
  qs::test::TempDir dir;
  const auto base = dir / "base.quorel";
  const auto key = qs::test::test_key(0x24);
  const auto vault_id = test_id(0xcc, 0x01);
  {
    auto db = qs::test::create_test_vault(base, key, vault_id);
    ASSERT_TRUE(qs::vault_counted_write(db, [](qs::Connection& c) -> StorageResult<void> {
      for (std::uint8_t i = 0; i < kOldRows; ++i) {
        if (auto r = qs::upsert_record_row(c, RecordTable::records, test_row(test_id(i), 1, 3000, 0x22)); !r) return r;
      }
      return {};
    }));
  }  // closing the last connection folds the log into the file
  ASSERT_FALSE(std::filesystem::exists(base.string() + "-wal"));
  const std::string old_state = qs::test::dump_vault(base);

  // Each run works on its own copy of the vault.
  std::vector<std::unique_ptr<qs::test::TempDir>> copies;
  auto fresh_copy = [&] {
    copies.push_back(std::make_unique<qs::test::TempDir>());
    const auto p = *copies.back() / "cassaforte.quorel";
    std::filesystem::copy_file(base, p);
    return p;
  };

  // A full run: how many writes and syncs the write makes, and the state it leaves.
  const auto full_path = fresh_copy();
  const auto [outcome, total] = run_child(full_path, key, -1);
  ASSERT_EQ(outcome, Outcome::completed);
  ASSERT_GT(total, 20);
  const std::string new_state = qs::test::dump_vault(full_path);
  ASSERT_NE(new_state, old_state);

  std::set<long> points = {1, 2, 3, total / 8, total / 4, total / 2, 3 * total / 4, total - 3, total - 2, total - 1, total};
  int old_seen = 0;
  int new_seen = 0;
  for (long point : points) {
    const auto path = fresh_copy();
    const auto [o, _] = run_child(path, key, point);
    ASSERT_EQ(o, Outcome::killed) << point;

    // The file opens for writing, passes SQLite's check, and its integrity row verifies.
    auto db = qs::test::reopen_test_vault(path, key);
    ASSERT_TRUE(db) << point << ": " << qs::storage_error_text(db.error());
    EXPECT_TRUE(qs::check_database(db->connection())) << point;
    const std::string state = qs::test::dump_vault(path);
    if (state == old_state) {
      ++old_seen;
      EXPECT_EQ(db->last_counter(), 1u) << point;
    } else {
      ASSERT_EQ(state, new_state) << "a state in between at event " << point;
      ++new_seen;
      EXPECT_EQ(db->last_counter(), 2u) << point;
    }
    // And it takes the next write.
    EXPECT_TRUE(qs::vault_counted_write(*db, [](qs::Connection& c) {
      return qs::upsert_record_row(c, RecordTable::records, test_row(test_id(0xfe), 1));
    })) << point;
  }
  // The points straddle the commit: early kills keep the old state, a kill after the last sync
  // keeps the new one.
  EXPECT_GT(old_seen, 0);
  EXPECT_GT(new_seen, 0);
}
