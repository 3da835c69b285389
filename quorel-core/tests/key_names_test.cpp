#include "quorel/core/key_names.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quorel::core {
namespace {

std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(KeyNameCheck, Table) {
  struct Case {
    std::string in;
    const char* out;  // nullptr: refused
  };
  const Case cases[] = {
      {"  YubiKey blu  ", "YubiKey blu"},
      {"    ", nullptr},
      {"", nullptr},
      {"a\tb", nullptr},
      {"a\nb", nullptr},
      {"a\x7f" "b", nullptr},
      {"a\xc2\x85" "b", nullptr},         // U+0085 inside
      {"\ta\n", "a"},                    // white-space controls at the ends are trimmed
      {"\xc2\x85" "a\xc2\x85", "a"},
      {"a\x7f", nullptr},                // DEL is not white space: refused at the end too
      {"\xe3\x80\x80" "chiave\xc2\xa0", "chiave"},  // ideographic space, no-break space
      {"a\xff", nullptr},                // not UTF-8
      {"a\xc2\x9f" "b", nullptr},        // C1 control
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    auto r = key_name_check(c.in);
    if (c.out == nullptr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), CoreError::format("nome della chiave"));
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST(KeyNameCheck, LengthCountsScalarsNotBytes) {
  const std::string accented64 = repeat("\xc3\xa8", 64);  // 128 bytes
  auto ok = key_name_check(accented64);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, accented64);
  EXPECT_FALSE(key_name_check(accented64 + "\xc3\xa8").has_value());
  EXPECT_TRUE(key_name_check(" " + repeat("x", 64) + " ").has_value());
  EXPECT_FALSE(key_name_check(repeat("x", 65)).has_value());
}

}  // namespace
}  // namespace quorel::core
