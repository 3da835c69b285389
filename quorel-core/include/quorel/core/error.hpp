#pragma once
// The error of every vault-core operation, with its Italian display text.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quorel::core {

enum class CoreErrorKind : std::uint8_t {
  Decrypt = 0,
  KdfParams = 1,
  Kdf = 2,
  PasswordTooShort = 3,
  HardwareKeyRequired = 4,
  QuickUnlockExpired = 5,
  InvalidSecretKey = 6,
  InvalidRecoveryCode = 7,
  Format = 8,
  UnsupportedVersion = 9,
  Integrity = 10,
  Rng = 11,
  BackupIo = 12,
  WeakPassword = 13,
  GeneratorOptions = 14,
  Signature = 15,
};

// A plain value: the detail of Format and GeneratorOptions is always a static literal,
// never text built at run time or taken from input.
struct CoreError {
  CoreErrorKind kind = CoreErrorKind::Decrypt;
  const char* detail = nullptr;   // Format, GeneratorOptions
  std::uint32_t version = 0;      // UnsupportedVersion

  constexpr CoreError() = default;
  constexpr CoreError(CoreErrorKind k) : kind(k) {}  // NOLINT: implicit on purpose
  static constexpr CoreError format(const char* d) { return with_detail(CoreErrorKind::Format, d); }
  static constexpr CoreError generator_options(const char* d) {
    return with_detail(CoreErrorKind::GeneratorOptions, d);
  }
  static constexpr CoreError unsupported_version(std::uint32_t v) {
    CoreError e(CoreErrorKind::UnsupportedVersion);
    e.version = v;
    return e;
  }

  friend bool operator==(const CoreError& a, const CoreError& b) noexcept {
    if (a.kind != b.kind || a.version != b.version) return false;
    return std::string_view(a.detail ? a.detail : "") == std::string_view(b.detail ? b.detail : "");
  }

 private:
  static constexpr CoreError with_detail(CoreErrorKind k, const char* d) {
    CoreError e(k);
    e.detail = d;
    return e;
  }
};

template <class T>
using CoreResult = std::expected<T, CoreError>;

// Appends the display text of the error to the sink.
void core_error_text(const CoreError& error, std::string& sink);
std::string core_error_text(const CoreError& error);

}  // namespace quorel::core
