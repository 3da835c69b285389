/*
 * Small text helpers that the service's other code calls on UTF-8 input. Code that looks at single
 * characters walks the text with next_scalar from the core library, while lower-casing goes
 * through ICU and trimming and repair are handed to the core. Nothing is kept between calls.
 */
#include "text_internal.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>
#include <unicode/utf8.h>

#include "quorel/core/text.hpp"

namespace quorel::service {

using core::text::next_scalar;

std::size_t scalar_count(std::string_view text) noexcept {
  std::size_t n = 0;
  // No increment here: next_scalar takes the index by reference and moves it past what it read.
  for (std::size_t i = 0; i < text.size();) {
    next_scalar(text, i);
    ++n;
  }
  return n;
}

std::string_view trim_white_space(std::string_view text) noexcept { return core::text::trim_white(text); }

bool is_blank(std::string_view text) noexcept { return trim_white_space(text).empty(); }

bool has_control_character(std::string_view text) noexcept {
  for (std::size_t i = 0; i < text.size();) {
    const UChar32 c = next_scalar(text, i);
    if (core::text::is_control(c)) return true;
  }
  return false;
}

std::string lower_case(std::string_view text) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  // The root locale keeps the result the same on every computer: under a Turkish locale "I" would
  // become a dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string utf8_lossy(std::string_view bytes) { return core::text::utf8_lossy(bytes); }

std::string path_display(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

AppResult<core::Id> id_from_hex(std::string_view text) {
  core::Id id{};
  // Checked first, so that the loop's highest read, text[31], stays inside the view.
  if (text.size() != 32) return app_fail("id non valido", ErrorKind::InvalidInput);
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < 16; ++i) {
    const int hi = nibble(text[2 * i]);
    const int lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return app_fail("id non valido", ErrorKind::InvalidInput);
    // For "a7" hi is 10 and lo is 7, giving 10 * 16 + 7 = 167.
    id[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return id;
}

}  // namespace quorel::service
