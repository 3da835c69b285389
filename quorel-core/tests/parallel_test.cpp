#include "quorel/core/parallel.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <stdexcept>
#include <thread>

namespace quorel::core {
namespace {

// The nice value of the calling thread, or none when it cannot be read.
std::optional<int> nice_now() {
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
  if (errno != 0) return std::nullopt;
  return nice;
}

TEST(BelowCaller, TheWorkAndTheThreadsItStartsRunLowerAndTheCallerKeepsItsPriority) {
  const auto before = nice_now();
  ASSERT_TRUE(before.has_value());
  if (*before >= 19) GTEST_SKIP() << "the test already runs at the lowest priority";
  std::optional<int> worker, started;
  pid_t worker_thread = 0;
  below_caller_run([&] {
    worker = nice_now();
    worker_thread = ::gettid();
    std::thread([&] { started = nice_now(); }).join();
  });
  EXPECT_NE(worker_thread, ::gettid()) << "the work ran on its caller's thread";
  ASSERT_TRUE(worker.has_value());
  EXPECT_GT(*worker, *before);
  EXPECT_EQ(started, worker) << "a thread the work started ran at another priority";
  EXPECT_EQ(nice_now(), before) << "the caller's own priority changed";
}

TEST(BelowCaller, AnExceptionOfTheWorkReachesTheCaller) {
  EXPECT_THROW(below_caller_run([] { throw std::runtime_error("rated nothing"); }), std::runtime_error);
}

}  // namespace
}  // namespace quorel::core
