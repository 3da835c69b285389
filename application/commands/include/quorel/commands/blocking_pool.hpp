#pragma once
// The pool that runs command bodies. A body may block for as long as a person takes (a file
// dialog, a hardware-key touch) or the network does, so the pool never makes a job wait for a
// busy thread: when no thread is idle it starts one, and a thread left idle for a while ends.
// Nobody waits on a job: `submit` only queues it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace quorel::commands {

// Names the calling thread, cut to the 15 bytes Linux keeps (never inside a UTF-8 sequence).
void thread_name_set(std::string_view name) noexcept;

class BlockingPool {
 public:
  using Job = std::move_only_function<void()>;

  struct Options {
    std::string thread_name = "quorel-blocking";
    // How long a thread stays without work before it ends.
    std::chrono::milliseconds idle_timeout{10'000};
    // Beyond this many threads, jobs queue until a thread is free.
    std::size_t max_threads = 512;
  };

  BlockingPool();
  explicit BlockingPool(Options options);
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;
  // Refuses new jobs, lets every queued and running job finish, and joins every thread.
  ~BlockingPool();

  // Queues the job; a thread takes it at once when one is idle, else a new thread is started.
  // False when the job was not taken (the pool is closing, or no thread exists and none could be
  // started); the job has then been destroyed without running. An exception leaving a job ends
  // that job only.
  bool submit(Job job);

  // At exit: refuses new jobs and drops the queued ones no thread has taken yet (each destroyed
  // without running, so its caller is answered as for a refused job). Jobs under way go on.
  // The number dropped.
  std::size_t queue_close();
  // The same drop without closing: for the calls of a page that is gone. The number dropped.
  std::size_t queue_drop();

  std::size_t thread_count() const;
  std::size_t idle_count() const;
  // Jobs a thread has taken and not yet finished.
  std::size_t running_count() const;

 private:
  using Workers = std::list<std::jthread>;

  void work(Workers::iterator self);
  bool start_thread();  // under the lock
  std::size_t queued_drop(bool close);

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable all_gone_;
  std::deque<Job> queue_;
  Workers workers_;
  std::jthread last_retired_;  // each retiring thread joins the one before it
  std::size_t idle_ = 0;
  std::size_t starting_ = 0;
  std::size_t running_ = 0;
  bool closing_ = false;
};

}  // namespace quorel::commands
