#include "main_loop_call.hpp"

#include <glib.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace quorel::platform {
namespace {

// One call handed to the main loop: Queued → Running → Done, or Queued → Dropped when the caller
// stopped waiting before the loop reached it.
struct Job {
  enum class State { Queued, Running, Done, Dropped };
  std::mutex mutex;
  std::condition_variable done;
  State state = State::Queued;
  std::function<void()> body;
};

gboolean run_job(gpointer data) {
  auto& job = **static_cast<std::shared_ptr<Job>*>(data);
  {
    std::lock_guard lock(job.mutex);
    if (job.state != Job::State::Queued) return G_SOURCE_REMOVE;
    job.state = Job::State::Running;
  }
  job.body();
  {
    std::lock_guard lock(job.mutex);
    job.state = Job::State::Done;
  }
  job.done.notify_all();
  return G_SOURCE_REMOVE;
}

void free_job(gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); }

}  // namespace

bool main_loop_call(const std::function<void()>& body, std::chrono::milliseconds wait) {
  auto job = std::make_shared<Job>();
  job->body = body;
  g_idle_add_full(G_PRIORITY_DEFAULT, run_job, new std::shared_ptr<Job>(job), free_job);
  std::unique_lock lock(job->mutex);
  if (!job->done.wait_for(lock, wait, [&] { return job->state != Job::State::Queued; })) {
    job->state = Job::State::Dropped;
    return false;
  }
  // Once running, the body finishes on the main loop; its own waits are bounded by GTK.
  job->done.wait(lock, [&] { return job->state == Job::State::Done; });
  return true;
}

}  // namespace quorel::platform
