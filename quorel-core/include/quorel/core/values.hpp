#pragma once
// Identifiers, keys and the random source of the vault core.

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "quorel/core/error.hpp"
#include "quorel/core/secret.hpp"

namespace quorel::core {

// 16 opaque bytes (vault id, item id, slot id ...), compared byte for byte.
using Id = std::array<std::uint8_t, 16>;

// Fills the span from the operating system's random source (exactly the bytes asked for).
// Byte-wise unsigned order of two ids (as memcmp), compared as two big-endian 64-bit words: the
// large sorts by id (integrity list, items by id) spend most of their time here.
inline bool id_less(const Id& a, const Id& b) noexcept {
  std::uint64_t wa[2], wb[2];
  std::memcpy(wa, a.data(), sizeof wa);
  std::memcpy(wb, b.data(), sizeof wb);
  if constexpr (std::endian::native == std::endian::little) {
    wa[0] = std::byteswap(wa[0]), wa[1] = std::byteswap(wa[1]);
    wb[0] = std::byteswap(wb[0]), wb[1] = std::byteswap(wb[1]);
  }
  return wa[0] != wb[0] ? wa[0] < wb[0] : wa[1] < wb[1];
}

CoreResult<void> random_bytes(std::span<std::uint8_t> out) noexcept;

CoreResult<Id> id_new() noexcept;
CoreResult<Key> key_new() noexcept;

// 32 lower-case hexadecimal digits, high nibble first.
void id_to_hex(const Id& id, std::string& sink);
std::string id_to_hex(const Id& id);

}  // namespace quorel::core
