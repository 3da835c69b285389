#pragma once
// Pieces of item-record sealing shared by the library and its tests.

#include <array>
#include <cstdint>
#include <span>

#include "quorel/core/error.hpp"
#include "quorel/core/values.hpp"

namespace quorel::core::detail {

// "quorel/itemkey/v1" | vault id | item id | revision (big-endian).
std::array<std::uint8_t, 57> item_key_aad(const Id& vault_id, const Id& item_id, std::uint64_t revision) noexcept;
// "quorel/item/v1" | vault id | item id | revision (big-endian).
std::array<std::uint8_t, 54> item_aad(const Id& vault_id, const Id& item_id, std::uint64_t revision) noexcept;

// The length of the body in front of the padding marker, or Format "padding".
CoreResult<std::size_t> record_unpad(std::span<const std::uint8_t> padded) noexcept;

}  // namespace quorel::core::detail
