#include "quorel/core/heap.hpp"

#include <malloc.h>

namespace quorel::core {

void heap_tune() noexcept {
  // Blocks up to 32 MiB (the most glibc admits) come from the heap rather than their own mapping.
  (void)mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  (void)mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
}

}  // namespace quorel::core
