#include "quorel/core/parallel.hpp"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace quorel::core {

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
