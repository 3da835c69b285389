#pragma once
// The periodic background threads: each wakes after its first wait, takes a strong reference to
// the service for one step, drops it, waits its period and goes again; it ends at the first wake
// that finds the service gone. Steps of one thread never overlap; their results are dropped.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

namespace quorel::service {
class AppService;
}

namespace quorel::shell {

struct PeriodicTask {
  std::string_view name;  // the thread's name, cut to 15 bytes by the system call
  std::chrono::seconds first_wait;
  std::chrono::seconds period;
  std::function<void(service::AppService&)> step;
};

// Sleeps for the given time; tests put in one that returns at once or counts.
using Sleeper = std::function<void(std::chrono::seconds)>;
void plain_sleep(std::chrono::seconds duration);

// The four of the program, in start order: "quorel-idle", "quorel-auto-backup",
// "quorel-cloud-backup", "quorel-sync".
std::vector<PeriodicTask> background_tasks();

// A thread's whole body: returns once the service is gone.
void periodic_run(const std::weak_ptr<service::AppService>& service, const PeriodicTask& task, const Sleeper& sleep);

// Starts each task on a detached thread of its own; the first thread that cannot be made ends
// the start with the system's error (the ones already started keep running).
std::error_code background_start(const std::shared_ptr<service::AppService>& service, std::vector<PeriodicTask> tasks,
                                 Sleeper sleep = plain_sleep);

}  // namespace quorel::shell
