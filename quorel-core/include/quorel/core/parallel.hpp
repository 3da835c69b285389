#pragma once
// Work over many independent items, split into chunks that a few threads take in turn.

#include <cstddef>
#include <functional>

namespace quorel::core {

// Calls `body(begin, end)` for each chunk of `chunk` items of [0, count), on the calling thread and
// on up to `threads - 1` others started for the call (fewer when no more can be had); returns once
// every chunk is done and every thread joined. `body` must not throw.
// The machine's hardware threads (at least one), at most `most`.
unsigned hardware_threads(unsigned most) noexcept;

void chunks_run(std::size_t count, std::size_t chunk, unsigned threads,
                const std::function<void(std::size_t, std::size_t)>& body) noexcept;

// Runs `work` on a thread of its own, ten nice steps below the calling thread (at most Linux's
// lowest, 19), and returns once it is done; the threads `work` starts take that priority too, and
// the caller keeps its own. For work that would take every core for a long while (a key
// derivation, rating every password): the window's next frame gets a core at once, and the work
// still has every idle one. Where no thread can be started, `work` runs on the caller's. An
// exception leaving `work` is thrown again here.
void below_caller_run(const std::function<void()>& work);

#ifdef QUOREL_TEST_SEAMS
// Test builds only: `hook` runs on each lowered thread, before its work.
void below_caller_hook_set(void (*hook)()) noexcept;
#endif

}  // namespace quorel::core
