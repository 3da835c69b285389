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
#include "quorel/core/kdf.hpp"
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

// The parameters stored with a slot, every field optional: `kdf` in every primary slot,
// `hardware_key` in a primary slot bound to a hardware key, `expires_at` (Unix seconds) in
// every quick-unlock slot.
struct SlotParams {
  std::optional<KdfParams> kdf;
  std::optional<HardwareKeyParams> hardware_key;
  std::optional<std::int64_t> expires_at;

  friend bool operator==(const SlotParams&, const SlotParams&) = default;
};

// A hardware key handed to slot creation: its parameters and the 32-byte hmac-secret output
// the key gave for its salt. The secret wipes itself when the value is released.
struct BoundHardwareKey {
  HardwareKeyParams params;
  SecretArray<32> secret;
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

// The CBOR form: a definite map of the present fields in the order kdf, hardware_key,
// expires_at; shortest heads, no tags ("A0" for no field).
std::vector<std::uint8_t> slot_params_encode(const SlotParams& params);
// Params over 4,096 bytes: Format "parametri dello slot troppo lunghi", nothing read. Any
// other reading failure: Format "parametri dello slot". Bytes after the map are ignored.
CoreResult<SlotParams> slot_params_decode(std::span<const std::uint8_t> params);

// Seals the vault master key under `kek` in a new slot (fresh id and nonce). Params that would
// encode to more than slot_params_decode reads (4,096 bytes): Format "parametri dello slot".
CoreResult<KeySlot> slot_wrap(SlotKind kind, const SlotParams& params, const Key& kek, const Key& vmk,
                              const Id& vault_id, std::uint32_t version);
// Opens a slot: Format "slot" (sealed key not 48 bytes), Decrypt, Format "lunghezza della chiave".
CoreResult<Key> slot_unwrap(const KeySlot& slot, const Key& kek, const Id& vault_id, std::uint32_t version);

// Parameters for binding a hardware key: the given credential id and a fresh 32-byte salt.
CoreResult<HardwareKeyParams> hardware_key_params_new(std::vector<std::uint8_t> credential_id);

// A new vault: vault id, master key and Secret Key drawn in this order, then the primary slot.
CoreResult<VaultKeys> vault_keys_new(std::string_view master_password, const KdfParams& kdf,
                                     std::optional<BoundHardwareKey> hardware_key);

// Refuses a new master password that fails the master-password rule (PasswordTooShort,
// WeakPassword) before anything is derived.
CoreResult<KeySlot> primary_slot_create(const Key& vmk, const Id& vault_id, std::string_view master_password,
                                        std::span<const std::uint8_t, 16> secret_key, const KdfParams& kdf,
                                        std::optional<BoundHardwareKey> hardware_key);
// A hardware-key secret given for a slot bound to no hardware key is ignored.
CoreResult<Key> primary_slot_open(const KeySlot& slot, const Id& vault_id, std::uint32_t version,
                                  std::string_view master_password, std::span<const std::uint8_t, 16> secret_key,
                                  std::optional<std::span<const std::uint8_t, 32>> hardware_secret);

// The two halves of primary_slot_open, for trying several Secret Keys with one derivation: the
// password key of the slot (Argon2id with the slot's own parameters, the slow step), then the
// slot opened with that password key and one Secret Key (the cheap step).
CoreResult<Key> primary_slot_password_key(const KeySlot& slot, std::string_view master_password);
CoreResult<Key> primary_slot_open_with(const KeySlot& slot, const Id& vault_id, std::uint32_t version,
                                       const Key& password_key, std::span<const std::uint8_t, 16> secret_key,
                                       std::optional<std::span<const std::uint8_t, 32>> hardware_secret);

// A recovery slot and the 32-byte secret that opens it (shown once as a recovery code).
struct RecoverySlotNew {
  SecretArray<32> recovery_secret;
  KeySlot slot;
};
CoreResult<RecoverySlotNew> recovery_slot_create(const Key& vmk, const Id& vault_id);
CoreResult<Key> recovery_slot_open(const KeySlot& slot, const Id& vault_id, std::uint32_t version,
                                   std::span<const std::uint8_t, 32> recovery_secret);

CoreResult<KeySlot> quick_unlock_slot_create(const Key& vmk, const Id& vault_id, const Key& quick_unlock_kek,
                                             std::int64_t expires_at);
// Opens only while now < expires_at; else QuickUnlockExpired.
CoreResult<Key> quick_unlock_slot_open(const KeySlot& slot, const Id& vault_id, std::uint32_t version,
                                       const Key& quick_unlock_kek, std::int64_t now);

// SHA-256 of "quorel/quick-unlock/challenge/v1" | vault id: what Windows Hello signs.
std::array<std::uint8_t, 32> quick_unlock_challenge(const Id& vault_id) noexcept;
// The quick-unlock KEK from a 128..1024-byte signature; else Format "firma dello sblocco rapido".
CoreResult<Key> quick_unlock_key_derive(std::span<const std::uint8_t> signature, const Id& vault_id);

}  // namespace quorel::core
