#include "quorel/core/hkdf.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorel::core {
namespace {

std::vector<std::uint8_t> unhex(const std::string& h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(std::stoi(h.substr(i, 2), nullptr, 16));
  return out;
}

// RFC 5869 test case 1 (its 42-byte OKM; we take the first 32 bytes).
TEST(Hkdf, Rfc5869Case1) {
  auto ikm = unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b");
  auto salt = unhex("000102030405060708090a0b0c");
  auto info = unhex("f0f1f2f3f4f5f6f7f8f9");
  auto okm = unhex("3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf");
  auto k = hkdf_derive(ikm, salt, {Bytes(info)});
  ASSERT_TRUE(k);
  EXPECT_EQ(std::vector<std::uint8_t>(k->data(), k->data() + 32), okm);
  // The info pieces are used concatenated.
  auto split = hkdf_derive(ikm, salt, {Bytes(info).first(3), Bytes(info).subspan(3)});
  ASSERT_TRUE(split);
  EXPECT_TRUE(*split == *k);
}

}  // namespace
}  // namespace quorel::core
