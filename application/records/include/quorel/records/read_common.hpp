#pragma once
// What every JSON reader of the interface shares: the member sorts of a record and the fixed
// pieces the failure texts are built from; the failure type and numbers come from the JSON engine.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "quorel/core/json/common.hpp"

namespace quorel::records {

using core::json::f64_format;
using core::json::found_bool;
using core::json::found_number;
using core::json::found_string;
using core::json::found_without_value;
using core::json::JsonNumber;
using core::json::NumberSort;
using core::json::read_failure;
using core::json::ReadError;
using core::json::ReadResult;

// How a record member behaves when it is absent or null.
//   Required:          absent fails; null fails (wrong kind); array position must be present.
//   Optional:          absent and null give none; array position must be present.
//   Defaulted:         absent gives the default; null fails; may be left out at the end of an array.
//   OptionalDefaulted: absent and null give none; may be left out at the end of an array.
enum class MemberSort : std::uint8_t { Required, Optional, Defaulted, OptionalDefaulted };

constexpr bool member_may_end_array(MemberSort sort) noexcept {
  return sort == MemberSort::Defaulted || sort == MemberSort::OptionalDefaulted;
}

// The integer of an unsigned type with the given maximum, or the failure reason
// ("invalid value: integer `-1`, expected u8", "invalid type: floating point `1.0`, expected u8").
std::expected<std::uint64_t, std::string> number_unsigned(const JsonNumber& n, std::uint64_t max,
                                                          std::string_view expected);
std::expected<std::int64_t, std::string> number_signed(const JsonNumber& n, std::string_view expected);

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

}  // namespace quorel::records
