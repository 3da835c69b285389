#pragma once
// Text forms of the Secret Key (16 bytes) and of the recovery secret (32 bytes): Crockford base-32
// with a version prefix, a check symbol and groups of five, read back by a forgiving parser.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quorel/core/error.hpp"
#include "quorel/core/secret.hpp"

namespace quorel::core {

inline constexpr std::size_t kSecretKeySize = 16;
inline constexpr std::size_t kRecoverySecretSize = 32;

using SecretKeyBytes = SecretArray<kSecretKeySize>;
using RecoverySecret = SecretArray<kRecoverySecretSize>;

// "A1-XXXXX-XXXXX-XXXXX-XXXXX-XXXXX-XX" (35 characters).
SecretString format_secret_key(std::span<const std::uint8_t, kSecretKeySize> secret_key);
// Accepts lower case, missing or extra hyphens and blanks, O for 0 and I or L for 1.
// Every refusal is InvalidSecretKey.
CoreResult<SecretKeyBytes> parse_secret_key(std::string_view text);

// "R1-" followed by ten groups of five and one of three symbols (66 characters).
SecretString format_recovery_code(std::span<const std::uint8_t, kRecoverySecretSize> secret);
// Same forgiving rules; every refusal is InvalidRecoveryCode.
CoreResult<RecoverySecret> parse_recovery_code(std::string_view text);

// The value 0 to 31 of an upper-case symbol of "0123456789ABCDEFGHJKMNPQRSTVWXYZ"; nothing for any
// other byte (lower case, I, L, O, U, punctuation, bytes outside ASCII).
std::optional<std::uint8_t> base32_symbol_value(char c) noexcept;

}  // namespace quorel::core
