#pragma once
// Vault keys and unlock slots: each way of unlocking keeps its own sealed copy of the
// vault master key.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quorel/core/error.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/core/values.hpp"

namespace quorel::core {

// Code = enumerator value; the slot's associated data carries code + 1.
enum class SlotKind : std::uint8_t { Primary = 0, QuickUnlock = 1, Recovery = 2 };

// The stored names: "primary", "quick_unlock", "recovery".
std::string_view slot_kind_text(SlotKind kind) noexcept;
std::optional<SlotKind> slot_kind_from_text(std::string_view text) noexcept;

// A sealed 32-byte vault master key with its 16-byte tag.
inline constexpr std::size_t kWrappedVmkSize = 48;

// One unlock slot, as stored in one row of the key-slot table. Replaced, never edited:
// its params bytes are part of the associated data and are kept exactly as written.
struct KeySlot {
  Id id{};
  SlotKind kind = SlotKind::Primary;
  std::vector<std::uint8_t> params;       // CBOR of the slot's SlotParams
  std::array<std::uint8_t, 24> nonce{};   // nonce of the sealed vault master key
  std::vector<std::uint8_t> wrapped_vmk;  // 48 bytes when well formed

  friend bool operator==(const KeySlot&, const KeySlot&) = default;
};

// The hardware key a primary slot is bound to.
struct HardwareKeyParams {
  std::vector<std::uint8_t> credential_id;  // as the authenticator returned it
  std::array<std::uint8_t, 32> salt{};      // hmac-secret input

  friend bool operator==(const HardwareKeyParams&, const HardwareKeyParams&) = default;
};

// The key material of a new vault. The caller stores the id and the slot, shows the
// Secret Key once, and lets the rest wipe itself.
struct VaultKeys {
  Id vault_id{};
  Key vmk;
  SecretArray<16> secret_key;
  KeySlot primary_slot;
};

// The fixed part of a slot's associated data; the params bytes follow it.
inline constexpr std::size_t kSlotAadFixedSize = 55;
// Every slot this system seals carries version 1.
inline constexpr std::uint32_t kSlotVersion = 1;
inline constexpr std::size_t kQuickUnlockSignatureMin = 128;
inline constexpr std::size_t kQuickUnlockSignatureMax = 1024;

// "quorel/slot/v1" | version | vault id | slot id | kind code + 1 | params length | params
// (integers big-endian). Params of 2^32 bytes or more: Format "parametri dello slot".
CoreResult<std::vector<std::uint8_t>> slot_aad(std::uint32_t version, const Id& vault_id, const Id& slot_id,
                                               SlotKind kind, std::span<const std::uint8_t> params);

// SHA-256 of "quorel/quick-unlock/challenge/v1" | vault id: what Windows Hello signs.
std::array<std::uint8_t, 32> quick_unlock_challenge(const Id& vault_id) noexcept;
// The quick-unlock KEK from a 128..1024-byte signature; else Format "firma dello sblocco rapido".
CoreResult<Key> quick_unlock_key_derive(std::span<const std::uint8_t> signature, const Id& vault_id);

}  // namespace quorel::core
