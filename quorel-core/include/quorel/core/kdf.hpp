#pragma once
// Password key derivation: Argon2id over the NFKD form of a password, its stored parameters and
// their CBOR form, the calibration of the pass count, and the key-encryption key of a primary slot.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quorel/core/cbor.hpp"
#include "quorel/core/error.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/core/values.hpp"

namespace quorel::core {

// Argon2id cost and salt, stored with every password-protected slot and backup. The bounds are
// checked when the parameters are used, not when they are built or read.
struct KdfParams {
  std::uint32_t memory_kib = 0;
  std::uint32_t iterations = 0;
  std::uint32_t parallelism = 0;
  std::array<std::uint8_t, 16> salt{};

  friend bool operator==(const KdfParams&, const KdfParams&) = default;
};

inline constexpr std::uint32_t kKdfMemoryKibMin = 262'144;
inline constexpr std::uint32_t kKdfMemoryKibMax = 1'048'576;
inline constexpr std::uint32_t kKdfIterationsMin = 3;
inline constexpr std::uint32_t kKdfIterationsMax = 64;
inline constexpr std::uint32_t kKdfParallelismMin = 1;
inline constexpr std::uint32_t kKdfParallelismMax = 16;
// memory_kib × iterations may not exceed this.
inline constexpr std::uint32_t kKdfCostMax = 16'777'216;

// A fresh random salt, 262,144 KiB, 3 passes, 4 lanes. Always succeeds.
CoreResult<KdfParams> kdf_params_default();

// KdfParams when a field or the memory × passes product lies outside the admitted bounds.
CoreResult<void> kdf_params_check(const KdfParams& params);

// The 32-byte password key: bounds first (the password is not looked at when they fail), then
// Argon2id (version 0x13, `parallelism` lanes on as many threads) over the NFKD form of the
// password. Errors: KdfParams (bounds, or parameters Argon2 refuses), Kdf (the computation failed,
// or the password is not valid UTF-8).
CoreResult<Key> derive_password_key(std::string_view password, const KdfParams& params);

#ifdef QUOREL_TEST_SEAMS
// Test builds only: whether password keys take the cheap stand-in of Argon2id (on when the process
// starts with QUOREL_TEST_CHEAP_KDF=1). Tests about the derivation's own duration switch it off.
bool cheap_kdf_on();
void cheap_kdf_set(bool on);
// Test builds only: how many password keys this process has derived (each call that got past the
// bounds), so that a test can count derivations without timing them.
std::uint64_t password_key_derivations();
#endif

// The key-encryption key of a primary slot, from the password, the 16-byte Secret Key and, when
// the slot is bound to a hardware key, the 32-byte secret the key returned.
CoreResult<Key> derive_kek(std::string_view password, std::span<const std::uint8_t, 16> secret_key,
                           std::optional<std::span<const std::uint8_t, 32>> hardware_secret,
                           const KdfParams& params, const Id& vault_id);
// The same KEK from a password key derive_password_key made with the slot's parameters: the cheap
// step, so that several Secret Keys can be tried against one derivation.
CoreResult<Key> derive_kek_from_password_key(const Key& password_key, std::span<const std::uint8_t, 16> secret_key,
                                             std::optional<std::span<const std::uint8_t, 32>> hardware_secret,
                                             const Id& vault_id);

// Times one default derivation on this computer and proposes the pass count that makes a
// derivation last about `target`: the default parameters (fresh salt) with iterations 3 to 64.
CoreResult<KdfParams> calibrate_kdf(std::chrono::nanoseconds target);

// The CBOR form: a definite map of the keys "memory_kib", "iterations", "parallelism", "salt" in
// this order, shortest heads (64 bytes for the default parameters).
void kdf_params_encode(const KdfParams& params, CborWriter& out);
void kdf_params_encode(const KdfParams& params, std::vector<std::uint8_t>& out);

// Reads one KdfParams map (tags skipped; definite or indefinite; keys as text or bytes in any
// order; unlisted keys skipped; every key required, none repeated; integers up to 2^32-1 in any
// integer form; the salt a definite 16-byte string). No bound is checked here.
CborResult<KdfParams> kdf_params_decode(CborReader& in);
// A bare null or undefined is absent; anything else is read by kdf_params_decode.
CborResult<std::optional<KdfParams>> kdf_params_opt_decode(CborReader& in);

}  // namespace quorel::core
