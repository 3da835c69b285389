#pragma once
// Holders for key material and secret text: every byte is overwritten with zeros before release.

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace quorel::core {

// Overwrites n bytes with zeros through stores the compiler may not elide.
void secure_wipe(void* p, std::size_t n) noexcept;

// Constant-time equality of two byte ranges; ranges of different length are unequal
// (the lengths themselves are not secret).
bool ct_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;
bool ct_equal(std::string_view a, std::string_view b) noexcept;

namespace detail {
// Test hook: called with each secret buffer right after it was wiped and before it is freed.
using ReleaseObserver = void (*)(const void* p, std::size_t bytes);
void set_release_observer(ReleaseObserver observer) noexcept;
void notify_release(const void* p, std::size_t bytes) noexcept;

// Blocks of at least this size are mapped on their own, on huge pages where the system offers
// them: filling a list of a hundred thousand items would otherwise fault in every 4 KiB page.
inline constexpr std::size_t kLargeWipedBlock = std::size_t{8} << 20;
void* large_block_allocate(std::size_t bytes);
void large_block_release(void* p, std::size_t bytes) noexcept;
}  // namespace detail

// Allocator that wipes the whole capacity of every block it frees.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n >= detail::kLargeWipedBlock / sizeof(T) && n <= SIZE_MAX / sizeof(T)) {
      return static_cast<T*>(detail::large_block_allocate(n * sizeof(T)));
    }
    return std::allocator<T>{}.allocate(n);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    detail::notify_release(p, n * sizeof(T));
    if (n >= detail::kLargeWipedBlock / sizeof(T)) {
      detail::large_block_release(p, n * sizeof(T));
      return;
    }
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept { return true; }
};

// Secret bytes (plaintexts, wrapped secrets while open, passwords as bytes).
using SecretBytes = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// Secret text. Deliberately not a std::basic_string: short-string storage would live inside
// the object and escape the allocator's wipe.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) { assign(text); }
  SecretString(const SecretString& other) : buf_(other.buf_) {}
  SecretString(SecretString&& other) noexcept = default;
  SecretString& operator=(const SecretString& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  SecretString& operator=(SecretString&& other) noexcept = default;
  ~SecretString() = default;

  void assign(std::string_view text) {
    clear();
    append(text);
  }
  void append(std::string_view text) { buf_.insert(buf_.end(), text.begin(), text.end()); }
  void push_back(char c) { buf_.push_back(c); }
  void reserve(std::size_t n) { buf_.reserve(n); }
  // Keeps the capacity; the bytes that were in use are wiped.
  void clear() noexcept {
    secure_wipe(buf_.data(), buf_.size());
    buf_.clear();
  }

  std::string_view view() const noexcept { return {buf_.data(), buf_.size()}; }
  const char* data() const noexcept { return buf_.data(); }
  char* data() noexcept { return buf_.data(); }
  std::size_t size() const noexcept { return buf_.size(); }
  bool empty() const noexcept { return buf_.empty(); }
  std::size_t capacity() const noexcept { return buf_.capacity(); }
  std::span<const std::uint8_t> bytes() const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(buf_.data()), buf_.size()};
  }

  friend bool operator==(const SecretString& a, const SecretString& b) noexcept {
    return ct_equal(a.bytes(), b.bytes());
  }

 private:
  std::vector<char, WipingAllocator<char>> buf_;
};

// A fixed 32-byte key (vault master key, item key, key-encryption key, derived keys).
// Move-only; wiped when destroyed and when moved from.
class Key {
 public:
  static constexpr std::size_t kSize = 32;

  Key() noexcept { bytes_.fill(0); }
  explicit Key(std::span<const std::uint8_t, kSize> bytes) noexcept {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  Key(Key&& other) noexcept : bytes_(other.bytes_) { other.wipe(); }
  Key& operator=(Key&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.wipe();
    }
    return *this;
  }
  ~Key() { wipe(); }

  // An explicit copy, so that duplicating key material is always visible in the code.
  Key clone() const noexcept {
    Key k;
    k.bytes_ = bytes_;
    return k;
  }
  void wipe() noexcept { secure_wipe(bytes_.data(), bytes_.size()); }

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  static constexpr std::size_t size() noexcept { return kSize; }
  std::span<std::uint8_t, kSize> span() noexcept { return bytes_; }
  std::span<const std::uint8_t, kSize> span() const noexcept { return bytes_; }

  // Constant time.
  friend bool operator==(const Key& a, const Key& b) noexcept { return ct_equal(a.span(), b.span()); }

 private:
  std::array<std::uint8_t, kSize> bytes_;
};

// Overwrites all 32 bytes of the key with zeros.
inline void key_wipe(Key& key) noexcept { key.wipe(); }

// A fixed-size secret that is not a key (a 16-byte Secret Key, a salt-bound secret): wiped on release.
template <std::size_t N>
class SecretArray {
 public:
  SecretArray() noexcept { bytes_.fill(0); }
  explicit SecretArray(std::span<const std::uint8_t, N> b) noexcept { std::copy(b.begin(), b.end(), bytes_.begin()); }
  SecretArray(const SecretArray& o) noexcept : bytes_(o.bytes_) {}
  SecretArray& operator=(const SecretArray& o) noexcept {
    bytes_ = o.bytes_;
    return *this;
  }
  ~SecretArray() { secure_wipe(bytes_.data(), N); }
  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  static constexpr std::size_t size() noexcept { return N; }
  std::span<std::uint8_t, N> span() noexcept { return bytes_; }
  std::span<const std::uint8_t, N> span() const noexcept { return bytes_; }
  friend bool operator==(const SecretArray& a, const SecretArray& b) noexcept { return ct_equal(a.span(), b.span()); }

 private:
  std::array<std::uint8_t, N> bytes_;
};

}  // namespace quorel::core
