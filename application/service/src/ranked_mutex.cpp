/*
 * Names the lock ranks and, in debug builds, aborts the program when a thread takes locks out of
 * order. acquire compares a new rank with those the thread already holds and then records the
 * lock, release drops the record, and held_check aborts when a required lock is absent. The list
 * is thread local, so it needs no lock of its own.
 */
#include "quorel/service/ranked_mutex.hpp"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quorel::service {

std::string_view lock_rank_name(LockRank rank) noexcept {
  switch (rank) {
    case LockRank::cloud_transfer: return "cloud_transfer";
    case LockRank::unlock: return "unlock";
    case LockRank::auto_backup: return "auto_backup";
    case LockRank::session: return "session";
    case LockRank::recovery: return "recovery";
    case LockRank::installation: return "installation";
    case LockRank::settings: return "settings";
    case LockRank::registry: return "registry";
    case LockRank::attempts: return "attempts";
    case LockRank::activity: return "activity";
    case LockRank::sync_login: return "sync_login";
    case LockRank::sync_save: return "sync_save";
    case LockRank::sync_session: return "sync_session";
    case LockRank::sync_link: return "sync_link";
    case LockRank::sync_identity: return "sync_identity";
    case LockRank::cloud: return "cloud";
    case LockRank::cloud_staged: return "cloud_staged";
    case LockRank::cloud_due: return "cloud_due";
  }
  return "unknown";
}

#ifndef NDEBUG

namespace lock_order {

namespace {

struct Held {
  const void* mutex;
  LockRank rank;
};

// The locks this thread holds, in the order it took them.
thread_local std::vector<Held> held;

[[noreturn]] void order_broken(LockRank taking, LockRank holding) {
  const std::string_view a = lock_rank_name(taking), b = lock_rank_name(holding);
  std::fprintf(stderr, "lock order broken: taking the %.*s lock while holding the %.*s lock\n",
               static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()), b.data());
  std::abort();
}

}  // namespace

// Ranks must strictly rise: holding rank 3, a thread may take 4 but not 3 or 2. A recursive mutex
// this thread already holds skips the comparison and gets a further entry, to be matched by its
// own release.
void acquire(const void* mutex, LockRank rank, bool recursive) {
  if (recursive) {
    for (const Held& h : held)
      if (h.mutex == mutex) {
        held.push_back({mutex, rank});
        return;
      }
  }
  for (const Held& h : held)
    if (h.rank >= rank) order_broken(rank, h.rank);
  held.push_back({mutex, rank});
}

// Records the lock without comparing ranks, so an entry added here may rank below one already
// held.
void acquired(const void* mutex, LockRank rank) { held.push_back({mutex, rank}); }

void release(const void* mutex) noexcept {
  // One entry goes per call, newest first, so a recursive lock taken twice still counts as held
  // after one release.
  for (auto it = held.rbegin(); it != held.rend(); ++it)
    if (it->mutex == mutex) {
      held.erase(std::next(it).base());
      return;
    }
}

void held_check(const void* mutex, LockRank rank) {
  for (const Held& h : held)
    if (h.mutex == mutex) return;
  const std::string_view name = lock_rank_name(rank);
  std::fprintf(stderr, "lock not held: the caller must hold the %.*s lock\n", static_cast<int>(name.size()),
               name.data());
  std::abort();
}

}  // namespace lock_order

#endif

}  // namespace quorel::service
