/*
 * Runs the service's periodic jobs, each on its own detached thread that sleeps, takes a step and
 * sleeps again. The threads hold only a weak pointer to the service, and that is how they end:
 * once the last owner has let go, a thread finds nothing to lock at its next wake and returns.
 */
#include "quorel/shell/background.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "quorel/commands/blocking_pool.hpp"
#include "quorel/service/auto_backup.hpp"
#include "quorel/service/cloud_backup.hpp"
#include "quorel/service/locking.hpp"
#include "quorel/service/service.hpp"
#include "quorel/service/sync_account.hpp"

namespace quorel::shell {

void plain_sleep(std::chrono::seconds duration) { std::this_thread::sleep_for(duration); }

std::vector<PeriodicTask> background_tasks() {
  using std::chrono::seconds;
  std::vector<PeriodicTask> tasks;
  // The inactivity lock reads the service's activity clock (CLOCK_BOOTTIME: it counts through suspend).
  tasks.push_back({"quorel-idle", seconds(5), seconds(5), [](service::AppService& s) { (void)service::idle_lock_check(s); }});
  tasks.push_back({"quorel-auto-backup", seconds(60), seconds(60),
                   [](service::AppService& s) { (void)service::auto_backup_due_check(s, s.clock->unix_now()); }});
  tasks.push_back({"quorel-cloud-backup", seconds(60), seconds(60),
                   [](service::AppService& s) { (void)service::cloud_backup_tick(s, s.clock->unix_now()); }});
  tasks.push_back({"quorel-sync", seconds(20), seconds(3600),
                   [](service::AppService& s) { (void)service::sync_refresh_tick(s, s.clock->unix_now()); }});
  return tasks;
}

void periodic_run(const std::weak_ptr<service::AppService>& service, const PeriodicTask& task, const Sleeper& sleep) {
  sleep(task.first_wait);
  for (;;) {
    {
      // The strong pointer lives only for this block, so the service is not kept alive through the
      // sleep below.
      auto strong = service.lock();
      if (!strong) return;
      try {
        task.step(*strong);
      } catch (...) {
        // A failed step is tried again at the next period.
      }
    }
    // The wait starts when the step ends: a 10 s step with a 60 s period begins every 70 s.
    sleep(task.period);
  }
}

std::error_code background_start(const std::shared_ptr<service::AppService>& service, std::vector<PeriodicTask> tasks,
                                 Sleeper sleep) {
  std::weak_ptr<service::AppService> weak = service;
  for (auto& task : tasks) {
    try {
      // The thread owns copies of all it uses, since it outlives this call.
      std::thread([weak, task = std::move(task), sleep]() {
        commands::thread_name_set(task.name);
        periodic_run(weak, task, sleep);
      }).detach();
    } catch (const std::system_error& e) {
      // Threads already started keep running; the remaining tasks are not started.
      return e.code();
    }
  }
  return {};
}

}  // namespace quorel::shell
