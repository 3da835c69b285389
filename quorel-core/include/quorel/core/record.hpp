#pragma once
// One sealed item revision, as the vault file stores it (a row of its record tables).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quorel/core/error.hpp"
#include "quorel/core/item.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/core/values.hpp"

namespace quorel::core {

// Encoded item bodies are limited to 1 MiB; padding adds 1 to 256 bytes and the tag 16.
inline constexpr std::size_t kMaxItemBody = 1048576;
inline constexpr std::size_t kRecordPadBlock = 256;
inline constexpr std::size_t kMaxPaddedBody = kMaxItemBody + kRecordPadBlock;
inline constexpr std::size_t kMaxRecordCiphertext = kMaxPaddedBody + 16;
// A 32-byte item key sealed with its 16-byte tag.
inline constexpr std::size_t kWrappedItemKeySize = 48;

// The per-revision key an item body is sealed under; never outlives one operation.
using ItemKey = Key;

struct SealedRecord {
  Id id{};                                     // item id
  std::uint64_t revision = 0;                  // 1 or more once stored
  std::array<std::uint8_t, 24> key_nonce{};    // nonce of the item-key seal
  std::vector<std::uint8_t> wrapped_item_key;  // 48 bytes when well formed
  std::array<std::uint8_t, 24> nonce{};        // nonce of the body seal
  std::vector<std::uint8_t> ciphertext;        // padded body + 16-byte tag

  friend bool operator==(const SealedRecord&, const SealedRecord&) = default;
};

// The body, the marker byte 0x80, then zeros up to the next multiple of 256 above the
// body's length rounded down: always 1 to 256 bytes of padding.
SecretBytes record_pad(std::span<const std::uint8_t> body);

// Encodes, pads and seals the item under a fresh item key, which is itself sealed under the
// vault master key. Both seals are bound to the vault id, the item id and the revision.
CoreResult<SealedRecord> encrypt_item_record(const Key& vmk, const Id& vault_id, const Id& item_id,
                                             std::uint64_t revision, const Item& item);

// Errors, in the order checked: Format "record troppo grande" (ciphertext over the maximum,
// nothing decrypted), Format "chiave della voce" (wrapped key not 48 bytes), Decrypt,
// Format "lunghezza della chiave", Decrypt (body), Format "padding", the decoder's errors.
CoreResult<Item> decrypt_item_record(const Key& vmk, const Id& vault_id, const SealedRecord& record);
// The same, opened straight into `out` (a default-constructed item; left wiped on failure), with
// `scratch` as the buffer for the opened key and body: a reader of many records passes the same
// one each time, and finds it wiped and empty after every call.
CoreResult<void> decrypt_item_record_into(const Key& vmk, const Id& vault_id, const SealedRecord& record, Item& out,
                                          SecretBytes& scratch);

// The same record with its item key sealed under `new_vmk` (fresh key nonce); the body, its
// nonce, the id and the revision are copied unchanged.
CoreResult<SealedRecord> item_key_rewrap(const Key& old_vmk, const Key& new_vmk, const Id& vault_id,
                                         const SealedRecord& record);

}  // namespace quorel::core
