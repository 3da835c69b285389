#include "quorel/core/record.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "record_detail.hpp"

namespace quorel::core {
namespace {

TEST(RecordPad, Boundaries) {
  struct Case {
    std::size_t body, padded;
  };
  const Case cases[] = {{0, 256}, {1, 256}, {255, 256}, {256, 512}, {257, 512}, {kMaxItemBody, kMaxPaddedBody}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<std::uint8_t> body(c.body, 0x41);
    SecretBytes p = record_pad(body);
    ASSERT_EQ(p.size(), c.padded);
    EXPECT_TRUE(std::equal(body.begin(), body.end(), p.begin()));
    EXPECT_EQ(p[c.body], 0x80);
    EXPECT_TRUE(std::all_of(p.begin() + c.body + 1, p.end(), [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(p.capacity(), c.padded);
    auto n = detail::record_unpad(p);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, c.body);
  }
}

TEST(RecordUnpad, RefusesMalformedPadding) {
  auto body = [](std::size_t size, std::size_t marker_at, std::uint8_t marker) {
    std::vector<std::uint8_t> b(size, 0);
    if (marker_at < size) b[marker_at] = marker;
    return b;
  };
  const std::vector<std::uint8_t> cases[] = {
      {},                          // empty
      body(256, 256, 0),           // zeros only
      body(512, 512 - 257, 0x80),  // marker 257 bytes from the end
      body(256, 10, 0x81),         // last non-zero byte is not the marker
      body(255, 0, 0x80),          // not a multiple of 256
      body(257, 1, 0x80),
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    auto r = detail::record_unpad(cases[i]);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), CoreError::format("padding"));
  }
  // The marker exactly 256 bytes from the end (first byte of the last block) is accepted.
  auto ok = detail::record_unpad(body(512, 256, 0x80));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 256u);
}

TEST(RecordAad, LayoutIsLabelIdsAndBigEndianRevision) {
  Id vault{}, item{};
  vault.fill(0xAA);
  item.fill(0xBB);
  auto k = detail::item_key_aad(vault, item, 0x0102030405060708ull);
  EXPECT_EQ(std::string(k.begin(), k.begin() + 17), "quorel/itemkey/v1");
  EXPECT_EQ(k[17], 0xAA);
  EXPECT_EQ(k[33], 0xBB);
  EXPECT_EQ(std::vector<std::uint8_t>(k.begin() + 49, k.end()),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  auto b = detail::item_aad(vault, item, 1);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 14), "quorel/item/v1");
  EXPECT_EQ(b[29], 0xAA);
  EXPECT_EQ(b[30], 0xBB);
  EXPECT_EQ(b[53], 1);
}

}  // namespace
}  // namespace quorel::core
