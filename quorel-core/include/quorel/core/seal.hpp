#pragma once
// Authenticated encryption of records: XChaCha20-Poly1305 with a fresh random nonce per sealing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quorel/core/error.hpp"
#include "quorel/core/secret.hpp"

namespace quorel::core {

inline constexpr std::size_t kSealNonceSize = 24;
inline constexpr std::size_t kSealTagSize = 16;
// The cipher's block counter bounds the plaintext: this length and above is refused.
inline constexpr std::uint64_t kSealPlaintextLimit = 64ULL * ((1ULL << 32) - 1);

using SealNonce = std::array<std::uint8_t, kSealNonceSize>;

struct SealedValue {
  SealNonce nonce{};
  std::vector<std::uint8_t> ciphertext;  // encrypted plaintext followed by the 16-byte tag
};

// Fails only with Format "testo troppo lungo da cifrare" (or Rng when no random source exists).
CoreResult<SealedValue> seal_record(const Key& key, std::span<const std::uint8_t> plaintext,
                                    std::span<const std::uint8_t> associated_data);

// Every failure (short input, wrong key, nonce or associated data, altered bytes) is Decrypt.
CoreResult<SecretBytes> open_record(const Key& key, std::span<const std::uint8_t, kSealNonceSize> nonce,
                                    std::span<const std::uint8_t> ciphertext,
                                    std::span<const std::uint8_t> associated_data);
// The same into `out`, whose capacity is reused (a reader opening many records keeps one buffer).
// On failure `out` is wiped and left empty; on success the caller wipes it when done.
CoreResult<void> open_record_into(const Key& key, std::span<const std::uint8_t, kSealNonceSize> nonce,
                                  std::span<const std::uint8_t> ciphertext,
                                  std::span<const std::uint8_t> associated_data, SecretBytes& out);

}  // namespace quorel::core
