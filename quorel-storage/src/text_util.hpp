#pragma once
// Small helpers shared by the open, unlock and slot code.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorel/core/text.hpp"
#include "quorel/core/values.hpp"

namespace quorel::storage::detail {

inline std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  return core::text::utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
using core::text::utf8_lossy;

// A 16-byte value as an id; nothing when the length differs.
inline std::optional<core::Id> id_from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 16) return std::nullopt;
  core::Id id;
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

}  // namespace quorel::storage::detail
