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

}  // namespace quorel::core
