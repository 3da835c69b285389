/*
 * Checks parsed JSON numbers against integer ranges and builds the error texts that readers share.
 * A number arrives as a sort, an unsigned magnitude and an overflow flag, so both range checks
 * compare magnitudes and never a wrapped value. A float is refused as a wrong type, while an
 * integer outside the range is refused as a wrong value.
 */
#include "quorel/records/read_common.hpp"

#include <charconv>
#include <limits>

#include "quorel/core/secret.hpp"

namespace quorel::records {

std::expected<std::uint64_t, std::string> number_unsigned(const JsonNumber& n, std::uint64_t max,
                                                          std::string_view expected) {
  switch (n.sort) {
    case NumberSort::Float:
      return std::unexpected(invalid_type_text(found_number(n), expected));
    case NumberSort::Negative:
      // A negative number is still an integer, so for an unsigned target it is the value that is
      // wrong, not the type. The magnitude does not matter here.
      return std::unexpected(invalid_value_text(found_number(n), expected));
    case NumberSort::NonNegative:
      break;
  }
  // The bound is inclusive: with max 255, 255 is returned and 256 is refused. The flag is tested
  // too because a number beyond 64 bits cannot be judged by its magnitude.
  if (n.overflow || n.magnitude > max) return std::unexpected(invalid_value_text(found_number(n), expected));
  return n.magnitude;
}

std::expected<std::int64_t, std::string> number_signed(const JsonNumber& n, std::string_view expected) {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  switch (n.sort) {
    case NumberSort::Float:
      return std::unexpected(invalid_type_text(found_number(n), expected));
    case NumberSort::NonNegative:
      if (n.overflow || n.magnitude > kMax) return std::unexpected(invalid_value_text(found_number(n), expected));
      return static_cast<std::int64_t>(n.magnitude);
    case NumberSort::Negative:
      break;
  }
  // The negative side reaches one further than the positive: kMax + 1 is 2^63, the magnitude of
  // the smallest int64_t. The sum is unsigned, so it does not overflow.
  if (n.overflow || n.magnitude > kMax + 1) return std::unexpected(invalid_value_text(found_number(n), expected));
  // 2^63 does not fit in int64_t, so the negation below could not produce this value and it is
  // returned directly. Smaller magnitudes are negated, 5 becoming -5.
  if (n.magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(n.magnitude);
}

std::string invalid_type_text(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out.append(found).append(", expected ").append(expected);
  return out;
}

std::string invalid_value_text(std::string_view found, std::string_view expected) {
  std::string out = "invalid value: ";
  out.append(found).append(", expected ").append(expected);
  return out;
}

std::string invalid_length_text(std::size_t given, std::string_view expected) {
  std::string out = "invalid length ";
  out.append(std::to_string(given)).append(", expected ").append(expected);
  return out;
}

std::string missing_field_text(std::string_view key) {
  std::string out = "missing field `";
  out.append(key).push_back('`');
  return out;
}

std::string duplicate_field_text(std::string_view key) {
  std::string out = "duplicate field `";
  out.append(key).push_back('`');
  return out;
}

// One name gives `a`, two give `a` or `b`, and three or more give one of `a`, `b`, `c`. An empty
// list also takes the last branch, and the text then ends after "one of ".
std::string unknown_variant_text(std::string_view text, std::span<const std::string_view> names) {
  std::string out = "unknown variant `";
  out.append(text).append("`, expected ");
  if (names.size() == 1) {
    out.append("`").append(names[0]).append("`");
  } else if (names.size() == 2) {
    out.append("`").append(names[0]).append("` or `").append(names[1]).append("`");
  } else {
    out.append("one of ");
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i != 0) out.append(", ");
      out.append("`").append(names[i]).append("`");
    }
  }
  return out;
}

std::string struct_expected(std::string_view record) {
  std::string out = "struct ";
  out.append(record);
  return out;
}

// For record Foo and 5 members the result is "struct Foo with 5 elements".
std::string struct_length_expected(std::string_view record, std::size_t members) {
  std::string out = struct_expected(record);
  out.append(" with ").append(std::to_string(members)).append(" elements");
  return out;
}

}  // namespace quorel::records
