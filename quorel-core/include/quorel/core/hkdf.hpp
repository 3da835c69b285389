#pragma once
// HKDF-SHA256 (RFC 5869) with a 32-byte output.

#include <cstdint>
#include <initializer_list>
#include <span>

#include "quorel/core/error.hpp"
#include "quorel/core/secret.hpp"

namespace quorel::core {

using Bytes = std::span<const std::uint8_t>;

// Extract with `salt` over `ikm`, then expand with the info pieces concatenated in order.
CoreResult<Key> hkdf_derive(Bytes ikm, Bytes salt, std::span<const Bytes> info);
CoreResult<Key> hkdf_derive(Bytes ikm, Bytes salt, std::initializer_list<Bytes> info);

// The bytes of an ASCII label, without a terminator.
inline Bytes label_bytes(const char* label, std::size_t n) {
  return {reinterpret_cast<const std::uint8_t*>(label), n};
}
template <std::size_t N>
Bytes label_bytes(const char (&label)[N]) {
  return label_bytes(label, N - 1);
}

}  // namespace quorel::core
