#include "quorel/core/slot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorel::core {
namespace {

std::string hex(std::span<const std::uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (auto x : b) {
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

TEST(SlotAad, LayoutAndLength) {
  Id vault{}, slot{};
  vault.fill(0x11);
  slot.fill(0x22);
  const std::vector<std::uint8_t> recovery_params = {0xA0};
  auto aad = slot_aad(1, vault, slot, SlotKind::Recovery, recovery_params);
  ASSERT_TRUE(aad.has_value());
  ASSERT_EQ(aad->size(), 56u);
  EXPECT_EQ(std::string(aad->begin(), aad->begin() + 14), "quorel/slot/v1");
  EXPECT_EQ(hex(std::span(*aad).subspan(14, 4)), "00000001");
  EXPECT_EQ((*aad)[18], 0x11);
  EXPECT_EQ((*aad)[34], 0x22);
  EXPECT_EQ((*aad)[50], 0x03);
  EXPECT_EQ(hex(std::span(*aad).subspan(51, 4)), "00000001");
  EXPECT_EQ((*aad)[55], 0xA0);

  const std::vector<std::uint8_t> quick(17, 0);
  auto q = slot_aad(7, vault, slot, SlotKind::QuickUnlock, quick);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->size(), 72u);
  EXPECT_EQ((*q)[17], 7);
  EXPECT_EQ((*q)[50], 0x02);
  EXPECT_EQ((*q)[54], 17);
  auto p = slot_aad(1, vault, slot, SlotKind::Primary, {});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->size(), 55u);
  EXPECT_EQ((*p)[50], 0x01);
}

TEST(QuickUnlock, ChallengeIsShaOfLabelAndVaultId) {
  Id vault{};
  EXPECT_EQ(hex(quick_unlock_challenge(vault)), "e7d2965e40ebe4772e9117362295be95f34d32118afa55a10e843d0e62d8a0ad");
  Id other{};
  other[15] = 1;
  EXPECT_NE(quick_unlock_challenge(other), quick_unlock_challenge(vault));
}

TEST(QuickUnlock, SignatureLengthBounds) {
  Id vault{};
  for (std::size_t n : {127u, 1025u, 0u}) {
    std::vector<std::uint8_t> sig(n, 7);
    auto r = quick_unlock_key_derive(sig, vault);
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error(), CoreError::format("firma dello sblocco rapido"));
  }
  std::vector<std::uint8_t> sig(128, 7);
  auto k = quick_unlock_key_derive(sig, vault);
  ASSERT_TRUE(k.has_value());
  EXPECT_EQ(hex(k->span()), "0da137b56e806ac5995c08b782531a079dd51be18e7ddf0591489fc7531e0fe2");
  EXPECT_TRUE(quick_unlock_key_derive(std::vector<std::uint8_t>(1024, 7), vault).has_value());
}

}  // namespace
}  // namespace quorel::core
