#pragma once
// What every JSON reader of the interface shares: the failure type, the member sorts of a record,
// numbers as the text wrote them, and the fixed pieces the failure texts are built from.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace quorel::records {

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

// How a record member behaves when it is absent or null.
//   Required:          absent fails; null fails (wrong kind); array position must be present.
//   Optional:          absent and null give none; array position must be present.
//   Defaulted:         absent gives the default; null fails; may be left out at the end of an array.
//   OptionalDefaulted: absent and null give none; may be left out at the end of an array.
enum class MemberSort : std::uint8_t { Required, Optional, Defaulted, OptionalDefaulted };

constexpr bool member_may_end_array(MemberSort sort) noexcept {
  return sort == MemberSort::Defaulted || sort == MemberSort::OptionalDefaulted;
}

// A JSON number judged by its text: an integer is any number written without fraction or exponent.
enum class NumberSort : std::uint8_t { NonNegative, Negative, Float };

struct JsonNumber {
  NumberSort sort = NumberSort::NonNegative;
  std::string_view text;        // exactly as written
  std::uint64_t magnitude = 0;  // integers: the absolute value (valid unless overflow)
  bool overflow = false;        // integers: the absolute value exceeds 64 bits
  double value = 0.0;           // floats: the value
};

// The integer of an unsigned type with the given maximum, or the failure reason
// ("invalid value: integer `-1`, expected u8", "invalid type: floating point `1.0`, expected u8").
std::expected<std::uint64_t, std::string> number_unsigned(const JsonNumber& n, std::uint64_t max,
                                                          std::string_view expected);
std::expected<std::int64_t, std::string> number_signed(const JsonNumber& n, std::string_view expected);

// Descriptions of a value met where another was expected.
std::string found_number(const JsonNumber& n);  // "integer `5`", "floating point `1.5`"
std::string found_string(std::string_view text);  // "string \"a\\\"b\""
// A found-value text without the value itself ("integer `5`" becomes "integer"): for members that
// hold a secret, whose refusal must not repeat what was sent.
std::string found_without_value(std::string found);
inline std::string found_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

// Failure texts.
std::string invalid_type_text(std::string_view found, std::string_view expected);
std::string invalid_value_text(std::string_view found, std::string_view expected);
std::string invalid_length_text(std::size_t given, std::string_view expected);
std::string missing_field_text(std::string_view key);
std::string duplicate_field_text(std::string_view key);
std::string unknown_variant_text(std::string_view text, std::span<const std::string_view> names);

// Expectations naming a record: "struct X", "struct X with M elements".
std::string struct_expected(std::string_view record);
std::string struct_length_expected(std::string_view record, std::size_t members);

// The shortest decimal form of a finite double as the writers print it (0.0, 12.0, 1e-6, 1.5e+16).
// `buf` needs 32 bytes; returns the length.
std::size_t f64_format(double value, char* buf) noexcept;

}  // namespace quorel::records
