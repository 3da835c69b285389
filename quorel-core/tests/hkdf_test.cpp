#include "quorel/core/hkdf.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace quorel::core {
namespace {

using namespace test_support;

// RFC 5869 test cases 1 to 3 (their OKMs cut to our 32 bytes): short inputs, 80-byte inputs, and an
// empty salt and info. The last row, an empty input key material, was computed independently.
TEST(Hkdf, KnownAnswers) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> ikm, salt, info;
    const char* okm;
  };
  std::vector<std::uint8_t> long_ikm, long_salt, long_info;
  for (int i = 0x00; i < 0x50; ++i) long_ikm.push_back(static_cast<std::uint8_t>(i));
  for (int i = 0x60; i < 0xb0; ++i) long_salt.push_back(static_cast<std::uint8_t>(i));
  for (int i = 0xb0; i < 0x100; ++i) long_info.push_back(static_cast<std::uint8_t>(i));
  const Case cases[] = {
      {"case 1", unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), unhex("000102030405060708090a0b0c"),
       unhex("f0f1f2f3f4f5f6f7f8f9"), "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"},
      {"case 2", long_ikm, long_salt, long_info, "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c"},
      {"case 3", std::vector<std::uint8_t>(22, 0x0b), {}, {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"},
      {"empty input key material", {}, text_bytes("quorel"), text_bytes("quorel/sk/v1"),
       "b7ce004eca464f91c95c99cc637239182e3a0d4cfcf5ba717cbae8722d1968dd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto k = hkdf_derive(c.ikm, c.salt, {Bytes(c.info)});
    ASSERT_TRUE(k);
    EXPECT_EQ(hex(k->span()), c.okm);
    // The info pieces are used concatenated, however they are cut.
    const Bytes info(c.info);
    const std::size_t cut = info.size() / 2;
    auto split = hkdf_derive(c.ikm, c.salt, {info.first(cut), Bytes(), info.subspan(cut)});
    ASSERT_TRUE(split);
    EXPECT_TRUE(*split == *k);
  }
}

}  // namespace
}  // namespace quorel::core
