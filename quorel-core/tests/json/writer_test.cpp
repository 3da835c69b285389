/*
 * Pins the exact bytes of the JSON writer with tables, and sends pseudo-random floats and strings
 * through an independent parser to show that nothing is lost. A typical test passes a lambda that
 * drives a JsonWriter appending to a SecretString, and the buffer is read once the calls are
 * finished. Calls follow the order of the document: key() comes before a nested value, element()
 * before each array item, and entry_write covers a key and its value together. The last test runs
 * one body through a writing and a counting writer and compares their totals.
 */
#include "quorel/core/json/writer.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace quorel::core::json {
namespace {

using test_support::str;

// Runs the body on a writer built without a style and returns the finished text.
// CompactAndPrettyLayout relies on that default being the compact form.
std::string compact(auto&& body) {
  core::SecretString out;
  JsonWriter w(out);
  body(w);
  return str(out);
}

// Calls the string routine directly, with no JsonWriter around it. The result includes the
// surrounding quotes, so it is a complete JSON text that a parser accepts.
std::string written_string(std::string_view text) {
  core::SecretString out;
  json_string_append(out, text);
  return str(out);
}

TEST(JsonWriter, FloatsTakeTheShortestExactFormAndNonFiniteBecomesNull) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {12.0, "12.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.00001, "0.00001"},
      {0.000123, "0.000123"},
      {1e-6, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {1e15, "1000000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {kInf, "null"},
      {-kInf, "null"},
  };
  // The rows sit on both sides of the points where the notation changes: 0.00001 is positional but
  // 1e-6 has an exponent, and 1e15 is written out with ".0" while 1e16 becomes "1e+16". The ".0"
  // keeps a whole number recognisable as a float, and -0.0 keeps its sign.
  for (const auto& c : cases) {
    EXPECT_EQ(compact([&](JsonWriter& w) { value_write(w, c.value); }), c.text) << c.text;
  }
}

TEST(JsonWriter, EveryFiniteFloatReadsBackToTheSameBits) {
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    // Raw 64-bit patterns reach subnormals and extreme exponents that a uniform range of doubles
    // would hardly ever give. The fixed seed repeats the same values on each run.
    const double v = std::bit_cast<double>(rng());
    // NaN and the infinities are written as null, which cannot be read back as a number.
    if (!std::isfinite(v)) continue;
    const std::string text = compact([&](JsonWriter& w) { value_write(w, v); });
    const double back = nlohmann::json::parse(text).get<double>();
    // Bits are compared because == calls 0.0 and -0.0 equal and would hide a lost sign.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(v)) << text;
  }
}

TEST(JsonWriter, StringsAreEscapedExactlyAndBadUtf8BecomesReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string_view in;
    std::string out;
  } cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string_view("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"/\x7f", "\"/\x7f\""},
      {"caff\xC3\xA8 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caff\xC3\xA8 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"\xC2\x80\xC2\x9F", "\"\xC2\x80\xC2\x9F\""},  // C1 controls are written as they are
      {"ok\xFFok", "\"ok" + fffd + "ok\""},
      {"\x80", "\"" + fffd + "\""},
      {"a\xC3", "\"a" + fffd + "\""},
      {"\xE2\x82", "\"" + fffd + "\""},                          // truncated: one replacement
      {"\xC0\xAF", "\"" + fffd + fffd + "\""},                   // overlong
      {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\""},         // surrogate
      {"\xF4\x90\x80\x80", "\"" + fffd + fffd + fffd + fffd + "\""},  // above U+10FFFF
      {"\xF0\x9F\x98x", "\"" + fffd + "x\""},
  };
  // An incomplete sequence gives one replacement for the whole prefix that could have begun a
  // valid character, so E2 82 gives one, and so does F0 9F 98 before the x. Bytes that form no
  // such prefix give one each: C0 AF gives two, and ED A0 80 three, since A0 may not follow ED.
  for (const auto& c : cases) EXPECT_EQ(written_string(c.in), c.out);
}

TEST(JsonWriter, ValidTextSurvivesAStandardParserUnchanged) {
  // Encodes one code point by its size class. For example 0xE9 is below 0x800, so it gives 0xC0 |
  // 3 = C3 and 0x80 | 0x29 = A9. Surrogates are not filtered out, so the pool below must not
  // contain any.
  auto utf8 = [](char32_t c) {
    std::string s;
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s += static_cast<char>(0xF0 | (c >> 18));
      s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
  };
  std::mt19937 rng(7);
  // Mixes characters that need escapes with the edges 0x7F and 0x80 and with encodings of one to
  // four bytes.
  const char32_t pool[] = {U'a', U'"', U'\\', U'/', 0x00, 0x01, 0x08, 0x0C, 0x1F, 0x7F, 0x80, 0xE9, 0x2028, 0xFFFD, 0x1F600};
  for (int i = 0; i < 500; ++i) {
    std::string text;
    for (int k = static_cast<int>(rng() % 12); k > 0; --k) text += utf8(pool[rng() % std::size(pool)]);
    const std::string written = written_string(text);
    ASSERT_EQ(nlohmann::json::parse(written).get<std::string>(), text) << written;
  }
}

