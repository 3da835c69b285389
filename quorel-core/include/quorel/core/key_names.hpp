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

// Seals the list (at most 16 entries; every present name must pass key_name_check and is stored
// as given) under a key derived from the vault master key. Errors: Format "troppi nomi di
// chiavi", Format "nome della chiave", Format "nomi delle chiavi", Kdf.
CoreResult<KeyNameList> key_names_seal(const Key& vmk, const Id& vault_id, std::span<const KeyName> names);

// Errors: Format "nomi delle chiavi" (stored value under 40 or over 65,536 bytes, or a
// plaintext that is not a valid list), Kdf, Decrypt, Format "troppi nomi di chiavi".
CoreResult<std::vector<KeyName>> key_names_open(const Key& vmk, const Id& vault_id,
                                                std::span<const std::uint8_t> stored);

}  // namespace quorel::core
