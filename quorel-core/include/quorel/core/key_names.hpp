#pragma once
// Display names of the registered hardware keys, kept as one sealed list.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/core/error.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/core/values.hpp"

namespace quorel::core {

inline constexpr std::size_t kMaxKeyNames = 16;
inline constexpr std::size_t kMaxKeyNameChars = 64;

struct KeyName {
  Id slot{};                        // the key slot of this hardware key
  std::optional<std::string> name;  // absent when the user gave none
  std::int64_t at = 0;              // registration time, Unix seconds

  friend bool operator==(const KeyName&, const KeyName&) = default;
};

// The stored value: 24-byte nonce followed by the sealed CBOR list.
using KeyNameList = std::vector<std::uint8_t>;

// Trims Unicode white space at both ends; the rest must be 1..64 scalar values of valid
// UTF-8 with no C0/C1 control or DEL. Else Format "nome della chiave".
CoreResult<std::string> key_name_check(std::string_view name);

}  // namespace quorel::core
