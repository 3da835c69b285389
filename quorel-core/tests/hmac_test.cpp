#include "quorel/core/hmac.hpp"

#include <gtest/gtest.h>

#include "release_scan.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace quorel::core {
namespace {

using namespace test_support;


// HMAC zero-pads the key to the block size, so a key shorter than 32 bytes padded with zeros to
// 32 bytes gives the same digest: the RFC 4231 cases with keys of at most 32 bytes apply as they are.
Key padded_key(const std::vector<std::uint8_t>& k) {
  std::array<std::uint8_t, 32> raw{};
  std::copy(k.begin(), k.end(), raw.begin());
  Key key(raw);
  secure_wipe(raw.data(), raw.size());
  return key;
}

TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> key, data;
    std::string expected;  // case 5 gives only the first 128 bits
  };
  const Case cases[] = {
      {"case 1", std::vector<std::uint8_t>(20, 0x0b), text_bytes("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"case 2", text_bytes("Jefe"), text_bytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"case 3", std::vector<std::uint8_t>(20, 0xaa), std::vector<std::uint8_t>(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"case 4", unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::vector<std::uint8_t>(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"case 5", std::vector<std::uint8_t>(20, 0x0c), text_bytes("Test With Truncation"),
       "a3b6167473100ee06e0c796c2955552b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Key key = padded_key(c.key);
    const auto expected = unhex(c.expected);

    const Digest one_shot = hmac_sha256_digest(key, c.data);
    EXPECT_EQ(std::vector<std::uint8_t>(one_shot.begin(), one_shot.begin() + expected.size()), expected);

    // The streaming form, fed in two uneven pieces and moved once, gives the same digest.
    HmacSha256 mac(key);
    const std::span<const std::uint8_t> data(c.data);
    mac.update(data.first(3));
    HmacSha256 moved = std::move(mac);
    moved.update(data.subspan(3));
    EXPECT_EQ(std::move(moved).finish(), one_shot);
  }
}

TEST(HmacSha256, DigestListWipeZeroesAndFreesTheBuffer) {
  static std::size_t released = 0, dirty = 0;
  detail::set_release_observer([](const void* p, std::size_t n) {
    ++released;
    auto b = static_cast<const unsigned char*>(p);
    if (std::any_of(b, b + n, [](unsigned char c) { return c != 0; })) ++dirty;
  });
  const std::string pattern(32, '\x5c');
  test::ReleaseScan scan(pattern);
  DigestList list(4);
  for (auto& d : list) d.fill(0x5c);
  digest_list_wipe(list);
  scan.stop();
  EXPECT_EQ(scan.holding(), 0u);
  detail::set_release_observer(nullptr);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(list.capacity(), 0u);
  EXPECT_EQ(released, 1u);
  EXPECT_EQ(dirty, 0u);
}

}  // namespace
}  // namespace quorel::core
