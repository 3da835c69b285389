/*
 * Seals items into records and opens them again, using two layers of keys. Each record has its own
 * item key, which encrypts the padded item, while the vault-wide key `vmk` encrypts only that item
 * key. Both layers are bound to the vault id, record id and revision through their associated
 * data, so opening must supply the same values as sealing did. Because the body does not depend on
 * `vmk`, item_key_rewrap can move a record to a new one without decrypting the item.
 */
#include "quorel/core/record.hpp"

#include <algorithm>
#include <optional>

#include "quorel/core/item_codec.hpp"
#include "quorel/core/seal.hpp"
#include "record_detail.hpp"
#include "seal_with_nonce.hpp"

namespace quorel::core {

namespace {

// Opens the record's item key under `vmk` through `scratch`, which is left wiped and empty.
CoreResult<ItemKey> open_item_key(const Key& vmk, const Id& vault_id, const SealedRecord& record,
                                  SecretBytes& scratch) {
  if (record.wrapped_item_key.size() != kWrappedItemKeySize)
    return std::unexpected(CoreError::format("chiave della voce"));
  const auto aad = detail::item_key_aad(vault_id, record.id, record.revision);
  if (!open_record_into(vmk, record.key_nonce, record.wrapped_item_key, aad, scratch)) {
    return std::unexpected(CoreError(CoreErrorKind::Decrypt));
  }
  std::optional<ItemKey> key;
  // The key is built only if the plaintext has exactly the right length. The test for failure
  // waits until after the wipe, so the scratch buffer is cleared in both cases.
  if (scratch.size() == Key::kSize) key.emplace(std::span<const std::uint8_t, Key::kSize>(scratch.data(), Key::kSize));
  // Must precede clear(), which sets the size to zero and would leave nothing to wipe.
  secure_wipe(scratch.data(), scratch.size());
  scratch.clear();
  if (!key) return std::unexpected(CoreError::format("lunghezza della chiave"));
  return std::move(*key);
}

CoreResult<ItemKey> open_item_key(const Key& vmk, const Id& vault_id, const SealedRecord& record) {
  SecretBytes scratch;
  return open_item_key(vmk, vault_id, record, scratch);
}

}  // namespace

CoreResult<SealedRecord> encrypt_item_record(const Key& vmk, const Id& vault_id, const Id& item_id,
                                             std::uint64_t revision, const Item& item) {
  // The item key and both nonces come from one draw of the system random source: a batch of
  // thousands of items would otherwise spend a third of its time in the random source's calls.
  SecretArray<Key::kSize + 2 * kSealNonceSize> drawn;
  if (auto r = random_bytes(drawn.span()); !r) return std::unexpected(r.error());
  // `drawn` is cut into three adjacent, non-overlapping parts: the item key first, then the nonce
  // for wrapping it, then the nonce for the body. A change to one offset has to keep them apart.
  const auto item_key = ItemKey(std::span<const std::uint8_t, Key::kSize>(drawn.data(), Key::kSize));
  SealNonce key_nonce{};
  SealNonce body_nonce{};
  std::copy_n(drawn.data() + Key::kSize, kSealNonceSize, key_nonce.begin());
  std::copy_n(drawn.data() + Key::kSize + kSealNonceSize, kSealNonceSize, body_nonce.begin());
  const auto key_aad = detail::item_key_aad(vault_id, item_id, revision);
  auto wrapped = detail::seal_record_with_nonce(vmk, key_nonce, item_key.span(), key_aad);
  if (!wrapped) return std::unexpected(wrapped.error());

  // Declared outside the block because it must outlive the encoding, which is released at the
  // closing brace.
  SecretBytes padded;
  {
    auto encoded = encode_item(item);
    if (!encoded) return std::unexpected(encoded.error());
    padded = record_pad(*encoded);
  }  // the encoding is released (and wiped) before the body is sealed
  const auto body_aad = detail::item_aad(vault_id, item_id, revision);
  auto body = detail::seal_record_with_nonce(item_key, body_nonce, padded, body_aad);
  if (!body) return std::unexpected(body.error());

  SealedRecord record;
  record.id = item_id;
  record.revision = revision;
  record.key_nonce = wrapped->nonce;
  record.wrapped_item_key = std::move(wrapped->ciphertext);
  record.nonce = body->nonce;
  record.ciphertext = std::move(body->ciphertext);
  return record;
}

// `scratch` serves both layers in turn: first the item key, wiped by open_item_key, then the
// padded body. A caller with many records can pass the same buffer each time, as long as no two
// calls use it at once.
CoreResult<void> decrypt_item_record_into(const Key& vmk, const Id& vault_id, const SealedRecord& record,
                                          Item& out, SecretBytes& scratch) {
  // Checked before any decryption, so an oversized record costs no work.
  if (record.ciphertext.size() > kMaxRecordCiphertext)
    return std::unexpected(CoreError::format("record troppo grande"));
  auto item_key = open_item_key(vmk, vault_id, record, scratch);
  if (!item_key) return std::unexpected(item_key.error());
  const auto body_aad = detail::item_aad(vault_id, record.id, record.revision);
  if (!open_record_into(*item_key, record.nonce, record.ciphertext, body_aad, scratch)) {
    return std::unexpected(CoreError(CoreErrorKind::Decrypt));
  }
  // The outcome is held here instead of being returned from the branches, so that the plaintext is
  // wiped whether unpadding and decoding succeed or fail.
  CoreResult<void> result;
  if (auto length = detail::record_unpad(scratch); !length) {
    result = std::unexpected(length.error());
  } else {
    // Only the first `*length` bytes are the encoded item; what follows them in the buffer is
    // padding.
    result = decode_item_into(std::span<const std::uint8_t>(scratch.data(), *length), out);
  }
  secure_wipe(scratch.data(), scratch.size());
  scratch.clear();
  return result;
}

CoreResult<Item> decrypt_item_record(const Key& vmk, const Id& vault_id, const SealedRecord& record) {
  Item item;
  SecretBytes scratch;
  if (auto r = decrypt_item_record_into(vmk, vault_id, record, item, scratch); !r) return std::unexpected(r.error());
  return item;
}

// Opens the item key under the old `vmk` and seals the same key under the new one with a fresh
// wrap. The input record is left untouched.
CoreResult<SealedRecord> item_key_rewrap(const Key& old_vmk, const Key& new_vmk, const Id& vault_id,
                                         const SealedRecord& record) {
  auto item_key = open_item_key(old_vmk, vault_id, record);
  if (!item_key) return std::unexpected(item_key.error());
  const auto key_aad = detail::item_key_aad(vault_id, record.id, record.revision);
  auto wrapped = seal_record(new_vmk, item_key->span(), key_aad);
  if (!wrapped) return std::unexpected(wrapped.error());
  SealedRecord out;
  out.id = record.id;
  // The id and revision must carry over unchanged, since the body was sealed with associated data
  // made from them and would no longer open otherwise.
  out.revision = record.revision;
  out.key_nonce = wrapped->nonce;
  out.wrapped_item_key = std::move(wrapped->ciphertext);
  // The body's nonce and ciphertext are copied as they are, because the item key that sealed them
  // has not changed.
  out.nonce = record.nonce;
  out.ciphertext = record.ciphertext;
  return out;
}

}  // namespace quorel::core
