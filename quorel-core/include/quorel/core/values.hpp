#pragma once
// Identifiers, keys and the random source of the vault core.

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "quorel/core/error.hpp"
#include "quorel/core/secret.hpp"

namespace quorel::core {

// 16 opaque bytes (vault id, item id, slot id ...), compared byte for byte.
using Id = std::array<std::uint8_t, 16>;

// Fills the span from the operating system's random source (exactly the bytes asked for).
CoreResult<void> random_bytes(std::span<std::uint8_t> out) noexcept;

CoreResult<Id> id_new() noexcept;
CoreResult<Key> key_new() noexcept;

// 32 lower-case hexadecimal digits, high nibble first.
void id_to_hex(const Id& id, std::string& sink);
std::string id_to_hex(const Id& id);

}  // namespace quorel::core
