#pragma once
// Text helpers the import readers share: UTF-8 checks and cuts, Unicode white-space trimming,
// lower-casing, yes-words, tag splitting, timestamps, the host of a URL and the wiping of a
// parsed JSON document. None of them fails: unaccepted input gives nothing (or false).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quorel/core/item.hpp"
#include "quorel/core/json/value.hpp"
#include "quorel/core/secret.hpp"

namespace quorel::import {

// Strict UTF-8: no overlong form, no surrogate, nothing above U+10FFFF.
bool utf8_valid(std::string_view text) noexcept;

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The text without its leading (and, for text_trim, trailing) white space. The text is valid
// UTF-8; a malformed byte stops the trim where it stands.
std::string_view text_trim_start(std::string_view text) noexcept;
std::string_view text_trim(std::string_view text) noexcept;
inline bool text_is_blank(std::string_view text) noexcept { return text_trim(text).empty(); }

// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string_view text_cut(std::string_view text, std::size_t max) noexcept;

// Appends the full Unicode lower-case mapping of one character (up to three characters).
void lower_char_append(char32_t c, core::SecretString& out);
// The full Unicode lower-case form of a whole text (final sigma by its context).
core::SecretString text_lower(std::string_view text);
// Every byte is below 0x80.
bool text_is_ascii(std::string_view text) noexcept;

// True when the trimmed text, with only A-Z lower-cased, is one of 1, x, y, si, on, yes, sì, true.
bool text_is_truthy(std::string_view text);

// Pieces between ";" and ",", trimmed, empty ones dropped, in order, repeats kept.
core::TextList tag_text_split(std::string_view text);

// Pieces between the given separator, trimmed, empty ones dropped, in order.
core::TextList text_split_char_trimmed(std::string_view text, char separator);

// A signed decimal count of milliseconds above zero, as whole Unix seconds (rounded down).
std::optional<std::int64_t> millis_text_to_seconds(std::string_view text);

// Days from 1970-01-01 in the proleptic Gregorian calendar; a day beyond the month rolls over.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept;
// The decimal value of text[start, end) when every byte there is an ASCII digit.
std::optional<std::int64_t> digits_slice_parse(std::string_view text, std::size_t start, std::size_t end) noexcept;
// "YYYY-MM-DD", optionally followed by "THH:MM:SS", a fraction and a zone, as Unix seconds.
std::optional<std::int64_t> timestamp_parse(std::string_view text);

// The host of a URL-like text, as written (a view into the text), for a default title.
std::optional<std::string_view> url_host(std::string_view text) noexcept;

// Overwrites every string of a parsed document with zeros before the caller drops it.
void json_value_wipe(core::json::JsonValue& value) noexcept;

}  // namespace quorel::import
