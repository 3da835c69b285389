/*
 * Checks below_caller_run by sampling the thread's nice value before, inside and after the work,
 * and by letting an exception cross from the work back to its caller.
 */
#include "quorel/core/parallel.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <thread>

#include "test_support.hpp"

namespace quorel::core {
namespace {

using test_support::thread_nice;

TEST(BelowCaller, TheWorkAndTheThreadsItStartsRunLowerAndTheCallerKeepsItsPriority) {
  const auto before = thread_nice();
  ASSERT_TRUE(before.has_value());
  // Nice 19 is the lowest priority on Linux, so from there the strict comparison below could not
  // hold.
  if (*before >= 19) GTEST_SKIP() << "the test already runs at the lowest priority";
  std::optional<int> worker, started;
  pid_t worker_thread = 0;
  below_caller_run([&] {
    worker = thread_nice();
    worker_thread = ::gettid();
    // Joined inside the work, so started is written before below_caller_run returns.
    std::thread([&] { started = thread_nice(); }).join();
  });
  EXPECT_NE(worker_thread, ::gettid()) << "the work ran on its caller's thread";
  ASSERT_TRUE(worker.has_value());
  EXPECT_GT(*worker, *before);
  EXPECT_EQ(started, worker) << "a thread the work started ran at another priority";
  EXPECT_EQ(thread_nice(), before) << "the caller's own priority changed";
}

TEST(BelowCaller, AnExceptionOfTheWorkReachesTheCaller) {
  EXPECT_THROW(below_caller_run([] { throw std::runtime_error("rated nothing"); }), std::runtime_error);
}

}  // namespace
}  // namespace quorel::core
