/*
 * Covers both directions of the JSON records: reading state files and integers, and writing the
 * error part of a reply. Reading goes from a text through installation_saved_read, or through a
 * JsonReader and value_read, to a value or a failure with its position. Writing goes through
 * compact, which lets a callback fill a JsonWriter and returns the text. The write tests compare
 * whole replies, so the order of the keys and the escaping count too.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quorel/records/error_codes.hpp"
#include "quorel/records/file_read.hpp"
#include "quorel/records/json.hpp"
#include "quorel/records/state_files.hpp"
#include "test_support.hpp"

namespace quorel::records {
namespace {

using testing::outcome;
using testing::str;

// The body gets the writer by reference and runs to its end before the buffer is turned into a
// plain string for comparison.
std::string compact(auto&& body) {
  core::SecretString out;
  JsonWriter w(out);
  body(w);
  return str(out);
}

// A value ten megabytes long and a million levels deep, as an unknown member of a state file.
std::string deep_value(std::size_t levels, bool balanced) {
  std::string text;
  text.reserve(levels * 10 + 2);
  // Objects and arrays alternate, so both kinds of bracket have to be tracked on the way down.
  for (std::size_t i = 0; i < levels; ++i) text += (i % 2 == 0) ? "{\"padding-key-000\": " : "[  ";
  text += "0";
  // For three levels the closing part is }]} when balanced and }] when not, as the loop then stops
  // before level 0.
  for (std::size_t i = levels; i-- > (balanced ? 0 : 1);) text += (i % 2 == 0) ? '}' : ']';
  return text;
}


TEST(JsonRecords, SkipsAnyDepthUnderAnUnknownKeyWithoutRecursion) {
  const std::size_t levels = 1000000;
  const std::string deep = deep_value(levels, true);
  ASSERT_GE(deep.size(), 10000000u);

  // The known key follows the deep value, so it is only found if the skip consumes exactly that
  // value.
  auto ok = installation_saved_read("{\"junk\": " + deep + ", \"id\": \"x\"}");
  ASSERT_TRUE(ok) << ok.error().text;
  EXPECT_EQ(ok->id, "x");

  // Where a text is expected, the same value is refused without being walked.
  EXPECT_EQ(outcome(installation_saved_read("{\"pendingDeletes\": [" + deep + "]}")),
            "invalid type: map, expected a string at line 1 column 21");

  // One closing bracket short, or a bracket that does not match, is refused.
  const std::string short_one = deep_value(levels, false);
  // Nine characters come before the value, and the input ends with objects still open, hence the
  // column and the mention of an object.
  EXPECT_EQ(outcome(installation_saved_read("{\"junk\": " + short_one)),
            "EOF while parsing an object at line 1 column " + std::to_string(9 + short_one.size()));
  EXPECT_EQ(outcome(installation_saved_read("{\"junk\": [{\"a\": 1]}")), "expected `,` or `}` at line 1 column 18");
  EXPECT_EQ(outcome(installation_saved_read("{\"junk\": [[[")), "EOF while parsing a list at line 1 column 12");
}


// The spelling decides the type and then the range: 1.0 is refused as floating point although its
// value is whole, and 4294967296 is refused as one more than u32 holds. A sequence is refused at
// its opening bracket, column 1, without its content being read.
TEST(JsonRecords, IntegersAreJudgedByTheirText) {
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
    // Starts at a value that no row expects, so a success that stores nothing does not pass.
    std::uint32_t v = 99;
    auto res = value_read(r, v);
    EXPECT_EQ(outcome(res), c.result) << c.text;
    if (res) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }

  // Both ends of the i64 range are accepted, and one step past either end is refused.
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


TEST(JsonRecords, ErrorObjectOfAFailedAndASucceededReply) {
  // Builds a whole reply from the error alone: ok is true exactly when there is no error, and data
  // is null either way.
  auto envelope = [](std::optional<ErrorReply> error) {
    return compact([&](JsonWriter& w) {
      w.begin_object();
      entry_write(w, "ok", !error.has_value());
      entry_write(w, "data", std::nullopt);
      // Writes the key as well as the value, and writes null when there is no error, so the member
      // is present in both kinds of reply.
      reply_error_write(w, error);
      w.end_object();
    });
  };
  // Text outside ASCII goes out as its UTF-8 bytes, not as an escape.
  EXPECT_EQ(envelope(ErrorReply{ErrorKind::Locked, "la cassaforte \xC3\xA8 bloccata"}),
            "{\"ok\":false,\"data\":null,\"error\":{\"code\":\"locked\",\"message\":\"la cassaforte \xC3\xA8 bloccata\"}}");
  EXPECT_EQ(envelope(ErrorReply{ErrorKind::Io, ""}), R"({"ok":false,"data":null,"error":{"code":"io","message":""}})");
  EXPECT_EQ(envelope(ErrorReply{ErrorKind::Internal, "a \"b\"\x01"}),
            R"({"ok":false,"data":null,"error":{"code":"internal","message":"a \"b\"\u0001"}})");
  EXPECT_EQ(envelope(std::nullopt), R"({"ok":true,"data":null,"error":null})");
}


}  // namespace
}  // namespace quorel::records
