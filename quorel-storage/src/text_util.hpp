#pragma once
// Small helpers shared by the open, unlock and slot code.

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorel/core/values.hpp"

namespace quorel::storage::detail {

// The bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
inline std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(bytes.size(), 0x7FFFFFFF));
  std::int32_t i = 0;
  while (i < n) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes.data(), i, n, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(reinterpret_cast<const char*>(bytes.data()) + start, static_cast<std::size_t>(i - start));
    }
  }
  return out;
}

inline std::string utf8_lossy(std::string_view text) {
  return utf8_lossy(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// A 16-byte value as an id; nothing when the length differs.
inline std::optional<core::Id> id_from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 16) return std::nullopt;
  core::Id id;
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

}  // namespace quorel::storage::detail
