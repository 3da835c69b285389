#pragma once
// Seams of the key derivation, for tests: the raw Argon2id call, the normalisation, the second
// half of the KEK, and the calibration with its clock and derivation supplied.

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "quorel/core/kdf.hpp"

namespace quorel::core::detail {

// Argon2id version 0x13 with lanes = threads = `parallelism`, no bounds of ours, on a thread (and
// its lane threads) below the caller's priority (`below_caller_run`). Errors: KdfParams when
// libargon2 refuses the parameters, Kdf when the computation fails; `out` is then zeroed.
CoreResult<void> argon2id_raw(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                              std::span<const std::uint8_t> secret, std::span<const std::uint8_t> associated,
                              std::uint32_t iterations, std::uint32_t memory_kib, std::uint32_t parallelism,
                              std::span<std::uint8_t> out);

// The NFKD form of a UTF-8 text, as UTF-8, in a wiping buffer. Kdf when the text is not UTF-8.
CoreResult<SecretBytes> nfkd_utf8(std::string_view text);

// Steps after the password key: Secret Key part, then the KEK over both (and the hardware secret).
CoreResult<Key> kek_from_password_key(const Key& password_key, std::span<const std::uint8_t, 16> secret_key,
                                      std::optional<std::span<const std::uint8_t, 32>> hardware_secret,
                                      const Id& vault_id);

using MonotonicClock = std::function<std::chrono::nanoseconds()>;
using PasswordDerivation = std::function<CoreResult<Key>(std::string_view, const KdfParams&)>;

CoreResult<KdfParams> calibrate_kdf_with(std::chrono::nanoseconds target, const MonotonicClock& clock,
                                         const PasswordDerivation& derive);

}  // namespace quorel::core::detail
