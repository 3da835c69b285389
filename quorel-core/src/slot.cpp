/*
 * Creates and opens key slots, each of which holds the vault master key (VMK) sealed under a
 * key-encryption key (KEK). The slot kinds differ in where the KEK comes from: password, Secret
 * Key and optional hardware secret for a primary slot, a random secret for a recovery slot, a key
 * given by the caller for quick unlock. They all meet in slot_wrap and slot_unwrap, which bind the
 * ciphertext to version, vault, slot id, kind and encoded parameters through slot_aad. Opening
 * checks the kind first, then what the slot needs of its parameters, and only then derives or
 * unwraps.
 */
#include "quorel/core/slot.hpp"

#include "quorel/core/cbor.hpp"
#include "quorel/core/health/strength.hpp"
#include "quorel/core/hkdf.hpp"
#include "quorel/core/seal.hpp"

namespace quorel::core {

namespace {

const CoreError kBadParams = CoreError::format("parametri dello slot");
const CoreError kWrongKind = CoreError::format("tipo di slot");
// Holds for both directions: slot_wrap refuses to write more than slot_params_decode would read.
constexpr std::size_t kMaxParams = 4096;

CborResult<HardwareKeyParams> hardware_key_decode(CborReader& r) {
  static constexpr std::string_view kKeys[] = {"credential_id", "salt"};
  HardwareKeyParams hk;
  auto seen = r.read_record(kKeys, [&](std::size_t i) -> CborResult<void> {
    // The index follows the order of kKeys, so the two must be changed together.
    if (i == 0) return r.read_bytes(hk.credential_id);
    return r.read_fixed_bytes(hk.salt);
  });
  if (!seen) return std::unexpected(seen.error());
  // Both fields must have been seen, one bit each; a binding without its credential or its salt is
  // refused.
  if (auto ok = cbor_require(*seen, 0b11); !ok) return std::unexpected(ok.error());
  return hk;
}

// The vault id enters the derivation, so the same recovery secret gives a different KEK in another
// vault.
CoreResult<Key> recovery_kek(std::span<const std::uint8_t, 32> recovery_secret, const Id& vault_id) {
  return hkdf_derive(recovery_secret, vault_id, {label_bytes("quorel/recovery/v1")});
}

}  // namespace

std::vector<std::uint8_t> slot_params_encode(const SlotParams& params) {
  std::vector<std::uint8_t> out;
  CborWriter w(out);
  // CBOR states the number of pairs before the pairs, so this sum must match the blocks below: a
  // slot with kdf and hardware_key announces 2. Another optional field needs its term here as
  // well.
  w.write_map((params.kdf ? 1u : 0u) + (params.hardware_key ? 1u : 0u) + (params.expires_at ? 1u : 0u));
  if (params.kdf) {
    w.write_text("kdf");
    kdf_params_encode(*params.kdf, w);
  }
  if (params.hardware_key) {
    w.write_text("hardware_key");
    w.write_map(2);
    w.write_text("credential_id").write_bytes(params.hardware_key->credential_id);
    w.write_text("salt").write_bytes(params.hardware_key->salt);
  }
  if (params.expires_at) w.write_text("expires_at").write_int(*params.expires_at);
  return out;
}

// Fields missing from the map leave their optional empty and are no error here; each caller tests
// for the ones its slot kind needs. The size is checked before any parsing.
CoreResult<SlotParams> slot_params_decode(std::span<const std::uint8_t> params) {
  if (params.size() > kMaxParams) return std::unexpected(CoreError::format("parametri dello slot troppo lunghi"));
  static constexpr std::string_view kKeys[] = {"kdf", "hardware_key", "expires_at"};
  CborReader r(params, CborLimits{.key_limit = 4096, .nesting_budget = 256});
  SlotParams out;
  auto seen = r.read_record(kKeys, [&](std::size_t i) -> CborResult<void> {
    if (i == 0) {
      // kdf goes straight to its own decoder; the other two fields are first tested for an absent
      // value below.
      auto kdf = kdf_params_opt_decode(r);
      if (!kdf) return std::unexpected(kdf.error());
      out.kdf = *kdf;
      return {};
    }
    auto absent = r.take_absent();
    if (!absent) return std::unexpected(absent.error());
    if (*absent) return {};
    if (i == 1) {
      auto hk = hardware_key_decode(r);
      if (!hk) return std::unexpected(hk.error());
      out.hardware_key = std::move(*hk);
      return {};
    }
    auto at = r.read_int64();
    if (!at) return std::unexpected(at.error());
    out.expires_at = *at;
    return {};
  });
  // The reader's detailed error is replaced by one general error for the parameters.
  if (!seen) return std::unexpected(kBadParams);
  return out;
}

// The common end of all slot creation. The order matters: the id and the encoded parameters must
// be final before slot_aad runs, because the seal covers them and slot_unwrap rebuilds the same
// bytes from the stored slot.
CoreResult<KeySlot> slot_wrap(SlotKind kind, const SlotParams& params, const Key& kek, const Key& vmk,
                              const Id& vault_id, std::uint32_t version) {
  auto slot_id = id_new();
  if (!slot_id) return std::unexpected(slot_id.error());
  std::vector<std::uint8_t> encoded = slot_params_encode(params);
  // Params the reader would refuse would make a slot that never opens again.
  if (encoded.size() > kMaxParams) return std::unexpected(kBadParams);
  auto aad = slot_aad(version, vault_id, *slot_id, kind, encoded);
  if (!aad) return std::unexpected(aad.error());
  auto sealed = seal_record(kek, vmk.span(), *aad);
  if (!sealed) return std::unexpected(sealed.error());
  KeySlot slot;
  slot.id = *slot_id;
  slot.kind = kind;
  // The very bytes that were sealed over are stored. Encoding the parameters again later could
  // give other bytes, and the slot would no longer open.
  slot.params = std::move(encoded);
  slot.nonce = sealed->nonce;
  slot.wrapped_vmk = std::move(sealed->ciphertext);
  return slot;
}

// The counterpart of slot_wrap. A wrong KEK, another vault id or version, and a changed id, kind
// or parameter byte all end in the same Decrypt error, since each makes the tag check fail.
CoreResult<Key> slot_unwrap(const KeySlot& slot, const Key& kek, const Id& vault_id, std::uint32_t version) {
  // Cheap test on the stored size, before any cryptography.
  if (slot.wrapped_vmk.size() != kWrappedVmkSize) return std::unexpected(CoreError::format("slot"));
  auto aad = slot_aad(version, vault_id, slot.id, slot.kind, slot.params);
  if (!aad) return std::unexpected(aad.error());
  auto opened = open_record(kek, slot.nonce, slot.wrapped_vmk, *aad);
  if (!opened) return std::unexpected(CoreError(CoreErrorKind::Decrypt));
  // The span below has a fixed size of Key::kSize and reads that many bytes, so the length must be
  // certain here.
  if (opened->size() != Key::kSize) return std::unexpected(CoreError::format("lunghezza della chiave"));
  return Key(std::span<const std::uint8_t, Key::kSize>(opened->data(), Key::kSize));
}

// Pairs a credential with a fresh random salt; both end up in the slot's parameters in the clear,
// covered by the seal.
CoreResult<HardwareKeyParams> hardware_key_params_new(std::vector<std::uint8_t> credential_id) {
  HardwareKeyParams hk;
  hk.credential_id = std::move(credential_id);
  if (auto r = random_bytes(hk.salt); !r) return std::unexpected(r.error());
  return hk;
}

// Makes a whole new vault identity: random vault id, VMK and Secret Key, then the primary slot
// that wraps the VMK. A password refused by primary_slot_create fails the whole call, and none of
// the random values are returned.
CoreResult<VaultKeys> vault_keys_new(std::string_view master_password, const KdfParams& kdf,
                                     std::optional<BoundHardwareKey> hardware_key) {
  VaultKeys keys;
  if (auto r = random_bytes(keys.vault_id); !r) return std::unexpected(r.error());
  if (auto r = random_bytes(keys.vmk.span()); !r) return std::unexpected(r.error());
  if (auto r = random_bytes(keys.secret_key.span()); !r) return std::unexpected(r.error());
  // On failure `keys` is dropped, which wipes the master key and the Secret Key.
  auto slot = primary_slot_create(keys.vmk, keys.vault_id, master_password, keys.secret_key.span(), kdf,
                                  std::move(hardware_key));
  if (!slot) return std::unexpected(slot.error());
  keys.primary_slot = std::move(*slot);
  return keys;
}

CoreResult<KeySlot> primary_slot_create(const Key& vmk, const Id& vault_id, std::string_view master_password,
                                        std::span<const std::uint8_t, 16> secret_key, const KdfParams& kdf,
                                        std::optional<BoundHardwareKey> hardware_key) {
  // `hardware_key` is owned here, so its secret is wiped on every way out.
  if (auto gate = health::master_password_check(master_password); !gate) return std::unexpected(gate.error());
  std::optional<std::span<const std::uint8_t, 32>> hw_secret;
  // Only a view into hardware_key, which must therefore not be moved from before derive_kek has
  // run.
  if (hardware_key) hw_secret = hardware_key->secret.span();
  auto kek = derive_kek(master_password, secret_key, hw_secret, kdf, vault_id);
  if (!kek) return std::unexpected(kek.error());
  SlotParams params;
  params.kdf = kdf;
  // The hardware parameters are stored, the secret is not: opening must obtain it again.
  if (hardware_key) params.hardware_key = hardware_key->params;
  return slot_wrap(SlotKind::Primary, params, *kek, vmk, vault_id, kSlotVersion);
}

namespace {

// A primary slot's parameters, checked before any costly derivation; the hardware secret is dropped
// for a slot not bound to a key, and its absence refused for one that is.
CoreResult<SlotParams> primary_params_check(const KeySlot& slot,
                                            std::optional<std::span<const std::uint8_t, 32>>& hardware_secret) {
  if (slot.kind != SlotKind::Primary) return std::unexpected(kWrongKind);
  auto params = slot_params_decode(slot.params);
  if (!params) return std::unexpected(params.error());
  if (!params->kdf) return std::unexpected(kBadParams);
  if (params->hardware_key) {
    // Reported apart from Decrypt, so the caller can tell a missing hardware secret from a wrong
    // password.
    if (!hardware_secret) return std::unexpected(CoreError(CoreErrorKind::HardwareKeyRequired));
  } else {
    // Clears the caller's variable through the reference. A secret left in place would enter the
    // derivation and give a KEK other than the one the slot was made with.
    hardware_secret.reset();
  }
  return params;
}

}  // namespace

// Opens in one call, password derivation included. primary_slot_password_key followed by
// primary_slot_open_with does the same in two steps.
CoreResult<Key> primary_slot_open(const KeySlot& slot, const Id& vault_id, std::uint32_t version,
                                  std::string_view master_password, std::span<const std::uint8_t, 16> secret_key,
                                  std::optional<std::span<const std::uint8_t, 32>> hardware_secret) {
  auto params = primary_params_check(slot, hardware_secret);
  if (!params) return std::unexpected(params.error());
  auto kek = derive_kek(master_password, secret_key, hardware_secret, *params->kdf, vault_id);
  if (!kek) return std::unexpected(kek.error());
  return slot_unwrap(slot, *kek, vault_id, version);
}

// First half of a split opening: needs neither the Secret Key nor the hardware secret. The result
// depends on the KDF parameters of this slot, so it fits another slot only if that one has the
// same parameters.
CoreResult<Key> primary_slot_password_key(const KeySlot& slot, std::string_view master_password) {
  if (slot.kind != SlotKind::Primary) return std::unexpected(kWrongKind);
  auto params = slot_params_decode(slot.params);
  if (!params) return std::unexpected(params.error());
  if (!params->kdf) return std::unexpected(kBadParams);
  return derive_password_key(master_password, *params->kdf);
}

// Second half of a split opening. It works only as long as derive_kek_from_password_key gives the
// same KEK as derive_kek did when the slot was created.
CoreResult<Key> primary_slot_open_with(const KeySlot& slot, const Id& vault_id, std::uint32_t version,
                                       const Key& password_key, std::span<const std::uint8_t, 16> secret_key,
                                       std::optional<std::span<const std::uint8_t, 32>> hardware_secret) {
  // Must run before the derivation, as it may clear hardware_secret.
  if (auto params = primary_params_check(slot, hardware_secret); !params) return std::unexpected(params.error());
  auto kek = derive_kek_from_password_key(password_key, secret_key, hardware_secret, vault_id);
  if (!kek) return std::unexpected(kek.error());
  return slot_unwrap(slot, *kek, vault_id, version);
}

// The random secret is returned beside the slot and is not stored in it, so the caller has to hand
// it to the user: the slot cannot be opened without it.
CoreResult<RecoverySlotNew> recovery_slot_create(const Key& vmk, const Id& vault_id) {
  RecoverySlotNew out;
  if (auto r = random_bytes(out.recovery_secret.span()); !r) return std::unexpected(r.error());
  auto kek = recovery_kek(out.recovery_secret.span(), vault_id);
  if (!kek) return std::unexpected(CoreError(CoreErrorKind::Kdf));
  // No parameters: they encode as an empty map, which is still covered by the seal.
  auto slot = slot_wrap(SlotKind::Recovery, SlotParams{}, *kek, vmk, vault_id, kSlotVersion);
  if (!slot) return std::unexpected(slot.error());
  out.slot = std::move(*slot);
  return out;
}

// Does not decode the parameters, but slot_unwrap still authenticates their bytes.
CoreResult<Key> recovery_slot_open(const KeySlot& slot, const Id& vault_id, std::uint32_t version,
                                   std::span<const std::uint8_t, 32> recovery_secret) {
  if (slot.kind != SlotKind::Recovery) return std::unexpected(kWrongKind);
  auto kek = recovery_kek(recovery_secret, vault_id);
  if (!kek) return std::unexpected(CoreError(CoreErrorKind::Kdf));
  return slot_unwrap(slot, *kek, vault_id, version);
}

// The expiry is stored readable but sealed over, so a slot whose expires_at was altered no longer
// unwraps.
CoreResult<KeySlot> quick_unlock_slot_create(const Key& vmk, const Id& vault_id, const Key& quick_unlock_kek,
                                             std::int64_t expires_at) {
  SlotParams params;
  params.expires_at = expires_at;
  return slot_wrap(SlotKind::QuickUnlock, params, quick_unlock_kek, vmk, vault_id, kSlotVersion);
}

CoreResult<Key> quick_unlock_slot_open(const KeySlot& slot, const Id& vault_id, std::uint32_t version,
                                       const Key& quick_unlock_kek, std::int64_t now) {
  if (slot.kind != SlotKind::QuickUnlock) return std::unexpected(kWrongKind);
  auto params = slot_params_decode(slot.params);
  if (!params) return std::unexpected(params.error());
  // A quick-unlock slot without an expiry is refused, not taken as one that lasts for ever.
  if (!params->expires_at) return std::unexpected(kBadParams);
  // The expiry instant itself is already too late: with expires_at 100, a now of 99 passes and 100
  // is refused.
  if (now >= *params->expires_at) return std::unexpected(CoreError(CoreErrorKind::QuickUnlockExpired));
  return slot_unwrap(slot, quick_unlock_kek, vault_id, version);
}

}  // namespace quorel::core
