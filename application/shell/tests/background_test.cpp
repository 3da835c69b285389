/*
 * Checks the threads that do periodic work for the service: the loop each one runs, the list of
 * tasks and the start of the real threads. The wait is passed in as a function, so the loop tests
 * run in the calling thread without real delays and choose the moment at which the service goes
 * away. The start test blocks real threads inside that wait, reads their names from the system,
 * then lets the service go and watches them end.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "quorel/service/service.hpp"
#include "quorel/service/testing/doubles.hpp"
#include "quorel/shell/background.hpp"

namespace quorel::shell {
namespace {

using namespace std::chrono_literals;
using service::testing::Doubles;
using service::testing::TempFolder;

std::shared_ptr<service::AppService> service_make(const TempFolder& dir) {
  service::ServiceFolders folders;
  folders.vaults = dir / "vaults";
  folders.app_version = "0.1.5";
  Doubles doubles;
  return service::service_new(std::move(folders), doubles.adapters());
}

TEST(PeriodicThread, StepsBetweenItsWaitsAndEndsAtTheFirstWakeWithoutTheService) {
  TempFolder dir;
  auto service = service_make(dir);
  std::vector<std::chrono::seconds> waits;
  int steps = 0;
  const PeriodicTask task{"quorel-test", 20s, 3600s, [&](service::AppService&) { ++steps; }};
  // The third wait is when the last owner lets go.
  periodic_run(service, task, [&](std::chrono::seconds d) {
    // The loop waits 20 s, steps, waits 3600 s, steps, and waits 3600 s again. The service goes
    // during that third wait, so no third step follows: two steps, three waits.
    waits.push_back(d);
    if (waits.size() == 3) service.reset();
  });
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{20s, 3600s, 3600s}));
}

TEST(PeriodicThread, HoldsNoReferenceWhileItWaits) {
  TempFolder dir;
  auto service = service_make(dir);
  std::weak_ptr<service::AppService> weak = service;
  long during_wait = -1;
  const PeriodicTask task{"quorel-test", 1s, 1s, [](service::AppService&) {}};
  int wakes = 0;
  periodic_run(weak, task, [&](std::chrono::seconds) {
    if (++wakes == 2) {
      // Read in the second wait, after a step has run, so a reference kept from that step would
      // show as a count of 2.
      during_wait = weak.use_count();
      service.reset();
    }
  });
  EXPECT_EQ(during_wait, 1);  // only the test's own reference
}

TEST(BackgroundTasks, TheFourThreadsAndTheirTimes) {
  const auto tasks = background_tasks();
  // Fatal, because the loop below indexes the expected rows by the tasks' own count.
  ASSERT_EQ(tasks.size(), 4u);
  struct Expect {
    std::string_view name;
    std::chrono::seconds first, period;
  };
  const Expect expected[] = {{"quorel-idle", 5s, 5s},
                             {"quorel-auto-backup", 60s, 60s},
                             {"quorel-cloud-backup", 60s, 60s},
                             {"quorel-sync", 20s, 3600s}};
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    EXPECT_EQ(tasks[i].name, expected[i].name);
    EXPECT_EQ(tasks[i].first_wait, expected[i].first);
    EXPECT_EQ(tasks[i].period, expected[i].period);
  }
}

// Linux lists each thread of the process as a folder whose "comm" file holds its name. Equal names
// merge in the set, and a thread that ends before its file is read may leave an empty name.
std::set<std::string> thread_names() {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

TEST(BackgroundStart, NamesEachThreadWithinFifteenBytesAndEndsThemWithTheService) {
  TempFolder dir;
  auto service = service_make(dir);
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;
  std::atomic<int> waiting{0};
  std::atomic<int> gone{0};
  std::vector<PeriodicTask> tasks = background_tasks();
  // Empty steps keep the real names and times but do none of the work.
  for (auto& task : tasks) task.step = [](service::AppService&) {};
  const auto error = background_start(service, tasks, [&](std::chrono::seconds) {
    std::unique_lock lock(mutex);
    ++waiting;
    // Holds each thread in its first wait, so all of them are alive while their names are read.
    // The flag is checked under the mutex, so a spurious wake changes nothing.
    cv.wait(lock, [&] { return released; });
  });
  ASSERT_FALSE(error) << error.message();
  // Gives the threads up to 500 times 5 ms, about 2.5 s, to reach their wait.
  for (int i = 0; i < 500 && waiting < 4; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(waiting.load(), 4);
  const auto names = thread_names();
  // Linux keeps 15 bytes of a thread's name, so "quorel-auto-backup" reads back as
  // "quorel-auto-bac".
  for (const char* name : {"quorel-idle", "quorel-auto-bac", "quorel-cloud-ba", "quorel-sync"})
    EXPECT_TRUE(names.contains(name)) << name;

  std::weak_ptr<service::AppService> weak = service;
  // Dropped before the waits are released: a thread that woke earlier would still find the service
  // and step again.
  service.reset();
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  cv.notify_all();
  // Each thread wakes, finds the service gone and ends.
  for (int i = 0; i < 500; ++i) {
    const auto now = thread_names();
    if (!now.contains("quorel-idle") && !now.contains("quorel-sync") && !now.contains("quorel-auto-bac") &&
        !now.contains("quorel-cloud-ba"))
      break;
    std::this_thread::sleep_for(5ms);
  }
  const auto after = thread_names();
  EXPECT_FALSE(after.contains("quorel-idle"));
  EXPECT_FALSE(after.contains("quorel-sync"));
  EXPECT_TRUE(weak.expired());
  (void)gone;
}

}  // namespace
}  // namespace quorel::shell
