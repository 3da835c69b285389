/*
 * Text routines for reading exported files: cutting and lowercasing UTF-8, splitting lists, and
 * turning dates, millisecond counts and URLs into plain values. millis_text_to_seconds,
 * timestamp_parse and url_host trim their input and answer nullopt for what they cannot read, so
 * the caller picks the fallback. timestamp_parse takes its numbers from digits_slice_parse and its
 * day count from days_from_civil, and yields Unix seconds in UTC. text_cut and url_host return
 * views into the caller's text, which must outlive them.
 */
#include "quorel/import/text.hpp"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <array>
#include <limits>
#include <vector>

#include "quorel/core/utf8.hpp"

namespace quorel::import {

namespace {

// The next code point of UTF-16 text from k, which it advances; a lone surrogate stands for itself.
char32_t utf16_next(const UChar* s, int32_t& k, int32_t n) noexcept {
  const char32_t c = s[k++];
  if (U16_IS_LEAD(c) && k < n) {
    const char32_t trail = s[k];
    if (U16_IS_TRAIL(trail)) {
      ++k;
      // Joins the pair, ten bits from each half: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      return 0x10000 + ((c - 0xD800) << 10) + (trail - 0xDC00);
    }
  }
  return c;
}

bool is_ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

}  // namespace

std::string_view text_cut(std::string_view text, std::size_t max) noexcept {
  if (text.size() <= max) return text;
  // Here max is below text.size(), so text[end] can be read. With the two bytes C3 A8 and max 1,
  // byte 1 is a continuation, end drops to 0 and the result is empty rather than half a character.
  std::size_t end = max;
  // Step back over continuation bytes: the byte at `end` must start a character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

void lower_char_append(char32_t c, core::SecretString& out) {
  if (c < 0x80) {
    out.push_back(core::text::ascii_lower(static_cast<char>(c)));
    return;
  }
  UChar in[2] = {0, 0};
  int32_t in_len = 0;
  UBool error = false;
  U16_APPEND(in, in_len, 2, static_cast<UChar32>(c), error);
  // The lowercase can be longer than the character: U+0130 becomes i followed by U+0307, hence the
  // loop at the end instead of a single append.
  UChar lowered[8] = {};
  UErrorCode status = U_ZERO_ERROR;
  const int32_t n = u_strToLower(lowered, 8, in, in_len, "", &status);
  char buf[4];
  // A code point that UTF-16 cannot hold, or an ICU failure, leaves the character as it was
  // instead of dropping it.
  if (error || U_FAILURE(status) || n > 8) {
    out.append(std::string_view(buf, core::utf8_encode(c, buf)));
    return;
  }
  for (int32_t k = 0; k < n;) {
    out.append(std::string_view(buf, core::utf8_encode(utf16_next(lowered, k, n), buf)));
  }
}

bool text_is_ascii(std::string_view text) noexcept {
  for (char ch : text)
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  return true;
}

core::SecretString text_lower(std::string_view text) {
  core::SecretString out;
  if (text_is_ascii(text)) {
    out.reserve(text.size());
    for (char ch : text) out.push_back(core::text::ascii_lower(ch));
    return out;
  }
  // Through UTF-16, so that ICU sees each character's context (a final sigma).
  std::vector<UChar, core::WipingAllocator<UChar>> wide(text.size() + 1);
  // UTF-16 takes no more units than UTF-8 takes bytes (four bytes become two units), so
  // text.size() + 1 units leave room for the terminator too.
  int32_t wide_len = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, text.data(),
                static_cast<int32_t>(text.size()), &status);
  // Invalid UTF-8 ends here, and the text comes back with its case unchanged.
  if (U_FAILURE(status)) {
    out.assign(text);
    return out;
  }
  std::vector<UChar, core::WipingAllocator<UChar>> lowered(static_cast<std::size_t>(wide_len) * 3 + 1);
  status = U_ZERO_ERROR;
  const int32_t lowered_len = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()), wide.data(),
                                           wide_len, "", &status);
  if (U_FAILURE(status)) {
    out.assign(text);
    return out;
  }
  char buf[4];
  for (int32_t k = 0; k < lowered_len;) {
    out.append(std::string_view(buf, core::utf8_encode(utf16_next(lowered.data(), k, lowered_len), buf)));
  }
  core::secure_wipe(buf, sizeof buf);
  return out;
}

bool text_is_truthy(std::string_view text) {
  const std::string_view t = text_trim(text);
  if (t.size() > 4) return false;  // "true" is the longest yes-word
  // The length check above keeps the writes below within these four bytes.
  char lowered[4];
  for (std::size_t i = 0; i < t.size(); ++i) lowered[i] = core::text::ascii_lower(t[i]);
  const std::string_view l(lowered, t.size());
  for (std::string_view yes : {"1", "x", "y", "si", "on", "yes", "s\xC3\xAC", "true"})
    if (l == yes) return true;
  return false;
}

