#pragma once
// What the JSON engine's reader, writer and parsed values share: the failure type, numbers as the
// text wrote them, and the descriptions of a value met where another was expected.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quorel::core::json {

// A reading failure: one line of text, no final full stop. Readers of file text append the position.
struct ReadError {
  std::string text;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

inline std::unexpected<ReadError> read_failure(std::string text) {
  return std::unexpected(ReadError{std::move(text)});
}

// Returns the failure of a ReadResult expression from the enclosing function.
#define QUOREL_READ_TRY(expr)                                        \
  do {                                                               \
    if (auto quorel_read_try_ = (expr); !quorel_read_try_)           \
      return std::unexpected(std::move(quorel_read_try_.error()));   \
  } while (0)

// A JSON number judged by its text: an integer is any number written without fraction or exponent.
enum class NumberSort : std::uint8_t { NonNegative, Negative, Float };

struct JsonNumber {
  NumberSort sort = NumberSort::NonNegative;
  std::string_view text;        // exactly as written
  std::uint64_t magnitude = 0;  // integers: the absolute value (valid unless overflow)
  bool overflow = false;        // integers: the absolute value exceeds 64 bits
  double value = 0.0;           // floats: the value
};

// How numbers are read. AsWritten: each number keeps the sort its text gives (the command
// arguments, whose records judge an integer by its text). AsValues: the imported files' reading,
// in which minus zero and integers beyond the 64-bit ranges are floating point.
enum class JsonNumbers : std::uint8_t { AsWritten, AsValues };

// Descriptions of a value met where another was expected.
std::string found_number(const JsonNumber& n);  // "integer `5`", "floating point `1.5`"
std::string found_string(std::string_view text);  // "string \"a\\\"b\""
// A found-value text without the value itself ("integer `5`" becomes "integer"): for members that
// hold a secret, whose refusal must not repeat what was sent.
std::string found_without_value(std::string found);
inline std::string found_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

// The shortest decimal form of a finite double as the writers print it (0.0, 12.0, 1e-6, 1.5e+16).
// `buf` needs 32 bytes; returns the length.
std::size_t f64_format(double value, char* buf) noexcept;

}  // namespace quorel::core::json
