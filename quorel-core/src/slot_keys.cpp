// The slot pieces that need no CBOR and no key derivation by password.
#include <sodium.h>

#include <cstring>

#include "quorel/core/hkdf.hpp"
#include "quorel/core/slot.hpp"

namespace quorel::core {

// Layout: 14 label bytes, version, vault id, slot id, kind and parameter length, 14 + 4 + 16 + 16
// + 1 + 4 = 55 bytes, then the parameters. Any change here makes existing slots impossible to
// unwrap.
CoreResult<std::vector<std::uint8_t>> slot_aad(std::uint32_t version, const Id& vault_id, const Id& slot_id,
                                               SlotKind kind, std::span<const std::uint8_t> params) {
  // The length is written as 32 bits below, so it must fit without being cut.
  if (params.size() > 0xFFFFFFFFull) return std::unexpected(CoreError::format("parametri dello slot"));
  static constexpr char kLabel[] = "quorel/slot/v1";
  std::vector<std::uint8_t> aad;
  aad.reserve(kSlotAadFixedSize + params.size());
  auto put_u32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) aad.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  aad.insert(aad.end(), kLabel, kLabel + sizeof(kLabel) - 1);
  put_u32(version);
  aad.insert(aad.end(), vault_id.begin(), vault_id.end());
  aad.insert(aad.end(), slot_id.begin(), slot_id.end());
  // Written one higher than the enum value: kind 0 becomes byte 1.
  aad.push_back(static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) + 1));
  put_u32(static_cast<std::uint32_t>(params.size()));
  aad.insert(aad.end(), params.begin(), params.end());
  return aad;
}

// Depends on the vault id alone, so a vault gets the same challenge each time.
std::array<std::uint8_t, 32> quick_unlock_challenge(const Id& vault_id) noexcept {
  static constexpr char kLabel[] = "quorel/quick-unlock/challenge/v1";
  static_assert(sizeof(kLabel) - 1 == 32);
  std::array<std::uint8_t, 48> message{};
  std::memcpy(message.data(), kLabel, 32);
  std::memcpy(message.data() + 32, vault_id.data(), 16);
  std::array<std::uint8_t, 32> challenge{};
  crypto_hash_sha256(challenge.data(), message.data(), message.size());
  return challenge;
}

// Every byte of the signature enters the key, so only an identical signature gives the same KEK
// again.
CoreResult<Key> quick_unlock_key_derive(std::span<const std::uint8_t> signature, const Id& vault_id) {
  if (signature.size() < kQuickUnlockSignatureMin || signature.size() > kQuickUnlockSignatureMax)
    return std::unexpected(CoreError::format("firma dello sblocco rapido"));
  return hkdf_derive(signature, vault_id, {label_bytes("quorel/quick-unlock/v1")});
}

}  // namespace quorel::core
