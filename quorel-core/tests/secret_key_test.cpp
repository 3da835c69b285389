/*
 * Pins down the typed forms of the 16-byte secret key and the 32-byte recovery code, in both
 * directions. Fixed bytes are formatted and compared with handwritten texts, then fixed and random
 * bytes are formatted, distorted by the shared typing variants and parsed back. The refusal tests
 * start from a valid text and spoil it, or build one with with_check so that the check symbol fits
 * and another rule has to reject it. The last test covers the strict symbol lookup, which
 * with_check also relies on.
 */
#include "quorel/core/secret_key.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "quorel/core/values.hpp"

namespace quorel::core {
namespace {

// Texts of fixed bytes, written out by hand from the layout (groups, check symbol).
TEST(SecretKeyText, FormatsKnownBytes) {
  // 128 bits fill 26 symbols of 5 bits with two zero bits in front, so the first symbol is at most
  // 7. The check symbol is the weighted sum of the data symbols modulo 31. For 0xff bytes, each Z
  // is worth 31 and adds nothing, leaving 7 times weight 1, hence the final 7.
  struct Case {
    const char* name;
    std::array<std::uint8_t, 16> bytes;
    const char* text;
  };
  std::array<std::uint8_t, 16> ones;
  ones.fill(0xff);
  // Only the first data symbol is 1 (the third bit of the number), then only the second one.
  std::array<std::uint8_t, 16> first_one{0x20};
  // The first symbol takes the top three bits of this byte and the second takes the other five,
  // 00001. Its weight is 2, so the check symbol is 2.
  std::array<std::uint8_t, 16> second_one{0x01};
  const Case cases[] = {
      {"zeros", {}, "A1-00000-00000-00000-00000-00000-00"},
      {"0xff", ones, "A1-7ZZZZ-ZZZZZ-ZZZZZ-ZZZZZ-ZZZZZ-Z7"},
      {"first symbol 1", first_one, "A1-10000-00000-00000-00000-00000-01"},
      {"second symbol 1", second_one, "A1-01000-00000-00000-00000-00000-02"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SecretString text = format_secret_key(c.bytes);
    EXPECT_EQ(text.view(), c.text);
    auto parsed = parse_secret_key(c.text);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(std::equal(parsed->span().begin(), parsed->span().end(), c.bytes.begin()));
  }
}

TEST(RecoveryCodeText, FormatsKnownBytes) {
  // 256 bits fill 52 symbols with four zero bits in front, so the first symbol is 0 or 1. The
  // length of 66 is 2 for the prefix, 52 data symbols, 1 check symbol and 11 hyphens.
  struct Case {
    const char* name;
    std::array<std::uint8_t, 32> bytes;
    std::string text;
  };
  std::array<std::uint8_t, 32> ones;
  ones.fill(0xff);
  std::array<std::uint8_t, 32> high{0x80};
  std::array<std::uint8_t, 32> below_high{0x7f};
  std::string zeros = "R1";
  for (int g = 0; g < 10; ++g) zeros += "-00000";
  zeros += "-000";
  std::string all_z = "R1-1ZZZZ";
  for (int g = 0; g < 9; ++g) all_z += "-ZZZZZ";
  all_z += "-ZZ1";
  // Only data symbol 30 (weight 1 again after 30) is 1: the bit 150 of the number.
  std::array<std::uint8_t, 32> symbol_30{};
  // Byte 18 holds bits 144 to 151, counted from the top, so 0x02 is bit 150. With the four zero
  // bits in front, symbol 30 covers bits 146 to 150, and this is its lowest one.
  symbol_30[18] = 0x02;
  std::string thirty = "R1";
  for (int g = 0; g < 6; ++g) thirty += "-00000";
  thirty += "-10000-00000-00000-00000-001";
  const Case cases[] = {
      {"zeros", {}, zeros},
      {"0xff", ones, all_z},
      {"symbol 30", symbol_30, thirty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SecretString text = format_recovery_code(c.bytes);
    EXPECT_EQ(text.size(), 66u);
    EXPECT_EQ(text.view(), c.text);
    auto parsed = parse_recovery_code(c.text);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(std::equal(parsed->span().begin(), parsed->span().end(), c.bytes.begin()));
  }
  // The first symbol carries only the top bit.
  EXPECT_EQ(format_recovery_code(high).view().substr(0, 4), "R1-1");
  EXPECT_EQ(format_recovery_code(below_high).view().substr(0, 4), "R1-0");
}

// The ways a person may type a text that must still be read.
const std::vector<std::pair<const char*, std::function<std::string(std::string)>>>& typing_variants() {
  // Each variant takes a formatted text and returns it as it might be typed. Both round-trip tests
  // run the whole list, so a new entry must be valid for keys and recovery codes alike.
  static const std::vector<std::pair<const char*, std::function<std::string(std::string)>>> variants = {
      {"as formatted", [](std::string s) { return s; }},
      {"lower case",
       [](std::string s) {
         for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
         return s;
       }},
      {"no hyphens",
       [](std::string s) {
         std::erase(s, '-');
         return s;
       }},
      {"hyphens and blanks elsewhere",
       [](std::string s) {
         std::erase(s, '-');
         std::string out;
         // Adds "- " after characters 0, 3, 6 and so on, which splits even the prefix: "A1" starts
         // as "A- 1".
         for (std::size_t i = 0; i < s.size(); ++i) out += std::string(1, s[i]) + (i % 3 == 0 ? "- " : "");
         return "  -" + out + "--\t";
       }},
      {"line breaks",
       [](std::string s) {
         // The step counts the two inserted characters too, so after the first 8 characters a
         // break comes every 7 original ones, often inside a group.
         for (std::size_t i = 8; i < s.size(); i += 9) s.insert(i, "\r\n");
         return s + "\n";
       }},
      {"O for 0, I and l for 1",
       [](std::string s) {
         bool alt = false;
         for (char& c : s) {
           if (c == '0') c = 'O';
           // The flag flips at each 1, so the prefix digit becomes I, the next 1 becomes l, and so
           // on; both look-alikes get used when the data holds a 1.
           if (c == '1') c = (alt = !alt) ? 'I' : 'l';
         }
         return s;
       }},
      {"lower-case o and i",
       [](std::string s) {
         for (char& c : s) {
           if (c == '0') c = 'o';
           if (c == '1') c = 'i';
         }
         return s;
       }},
  };
  return variants;
}

TEST(SecretKeyText, ForgivingInputGivesBackTheBytes) {
  // The fixed keys guarantee zeros and ones among the data symbols, so the look-alike variants
  // have something to replace; random keys might lack them.
  std::vector<std::array<std::uint8_t, 16>> keys = {{}, {0x20}, {0x01, 0x10, 0x84, 0x21}};
  for (int i = 0; i < 50; ++i) {
    std::array<std::uint8_t, 16> k;
    ASSERT_TRUE(random_bytes(k));
    keys.push_back(k);
  }
  for (const auto& k : keys) {
    const std::string text(format_secret_key(k).view());
    for (const auto& [name, variant] : typing_variants()) {
      auto parsed = parse_secret_key(variant(text));
      ASSERT_TRUE(parsed) << name;  // the key text is not printed
      EXPECT_TRUE(std::equal(parsed->span().begin(), parsed->span().end(), k.begin())) << name;
    }
  }
}

TEST(RecoveryCodeText, ForgivingInputGivesBackTheBytes) {
  // Both possible first symbols are covered: 0x80 sets the top bit and gives 1, while 0x7f leaves
  // it clear and gives 0.
  std::vector<std::array<std::uint8_t, 32>> secrets = {{}, {0x80}, {0x7f, 0x01}};
  for (int i = 0; i < 50; ++i) {
    std::array<std::uint8_t, 32> s;
    ASSERT_TRUE(random_bytes(s));
    secrets.push_back(s);
  }
  for (const auto& s : secrets) {
    const std::string text(format_recovery_code(s).view());
    for (const auto& [name, variant] : typing_variants()) {
      auto parsed = parse_recovery_code(variant(text));
      ASSERT_TRUE(parsed) << name;
      EXPECT_TRUE(std::equal(parsed->span().begin(), parsed->span().end(), s.begin())) << name;
    }
  }
}

// A valid text with its check symbol recomputed after the data symbols were set by hand.
std::string with_check(std::string prefix, std::string data) {
  unsigned sum = 0;
  // Weights run from 1 to 30 and then start again at 1. The optional is dereferenced unchecked, so
  // data must hold only upper-case alphabet symbols, without hyphens.
  for (std::size_t i = 0; i < data.size(); ++i) sum += *base32_symbol_value(data[i]) * static_cast<unsigned>((i % 30) + 1);
  static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  // The remainder is 0 to 30, so Z is never a check symbol. "8" followed by zeros sums to 8 and
  // gets check 8; "Z" followed by zeros sums to 31 and gets 0.
  return prefix + data + kAlphabet[sum % 31];
}

TEST(SecretKeyText, Refusals) {
  const std::string good = "A1-10000-00000-00000-00000-00000-01";
  // Proves the base text is valid, so that the near copies below fail because of their one change.
  ASSERT_TRUE(parse_secret_key(good));
  const std::string recovery(format_recovery_code(std::array<std::uint8_t, 32>{}).view());
  struct Case {
    const char* name;
    std::string text;
  };
  // The first symbols 8 and Z carry a fitting check and are refused only because they exceed 7,
  // which would need more than 128 bits. In the changed data symbol case, the 1 at index 24 adds
  // 25 to the sum, which becomes 26 and calls for T, not 1. The NUL case passes its length, 36,
  // because a plain literal would end at the NUL and become the valid text.
  const Case cases[] = {
      {"empty", ""},
      {"prefix only", "A1"},
      {"blanks only", " - \n"},
      {"non-breaking space", "A1-10000\u00a0-00000-00000-00000-00000-01"},
      {"en dash", "A1\u201310000-00000-00000-00000-00000-01"},
      {"letter outside ASCII", "A1-1\u00c90000-00000-00000-00000-00000-01"},
      {"other punctuation", "A1.10000-00000-00000-00000-00000-01"},
      {"underscore", "A1_10000-00000-00000-00000-00000-01"},
      {"U in place of a symbol", "A1-1000U-00000-00000-00000-00000-01"},
      {"one symbol more", "A1-10000-00000-00000-00000-00000-001"},
      {"one symbol fewer", "A1-10000-00000-00000-00000-0000-01"},
      {"changed check symbol", "A1-10000-00000-00000-00000-00000-02"},
      {"changed data symbol", "A1-10000-00000-00000-00000-00001-01"},
      {"first symbol 8", with_check("A1", "8" + std::string(25, '0'))},
      {"first symbol Z", with_check("A1", "Z" + std::string(25, '0'))},
      {"wrong prefix letter", "B1-10000-00000-00000-00000-00000-01"},
      {"wrong prefix version", "A2-10000-00000-00000-00000-00000-01"},
      {"prefix missing", "10000-00000-00000-00000-00000-01"},
      {"recovery code", recovery},
      {"NUL byte", std::string("A1-10000-00000-00000-00000-00000-01\0", 36)},
  };
  for (const Case& c : cases) {
    auto parsed = parse_secret_key(c.text);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error(), CoreError(CoreErrorKind::InvalidSecretKey)) << c.name;
  }
  // The forgiving prefix: "a1", "AI" and "Al" all read as "A1".
  for (const char* prefix : {"a1", "AI", "Al", "ai", "aL"})
    EXPECT_TRUE(parse_secret_key(prefix + good.substr(2))) << prefix;
}

TEST(RecoveryCodeText, Refusals) {
  const std::string good(format_recovery_code(std::array<std::uint8_t, 32>{0x80, 0x01}).view());
  ASSERT_TRUE(parse_recovery_code(good));
  std::string check_changed = good;
  // The replacement depends on the current symbol, so the check symbol really changes whatever the
  // code's value is.
  check_changed.back() = check_changed.back() == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string text;
  };
  // A first symbol of 2 or more would need more than 256 bits, so it is refused even with a
  // fitting check. The text with one symbol fewer loses its last data symbol, a 0, and keeps its
  // check; the sum still fits and only the count is wrong.
  const Case cases[] = {
      {"empty", ""},
      {"secret key", "A1-10000-00000-00000-00000-00000-01"},
      {"secret key with recovery prefix", "R1-10000-00000-00000-00000-00000-01"},
      {"first symbol 2 with a fitting check", with_check("R1", "2" + std::string(51, '0'))},
      {"first symbol Z with a fitting check", with_check("R1", "Z" + std::string(51, 'Z'))},
      {"changed check symbol", check_changed},
      {"one symbol more", good + "0"},
      {"one symbol fewer", good.substr(0, good.size() - 2) + good.substr(good.size() - 1)},
      {"U in place of a symbol", good.substr(0, 10) + "U" + good.substr(11)},
      {"en dash", "R1\u2013" + good.substr(3)},
      {"wrong prefix", "A1" + good.substr(2)},
  };
  for (const Case& c : cases) {
    auto parsed = parse_recovery_code(c.text);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(parsed.error(), CoreError(CoreErrorKind::InvalidRecoveryCode)) << c.name;
  }
  // Lower-case r and an l in place of the 1 are still read as the prefix.
  EXPECT_TRUE(parse_recovery_code("rl" + good.substr(2)));
  // A fitting check alone is not enough, and a first symbol of 1 is still admitted.
  EXPECT_TRUE(parse_recovery_code(with_check("R1", "1" + std::string(51, 'Z'))));
}

TEST(Base32Symbol, Values) {
  struct Case {
    char c;
    std::optional<std::uint8_t> value;
  };
  const Case cases[] = {{'0', 0},  {'9', 9},  {'A', 10}, {'H', 17}, {'J', 18},
                        {'K', 19}, {'V', 27}, {'Z', 31}, {'a', std::nullopt}, {'I', std::nullopt},
                        {'L', std::nullopt}, {'O', std::nullopt}, {'U', std::nullopt}, {'-', std::nullopt},
                        {' ', std::nullopt}, {'\0', std::nullopt}, {'\xc9', std::nullopt}};
  // The character is printed as an unsigned code, since NUL and 0xc9 would not be readable in a
  // failure message.
  for (const Case& c : cases) EXPECT_EQ(base32_symbol_value(c.c), c.value) << int(static_cast<unsigned char>(c.c));
}

}  // namespace
}  // namespace quorel::core
