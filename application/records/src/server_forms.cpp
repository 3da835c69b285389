/*
 * Checks and normalizes values in the forms a server uses: dates become Unix seconds, while ids,
 * link codes, free texts and lifetimes are validated or brought into one form. A text date passes
 * through parse_text_date, which checks each field before days_from_civil turns it into a day
 * count. A date without a time stands for the last second of its day, and server_date_value takes
 * that back to midnight for plain ten-character dates. Refused input gives nullopt or false.
 */
#include "quorel/records/server_forms.hpp"

#include <algorithm>

#include "quorel/core/text.hpp"

namespace quorel::records {
namespace {

// Days from 1970-01-01 to the given proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end.
  y -= m <= 2 ? 1 : 0;
  // Integer division rounds towards zero, so negative years are shifted by 399 to round down: year
  // -1 gives -400 / 400, era -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // The fraction yields the days before the month, counted from March. For April, m - 3 is 1 and
  // (153 + 2) / 5 is 31, the length of March.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years hold 146097 days, and 719468 moves day zero to 1970-01-01. That date has era 4 and
  // doe 135080, and 4 * 146097 + 135080 is exactly 719468.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table.
unsigned month_days(std::int64_t y, unsigned m) noexcept {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// ASCII digits only, at least one, no overflow past `limit`.
std::optional<std::uint32_t> digits(std::string_view s, std::uint32_t limit) noexcept {
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps v within the limit before the next multiplication, so even a
    // very long text cannot overflow the 64-bit sum.
    if (v > limit) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// A date field: digits, after one optional "+".
std::optional<std::uint32_t> date_field(std::string_view s, std::uint32_t limit) noexcept {
  if (s.starts_with('+')) s.remove_prefix(1);
  return digits(s, limit);
}

// Splits at every ':' into at most `max` parts; false when there are more.
bool split_colon(std::string_view s, std::string_view* parts, std::size_t max, std::size_t& count) noexcept {
  count = 0;
  for (;;) {
    if (count == max) return false;
    const auto pos = s.find(':');
    parts[count++] = s.substr(0, pos);
    if (pos == std::string_view::npos) return true;
    s.remove_prefix(pos + 1);
  }
}

std::optional<std::int64_t> parse_text_date(std::string_view text) {
  text = core::text::trim_white(text);
  // The first space, T or t ends the date. A separator with nothing after it still counts as
  // having a time, and is refused below for lack of a zone.
  const auto cut = text.find_first_of(" Tt");
  const std::string_view date = text.substr(0, cut);
  const bool has_time = cut != std::string_view::npos;
  const std::string_view time = has_time ? text.substr(cut + 1) : std::string_view{};

  const auto dash1 = date.find('-');
  if (dash1 == std::string_view::npos) return std::nullopt;
  const auto dash2 = date.find('-', dash1 + 1);
  // Exactly two dashes are allowed, which also rules out a year with a leading minus.
  if (dash2 == std::string_view::npos || date.find('-', dash2 + 1) != std::string_view::npos) return std::nullopt;
  // The year must fit in a signed 32-bit integer and then lie within the calendar's range.
  const auto year = date_field(date.substr(0, dash1), 0x7fffffffu);
  const auto month = date_field(date.substr(dash1 + 1, dash2 - dash1 - 1), 0xffffffffu);
  const auto day = date_field(date.substr(dash2 + 1), 0xffffffffu);
  // The month has to be checked before month_days is called on the next line.
  if (!year || !month || !day || *year > 9999 || *month < 1 || *month > 12) return std::nullopt;
  if (*day < 1 || *day > month_days(*year, *month)) return std::nullopt;
  const std::int64_t midnight = days_from_civil(*year, *month, *day) * 86400;
  // 86399 seconds after midnight is 23:59:59 UTC, so a bare date runs to the end of that day.
  if (!has_time) return midnight + 86399;

  std::string_view clock = time;
  std::int64_t offset = 0;
  if (!clock.empty() && (clock.back() == 'Z' || clock.back() == 'z')) {
    clock.remove_suffix(1);
  } else {
    const auto sign_at = clock.find_last_of("+-");
    // A time without Z needs a numeric offset; a local time with no zone is refused.
    if (sign_at == std::string_view::npos) return std::nullopt;
    std::string_view parts[2];
    std::size_t n = 0;
    if (!split_colon(clock.substr(sign_at + 1), parts, 2, n)) return std::nullopt;
    const auto oh = digits(parts[0], 23);
    // The offset minutes may be left out: +02 and +02:00 both give 7200 seconds. Without the
    // colon, +0200 is read as hours and fails the limit of 23.
    const auto om = n == 2 ? digits(parts[1], 59) : std::optional<std::uint32_t>(0);
    if (!oh || !om) return std::nullopt;
    offset = (static_cast<std::int64_t>(*oh) * 60 + *om) * 60;
    if (clock[sign_at] == '-') offset = -offset;
    clock = clock.substr(0, sign_at);
  }
  // Fractions of a second are dropped, not rounded: 10:30:15.9 counts as 10:30:15.
  clock = clock.substr(0, clock.find('.'));
  std::string_view parts[3];
  std::size_t n = 0;
  // Hours and minutes are required, while seconds default to 0.
  if (!split_colon(clock, parts, 3, n) || n < 2) return std::nullopt;
  const auto h = digits(parts[0], 23);
  const auto mi = digits(parts[1], 59);
  const auto s = n == 3 ? digits(parts[2], 59) : std::optional<std::uint32_t>(0);
  if (!h || !mi || !s) return std::nullopt;
  // Subtracting the offset turns local time into UTC: 00:30 at +01:00 is 23:30 on the day before.
  return midnight + static_cast<std::int64_t>(*h) * 3600 + *mi * 60 + *s - offset;
}

bool hex_lower(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

std::optional<std::int64_t> parse_server_date(const DateValue& value) {
  switch (value.kind) {
    case DateValue::Kind::Integer:
      return value.seconds;
    case DateValue::Kind::Text:
      return parse_text_date(value.text);
    case DateValue::Kind::Other:
      break;
  }
  return std::nullopt;
}

std::optional<std::int64_t> server_date_value(const DateValue& value) {
  if (value.kind == DateValue::Kind::Text) {
    const std::string_view t = core::text::trim_white(value.text);
    // Only a result that had the end of day added may have it subtracted, so text with a time
    // separator must skip this branch. For 2024-05-01 the result is midnight UTC.
    if (t.size() == 10 && t.find_first_of(" Tt") == std::string_view::npos) {
      const auto end_of_day = parse_server_date(value);
      if (!end_of_day) return std::nullopt;
      return *end_of_day - 86399;
    }
  }
  return parse_server_date(value);
}

// Expects the 8-4-4-4-12 layout in lowercase hex. Uppercase digits are refused, not converted.
bool uuid_text_valid(std::string_view text) noexcept {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash_place = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_place ? text[i] != '-' : !hex_lower(text[i])) return false;
  }
  return true;
}

// Two groups of four characters around a dash. I, L, O and U are refused, as are lowercase
// letters.
bool link_code_valid(std::string_view text) noexcept {
  if (text.size() != 9 || text[4] != '-') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == 4) continue;
    const char c = text[i];
    const bool digit = c >= '0' && c <= '9';
    const bool letter = c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O' && c != 'U';
    if (!digit && !letter) return false;
  }
  return true;
}

std::optional<std::string> server_vault_id(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  std::string id(text);
  for (char& c : id) {
    // Lowercasing comes before the test because hex_lower refuses capitals. An id in mixed case is
    // thus accepted and returned in lowercase.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!hex_lower(c)) return std::nullopt;
  }
  return id;
}

// Returns the trimmed text. Absent, blank, too long and otherwise refused texts all give nullopt,
// so a caller cannot tell them apart.
std::optional<std::string> optional_text_clean(const std::optional<std::string>& text, std::size_t max_chars) {
  if (!text) return std::nullopt;
  const std::string_view t = core::text::trim_white(*text);
  if (t.empty()) return std::nullopt;
  std::size_t chars = 0;
  bool control = false;
  // Counts code points, not bytes, so an accented letter of two UTF-8 bytes uses up one of
  // max_chars. Control characters include tabs and line breaks inside the text.
  if (!core::text::for_each_scalar(t, [&](char32_t cp) {
        ++chars;
        control = control || cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
      })) {
    return std::nullopt;
  }
  if (control || chars > max_chars) return std::nullopt;
  return std::string(t);
}

// Out-of-range values are pulled to the nearest bound: -5 gives 0 and 7200 gives 3600.
std::int64_t session_lifetime(std::int64_t scade_tra) noexcept { return std::clamp<std::int64_t>(scade_tra, 0, 3600); }

// Refuses where session_lifetime would clamp, and does not accept 0.
bool link_lifetime_valid(std::int64_t scade_tra) noexcept { return scade_tra >= 1 && scade_tra <= 3600; }

}  // namespace quorel::records
