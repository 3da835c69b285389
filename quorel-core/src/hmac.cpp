/*
 * Computes HMAC-SHA-256 through libsodium, in one call or piece by piece with HmacSha256:
 * construct, update as often as needed, finish once. The running state derives from the key, so it
 * is zeroed on move, finish and destruction.
 */
#include "quorel/core/hmac.hpp"

#include <sodium.h>

#include "sodium_ready.hpp"

namespace quorel::core {

// The one-shot call takes bare pointers for key and output, so their sizes are pinned at compile
// time.
static_assert(crypto_auth_hmacsha256_KEYBYTES == Key::kSize);
static_assert(crypto_auth_hmacsha256_BYTES == sizeof(Digest));

Digest hmac_sha256_digest(const Key& key, std::span<const std::uint8_t> message) {
  // Only picks faster implementations; the digests are the same without it.
  (void)detail::sodium_ready();
  Digest out{};
  crypto_auth_hmacsha256(out.data(), message.data(), message.size(), key.data());
  return out;
}

void digest_list_wipe(DigestList& list) noexcept {
  if (!list.empty()) secure_wipe(list.data(), list.size() * sizeof(Digest));
  DigestList().swap(list);  // the old buffer is freed (and wiped over its capacity) by the allocator
}

HmacSha256::HmacSha256(const Key& key) noexcept {
  (void)detail::sodium_ready();
  crypto_auth_hmacsha256_init(&state_, key.data(), key.size());
}

HmacSha256::HmacSha256(HmacSha256&& other) noexcept : state_(other.state_) {
  secure_wipe(&other.state_, sizeof(other.state_));
}

HmacSha256& HmacSha256::operator=(HmacSha256&& other) noexcept {
  // Without this test a self-move would wipe the only copy of the state.
  if (this != &other) {
    state_ = other.state_;
    secure_wipe(&other.state_, sizeof(other.state_));
  }
  return *this;
}

HmacSha256::~HmacSha256() { secure_wipe(&state_, sizeof(state_)); }

void HmacSha256::update(std::span<const std::uint8_t> bytes) noexcept {
  if (!bytes.empty()) crypto_auth_hmacsha256_update(&state_, bytes.data(), bytes.size());
}

// Callable on an rvalue only, since the wiped state cannot produce a second tag.
Digest HmacSha256::finish() && noexcept {
  Digest out{};
  crypto_auth_hmacsha256_final(&state_, out.data());
  secure_wipe(&state_, sizeof(state_));
  return out;
}

}  // namespace quorel::core
