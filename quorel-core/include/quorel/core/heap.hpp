#pragma once

namespace quorel::core {

// Called once at the start of the program. A search or an unlock builds and drops tens of
// megabytes of small blocks; glibc would hand the freed top of the heap (and every large block)
// back to the kernel each time, and the next call pays again for zeroed pages. Keeping up to
// 64 MiB of freed heap exposes nothing: our buffers are wiped before they are freed.
void heap_tune() noexcept;

}  // namespace quorel::core
