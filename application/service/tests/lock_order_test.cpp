#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>

#include "quorel/service/ranked_mutex.hpp"

namespace quorel::service {
namespace {

#ifndef NDEBUG

struct WrongOrder {
  LockRank held;
  LockRank taken;
  bool recursive;
};

// Taking a lock whose rank is not above every held one aborts and names both locks.
TEST(LockOrderDeathTest, OutOfOrderLockAbortsWithBothNames) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const WrongOrder cases[] = {
      {LockRank::activity, LockRank::session, false},
      {LockRank::settings, LockRank::installation, false},
      {LockRank::session, LockRank::session, false},  // a second lock of the same rank
      {LockRank::sync_identity, LockRank::sync_save, true},
      {LockRank::sync_save, LockRank::sync_save, true},  // another recursive lock of the same rank
      {LockRank::cloud, LockRank::unlock, false},
  };
  for (const WrongOrder& c : cases) {
    const std::string expected = "taking the " + std::string(lock_rank_name(c.taken)) + " lock while holding the " +
                                 std::string(lock_rank_name(c.held)) + " lock";
    int first = 0, second = 0;
    EXPECT_DEATH(
        {
          lock_order::acquire(&first, c.held, false);
          lock_order::acquire(&second, c.taken, c.recursive);
        },
        expected)
        << expected;
  }
}

// The declared types carry the check: the service's own declarations abort on a wrong order.
TEST(LockOrderDeathTest, RankedMutexChecksOnLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RankedMutex<LockRank::session> session;
  RankedMutex<LockRank::activity> activity;
  EXPECT_DEATH(
      {
        std::lock_guard a(activity);
        std::lock_guard s(session);
      },
      "taking the session lock while holding the activity lock");
}

// A step that needs its caller's lock aborts, naming the lock, when the thread does not hold it:
// never taken, already released, or held by another thread.
TEST(LockOrderDeathTest, AssertHeldAbortsWithoutTheLock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RankedMutex<LockRank::session> session;
  EXPECT_DEATH(assert_held(session), "the caller must hold the session lock");
  EXPECT_DEATH(
      {
        { std::lock_guard s(session); }
        assert_held(session);
      },
      "the caller must hold the session lock");
  RankedRecursiveMutex<LockRank::sync_save> save;
  std::lock_guard held_here(save);
  EXPECT_DEATH(std::thread([&] { assert_held(save); }).join(), "the caller must hold the sync_save lock");
}

TEST(LockOrder, AssertHeldPassesUnderTheLock) {
  RankedMutex<LockRank::session> session;
  RankedMutex<LockRank::settings> settings;
  std::lock_guard s(session);
  {
    std::unique_lock t(settings, std::try_to_lock);
    ASSERT_TRUE(t.owns_lock());
    assert_held(settings);
  }
  assert_held(session);
}

TEST(LockOrder, InOrderReleasedAndReenteredLocksPass) {
  RankedMutex<LockRank::session> session;
  RankedMutex<LockRank::settings> settings;
  RankedMutex<LockRank::activity> activity;
  {
    std::lock_guard s(session);
    std::lock_guard t(settings);
    std::lock_guard a(activity);
  }
  // Once released, a higher lock no longer bars a lower one, whatever order the releases came in.
  {
    std::unique_lock s(session);
    std::unique_lock a(activity);
    s.unlock();
    a.unlock();
    std::lock_guard t(settings);
  }
  {
    std::unique_lock a(activity);
    ASSERT_TRUE(a.owns_lock());
    a.unlock();
    std::lock_guard s(session);
  }
  // A recursive lock taken again by its holder passes, and its inner locks keep their order.
  RankedRecursiveMutex<LockRank::sync_save> save;
  RankedMutex<LockRank::sync_identity> identity;
  {
    std::lock_guard outer(save);
    std::lock_guard inner(save);
    std::lock_guard id(identity);
  }
  // A lock won by try_lock is held like any other.
  {
    std::unique_lock a(activity, std::try_to_lock);
    ASSERT_TRUE(a.owns_lock());
  }
  std::lock_guard s(session);
}

#endif

}  // namespace
}  // namespace quorel::service
