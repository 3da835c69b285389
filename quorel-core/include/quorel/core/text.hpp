#pragma once
// The text helpers every layer shares: scalar walking, Unicode white-space trimming (ICU's
// White_Space property), control characters, ASCII case folding.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "quorel/core/utf8.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quorel::core::text {

using core::utf8_valid;

// Reads the scalar at i and moves i past it; -1 for a malformed sequence.
inline UChar32 next_scalar(std::string_view s, std::size_t& i) noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  std::int64_t at = static_cast<std::int64_t>(i);
  UChar32 c;
  U8_NEXT(p, at, static_cast<std::int64_t>(s.size()), c);
  i = static_cast<std::size_t>(at);
  return c;
}

// White_Space among the ASCII bytes (tab to carriage return, and space), without asking ICU: most
// texts begin and end with an ASCII byte.
inline bool ascii_white(unsigned char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Removes Unicode White_Space scalars at the start. Malformed bytes count as not blank.
inline std::string_view trim_white_start(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    if (const auto b = static_cast<unsigned char>(s[begin]); b < 0x80) {
      if (!ascii_white(b)) break;
      ++begin;
      continue;
    }
    std::size_t i = begin;
    const UChar32 c = next_scalar(s, i);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = i;
  }
  return s.substr(begin);
}

// At the end, walked backwards: a long text costs only its trailing white space.
inline std::string_view trim_white_end(std::string_view s) noexcept {
  std::size_t end = s.size();
  while (end > 0) {
    if (const auto b = static_cast<unsigned char>(s[end - 1]); b < 0x80) {
      if (!ascii_white(b)) break;
      --end;
      continue;
    }
    // The scalar that ends here starts at most three continuation bytes back.
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    const UChar32 c = next_scalar(s.substr(0, end), i);
    if (c < 0 || i != end || !u_isUWhiteSpace(c)) break;
    end = start;
  }
  return s.substr(0, end);
}

// At both ends; an empty view when nothing else is left.
inline std::string_view trim_white(std::string_view s) noexcept {
  const std::string_view t = trim_white_end(trim_white_start(s));
  if (t.empty()) return {};
  return t;
}

inline char ascii_lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
inline char ascii_upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

inline bool iequals_ascii(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

inline bool istarts_with_ascii(std::string_view s, std::string_view prefix) noexcept {
  return s.size() >= prefix.size() && iequals_ascii(s.substr(0, prefix.size()), prefix);
}

// Walks the scalars of s; false (having stopped) at a malformed sequence.
template <class F>
bool for_each_scalar(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    const UChar32 c = next_scalar(s, i);
    if (c < 0) return false;
    f(static_cast<char32_t>(c));
  }
  return true;
}

// The bytes as UTF-8 text, each malformed sequence replaced by U+FFFD.
inline std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t start = i;
    if (next_scalar(bytes, i) < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

inline bool is_control(UChar32 c) noexcept { return (c >= 0 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F); }

inline std::span<const std::uint8_t> bytes_of(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace quorel::core::text
