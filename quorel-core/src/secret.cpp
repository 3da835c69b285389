#include "quorel/core/secret.hpp"

#include <sodium.h>

#include <atomic>

namespace quorel::core {

void secure_wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) sodium_memzero(p, n);
}

bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace detail {
namespace {
std::atomic<ReleaseObserver> g_observer{nullptr};
}
void set_release_observer(ReleaseObserver observer) noexcept { g_observer.store(observer); }
void notify_release(const void* p, std::size_t bytes) noexcept {
  if (auto obs = g_observer.load(std::memory_order_relaxed)) obs(p, bytes);
}
}  // namespace detail

}  // namespace quorel::core
