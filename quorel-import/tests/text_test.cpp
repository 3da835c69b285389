/*
 * Pins down the importer's text helpers: UTF-8 checking, time parsing, truthy words, tag
 * splitting, host extraction, cutting, trimming and lowering, plus the wiping of parsed JSON. The
 * larger tests are tables of input and expected result, run by a loop that prints the failing
 * input. In the tables with optional results, nullopt means the text is refused. Non-ASCII text is
 * mostly spelled as byte escapes, since many cases depend on exact or malformed bytes.
 */
#include "quorel/import/text.hpp"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <limits>
#include <optional>
#include <string>

#include "support.hpp"

namespace quorel::import {
namespace {

using test::texts;

constexpr std::int64_t kJan1 = 1704067200;  // 2024-01-01T00:00:00Z

// Long ASCII runs are checked eight bytes at a time: a bad or a good sequence is seen wherever
// it stands against those words.
TEST(Utf8Valid, SeesEverySequenceWhereverItStands) {
  // The first two rows are whole characters of two and four bytes. The others must fail: a lead
  // byte without its continuation, a surrogate (U+D800), a value past U+10FFFF, an overlong "/", a
  // cut three-byte sequence and a lone continuation byte.
  const struct {
    const char* sequence;
    bool valid;
  } cases[] = {{"\xC3\xA9", true}, {"\xF0\x9F\x98\x80", true}, {"\xC3\x28", false}, {"\xED\xA0\x80", false},
               {"\xF4\x90\x80\x80", false}, {"\xC0\xAF", false}, {"\xE2\x82", false}, {"\x80", false}};
  for (const auto& c : cases) {
    // Offsets 0 to 17 pass through two whole eight-byte words and into a third. With no tail a cut
    // sequence meets the end of the text; with nine bytes after it, more than a full word follows.
    for (std::size_t before = 0; before < 18; ++before) {
      for (std::size_t after : {std::size_t{0}, std::size_t{3}, std::size_t{9}}) {
        const std::string text = std::string(before, 'a') + c.sequence + std::string(after, 'b');
        EXPECT_EQ(utf8_valid(text), c.valid) << before << " " << after;
      }
    }
  }
}

TEST(TimestampParse, AcceptsDatesTimesFractionsAndZones) {
  // The zone offset is subtracted to reach UTC: 10:00 at +02:00 is 08:00Z, hence 8 * 3600, and
  // 10:00 at -01:30 is 11:30Z. A time without a zone counts as UTC, and fractions are dropped.
  // Second 60 runs into the next minute, and a day up to 31 that the month lacks runs into the
  // next month: February 2023 has 28 days, so the 31st lands on March 3.
  const struct {
    std::string text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"2024-01-01", kJan1},
      {"2024-01-01T10:00:00+02:00", kJan1 + 8 * 3600},
      {"2024-01-01T10:00:00-01:30", kJan1 + 11 * 3600 + 1800},
      {" 2024-01-01 10:00:00.123456789Z ", kJan1 + 10 * 3600},
      {"2024-01-01t10:00:00z", kJan1 + 10 * 3600},
      {"2024-01-01T10:00:60Z", kJan1 + 10 * 3600 + 60},
      {"1970-01-01T00:00:00", 0},
      {"0000-01-01", -62167219200},
      {"2023-02-31", 1677801600},  // as 2023-03-03
      {"2023-03-03", 1677801600},
      {"2024-01-01T", std::nullopt},
      {"2024-01-01T10:00", std::nullopt},
      {"2024-01-01T10:00:00.", std::nullopt},
      {"2024-01-01T10:00:00+0200", std::nullopt},
      {"2024-01-01T10:00:00+02", std::nullopt},
      {"2024-01-01T10:00:00ZZ", std::nullopt},
      {"2024-01-01T10:00:00 CET", std::nullopt},
      {"2024-01-01T24:00:00", std::nullopt},
      {"2024-01-01T10:60:00", std::nullopt},
      {"2024-01-01T10:00:61", std::nullopt},
      {"2024-01-01T10:00:00+24:00", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"2024-01-32", std::nullopt},
      {"2024/01/01", std::nullopt},
      {"24-01-01", std::nullopt},
      {"2024-01-01X10:00:00", std::nullopt},
      {"AAAA-01-01", std::nullopt},
      {"MjAyNC0wMS0wMQ==", std::nullopt},
      {"638400000000000000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(timestamp_parse(c.text), c.seconds) << c.text;
}

TEST(MillisTextToSeconds, PositiveMillisecondsRoundDown) {
  // Outer blanks, a plus sign and leading zeros are accepted. "999" gives 0 while "0" itself is
  // refused, so a result of 0 still comes from a positive input. The largest signed 64-bit value
  // is the last one taken; one more is refused rather than wrapped.
  const struct {
    std::string text;
    std::optional<std::int64_t> seconds;
  } cases[] = {
      {"1700000000999", 1700000000},
      {" +1500 ", 1},
      {"999", 0},
      {"0001000", 1},
      {"9223372036854775807", 9223372036854775},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"0", std::nullopt},
      {"-0", std::nullopt},
      {"-5", std::nullopt},
      {"-9223372036854775808", std::nullopt},
      {"12a", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"1 000", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(millis_text_to_seconds(c.text), c.seconds) << c.text;
}

TEST(TextIsTruthy, OnlyAsciiLettersAreLowered) {
  for (const char* yes : {"1", "x", "Y", "si", "on", "yes", " YES ", "True", "TRUE", "s\xC3\xAC", "S\xC3\xAC"})
    EXPECT_TRUE(text_is_truthy(yes)) << yes;
  // "S\xC3\x8C" is "SÌ": the S is lowered but the Ì isn't, so it fails to match "sì", which
  // "S\xC3\xAC" above does. The last entry is a no-break space, which trims away to nothing.
  for (const char* no : {"", "S\xC3\x8C", "no", "0", "2", "t", "false", "vero", "yess", "\xC2\xA0"})
    EXPECT_FALSE(text_is_truthy(no)) << no;
  EXPECT_TRUE(text_is_truthy("\xE2\x80\x83yes\xC2\xA0"));  // Unicode white space trimmed
}

TEST(TagTextSplit, SplitsAtSemicolonsAndCommasKeepingRepeats) {
  // Pieces are trimmed and empty ones dropped, so neither ",," nor the blank between two commas
  // yields a tag.
  EXPECT_EQ(texts(tag_text_split("work; mail,,home ;")), (std::vector<std::string>{"work", "mail", "home"}));
  EXPECT_EQ(texts(tag_text_split("a,a")), (std::vector<std::string>{"a", "a"}));
  EXPECT_TRUE(tag_text_split(";,;, ,").empty());
}

TEST(UrlHost, TakesTheHostAsWritten) {
  // The user part ends at the last "@", since the password in the first row holds one itself.
  // Brackets keep the colons of an IPv6 address out of the port search. Without "://" the text is
  // read from its start, so "mailto:someone" gives what stands before the colon. Letter case is
  // kept.
  const struct {
    std::string text;
    std::optional<std::string> host;
  } cases[] = {
      {"https://user:pa@ss@Example.COM:8443/path?q=1#frag", "Example.COM"},
      {"  http://[2001:db8::1]:8080/x ", "[2001:db8::1]"},
      {"[2001:db8::1", "[2001:db8::1"},
      {"example.org/login", "example.org"},
      {"example.org/login?next=https://inner.example/x", "inner.example"},
      {"www.Example.org", "www.Example.org"},
      {"ftp://host#x", "host"},
      {"mailto:someone", "mailto"},
      {"user@", std::nullopt},
      {"", std::nullopt},
      {"https:///path", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto host = url_host(c.text);
    EXPECT_EQ(host ? std::optional<std::string>(std::string(*host)) : std::nullopt, c.host) << c.text;
  }
}

TEST(TextCut, NeverCutsInsideACharacter) {
  // Limits count bytes: a and b take one each, é two and € three, seven in all. A limit of 3 falls
  // inside é and backs up to 2; a limit of 6 falls inside € and backs up to 4.
  const std::string text = "ab\xC3\xA9\xE2\x82\xAC";  // a b é €
  EXPECT_EQ(text_cut(text, 3), "ab");
  EXPECT_EQ(text_cut(text, 4), "ab\xC3\xA9");
  EXPECT_EQ(text_cut(text, 6), "ab\xC3\xA9");
  EXPECT_EQ(text_cut(text, 7), text);
  EXPECT_EQ(text_cut(text, 0), "");
}

TEST(TextTrim, RemovesUnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(text_trim("\xE3\x80\x80\t a b \xC2\x85\xE2\x80\xAF"), "a b");
  EXPECT_EQ(text_trim_start("\xEF\xBB\xBF x"), "\xEF\xBB\xBF x");  // U+FEFF is not white space
  EXPECT_EQ(text_trim(" \xE2\x80\x8B "), "\xE2\x80\x8B");         // nor is U+200B
}

// ASCII bytes are judged without ICU: each must still agree with ICU's White_Space, at either end.
TEST(TextTrim, AsciiBytesAgreeWithUnicodeWhiteSpace) {
  for (int c = 0; c < 0x80; ++c) {
    const bool white = u_isUWhiteSpace(c) != 0;
    // Built by count, so c = 0 gives one NUL byte and not an empty string.
    const std::string alone(1, static_cast<char>(c));
    EXPECT_EQ(text_trim_start(alone + "x").size(), white ? 1u : 2u) << c;
    EXPECT_EQ(text_trim("x" + alone).size(), white ? 1u : 2u) << c;
  }
}

TEST(TextTrim, StopsAtMalformedBytesAndWholeCharactersAtTheEnd) {
  // Trimming from the end has to find where the last character starts. In the third row the final
  // 80 belongs to no sequence, so it stops the trim and the no-break space before it stays too.
  const struct {
    std::string_view text, trimmed;
  } cases[] = {
      {"x\xE3\x80\x80", "x"},                                   // three-byte white space at the end
      {"x\xF0\x9F\x98\x80 ", "x\xF0\x9F\x98\x80"},             // a four-byte character stays
      {"a\xC2\xA0\x80", "a\xC2\xA0\x80"},                      // a stray continuation byte is not blank
      {"\xE2\x80\xA8\xE2", "\xE2"},                             // nor is a cut sequence
      {"x \xE2\x80", "x \xE2\x80"},
      {"\x80 x", "\x80 x"},
      {"\xC2\xA0 \t\xE3\x80\x80", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(text_trim(c.text), c.trimmed) << testing::PrintToString(c.text);
  EXPECT_FALSE(text_is_blank("\x80"));
}

TEST(TextLower, FullMappingWithFinalSigma) {
  EXPECT_EQ(test::str(text_lower("HTTPS://EXAMPLE.COM")), "https://example.com");
  // Lowering can lengthen the text: two bytes become three here, so the input's size is no bound
  // for the result.
  EXPECT_EQ(test::str(text_lower("\xC4\xB0")), "i\xCC\x87");                         // İ -> i + dot above
  // Sigma becomes CF 82 at the end of a word and CF 83 elsewhere, so letters can't be lowered one
  // by one without their neighbours.
  EXPECT_EQ(test::str(text_lower("\xCE\x9F\xCE\xA3")), "\xCE\xBF\xCF\x82");           // ΟΣ -> ος
  EXPECT_EQ(test::str(text_lower("\xCE\xA3\xCE\x9F")), "\xCF\x83\xCE\xBF");           // ΣΟ -> σο
}

TEST(JsonValueWipe, EmptiesStringsAndKeepsNamesAndNumbers) {
  auto v = core::json::json_parse(R"({"k": ["s3cr3t", 1, {"n": "another"}]})", core::json::JsonNumbers::AsValues);
  ASSERT_TRUE(v);
  // The wipe works in place and keeps the tree's shape, so the same array, its elements and the
  // nested key can still be looked up below.
  json_value_wipe(*v);
  const auto& list = *v->find("k");
  EXPECT_TRUE(list.elements()[0].as_string().empty());
  EXPECT_EQ(list.elements()[1].as_number().magnitude, 1u);
  ASSERT_NE(list.elements()[2].find("n"), nullptr);
  EXPECT_TRUE(list.elements()[2].find("n")->as_string().empty());
}

}  // namespace
}  // namespace quorel::import
