#include "quorel/core/parallel.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace quorel::core {

namespace {

constexpr int kBelowCallerSteps = 10;
constexpr int kNiceLowest = 19;

#ifdef QUOREL_TEST_SEAMS
std::atomic<void (*)()>& below_caller_hook() {
  static std::atomic<void (*)()> hook{nullptr};
  return hook;
}
#endif

// On Linux a thread's nice value is its own, and the threads it starts take it.
void this_thread_lower() noexcept {
  const auto self = static_cast<id_t>(::gettid());
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, self);
  if (errno != 0) return;
  ::setpriority(PRIO_PROCESS, self, std::min(now + kBelowCallerSteps, kNiceLowest));
}

}  // namespace

#ifdef QUOREL_TEST_SEAMS
void below_caller_hook_set(void (*hook)()) noexcept { below_caller_hook().store(hook); }
#endif

void below_caller_run(const std::function<void()>& work) {
  std::exception_ptr thrown;
  try {
    std::jthread lowered([&work, &thrown] {
      this_thread_lower();
#ifdef QUOREL_TEST_SEAMS
      if (auto hook = below_caller_hook().load(); hook != nullptr) hook();
#endif
      try {
        work();
      } catch (...) {
        thrown = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: the work runs here, at the caller's priority.
    work();
    return;
  }
  if (thrown) std::rethrow_exception(thrown);
}

unsigned hardware_threads(unsigned most) noexcept {
  return std::min(std::max(1U, std::thread::hardware_concurrency()), most);
}

void chunks_run(std::size_t count, std::size_t chunk, unsigned threads,
                const std::function<void(std::size_t, std::size_t)>& body) noexcept {
  const std::size_t chunks = (count + chunk - 1) / chunk;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t c = next.fetch_add(1, std::memory_order_relaxed); c < chunks;
         c = next.fetch_add(1, std::memory_order_relaxed))
      body(c * chunk, std::min(count, (c + 1) * chunk));
  };
  std::vector<std::jthread> helpers;  // joined before `next` and `work` go
  try {
    const std::size_t wanted = std::min<std::size_t>(threads, chunks);
    for (std::size_t t = 1; t < wanted; ++t) helpers.emplace_back(work);
  } catch (...) {
    // No more threads to be had: those started, and this one, take every chunk.
  }
  work();
}

}  // namespace quorel::core
