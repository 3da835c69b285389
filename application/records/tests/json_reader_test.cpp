/*
 * Exercises JSON reading on three paths: json_parse, which builds a tree of values; JsonReader
 * with value_read, which reads one number straight into a typed variable; and
 * installation_saved_read, which reads a state file and skips members it does not know. Most
 * expected failures end in a line and column, so the tables fix where the reader stands when it
 * gives up as well as what it says. Deep nesting is treated differently by the paths: the tree has
 * a depth limit, skipping has none that these tests reach.
 */
#include "quorel/records/json_reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quorel/records/file_read.hpp"
#include "quorel/records/json_value.hpp"
#include "quorel/records/state_files.hpp"
#include "test_support.hpp"

namespace quorel::records {
namespace {

using testing::outcome;

TEST(JsonReader, RefusesWhatStrictJsonRefusesWithItsPosition) {
  const struct {
    std::string text;
    const char* result;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n ", "EOF while parsing a value at line 2 column 1"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {"{} \n\t\r ", "ok"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[\n1,\n?]", "expected value at line 3 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"+1", "expected value at line 1 column 1"},
      {"1e400", "number out of range at line 1 column 5"},
      {"1e-400", "ok"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[true, folse]", "expected ident at line 1 column 9"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"[\"\xF0\x9F\x98\x80\", -0, 1E+2, 0.5e-3, null, false]", "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(json_parse(c.text)), c.result) << c.text;
}

TEST(JsonReader, UnescapesStringsToUtf8) {
  auto v = json_parse(R"(["\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\", "\u0000"])");
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ(v->elements()[0].as_string().view(), "\xC3\xA9\xF0\x9F\x98\x80/\b\f\n\r\t\"\\");
  // The length is given because a view made from the literal alone would stop at the NUL and be
  // empty.
  EXPECT_EQ(v->elements()[1].as_string().view(), std::string_view("\0", 1));
}

// The 128th opening bracket is refused where it stands, at column 128. A million levels give the
// same position, so the parser stops there instead of going down first.
TEST(JsonReader, DescendsAtMost127LevelsDeep) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(outcome(json_parse(nested(127))), "ok");
  EXPECT_EQ(outcome(json_parse(nested(128))), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(outcome(json_parse(nested(1000000))), "recursion limit exceeded at line 1 column 128");
}

// A value ten megabytes long and a million levels deep, as an unknown member of a state file.
std::string deep_value(std::size_t levels, bool balanced) {
  std::string text;
  text.reserve(levels * 10 + 2);
  // Even levels open an object with 20 characters and odd ones an array with 3, so a pair takes
  // 23.
  for (std::size_t i = 0; i < levels; ++i) text += (i % 2 == 0) ? "{\"padding-key-000\": " : "[  ";
  text += "0";
  // Closes from the innermost level outwards. The test comes before the decrement, so a balanced
  // value runs down to level 0, while the other stops after level 1 and leaves the outermost
  // object open.
  for (std::size_t i = levels; i-- > (balanced ? 0 : 1);) text += (i % 2 == 0) ? '}' : ']';
  return text;
}

TEST(JsonReader, SkipsAnyDepthUnderAnUnknownKeyWithoutRecursion) {
  const std::size_t levels = 1000000;
  const std::string deep = deep_value(levels, true);
  // A million levels are 500000 pairs, or 11.5 million characters before any bracket is closed.
  ASSERT_GE(deep.size(), 10000000u);

  auto ok = installation_saved_read("{\"junk\": " + deep + ", \"id\": \"x\"}");
  ASSERT_TRUE(ok) << ok.error().text;
  // The id stands after the skipped value, so reading it shows that the skip ended at the right
  // place.
  EXPECT_EQ(ok->id, "x");

  // Where a text is expected, the same value is refused without being walked.
  EXPECT_EQ(outcome(installation_saved_read("{\"pendingDeletes\": [" + deep + "]}")),
            "invalid type: map, expected a string at line 1 column 21");

  // One closing bracket short, or a bracket that does not match, is refused.
  const std::string short_one = deep_value(levels, false);
  // The text before the value, {"junk": with its space, is 9 characters long, so the failure lies
  // at the very end of the input.
  EXPECT_EQ(outcome(installation_saved_read("{\"junk\": " + short_one)),
            "EOF while parsing an object at line 1 column " + std::to_string(9 + short_one.size()));
  // Skipping still matches the kinds of bracket: the ] at column 18 arrives while the inner object
  // is open.
  EXPECT_EQ(outcome(installation_saved_read("{\"junk\": [{\"a\": 1]}")), "expected `,` or `}` at line 1 column 18");
  EXPECT_EQ(outcome(installation_saved_read("{\"junk\": [[[")), "EOF while parsing a list at line 1 column 12");
}

// A whole number that does not fit is an invalid value; one written with a point or exponent is an
// invalid type, even if it is whole, and 1e2 is shown as 100.0. The text -0 is accepted as 0. Even
// 2^64, which no 64-bit integer holds, is quoted digit for digit.
TEST(JsonReader, IntegersAreJudgedByTheirText) {
  const struct {
    const char* text;
    const char* result;
    std::uint32_t value;
  } cases[] = {
      {"0", "ok", 0},
      {"4294967295", "ok", 4294967295u},
      {"-0", "ok", 0},
      {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 10", 0},
      {"18446744073709551616", "invalid value: integer `18446744073709551616`, expected u32 at line 1 column 20", 0},
      {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 2", 0},
      {"1.0", "invalid type: floating point `1.0`, expected u32 at line 1 column 3", 0},
      {"1e2", "invalid type: floating point `100.0`, expected u32 at line 1 column 3", 0},
      {"\"7\"", "invalid type: string \"7\", expected u32 at line 1 column 3", 0},
      {"[7]", "invalid type: sequence, expected u32 at line 1 column 1", 0},
      {"null", "invalid type: null, expected u32 at line 1 column 4", 0},
  };
  for (const auto& c : cases) {
    JsonReader r(c.text);
    // No row expects 99, so a read that reports success without storing anything is caught.
    std::uint32_t v = 99;
    auto res = value_read(r, v);
    EXPECT_EQ(outcome(res), c.result) << c.text;
    // The 0 in the refused rows is only a filler and is not compared.
    if (res) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }

  // The two limits of a signed 64-bit integer, each followed up by the number just beyond it.
  const struct {
    const char* text;
    const char* result;
  } signed_cases[] = {
      {"-9223372036854775808", "ok"},
      {"9223372036854775807", "ok"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"},
      {"-9223372036854775809", "invalid value: integer `-9223372036854775809`, expected i64 at line 1 column 20"},
  };
  for (const auto& c : signed_cases) {
    JsonReader r(c.text);
    std::int64_t v = 0;
    EXPECT_EQ(outcome(value_read(r, v)), c.result) << c.text;
  }
}

// Of two equal keys the later value wins, so "a" holds 5 and not 2. The order is by bytes: B is
// 0x42, a is 0x61, b is 0x62, and the escaped key, decoded first, begins with 0xC3.
TEST(JsonReader, ParsedObjectsKeepOneMemberPerKeyInByteOrder) {
  auto v = json_parse(R"({"b":1,"a":2,"\u00e9":3,"B":4,"a":5})");
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (const auto& m : v->members()) keys.emplace_back(m.key.view());
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "\xC3\xA9"}));
  EXPECT_EQ(v->find("a")->as_number().text, "5");
}

}  // namespace
}  // namespace quorel::records
