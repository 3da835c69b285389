#pragma once
// FIDO2 hardware keys through libfido2: registration of a non-resident ES256 credential with the
// hmac-secret extension under the relying party "quorel:vault", and assertions that return the
// credential's hmac-secret output for a 32-byte salt. User verification is always asked (the PIN,
// or the key's built-in verification), so a credential gives the same output at every touch.
// Exactly one key must be plugged in. The answers are checked before they are believed.

#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quorel/core/secret.hpp"

namespace quorel::platform {

inline constexpr char kFidoRelyingPartyId[] = "quorel:vault";
inline constexpr int kFidoTimeoutMs = 60'000;
inline constexpr std::size_t kFidoCredentialIdMin = 16;
inline constexpr std::size_t kFidoCredentialIdMax = 1023;

enum class FidoErrorKind : std::uint8_t {
  Unsupported,
  Cancelled,
  Timeout,
  NoDevice,
  MultipleDevices,
  NotRegistered,
  AlreadyRegistered,
  PinRequired,
  PinInvalid,
  PinBlocked,
  PinNotSet,
  Protocol,
  InvalidRequest,
  Os,
  Random,
};

// Why keys cannot be used: only Extension and Transport arise here.
enum class FidoUnsupported : std::uint8_t { Os, ApiMissing, ApiTooOld, Extension, Transport };

struct FidoError {
  FidoErrorKind kind = FidoErrorKind::Os;
  std::string detail;                    // Protocol, InvalidRequest: a fixed text; Os: the failed call
  std::uint64_t code = 0;                // Os: libfido2's code
  std::optional<std::uint32_t> retries;  // PinInvalid
  FidoUnsupported reason = FidoUnsupported::Os;
  friend bool operator==(const FidoError&, const FidoError&) = default;
};

struct FidoCredential {
  std::vector<std::uint8_t> id;
  std::array<std::uint8_t, 32> salt{};
};

struct FidoAssertion {
  std::vector<std::uint8_t> credential_id;
  core::SecretArray<32> output;
};

class FidoKeys {
 public:
  FidoKeys();
  FidoKeys(const FidoKeys&) = delete;
  FidoKeys& operator=(const FidoKeys&) = delete;

  // A new credential id; a key holding one of `exclude` refuses (AlreadyRegistered).
  std::expected<std::vector<std::uint8_t>, FidoError> register_key(std::span<const std::vector<std::uint8_t>> exclude,
                                                                   const std::optional<core::SecretString>& pin);
  // Which offered credential the plugged key holds, and its output for that credential's salt.
  std::expected<FidoAssertion, FidoError> assert_key(std::span<const FidoCredential> credentials,
                                                     const std::optional<core::SecretString>& pin);
  // Ends the request waiting on the key, if any.
  void cancel();

 private:
  std::mutex lock_;
  void* active_ = nullptr;  // the fido_dev_t a request is waiting on
  friend class ActiveDevice;
};

// ---- Checks of the key's answers (no device needed) ----
// Authenticator data: at least 37 bytes, the relying party's SHA-256 first, then the flags with
// user presence (bit 0) and user verification (bit 2).
std::optional<FidoError> authenticator_data_check(std::span<const std::uint8_t> data);
// libfido2 hands an assertion's authenticator data as a CBOR byte string: its content, exactly.
std::optional<std::vector<std::uint8_t>> cbor_byte_string_unwrap(std::span<const std::uint8_t> encoded);
// libfido2's result code of `op` as an error.
FidoError fido_error_from(int code, std::string op);
// {"type":...,"challenge":<43 base64url characters of 32 random bytes>,"origin":"quorel:vault","crossOrigin":false}
std::optional<std::string> fido_client_data(std::string_view type);

}  // namespace quorel::platform