TEST(JsonWriter, IntegerExtremesAreWrittenInFull) {
  EXPECT_EQ(compact([](JsonWriter& w) {
              w.begin_array();
              w.element();
              value_write(w, std::numeric_limits<std::int64_t>::min());
              w.element();
              value_write(w, std::numeric_limits<std::uint64_t>::max());
              w.element();
              // std::uint8_t is normally a character type, so this guards against a raw NUL byte
              // where the digit 0 belongs.
              value_write(w, std::uint8_t{0});
              w.end_array();
            }),
            "[-9223372036854775808,18446744073709551615,0]");
}

TEST(JsonWriter, CompactAndPrettyLayout) {
  // One body serves both styles, so the two expected texts differ in layout alone. Empty
  // containers stay on one line in the pretty form too.
  auto body = [](JsonWriter& w) {
    w.begin_object();
    entry_write(w, "a", std::vector<std::string>{});
    entry_write(w, "b", std::map<std::string, bool>{});
    w.key("c");
    w.begin_array();
    w.element();
    value_write(w, std::uint32_t{1});
    w.element();
    w.begin_object();
    entry_write(w, "d", std::optional<std::string>{});
    w.end_object();
    w.end_array();
    entry_write(w, "e", "x");
    w.end_object();
  };
  EXPECT_EQ(compact(body), R"({"a":[],"b":{},"c":[1,{"d":null}],"e":"x"})");
  core::SecretString out;
  JsonWriter pretty(out, JsonStyle::Pretty);
  body(pretty);
  EXPECT_EQ(str(out),
            "{\n"
            "  \"a\": [],\n"
            "  \"b\": {},\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": null\n"
            "    }\n"
            "  ],\n"
            "  \"e\": \"x\"\n"
            "}");
}

TEST(JsonWriter, PathListStopsAtAPathThatIsNotUtf8) {
  const std::vector<std::filesystem::path> good = {"/home/anna/Cassaforte.quorel", "/media/chiav\xC3\xA8/x.quorel"};
  core::SecretString out;
  JsonWriter w(out);
  w.begin_object();
  ASSERT_TRUE(registry_paths_write(w, "external", good));
  w.end_object();
  EXPECT_EQ(nlohmann::json::parse(str(out))["external"][1], "/media/chiav\xC3\xA8/x.quorel");

  // The valid path comes first, so the refusal has to come from checking the later entries as
  // well. After it the object is left open and out2 is not read.
  const std::vector<std::filesystem::path> bad = {"/ok.quorel", "/media/\xFF.quorel"};
  core::SecretString out2;
  JsonWriter w2(out2);
  w2.begin_object();
  auto r = registry_paths_write(w2, "hidden", bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace quorel::core::json

namespace quorel::core::json {
namespace {

// The counting writer adds up exactly the bytes the writing one appends, in both styles.
TEST(JsonWriterCount, CountsWhatTheBufferWriterWrites) {
  for (JsonStyle style : {JsonStyle::Compact, JsonStyle::Pretty}) {
    auto body = [](JsonWriter& w) {
      w.begin_object();
      entry_write(w, "t\xC3\xA8sto", std::string_view("a\"b\\c\x01\n\xFF"));
      entry_write(w, "n", std::int64_t{-42});
      entry_write(w, "f", 1.5);
      w.key("empty");
      w.begin_array();
      w.end_array();
      w.key("list");
      w.begin_array();
      w.element();
      w.bool_value(true);
      w.element();
      w.null_value();
      w.end_array();
      // Raw text bypasses the formatting calls but still has to be counted.
      w.raw("  ");
      w.end_object();
    };
    core::SecretString out;
    JsonWriter writing(out, style);
    body(writing);
    JsonWriter counting(JsonCountOnly{}, style);
    body(counting);
    EXPECT_EQ(counting.written(), out.size());
    EXPECT_EQ(writing.written(), out.size());
  }
  // A buffer the caller sized is not grown by the writer.
  core::SecretString sized;
  // Exactly the four bytes of "true", so any extra reservation by the writer would show in the
  // capacity.
  sized.reserve(4);
  JsonWriter w(sized);
  w.bool_value(true);
  EXPECT_EQ(sized.capacity(), 4u);
}

}  // namespace
}  // namespace quorel::core::json
