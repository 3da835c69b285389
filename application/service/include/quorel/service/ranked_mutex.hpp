#pragma once
// The service's mutexes and their one lock order. A thread may take a lock only when its rank is
// above every rank the thread already holds, so no two paths can wait on each other in a cycle.
// Debug builds check it: each thread keeps the ranks it holds, and a lock taken out of order aborts
// with both names. Release builds compile every ranked mutex to a plain std::mutex.
//
// A step that must run under a lock its caller took says so with assert_held(mutex): debug builds
// abort, naming the lock, when the calling thread does not hold it; release builds check nothing.

#include <cstdint>
#include <mutex>
#include <string_view>

namespace quorel::service {

// Lowest first: a lock listed here may be taken while holding only locks listed above it.
enum class LockRank : std::uint8_t {
  cloud_transfer,  // one server-backup build or upload at a time, held across the build and the requests
  unlock,         // held by an unlock for its whole run, before any other
  auto_backup,    // a backup run holds it while it takes the session for the snapshot
  session,        // the open vault
  recovery,       // the pending recovery
  installation,   // before the settings
  settings,       // after the session and the installation
  registry,       // the known vaults
  attempts,       // the failed-unlock count
  activity,       // the last activity, touched under the session
  sync_login,     // one login at a time, held across the login requests (which save the identity)
  sync_save,      // the saves of the sync identity, before its cache and the pending link
  sync_session,   // the device session
  sync_link,      // the pending link
  sync_identity,  // the cache of the sync identity
  cloud,          // the server-backup state
  cloud_staged,   // the backup staged at a lock, waiting for the thread
  cloud_due,      // the time of the thread's last due check
};

std::string_view lock_rank_name(LockRank rank) noexcept;

#ifdef NDEBUG

template <LockRank>
using RankedMutex = std::mutex;
template <LockRank>
using RankedRecursiveMutex = std::recursive_mutex;

template <class Mutex>
void assert_held(const Mutex&) noexcept {}

#else

namespace lock_order {
// Checks the order before a blocking lock of `mutex` (aborts when it is broken), then records it.
// A recursive mutex already held by this thread passes.
void acquire(const void* mutex, LockRank rank, bool recursive);
// Records a lock taken by try_lock (which cannot deadlock, so its order is not checked).
void acquired(const void* mutex, LockRank rank);
void release(const void* mutex) noexcept;
// Aborts, naming the lock, unless this thread holds `mutex`.
void held_check(const void* mutex, LockRank rank);
}  // namespace lock_order

template <LockRank Rank, class Mutex, bool Recursive>
class RankedLock {
 public:
  RankedLock() = default;
  RankedLock(const RankedLock&) = delete;
  RankedLock& operator=(const RankedLock&) = delete;

  void lock() {
    lock_order::acquire(this, Rank, Recursive);
    mutex_.lock();
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    lock_order::acquired(this, Rank);
    return true;
  }
  void unlock() {
    lock_order::release(this);
    mutex_.unlock();
  }

 private:
  Mutex mutex_;
};

template <LockRank Rank>
using RankedMutex = RankedLock<Rank, std::mutex, false>;
template <LockRank Rank>
using RankedRecursiveMutex = RankedLock<Rank, std::recursive_mutex, true>;

template <LockRank Rank, class Mutex, bool Recursive>
void assert_held(const RankedLock<Rank, Mutex, Recursive>& mutex) {
  lock_order::held_check(&mutex, Rank);
}

#endif

}  // namespace quorel::service
