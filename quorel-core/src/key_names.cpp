#include "quorel/core/key_names.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quorel::core {

namespace {

// Decodes one scalar at `i`; -1 on invalid UTF-8.
UChar32 next_scalar(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  auto at = static_cast<std::int32_t>(i);
  UChar32 c;
  U8_NEXT(p, at, n, c);
  i = static_cast<std::size_t>(at);
  return c;
}

}  // namespace

CoreResult<std::string> key_name_check(std::string_view name) {
  const auto bad = std::unexpected(CoreError::format("nome della chiave"));
  if (name.size() > 0x7FFFFFFF) return bad;
  // Walk once: validate, and note where the first and after the last non-blank scalar lie.
  std::size_t begin = name.size(), end = 0;
  std::size_t i = 0;
  while (i < name.size()) {
    const std::size_t start = i;
    const UChar32 c = next_scalar(name, i);
    if (c < 0) return bad;
    if (!u_isUWhiteSpace(c)) {
      if (begin == name.size()) begin = start;
      end = i;
    }
  }
  if (begin >= end) return bad;
  std::string_view trimmed = name.substr(begin, end - begin);
  std::size_t count = 0;
  i = 0;
  while (i < trimmed.size()) {
    const UChar32 c = next_scalar(trimmed, i);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return bad;
    if (++count > kMaxKeyNameChars) return bad;
  }
  return std::string(trimmed);
}

}  // namespace quorel::core
