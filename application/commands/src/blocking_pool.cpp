#include "quorel/commands/blocking_pool.hpp"

#include <pthread.h>

#include <system_error>
#include <utility>

namespace quorel::commands {

void thread_name_set(std::string_view name) noexcept {
  constexpr std::size_t kMax = 15;
  std::size_t n = name.size() < kMax ? name.size() : kMax;
  if (n < name.size()) {
    // Step back over continuation bytes so that a cut never splits a character.
    while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  }
  char buf[kMax + 1];
  name.copy(buf, n);
  buf[n] = '\0';
  pthread_setname_np(pthread_self(), buf);
}

BlockingPool::BlockingPool() : BlockingPool(Options{}) {}

BlockingPool::BlockingPool(Options options) : options_(std::move(options)) {}

BlockingPool::~BlockingPool() {
  std::jthread last;
  {
    std::unique_lock lock(mutex_);
    closing_ = true;
    wake_.notify_all();
    all_gone_.wait(lock, [this] { return workers_.empty() && starting_ == 0; });
    last = std::move(last_retired_);
  }
  // `last` joins here; it joined its predecessor before it ended, and so on down the chain.
}

bool BlockingPool::submit(Job job) {
  std::lock_guard lock(mutex_);
  if (closing_) return false;
  queue_.push_back(std::move(job));
  // Threads already waiting (or about to take their first job) cover that many queued jobs;
  // any job beyond them gets a thread of its own, so a blocked job never holds up another.
  if (queue_.size() <= idle_ + starting_) {
    wake_.notify_one();
    return true;
  }
  if (workers_.size() < options_.max_threads && start_thread()) return true;
  if (!workers_.empty()) return true;  // it runs when a thread comes free
  queue_.pop_back();
  return false;
}

bool BlockingPool::start_thread() {
  workers_.emplace_back();
  const auto self = std::prev(workers_.end());
  try {
    // The new thread reads `self` only under the lock, which the caller holds until it is set.
    *self = std::jthread([this, self] { work(self); });
  } catch (const std::system_error&) {
    workers_.erase(self);
    return false;
  }
  ++starting_;
  return true;
}

void BlockingPool::work(Workers::iterator self) {
  thread_name_set(options_.thread_name);
  std::unique_lock lock(mutex_);
  --starting_;
  for (;;) {
    if (!queue_.empty()) {
      Job job = std::move(queue_.front());
      queue_.pop_front();
      ++running_;
      lock.unlock();
      try {
        job();
      } catch (...) {
        // The job's own owner learns of it through what the job left unanswered.
      }
      job = nullptr;  // releases what the job held before the lock is taken again
      lock.lock();
      --running_;
      continue;
    }
    if (closing_) break;
    ++idle_;
    const bool woken = wake_.wait_for(lock, options_.idle_timeout, [this] { return !queue_.empty() || closing_; });
    --idle_;
    if (!woken) break;  // idle for the whole timeout: this thread retires
  }
  // A thread cannot join itself: it hands its handle on and joins the thread that retired before.
  std::jthread previous = std::move(last_retired_);
  last_retired_ = std::move(*self);
  workers_.erase(self);
  if (workers_.empty() && starting_ == 0) all_gone_.notify_all();
  lock.unlock();
  if (previous.joinable()) previous.join();
}

std::size_t BlockingPool::queue_close() { return queued_drop(true); }

std::size_t BlockingPool::queue_drop() { return queued_drop(false); }

std::size_t BlockingPool::queued_drop(bool close) {
  std::deque<Job> dropped;
  {
    std::lock_guard lock(mutex_);
    if (close) closing_ = true;
    dropped.swap(queue_);
  }
  if (close) wake_.notify_all();
  // Destroyed outside the lock: a dropped job's owner may answer from its destructor.
  const std::size_t count = dropped.size();
  dropped.clear();
  return count;
}

std::size_t BlockingPool::running_count() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return workers_.size();
}

std::size_t BlockingPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

}  // namespace quorel::commands