namespace {

// Running i up to text.size() itself closes the last piece, and the end test comes first so that
// text[i] is not read there. Blank pieces vanish: " a;;b " split at ';' gives "a" and "b".
template <class IsSeparator>
core::TextList split_trimmed(std::string_view text, IsSeparator is_separator) {
  core::TextList out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || is_separator(text[i])) {
      const std::string_view piece = text_trim(text.substr(start, i - start));
      if (!piece.empty()) out.emplace_back(piece);
      start = i + 1;
    }
  }
  return out;
}

}  // namespace

core::TextList tag_text_split(std::string_view text) {
  return split_trimmed(text, [](char c) { return c == ';' || c == ','; });
}

core::TextList text_split_char_trimmed(std::string_view text, char separator) {
  return split_trimmed(text, [separator](char c) { return c == separator; });
}

// Reads a positive count of milliseconds and drops the part below a second: "1700000000123" gives
// 1700000000 and "999" gives 0. Zero, negative, overflowing or non-digit input gives nullopt.
std::optional<std::int64_t> millis_text_to_seconds(std::string_view text) {
  std::string_view t = text_trim(text);
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  // The magnitude, allowing one past the largest positive value for the most negative one.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t magnitude = 0;
  for (char c : t) {
    if (!is_ascii_digit(c)) return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so magnitude stays at or below 2^63 and cannot wrap.
    if (magnitude > (kMax + 1 - d) / 10) return std::nullopt;
    magnitude = magnitude * 10 + d;
  }
  if (negative || magnitude == 0 || magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude / 1000);
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept {
  // Counting years from March puts the leap day last. For 1970-01-01: y = 1969, era = 4, yoe =
  // 369, doy = 306, doe = 135080, and 4 * 146097 + 135080 - 719468 = 0.
  const std::int64_t y = month <= 2 ? year - 1 : year;
  // Subtracting 399 makes the division round down below zero: y = -1 gives era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * ((static_cast<std::int64_t>(month) + 9) % 12) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<std::int64_t> digits_slice_parse(std::string_view text, std::size_t start, std::size_t end) noexcept {
  if (!(start < end && end <= text.size())) return std::nullopt;
  std::int64_t v = 0;
  for (std::size_t i = start; i < end; ++i) {
    if (!is_ascii_digit(text[i])) return std::nullopt;
    // Stops early enough that whichever digit follows still fits, so the very largest int64 values
    // are refused too.
    if (v > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

std::optional<std::int64_t> timestamp_parse(std::string_view text) {
  const std::string_view t = text_trim(text);
  if (t.size() < 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  const auto year = digits_slice_parse(t, 0, 4);
  const auto month = digits_slice_parse(t, 5, 7);
  const auto day = digits_slice_parse(t, 8, 10);
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  const std::int64_t base =
      days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400;
  if (t.size() == 10) return base;
  if (t[10] != 'T' && t[10] != 't' && t[10] != ' ') return std::nullopt;
  if (t.size() < 19 || t[13] != ':' || t[16] != ':') return std::nullopt;
  const auto hour = digits_slice_parse(t, 11, 13);
  const auto minute = digits_slice_parse(t, 14, 16);
  const auto second = digits_slice_parse(t, 17, 19);
  // Second 60 admits a leap second, which counts as the first second of the next minute.
  if (!hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  const std::int64_t value = base + *hour * 3600 + *minute * 60 + *second;
  std::size_t at = 19;
  if (at < t.size() && t[at] == '.') {
    ++at;
    const std::size_t digits = at;
    while (at < t.size() && is_ascii_digit(t[at])) ++at;
    if (at == digits) return std::nullopt;
  }
  const std::string_view zone = t.substr(at);
  if (zone.empty() || zone == "Z" || zone == "z") return value;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
  const auto hh = digits_slice_parse(zone, 1, 3);
  const auto mm = digits_slice_parse(zone, 4, 6);
  if (!hh || !mm || *hh > 23 || *mm > 59) return std::nullopt;
  const std::int64_t offset = *hh * 3600 + *mm * 60;
  // A zone ahead of UTC shows a later clock, so its offset comes off: 02:00:00+02:00 is 00:00:00
  // UTC.
  return zone[0] == '+' ? value - offset : value + offset;
}

std::optional<std::string_view> url_host(std::string_view text) noexcept {
  std::string_view t = text_trim(text);
  if (const auto scheme = t.find("://"); scheme != std::string_view::npos) t.remove_prefix(scheme + 3);
  // The path goes before the user part, or an '@' in the path would be taken for the end of a user
  // name: "u:p@host:8080/x@y" ends as "host".
  t = t.substr(0, t.find_first_of("/?#"));
  if (const auto at = t.rfind('@'); at != std::string_view::npos) t.remove_prefix(at + 1);
  std::string_view host;
  if (!t.empty() && t[0] == '[') {
    const auto close = t.find(']');
    host = close == std::string_view::npos ? t : t.substr(0, close + 1);
  } else {
    host = t.substr(0, t.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return host;
}

void json_value_wipe(core::json::JsonValue& value) noexcept { value.strings_wipe(); }

}  // namespace quorel::import
