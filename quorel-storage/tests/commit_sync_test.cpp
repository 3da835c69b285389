// A counted write whose commit cannot sync its log answers an error, and the error means the write
// is not in the file: what a crash would leave (the file and its log as they are on disk, opened
// afresh) holds the state before the write.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <string>

#include "vault_support.hpp"

namespace qs = quorel::storage;
namespace qc = quorel::core;
using qs::RecordTable;
using qs::StorageResult;
using qs::test::must;
using qs::test::test_id;
using qs::test::test_row;

namespace {

// A VFS over the default one whose next sync of a log fails once armed.
struct SyncFault {
  sqlite3_vfs* real = nullptr;
  std::atomic<bool> armed{false};
  std::atomic<int> failed{0};
} g_fault;

struct FaultFile {
  sqlite3_file base;
  sqlite3_file* real;
  bool is_log;
};

sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->real; }

int f_close(sqlite3_file* f) { return real_of(f)->pMethods->xClose(real_of(f)); }
int f_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return real_of(f)->pMethods->xRead(real_of(f), b, n, o); }
int f_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return real_of(f)->pMethods->xWrite(real_of(f), b, n, o);
}
int f_truncate(sqlite3_file* f, sqlite3_int64 s) { return real_of(f)->pMethods->xTruncate(real_of(f), s); }
int f_sync(sqlite3_file* f, int flags) {
  if (reinterpret_cast<FaultFile*>(f)->is_log && g_fault.armed.exchange(false)) {
    ++g_fault.failed;
    return SQLITE_IOERR_FSYNC;
  }
  return real_of(f)->pMethods->xSync(real_of(f), flags);
}
int f_size(sqlite3_file* f, sqlite3_int64* s) { return real_of(f)->pMethods->xFileSize(real_of(f), s); }
int f_lock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xLock(real_of(f), l); }
int f_unlock(sqlite3_file* f, int l) { return real_of(f)->pMethods->xUnlock(real_of(f), l); }
int f_reserved(sqlite3_file* f, int* r) { return real_of(f)->pMethods->xCheckReservedLock(real_of(f), r); }
int f_control(sqlite3_file* f, int op, void* a) { return real_of(f)->pMethods->xFileControl(real_of(f), op, a); }
int f_sector(sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); }
int f_device(sqlite3_file* f) { return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f)); }
int f_shm_map(sqlite3_file* f, int i, int s, int e, void volatile** p) {
  return real_of(f)->pMethods->xShmMap(real_of(f), i, s, e, p);
}
int f_shm_lock(sqlite3_file* f, int o, int n, int fl) { return real_of(f)->pMethods->xShmLock(real_of(f), o, n, fl); }
void f_shm_barrier(sqlite3_file* f) { real_of(f)->pMethods->xShmBarrier(real_of(f)); }
int f_shm_unmap(sqlite3_file* f, int d) { return real_of(f)->pMethods->xShmUnmap(real_of(f), d); }
int f_fetch(sqlite3_file*, sqlite3_int64, int, void** p) {
  *p = nullptr;
  return SQLITE_OK;
}
int f_unfetch(sqlite3_file*, sqlite3_int64, void*) { return SQLITE_OK; }

const sqlite3_io_methods kFaultMethods = {
    3,          f_close,   f_read,   f_write,  f_truncate, f_sync,     f_size,        f_lock,      f_unlock, f_reserved,
    f_control, f_sector, f_device, f_shm_map, f_shm_lock, f_shm_barrier, f_shm_unmap, f_fetch, f_unfetch,
};

int f_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* ff = reinterpret_cast<FaultFile*>(f);
  ff->real = reinterpret_cast<sqlite3_file*>(ff + 1);
  ff->is_log = (flags & SQLITE_OPEN_WAL) != 0;
  const int rc = g_fault.real->xOpen(g_fault.real, name, ff->real, flags, out_flags);
  ff->base.pMethods = ff->real->pMethods != nullptr ? &kFaultMethods : nullptr;
  return rc;
}

sqlite3_vfs g_fault_vfs;

// The fault VFS is the default while the test runs.
struct FaultVfsScope {
  FaultVfsScope() {
    g_fault.real = sqlite3_vfs_find(nullptr);
    g_fault_vfs = *g_fault.real;
    g_fault_vfs.zName = "quorel-sync-fault";
    g_fault_vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + g_fault.real->szOsFile;
    g_fault_vfs.pAppData = nullptr;
    g_fault_vfs.xOpen = f_open;
    sqlite3_vfs_register(&g_fault_vfs, 1);
  }
  ~FaultVfsScope() {
    sqlite3_vfs_unregister(&g_fault_vfs);
    sqlite3_vfs_register(g_fault.real, 1);
  }
  FaultVfsScope(const FaultVfsScope&) = delete;
  FaultVfsScope& operator=(const FaultVfsScope&) = delete;
};

StorageResult<void> add(qs::VaultDb& db, std::uint8_t first) {
  return qs::vault_counted_write(db, [&](qs::Connection& c) {
    return qs::upsert_record_row(c, RecordTable::records, test_row(test_id(first), 1, 2000, first));
  });
}

// What a crash now would leave: the file and its log as they are, without the shared index, in a
// folder of their own, opened afresh (which replays the log).
std::string after_crash(const std::filesystem::path& path, const qs::test::TempDir& elsewhere) {
  const auto copy = elsewhere / "dopo.quorel";
  std::filesystem::copy_file(path, copy, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::remove(copy.string() + "-wal");
  std::filesystem::remove(copy.string() + "-shm");
  if (std::filesystem::exists(path.string() + "-wal")) {
    std::filesystem::copy_file(path.string() + "-wal", copy.string() + "-wal");
  }
  return qs::test::dump_vault(copy);
}

}  // namespace

TEST(CommitSync, AFailedSyncAtTheCommitMeansTheWriteIsNotThere) {
  FaultVfsScope vfs;
  qs::test::TempDir dir;
  qs::test::TempDir elsewhere;
  const auto path = dir / "cassaforte.quorel";
  const auto key = qs::test::test_key(0x31);
  auto db = qs::test::create_test_vault(path, key, test_id(0x77, 0x01));
  ASSERT_TRUE(add(db, 1));
  ASSERT_TRUE(add(db, 2));
  const std::string before = qs::test::dump_vault(path);
  ASSERT_EQ(after_crash(path, elsewhere), before);

  g_fault.armed = true;
  auto failed = add(db, 3);
  ASSERT_EQ(g_fault.failed.load(), 1);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().sqlite_primary_code(), SQLITE_IOERR);
  EXPECT_EQ(db.last_counter(), 2u);
  EXPECT_EQ(qs::test::dump_vault(path), before);
  EXPECT_EQ(after_crash(path, elsewhere), before);

  // The handle goes on: the retry is written once.
  ASSERT_TRUE(add(db, 3));
  EXPECT_EQ(db.last_counter(), 3u);
  const std::string after = qs::test::dump_vault(path);
  EXPECT_NE(after, before);
  EXPECT_EQ(after_crash(path, elsewhere), after);
}
