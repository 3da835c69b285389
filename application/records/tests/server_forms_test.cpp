/*
 * Checks the forms in which dates, ids, codes, lifetimes and short texts are accepted, mostly
 * through tables of input and expected result. Dates are sent through two functions,
 * `parse_server_date` and `server_date_value`, which agree except on a bare date of ten
 * characters. Refused dates, vault ids and texts come back as an empty optional, while the
 * `_valid` functions answer with a bool. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quorel/records/server_forms.hpp"

namespace quorel::records {
namespace {

// The base of the expected values below. 09:20:30 on that day is 9*3600 + 20*60 + 30 = 33630
// seconds later.
constexpr std::int64_t kMay1 = 1714521600;  // 2024-05-01 00:00:00 UTC

// Both results for one text. Where they differ, `value` is `parsed` less 86399, the step from the
// last second of a day back to its first.
struct DateCase {
  const char* text;
  std::optional<std::int64_t> parsed;  // parse_server_date
  std::optional<std::int64_t> value;   // server_date_value
};

// The ten characters are counted after trimming: the padded 2024-05-01 still goes back to the
// day's start, while 2024-5-1 with eight and +2024-05-01 with eleven stay at its end.
TEST(ServerDates, TextForms) {
  const std::optional<std::int64_t> none;
  // An offset is subtracted to reach UTC: 00:30+01:00 on 1 May is 23:30 on 30 April, hence `kMay1
  // - 1800`. Fractions of a second are dropped, and a time without seconds counts from second 0,
  // giving 33600 for 09:20.
  const DateCase cases[] = {
      // A bare date: its last second, or its first one for a device or backup date.
      {"2024-05-01", kMay1 + 86399, kMay1},
      {"2024-02-29", 1709164800 + 86399, 1709164800},
      {" \t2024-05-01\u00a0", kMay1 + 86399, kMay1},
      {"2024-5-1", kMay1 + 86399, kMay1 + 86399},  // not ten characters: stays at the day's end
      {"1969-12-31", -86400 + 86399, -86400},
      {"9999-12-31", 253402300799, 253402300799 - 86399},
      // The same instant in every accepted spelling.
      {"2024-05-01T09:20:30Z", kMay1 + 33630, kMay1 + 33630},
      {"2024-05-01t09:20:30z", kMay1 + 33630, kMay1 + 33630},
      {"2024-05-01 10:20:30+01:00", kMay1 + 33630, kMay1 + 33630},
      {"2024-05-01 10:20:30.987654+01:00", kMay1 + 33630, kMay1 + 33630},
      {"2024-05-01T10:20:30.5+01", kMay1 + 33630, kMay1 + 33630},
      {"2024-05-01T04:30:30-04:50", kMay1 + 33630, kMay1 + 33630},
      {"2024-05-01T09:20Z", kMay1 + 33600, kMay1 + 33600},
      {"2024-05-01T00:30+01:00", kMay1 - 1800, kMay1 - 1800},
      // Each date field may carry one "+"; ten characters are still a bare date.
      {"+2024-05-01", kMay1 + 86399, kMay1 + 86399},
      {"2024-+5-01", kMay1 + 86399, kMay1},
      {"+2024-+05-+01 07:20:30-02:00", kMay1 + 33630, kMay1 + 33630},
      // Refused.
      {"2024-05-01T09:20:30", none, none},  // a time without a zone
      {"2024-05-01T09Z", none, none},       // minutes are required
      {"2024-05-01T24:00:00Z", none, none},
      {"2024-05-01T09:60:00Z", none, none},
      {"2024-05-01T09:20:60Z", none, none},
      {"2024-05-01T09:20:30:00Z", none, none},
      {"2024-05-01T09:20:30+24:00", none, none},
      {"2024-05-01T09:20:30+01:60", none, none},
      {"2024-05-01T09:20:30+", none, none},
      {"2024-05-01T", none, none},
      {"2023-02-29", none, none},
      {"2024-04-31", none, none},
      {"2024-13-01", none, none},
      {"2024-00-10", none, none},
      {"2024-05-00", none, none},
      {"10000-01-01", none, none},
      {"2024/05/01", none, none},
      {"2024-05", none, none},
      {"2024-05-01-01", none, none},
      {"2024--05-01", none, none},
      {"2024-0x5-01", none, none},
      {"++2024-05-01", none, none},
      {"2024-+-05", none, none},
      {"2024-05-+", none, none},
      {"2024-05-01T09:+20Z", none, none},
      {"2024-05-01T+9:20Z", none, none},
      {"99999999999999999999-01-01", none, none},
      {"", none, none},
  };
  for (const auto& c : cases) {
    const DateValue v = DateValue::of_text(c.text);
    EXPECT_EQ(parse_server_date(v), c.parsed) << c.text;
    EXPECT_EQ(server_date_value(v), c.value) << c.text;
  }
}

// Integers pass through unchanged, negative ones and the lowest 64-bit value included; a default
// `DateValue` gives no date.
TEST(ServerDates, IntegersAndOtherValues) {
  EXPECT_EQ(server_date_value(DateValue::integer(kMay1 + 33630)), kMay1 + 33630);
  EXPECT_EQ(server_date_value(DateValue::integer(-5)), -5);
  EXPECT_EQ(server_date_value(DateValue::integer(INT64_MIN)), INT64_MIN);
  EXPECT_EQ(server_date_value(DateValue{}), std::nullopt);
}

TEST(ServerForms, IdsCodesAndLifetimes) {
  EXPECT_TRUE(uuid_text_valid("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));
  // In turn: upper case, the right length of 36 with misplaced dashes, one character short, one
  // too many, a letter outside hexadecimal, and nothing.
  for (const char* bad : {"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "0f1e2d3c4b5a-6978-8796-a5b4c3d2e1f0-",
                          "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0a",
                          "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1g0", ""}) {
    EXPECT_FALSE(uuid_text_valid(bad)) << bad;
  }

  EXPECT_TRUE(link_code_valid("7K3M-Q9ZX"));
  EXPECT_TRUE(link_code_valid("0000-ZZZZ"));
  // Besides lower case, wrong lengths and a wrong or misplaced separator, the letters I, L, O and
  // U are refused.
  for (const char* bad : {"7k3m-q9zx", "7K3MQ-9ZX", "7K3M-Q9Z", "7K3M-Q9ZXA", "IK3M-Q9ZX", "7L3M-Q9ZX", "7K3O-Q9ZX",
                          "7K3M-U9ZX", "7K3M_Q9ZX"}) {
    EXPECT_FALSE(link_code_valid(bad)) << bad;
  }

  // Upper-case hexadecimal is accepted here and turned to lower case, unlike in `uuid_text_valid`.
  // The refused ids hold a `g` and only 31 digits.
  EXPECT_EQ(server_vault_id("00112233445566778899AABBCCDDEEFF"), "00112233445566778899aabbccddeeff");
  EXPECT_EQ(server_vault_id("00112233445566778899aabbccddeefg"), std::nullopt);
  EXPECT_EQ(server_vault_id("00112233445566778899aabbccddeef"), std::nullopt);

  // A session lifetime is clamped to 0 to 3600, so 86400 becomes 3600, whereas a link lifetime
  // outside 1 to 3600 is refused.
  EXPECT_EQ(session_lifetime(-5), 0);
  EXPECT_EQ(session_lifetime(900), 900);
  EXPECT_EQ(session_lifetime(86400), 3600);
  EXPECT_FALSE(link_lifetime_valid(0));
  EXPECT_TRUE(link_lifetime_valid(1));
  EXPECT_TRUE(link_lifetime_valid(3600));
  EXPECT_FALSE(link_lifetime_valid(3601));
}

// Text is trimmed first, Unicode spaces included, and nothing left means no value. Text over the
// limit is dropped whole, not cut: 60 characters pass, 61 give none.
TEST(ServerForms, TextCleaning) {
  const std::optional<std::string> none;
  // The literal with `\x7f` is split in two because a hexadecimal escape would otherwise take the
  // following `b` as one more digit.
  struct Case {
    std::optional<std::string> in;
    std::size_t limit;
    std::optional<std::string> out;
  } cases[] = {
      {none, 60, none},
      {"  Portatile  ", 60, "Portatile"},
      {"\u2003Portatile\u3000", 60, "Portatile"},
      {"   ", 60, none},
      {"", 60, none},
      {std::string(60, 'x'), 60, std::string(60, 'x')},
      {std::string(61, 'x'), 60, none},
      {"\u00e8\u00e8\u00e8", 3, "\u00e8\u00e8\u00e8"},  // counted in characters, not bytes
      {"a\u0085b", 60, none},                            // a C1 control inside the text
      {"a\tb", 60, none},
      {"a\x7f" "b", 60, none},
      {"\xff", 60, none},
  };
  for (const auto& c : cases) EXPECT_EQ(optional_text_clean(c.in, c.limit), c.out);
}

}  // namespace
}  // namespace quorel::records
