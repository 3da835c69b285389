#pragma once
// HMAC-SHA256 under a 32-byte key: one-shot digests, a streaming form, and lists of digests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <sodium/crypto_auth_hmacsha256.h>

#include "quorel/core/secret.hpp"

namespace quorel::core {

using Digest = std::array<std::uint8_t, 32>;

// Keyed digests of secrets (password fingerprints): the allocator wipes the buffer on release.
using DigestList = std::vector<Digest, WipingAllocator<Digest>>;

// HMAC-SHA256 (RFC 2104) of the message under the key. Cannot fail.
Digest hmac_sha256_digest(const Key& key, std::span<const std::uint8_t> message);

// Overwrites every digest with zeros and frees the list's buffer.
void digest_list_wipe(DigestList& list) noexcept;

// An HMAC-SHA256 computation in progress. Its state holds key-derived pads, so it is wiped on
// destruction, on move-from and when finalised.
class HmacSha256 {
 public:
  explicit HmacSha256(const Key& key) noexcept;
  HmacSha256(const HmacSha256&) = delete;
  HmacSha256& operator=(const HmacSha256&) = delete;
  HmacSha256(HmacSha256&& other) noexcept;
  HmacSha256& operator=(HmacSha256&& other) noexcept;
  ~HmacSha256();

  void update(std::span<const std::uint8_t> bytes) noexcept;
  // Consumes the computation: `std::move(mac).finish()`.
  Digest finish() && noexcept;

 private:
  crypto_auth_hmacsha256_state state_;
};

}  // namespace quorel::core
