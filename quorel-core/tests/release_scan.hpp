#pragma once
// Sees every heap block the process releases while a ReleaseScan lives, whatever released it, and
// counts those that still hold a known secret. A secret left in a plain std::string or
// std::vector, or in any buffer freed without being wiped, is found; the wiping allocator's own
// release hook could not see those.
//
// In the sanitizer builds the allocator's free hook sees every release (delete and free alike);
// elsewhere the replaced global operator delete sees what C++ containers release. Exactly one
// source file of a test binary includes this header with QUOREL_RELEASE_SCAN_DEFINE set, to
// define the hook or the operators.

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string_view>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator interface (GCC ships no header for it).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);
#define QUOREL_RELEASE_SCAN_SANITIZER 1
#else
#define QUOREL_RELEASE_SCAN_SANITIZER 0
#endif

namespace quorel::test {

namespace release_scan_detail {

inline constexpr std::size_t kMaxPattern = 64;
inline char g_pattern[kMaxPattern];
inline std::atomic<std::size_t> g_pattern_size{0};  // 0: not scanning
inline std::atomic<std::size_t> g_released{0};
inline std::atomic<std::size_t> g_holding{0};
// Scans in progress: a new pattern is written only once none reads the old one (a thread left
// over from an earlier test may still be releasing memory).
inline std::atomic<std::size_t> g_readers{0};

inline void scan(const void* p, std::size_t bytes) noexcept {
  g_readers.fetch_add(1);
  const std::size_t n = g_pattern_size.load();
  if (n != 0 && p != nullptr) {
    g_released.fetch_add(1, std::memory_order_relaxed);
    if (bytes >= n && ::memmem(p, bytes, g_pattern, n) != nullptr) g_holding.fetch_add(1, std::memory_order_relaxed);
  }
  g_readers.fetch_sub(1);
}

#if QUOREL_RELEASE_SCAN_SANITIZER
inline void free_hook(const volatile void* p) {
  if (g_pattern_size.load(std::memory_order_acquire) == 0 || p == nullptr) return;
  const void* block = const_cast<const void*>(p);
  scan(block, __sanitizer_get_allocated_size(block));
}
inline void malloc_hook(const volatile void*, std::size_t) {}
void install_hook() noexcept;
#else
inline void install_hook() noexcept {}
#endif

}  // namespace release_scan_detail

// True when plain free() is watched too (the sanitizer builds), not only operator delete.
inline constexpr bool kReleaseScanSeesFree = QUOREL_RELEASE_SCAN_SANITIZER != 0;

class ReleaseScan {
 public:
  // `pattern`: at most 64 bytes, long enough not to occur by chance.
  explicit ReleaseScan(std::string_view pattern) {
    namespace d = release_scan_detail;
    d::install_hook();
    if (pattern.empty() || pattern.size() > d::kMaxPattern) std::abort();
    d::g_pattern_size.store(0);
    while (d::g_readers.load() != 0) std::this_thread::yield();
    ::memcpy(d::g_pattern, pattern.data(), pattern.size());
    d::g_released.store(0);
    d::g_holding.store(0);
    d::g_pattern_size.store(pattern.size(), std::memory_order_release);
  }
  ReleaseScan(const ReleaseScan&) = delete;
  ReleaseScan& operator=(const ReleaseScan&) = delete;
  ~ReleaseScan() { stop(); }

  // Ends the watch; the counts stay as they are.
  void stop() noexcept { release_scan_detail::g_pattern_size.store(0, std::memory_order_release); }
  std::size_t released() const noexcept { return release_scan_detail::g_released.load(); }
  // Released blocks that still held the pattern.
  std::size_t holding() const noexcept { return release_scan_detail::g_holding.load(); }
};

}  // namespace quorel::test

#if defined(QUOREL_RELEASE_SCAN_DEFINE)
#if QUOREL_RELEASE_SCAN_SANITIZER
namespace quorel::test::release_scan_detail {
void install_hook() noexcept {
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(&malloc_hook, &free_hook) != 0;
  if (!installed) std::abort();
}
}  // namespace quorel::test::release_scan_detail
#else
// The replaced global operators: allocation through malloc, so that a release can measure its
// block, and every release scanned before it is freed.
namespace {
void* scanned_new(std::size_t n, std::size_t align = 0) {
  if (n == 0) n = 1;
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align) : std::malloc(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void scanned_delete(void* p) noexcept {
  if (p == nullptr) return;
  quorel::test::release_scan_detail::scan(p, ::malloc_usable_size(p));
  std::free(p);
}
}  // namespace
void* operator new(std::size_t n) { return scanned_new(n); }
void* operator new[](std::size_t n) { return scanned_new(n); }
void* operator new(std::size_t n, std::align_val_t a) { return scanned_new(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return scanned_new(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return scanned_new(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return scanned_new(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { scanned_delete(p); }
void operator delete[](void* p) noexcept { scanned_delete(p); }
void operator delete(void* p, std::size_t) noexcept { scanned_delete(p); }
void operator delete[](void* p, std::size_t) noexcept { scanned_delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { scanned_delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { scanned_delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { scanned_delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { scanned_delete(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { scanned_delete(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { scanned_delete(p); }
#endif
#endif
