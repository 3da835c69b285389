#pragma once
// Small UTF-8 helpers for the server-value forms: code-point walking and Unicode white-space trim.

#include <cstdint>
#include <string_view>

namespace quorel::records {

// Decodes one code point at s[i], advancing i; false on a malformed sequence.
inline bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  char32_t min = 0;
  if (b0 < 0x80) {
    cp = b0;
    ++i;
    return true;
  } else if ((b0 & 0xe0) == 0xc0) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (s.size() - i < len) return false;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return false;
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
  i += len;
  return true;
}

// Calls f for every code point; false when the text is not valid UTF-8.
template <class F>
bool scan_code_points(std::string_view s, F&& f) {
  std::size_t i = 0;
  while (i < s.size()) {
    char32_t cp = 0;
    if (!next_code_point(s, i, cp)) return false;
    f(cp);
  }
  return true;
}

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// Removes white-space code points at both ends; malformed bytes stop the trim where they stand.
inline std::string_view trim_white_space(std::string_view s) noexcept {
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t i = start;
    char32_t cp = 0;
    if (!next_code_point(s, i, cp) || !is_white_space(cp)) break;
    start = i;
  }
  s.remove_prefix(start);
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t begin = end - 1;
    while (begin > 0 && (static_cast<unsigned char>(s[begin]) & 0xc0) == 0x80 && end - begin < 4) --begin;
    std::size_t i = begin;
    char32_t cp = 0;
    if (!next_code_point(s, i, cp) || i != end || !is_white_space(cp)) break;
    end = begin;
  }
  return s.substr(0, end);
}

}  // namespace quorel::records
