#pragma once
// Text helpers the import readers share: UTF-8 checks (the core's) and cuts, Unicode white-space
// trimming (the core's), lower-casing, yes-words, tag splitting, timestamps, the host of a URL and the wiping of a
// parsed JSON document. None of them fails: unaccepted input gives nothing (or false).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quorel/core/item.hpp"
#include "quorel/core/json/value.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/core/text.hpp"
#include "quorel/core/utf8.hpp"

namespace quorel::import {

// The core's strict UTF-8 check (no overlong form, no surrogate, nothing above U+10FFFF) and its
// trimming of Unicode White_Space, under the names the readers use. A malformed byte stops a trim
// where it stands.
using core::utf8_valid;
inline std::string_view text_trim_start(std::string_view text) noexcept { return core::text::trim_white_start(text); }
inline std::string_view text_trim(std::string_view text) noexcept { return core::text::trim_white(text); }
inline bool text_is_blank(std::string_view text) noexcept { return text_trim(text).empty(); }
// A row whose every cell is blank.
inline bool all_blank(std::span<const core::SecretString> cells) noexcept {
  for (const auto& c : cells)
    if (!text_is_blank(c.view())) return false;
  return true;
}

// The longest prefix of at most `max` bytes that ends on a character boundary.
std::string_view text_cut(std::string_view text, std::size_t max) noexcept;

// Lower-casing in wiping buffers (the texts may be secret), which the core's helpers do not offer.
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
