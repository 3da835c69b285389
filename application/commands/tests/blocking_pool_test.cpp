#include "quorel/commands/blocking_pool.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace quorel::commands {
namespace {

using namespace std::chrono_literals;

// Polls `done` for up to ten seconds.
template <class Pred>
bool eventually(Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Latch {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard lock(m);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(m);
    cv.wait_for(lock, 10s, [this] { return open; });
  }
};

TEST(BlockingPoolTest, GrowsWhenNoThreadIsIdleAndReusesIdleThreads) {
  BlockingPool pool;
  Latch latch;
  std::atomic<int> started{0};
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(pool.submit([&] {
      ++started;
      latch.wait();
    }));
  }
  // Every blocked job has a thread of its own.
  EXPECT_TRUE(eventually([&] { return started.load() == 6; }));
  EXPECT_EQ(pool.thread_count(), 6u);
  latch.release();
  EXPECT_TRUE(eventually([&] { return pool.idle_count() == 6; }));

  // Sequential work is taken by the idle threads; none is added.
  for (int i = 0; i < 20; ++i) {
    std::atomic<bool> ran{false};
    ASSERT_TRUE(pool.submit([&] { ran = true; }));
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
  }
  EXPECT_EQ(pool.thread_count(), 6u);
}

TEST(BlockingPoolTest, IdleThreadsRetireAndTheNextJobStartsAFreshOne) {
  BlockingPool pool(BlockingPool::Options{"quorel-test", 30ms, 512});
  std::atomic<int> ran{0};
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit([&] { ++ran; }));
  EXPECT_TRUE(eventually([&] { return ran.load() == 3 && pool.thread_count() == 0; }));
  ASSERT_TRUE(pool.submit([&] { ++ran; }));
  EXPECT_TRUE(eventually([&] { return ran.load() == 4; }));
}

TEST(BlockingPoolTest, AThrowingJobEndsOnlyItself) {
  BlockingPool pool(BlockingPool::Options{"quorel-test", 10s, 1});
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("job failed"); }));
  ASSERT_TRUE(pool.submit([&] { ++ran; }));
  EXPECT_TRUE(eventually([&] { return ran.load() == 1; }));
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(BlockingPoolTest, BeyondTheCapJobsQueueAndTheDestructorRunsThemAll) {
  std::atomic<int> ran{0};
  Latch latch;
  {
    BlockingPool pool(BlockingPool::Options{"quorel-test", 10s, 2});
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(pool.submit([&] {
        latch.wait();
        ++ran;
      }));
    }
    EXPECT_EQ(pool.thread_count(), 2u);
    latch.release();
  }
  EXPECT_EQ(ran.load(), 8);
}

// At exit, and when the page whose calls they are is gone, the jobs no thread has taken are
// dropped unrun (their owners learn it from the job's release) and the jobs under way finish and
// are counted until they do. Only the exit refuses new jobs: after a drop the pool goes on.
TEST(BlockingPoolTest, DroppingTheQueueLetsTheRunningJobsEndAndOnlyClosingRefusesNewOnes) {
  for (const bool close : {true, false}) {
    SCOPED_TRACE(close ? "queue_close" : "queue_drop");
    BlockingPool pool(BlockingPool::Options{"quorel-test", 10s, 2});
    Latch latch;
    std::atomic<int> started{0};
    std::atomic<int> ran{0};
    std::atomic<int> released{0};
    // Counts its own release, as a call's responder answers when its job is dropped.
    struct Release {
      std::atomic<int>* count;
      explicit Release(std::atomic<int>& c) : count(&c) {}
      Release(Release&& other) noexcept : count(std::exchange(other.count, nullptr)) {}
      ~Release() {
        if (count != nullptr) ++*count;
      }
    };
    for (int i = 0; i < 8; ++i) {
      ASSERT_TRUE(pool.submit([&, guard = Release(released)] {
        ++started;
        latch.wait();
        ++ran;
      }));
    }
    ASSERT_TRUE(eventually([&] { return started.load() == 2; }));
    EXPECT_EQ(pool.running_count(), 2u);

    EXPECT_EQ(close ? pool.queue_close() : pool.queue_drop(), 6u);
    EXPECT_EQ(released.load(), 6) << "the dropped jobs were not released at once";
    std::atomic<bool> later{false};
    EXPECT_EQ(pool.submit([&] { later = true; }), !close);
    EXPECT_EQ(pool.running_count(), 2u);
    latch.release();
    EXPECT_TRUE(eventually([&] { return pool.running_count() == 0 && (close || later.load()); }));
    EXPECT_EQ(ran.load(), 2);
    EXPECT_EQ(started.load(), 2);
    EXPECT_EQ(released.load(), 8);
    EXPECT_EQ(later.load(), !close);
  }
}

std::string name_in_pool(const std::string& requested) {
  BlockingPool pool(BlockingPool::Options{requested, 10s, 1});
  std::string name;
  std::atomic<bool> done{false};
  pool.submit([&] {
    char buf[64] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name = buf;
    done = true;
  });
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  return name;
}

TEST(BlockingPoolTest, ThreadNamesAreCutToFifteenBytesBetweenCharacters) {
  EXPECT_EQ(name_in_pool("quorel-blocking"), "quorel-blocking");
  EXPECT_EQ(name_in_pool("quorel-blocking-pool"), "quorel-blocking");
  // The fifteenth byte would split "è": the cut falls before it.
  EXPECT_EQ(name_in_pool("quorel-blockin\xC3\xA8"), "quorel-blockin");
}

}  // namespace
}  // namespace quorel::commands
