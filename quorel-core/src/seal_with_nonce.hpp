#pragma once
// Sealing under a nonce chosen by the caller. Only seal_record, item-record sealing (which draws
// its nonces from the system random source together with the item key) and the known-answer tests
// use it: a nonce must never repeat under one key.

#include "quorel/core/seal.hpp"

namespace quorel::core::detail {

CoreResult<SealedValue> seal_record_with_nonce(const Key& key, const SealNonce& nonce,
                                               std::span<const std::uint8_t> plaintext,
                                               std::span<const std::uint8_t> associated_data);

}  // namespace quorel::core::detail
