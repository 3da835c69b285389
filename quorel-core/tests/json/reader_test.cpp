/*
 * Tests the JSON reader and the value tree it builds: exact error texts with positions,
 * unescaping, nesting depth, duplicate keys and the two readings of numbers. Most tests go through
 * json_parse, which returns either a tree or an error, and outcome turns that into "ok" or the
 * message. One test drives JsonReader by hand, where value_check passes over a value and finish
 * then looks for trailing text; its results must equal those of json_parse. The last test wipes
 * the strings of a finished tree.
 */
#include "quorel/core/json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "quorel/core/json/value.hpp"
#include "test_support.hpp"

namespace quorel::core::json {
namespace {

using test_support::outcome;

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
  // The pair d83d and de00 joins into one character: 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600,
  // four bytes in UTF-8. Writing each half on its own would give invalid text.
  auto v = json_parse(R"(["\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\", "\u0000"])");
  ASSERT_TRUE(v) << v.error().text;
  EXPECT_EQ(v->elements()[0].as_string().view(), "\xC3\xA9\xF0\x9F\x98\x80/\b\f\n\r\t\"\\");
  // The length is given because a plain C string would end at the zero byte and compare as empty.
  EXPECT_EQ(v->elements()[1].as_string().view(), std::string_view("\0", 1));
}

TEST(JsonReader, DescendsAtMost127LevelsDeep) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(outcome(json_parse(nested(127))), "ok");
  EXPECT_EQ(outcome(json_parse(nested(128))), "recursion limit exceeded at line 1 column 128");
  // Same position as for 128 levels: the reader gives up at the first bracket too many, so the
  // length of the input cannot drive the recursion deeper.
  EXPECT_EQ(outcome(json_parse(nested(1000000))), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonReader, ParsedObjectsKeepOneMemberPerKeyInByteOrder) {
  // The key "a" occurs twice and the later value, 5, wins.
  auto v = json_parse(R"({"b":1,"a":2,"\u00e9":3,"B":4,"a":5})");
  ASSERT_TRUE(v);
  std::vector<std::string> keys;
  for (const auto& m : v->members()) keys.emplace_back(m.key.view());
  // Order is by byte value, not by alphabet or input: B is 0x42, a is 0x61, b is 0x62, and the
  // accented letter starts with 0xC3.
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b", "\xC3\xA9"}));
  EXPECT_EQ(v->find("a")->as_number().text, "5");
}

TEST(JsonReader, ImportReadingHoldsMinusZeroAndWideIntegersAsFloats) {
  // Integers stay integers from -9223372036854775808 to 18446744073709551615; one step beyond
  // either end turns them into floats, as does a decimal point in 1.0.
  auto v = json_parse("[-0, 0, -1, 18446744073709551615, 18446744073709551616, -9223372036854775808, "
                      "-9223372036854775809, 1.0, {\"a\": -0}]",
                      JsonNumbers::AsValues);
  ASSERT_TRUE(v) << v.error().text;
  const auto e = v->elements();
  EXPECT_EQ(e[0].as_number().sort, NumberSort::Float);
  // The sign bit has to be tested, since -0.0 == 0.0 would hide a lost sign.
  EXPECT_TRUE(std::signbit(e[0].as_number().value));
  EXPECT_EQ(e[1].as_number().sort, NumberSort::NonNegative);
  EXPECT_EQ(e[2].as_number().sort, NumberSort::Negative);
  EXPECT_EQ(e[3].as_number().sort, NumberSort::NonNegative);
  EXPECT_EQ(e[3].as_number().magnitude, UINT64_MAX);
  EXPECT_EQ(e[4].as_number().sort, NumberSort::Float);
  // This is 2 to the 64th, which a double holds exactly, so comparing for equality is sound.
  EXPECT_EQ(e[4].as_number().value, 18446744073709551616.0);
  EXPECT_EQ(e[5].as_number().sort, NumberSort::Negative);
  EXPECT_EQ(e[6].as_number().sort, NumberSort::Float);
  EXPECT_EQ(e[7].as_number().sort, NumberSort::Float);
  // The chosen reading of numbers also applies to values inside nested objects.
  EXPECT_EQ(e[8].find("a")->as_number().sort, NumberSort::Float);

  // The arguments' reading keeps the sort the text gives.
  auto written = json_parse("[-0, 18446744073709551616]");
  ASSERT_TRUE(written);
  EXPECT_EQ(written->elements()[0].as_number().sort, NumberSort::NonNegative);
  // In the default reading a number that is too wide stays an integer and only has its overflow
  // flag set.
  EXPECT_TRUE(written->elements()[1].as_number().overflow);

  // The bracket and 400 nines make 401 characters, and the error stands at the last digit. Floats
  // reach to about 1.8e308, so this number fits neither kind.
  EXPECT_EQ(outcome(json_parse("[" + std::string(400, '9') + "]", JsonNumbers::AsValues)),
            "number out of range at line 1 column 401");
  EXPECT_EQ(outcome(json_parse(std::string(128, '[') + std::string(128, ']'), JsonNumbers::AsValues)),
            "recursion limit exceeded at line 1 column 128");
}

// The check that passes over a value without building it refuses exactly what the tree reading
// refuses, with the same text, in both readings of numbers.
TEST(JsonReader, ValueCheckRefusesWhatTheTreeReadingRefuses) {
  // Some texts sit right at the depth limit: an object around 126 arrays makes 127 levels and is
  // accepted, while one around 127 arrays with another object inside goes too deep.
  const std::string texts[] = {
      "", "[1,]", "{\"a\":1,}", "[1 2]", "{\"a\" 1}", "{1:2}", "[\n1,\n?]", "01", "-", "1.e5", "1e400",
      "[0, 1e400]", "{\"k\": [1, 2e-400, -1e999]}", "nulx", "\"a\x01\"", "\"\\ud800\"", "\"\xC3\x28\"",
      "[-0, 18446744073709551616, " + std::string(400, '9') + "]", "{\"a\": -" + std::string(320, '9') + "}",
      std::string(127, '[') + std::string(127, ']'), std::string(128, '[') + std::string(128, ']'),
      "[" + std::string(127, '{') + "]", "{\"a\":" + std::string(126, '[') + std::string(126, ']') + "}",
      "{\"a\":" + std::string(127, '[') + "{}" + std::string(127, ']') + "}", "[{\"a\":[]},{},\"\\u00e9\"] x",
      "{\"a\":{\"b\":[true,false,null,\"s\"]}}", "[[4,4,", "[44,\n", "{\"a\":1,",
  };
  for (const JsonNumbers numbers : {JsonNumbers::AsWritten, JsonNumbers::AsValues}) {
    for (const auto& text : texts) {
      JsonReader r(text);
      auto checked = r.value_check(numbers);
      // value_check stops behind the first value, so a tail such as " x" is noticed only by
      // finish. Without that second call the two routes would differ on trailing characters.
      const std::string got = !checked ? checked.error().text : outcome(r.finish());
      // The expected text comes from json_parse itself, so the two paths are held to each other
      // and not to a second table of messages.
      EXPECT_EQ(got, outcome(json_parse(text, numbers))) << text;
    }
  }
  // Inside an open object the levels already entered count against the limit.
  const std::string text = "{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}";
  JsonReader r(text);
  ASSERT_TRUE(r.object_begin());
  std::string key;
  // The key has to be read first; only then does the reader stand at the value that value_check is
  // to pass over.
  ASSERT_TRUE(r.object_next(key));
  EXPECT_EQ(outcome(r.value_check(JsonNumbers::AsValues)), "recursion limit exceeded at line 1 column 132");
}

TEST(JsonValue, StringsWipeZeroesEveryStringAndKeepsTheRest) {
  auto v = json_parse(R"({"k": ["secret-one", 1, {"n": "secret-two"}]})", JsonNumbers::AsValues);
  ASSERT_TRUE(v);
  const JsonValue& list = *v->find("k");
  const SecretString& one = list.elements()[0].as_string();
  const SecretString& two = list.elements()[2].find("n")->as_string();
  // Pointer and capacity are noted before the wipe, because afterwards they show whether the same
  // block is still in use and how far it has to be zero.
  const char* one_data = one.data();
  const std::size_t one_capacity = one.capacity();
  v->strings_wipe();
  EXPECT_TRUE(one.empty());
  EXPECT_TRUE(two.empty());
  EXPECT_EQ(one.data(), one_data);  // nothing released
  // Runs over the whole capacity and not just the old length, so nothing may remain behind the end
  // of the text either.
  for (std::size_t i = 0; i < one_capacity; ++i) EXPECT_EQ(one_data[i], 0) << i;
  EXPECT_EQ(list.elements()[1].as_number().magnitude, 1u);
  // Keys survive the wipe: "n" can still be looked up, and only its value is now empty.
  ASSERT_NE(list.elements()[2].find("n"), nullptr);
}

}  // namespace
}  // namespace quorel::core::json
