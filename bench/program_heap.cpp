// The benchmarks run with the heap settings the program starts with.
#include "quorel/core/heap.hpp"

namespace {
const bool kHeapTuned = (quorel::core::heap_tune(), true);
}  // namespace
