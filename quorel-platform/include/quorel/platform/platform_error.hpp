#pragma once
// The error of every operation of the platform layers, with the texts the user reads and a
// diagnostic form that names the variant and its fields.

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>

namespace quorel::platform {

enum class PlatformErrorKind : std::uint8_t {
  HardwareKey,
  Os,
  Keychain,
  CorruptEntry,
  Rollback,
  ClipboardBusy,
  ClearDelay,
  UnsupportedWindow,
  NotMainThread,
  Unsupported,
  NoDataDir,
  InvalidVaultName,
  Io,
  Random,
  InvalidImage,
};

struct PlatformError {
  PlatformErrorKind kind = PlatformErrorKind::Os;
  // HardwareKey: the wrapped error's own text; Os: the failed call or step; Keychain, Io,
  // InvalidVaultName, InvalidImage: the detail shown after the variant's prefix.
  std::string text;
  std::int64_t code = 0;   // Os: the system's error number, 0 where there is none
  std::uint64_t seen = 0;  // Rollback
  std::uint64_t found = 0; // Rollback
  std::uint64_t min = 0;   // ClearDelay
  std::uint64_t max = 0;   // ClearDelay

  static PlatformError of(PlatformErrorKind kind, std::string text = {}) {
    PlatformError e;
    e.kind = kind;
    e.text = std::move(text);
    return e;
  }
  static PlatformError os(std::string op, std::int64_t code) {
    PlatformError e = of(PlatformErrorKind::Os, std::move(op));
    e.code = code;
    return e;
  }
  static PlatformError keychain(std::string text) { return of(PlatformErrorKind::Keychain, std::move(text)); }
  static PlatformError rollback(std::uint64_t seen, std::uint64_t found) {
    PlatformError e = of(PlatformErrorKind::Rollback);
    e.seen = seen;
    e.found = found;
    return e;
  }
  static PlatformError clear_delay(std::uint64_t min, std::uint64_t max) {
    PlatformError e = of(PlatformErrorKind::ClearDelay);
    e.min = min;
    e.max = max;
    return e;
  }
  friend bool operator==(const PlatformError&, const PlatformError&) = default;
};

template <class T>
using PlatformResult = std::expected<T, PlatformError>;

// The user's text of the error.
std::string platform_error_text(const PlatformError& error);
// The variant's name and its fields by name; for diagnostics only, never shown to a user.
std::string platform_error_debug(const PlatformError& error);
// Io carrying the short description of the failure's kind only (the system's message and number
// are dropped).
PlatformError platform_error_from_io(std::error_code error);

}  // namespace quorel::platform
