#pragma once
// Time-based one-time codes (RFC 6238) and the otpauth URI grammar, read and written.
// Pure functions: no state, no I/O, safe from any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quorel/core/secret.hpp"

namespace quorel::core {

enum class TotpAlgorithm : std::uint8_t { Sha1 = 0, Sha256 = 1, Sha512 = 2 };

// "SHA1", "SHA256", "SHA512".
std::string_view totp_algorithm_name(TotpAlgorithm algorithm) noexcept;

enum class TotpError : std::uint8_t {
  Empty = 0,
  TooLong = 1,
  Hotp = 2,
  InvalidUri = 3,
  MissingSecret = 4,
  RepeatedParameter = 5,
  InvalidBase32 = 6,
  SecretLength = 7,
  Digits = 8,
  Period = 9,
  Algorithm = 10,
  InvalidTime = 11,
};

// The Italian display text of the error.
std::string_view totp_error_text(TotpError error) noexcept;

template <class T>
using TotpResult = std::expected<T, TotpError>;

inline constexpr std::size_t kTotpMaxText = 2048;
inline constexpr std::size_t kTotpMinSecret = 10;
inline constexpr std::size_t kTotpMaxSecret = 128;

// A TOTP configuration. The secret wipes itself when released.
struct TotpParams {
  SecretBytes secret;
  std::uint32_t period = 30;
  TotpAlgorithm algorithm = TotpAlgorithm::Sha1;
  std::uint8_t digits = 6;
};

// Range checks in this order: secret 10..128 bytes, digits 6..8, period 1..300. Takes the secret;
// on failure it is wiped.
TotpResult<TotpParams> totp_params_new(SecretBytes secret, TotpAlgorithm algorithm, std::uint8_t digits,
                                       std::uint32_t period);

// A bare Base32 secret or an otpauth://totp URI.
TotpResult<TotpParams> parse_totp(std::string_view text);

// The canonical URI: label percent-encoded, Base32 secret, then only the non-default parameters.
// The text holds the secret, hence a wiping string.
SecretString write_otpauth_uri(const TotpParams& params, std::string_view label);

struct TotpCode {
  SecretString code;            // exactly `digits` decimal digits
  std::uint32_t remaining = 0;  // 1..period seconds until the next step
};

// InvalidTime for a time before 1970.
TotpResult<TotpCode> totp_code_compute(const TotpParams& params, std::int64_t unix_time);

struct OtpauthLabel {
  std::optional<std::string> issuer;
  std::optional<std::string> account;
};

// Issuer and account of an otpauth URI for display; what cannot be read is absent.
OtpauthLabel otpauth_label_parse(std::string_view text);

// Lenient RFC 4648 Base32 (blanks and hyphens skipped, any case, '=' ends the data).
TotpResult<SecretBytes> base32_decode(std::string_view text);
// Upper case, no padding.
SecretString base32_encode(std::span<const std::uint8_t> bytes);
// '+' is a space, %XX a byte; a bad escape is InvalidUri.
TotpResult<SecretBytes> uri_percent_decode(std::string_view text);
// Percent-decoded and valid UTF-8, or absent.
std::optional<std::string> otpauth_text_decode(std::string_view text);
// Control characters removed, blanks trimmed, at most 64 characters; absent when nothing is left.
std::optional<std::string> otpauth_text_clean(std::string_view text);

}  // namespace quorel::core
