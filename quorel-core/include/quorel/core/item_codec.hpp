#pragma once
// The CBOR form of an item: a map with the item's field names as keys.

#include <cstdint>
#include <span>

#include "quorel/core/error.hpp"
#include "quorel/core/item.hpp"
#include "quorel/core/secret.hpp"

namespace quorel::core {

// The encoded form of one item is at most 1 MiB.
inline constexpr std::size_t kMaxEncodedItem = 1048576;

// Deterministic: definite lengths, shortest heads, keys in field order, absent optional
// fields and empty lists left out. The buffer is allocated once at its exact size.
// Over 1 MiB: Format "voce troppo grande"; a text that is not valid UTF-8 (which decode_item
// would refuse): Format "voce". Nothing is allocated on either failure.
CoreResult<SecretBytes> encode_item(const Item& item);

// The byte length of encode_item's output for this item, counted without building it; neither
// the size limit nor the text check is applied.
std::uint64_t encoded_item_size(const Item& item);

// Reads one item from the front of `body` (trailing bytes are not examined). Errors:
// Format "voce troppo grande" (body over 1 MiB, not read), Format "voce" (any reading
// failure), UnsupportedVersion (v of 2 or more). Never returns a partial item; whatever
// was read is wiped on failure.
CoreResult<Item> decode_item(std::span<const std::uint8_t> body);
// The same, read straight into `out`, which must be a default-constructed item: a list of many
// items is filled in place rather than by moving each one. On failure `out` is left wiped.
CoreResult<void> decode_item_into(std::span<const std::uint8_t> body, Item& out);

}  // namespace quorel::core
