/*
 * Checks that secret containers and keys leave no readable bytes behind when they grow, are
 * cleared, moved from or destroyed. Heap blocks are inspected through the release observer that
 * ReleaseLog installs, objects themselves through raw storage that outlives them. The log must be
 * created before the secrets and outlive them, hence the inner blocks in the tests.
 */
#include "quorel/core/secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "test_support.hpp"

namespace quorel::core {
namespace {

using namespace test_support;

// Records whether every released secret block was all zeros when it was handed back.
struct ReleaseLog {
  // Static because the observer is a plain function pointer and carries no object; only one log
  // can be in use at a time.
  static inline std::size_t blocks = 0;
  static inline std::size_t dirty = 0;
  static inline std::size_t bytes = 0;
  static void observe(const void* p, std::size_t n) {
    ++blocks;
    bytes += n;
    auto b = static_cast<const unsigned char*>(p);
    if (std::any_of(b, b + n, [](unsigned char c) { return c != 0; })) ++dirty;
  }
  ReleaseLog() {
    blocks = dirty = bytes = 0;
    detail::set_release_observer(&observe);
  }
  ~ReleaseLog() { detail::set_release_observer(nullptr); }
};

TEST(SecretString, EveryReleasedBlockIsWipedOverItsWholeCapacity) {
  ReleaseLog log;
  {
    SecretString s("correct horse");  // short: would sit in the object with SSO
    s.append(std::string(200, 'x'));  // growth releases the old block
    SecretString copy = s;
    SecretString moved = std::move(copy);
    EXPECT_EQ(moved.view(), s.view());
  }
  EXPECT_GE(log.blocks, 3u);
  EXPECT_EQ(log.dirty, 0u);
}

TEST(SecretString, ShortTextLivesOnTheHeapNotInTheObject) {
  alignas(SecretString) unsigned char storage[sizeof(SecretString)];
  auto* s = new (storage) SecretString("pin1");
  s->~SecretString();
  const char needle[] = "pin1";
  auto end = storage + sizeof(storage);
  EXPECT_EQ(std::search(storage, end, needle, needle + 4), end);
}

TEST(SecretString, ClearWipesUsedBytesAndKeepsCapacity) {
  SecretString s("hunter2hunter2");
  // Taken before clear(), which keeps the block, so the old bytes can still be read through it.
  const char* p = s.data();
  std::size_t n = s.size();
  s.clear();
  EXPECT_TRUE(s.empty());
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(p[i], 0);
}

TEST(SecretBytes, ReleasedBlocksAreWiped) {
  ReleaseLog log;
  {
    SecretBytes b(100, 0xAB);
    b.resize(5000, 0xCD);
  }
  // The resize releases the 100-byte block and the destructor the 5000-byte one, which also
  // explains the minimum of 5100 bytes.
  EXPECT_EQ(log.blocks, 2u);
  EXPECT_EQ(log.dirty, 0u);
  EXPECT_GE(log.bytes, 5100u);
}

TEST(Key, KeyWipeZeroesAllBytes) {
  std::array<std::uint8_t, 32> raw;
  raw.fill(0x5A);
  Key k(raw);
  key_wipe(k);
  for (auto b : k.span()) EXPECT_EQ(b, 0);
}

TEST(Key, DestructorAndMoveFromWipe) {
  std::array<std::uint8_t, 32> raw;
  raw.fill(0x77);
  alignas(Key) unsigned char storage[sizeof(Key)];
  auto* k = new (storage) Key(raw);
  Key moved = std::move(*k);
  for (auto b : k->span()) EXPECT_EQ(b, 0);
  EXPECT_EQ(moved.span()[31], 0x77);
  // The moved-from key is already zero, so it is filled again; otherwise the destructor check
  // would prove nothing.
  new (k) Key(raw);
  k->~Key();
  EXPECT_TRUE(std::all_of(storage, storage + sizeof(storage), [](unsigned char c) { return c == 0; }));
}

TEST(CtEqual, ComparesContentAndLength) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const Case cases[] = {{"", "", true}, {"abc", "abc", true}, {"abc", "abd", false},
                        {"abc", "ab", false}, {"", "a", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(ct_equal(bytes_of(c.a), bytes_of(c.b)), c.equal) << c.a << " vs " << c.b;
  }
}

}  // namespace
}  // namespace quorel::core
