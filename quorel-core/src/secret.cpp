/*
 * Provides wiping and constant-time comparison of secrets, a hook that observes released memory,
 * and large blocks aligned for huge pages.
 */
#include "quorel/core/secret.hpp"

#include <sodium.h>

#include <sys/mman.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace quorel::core {

void secure_wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) sodium_memzero(p, n);
}

bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  // Only the contents are compared in constant time; a difference in length returns at once.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool ct_equal(std::string_view a, std::string_view b) noexcept {
  return ct_equal(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
                  std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

namespace detail {
namespace {
std::atomic<ReleaseObserver> g_observer{nullptr};
}
void set_release_observer(ReleaseObserver observer) noexcept { g_observer.store(observer); }
void notify_release(const void* p, std::size_t bytes) noexcept {
  // Loaded once into a local, so an observer cleared by another thread between test and call
  // cannot become a null call.
  if (auto obs = g_observer.load(std::memory_order_relaxed)) obs(p, bytes);
}
namespace {
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Rounds up to whole 2 MiB pages: 1 byte gives 2 MiB, 2 MiB + 1 gives 4 MiB.
std::size_t mapped_size(std::size_t bytes) noexcept { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }
}  // namespace

void* large_block_allocate(std::size_t bytes) {
  // Keeps the rounding in mapped_size from overflowing to a small size.
  if (bytes > SIZE_MAX - kHugePage) throw std::bad_alloc();
  void* p = std::aligned_alloc(kHugePage, mapped_size(bytes));
  if (p == nullptr) throw std::bad_alloc();
  (void)::madvise(p, mapped_size(bytes), MADV_HUGEPAGE);  // a hint; refused where unsupported
  return p;
}

void large_block_release(void* p, std::size_t) noexcept { std::free(p); }
}  // namespace detail

}  // namespace quorel::core
