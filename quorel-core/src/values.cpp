/*
 * Draws random bytes, identifiers and keys from libsodium and writes identifiers as lowercase hex.
 * id_new and key_new both go through random_bytes, which returns an Rng error when sodium_ready is
 * false, so callers get no unfilled value.
 */
#include "quorel/core/values.hpp"

#include <sodium.h>

#include "sodium_ready.hpp"

namespace quorel::core {

CoreResult<void> random_bytes(std::span<std::uint8_t> out) noexcept {
  if (!detail::sodium_ready()) return std::unexpected(CoreError(CoreErrorKind::Rng));
  if (!out.empty()) randombytes_buf(out.data(), out.size());
  return {};
}

CoreResult<Id> id_new() noexcept {
  Id id{};
  if (auto r = random_bytes(id); !r) return std::unexpected(r.error());
  return id;
}

CoreResult<Key> key_new() noexcept {
  Key key;
  if (auto r = random_bytes(key.span()); !r) return std::unexpected(r.error());
  return key;
}

// Appends to `sink` and keeps its contents; byte 0x0A adds "0a".
void id_to_hex(const Id& id, std::string& sink) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::uint8_t b : id) {
    sink.push_back(kDigits[b >> 4]);
    sink.push_back(kDigits[b & 0x0f]);
  }
}

std::string id_to_hex(const Id& id) {
  std::string s;
  s.reserve(32);
  id_to_hex(id, s);
  return s;
}

}  // namespace quorel::core
