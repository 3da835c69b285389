#pragma once
// The error of every service operation (an Italian message and the code the front end sees), the
// errors of the neighbours the service talks to (credential store, hardware keys, Windows Hello
// stand-in, import engine, breach service), and the conversions between them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "quorel/core/breach.hpp"
#include "quorel/core/error.hpp"
#include "quorel/import/error.hpp"
#include "quorel/records/app_replies.hpp"
#include "quorel/records/error_codes.hpp"
#include "quorel/storage/error.hpp"

namespace quorel::service {

using records::ErrorKind;

struct AppError {
  std::string message;
  ErrorKind kind = ErrorKind::Internal;

  friend bool operator==(const AppError&, const AppError&) = default;
};

template <class T>
using AppResult = std::expected<T, AppError>;

// The error object of a command's reply: the kind's name as code, the message unchanged.
inline records::ErrorReply error_reply_from(const AppError& error) { return {error.kind, error.message}; }

inline std::unexpected<AppError> app_fail(std::string message, ErrorKind kind) {
  return std::unexpected(AppError{std::move(message), kind});
}

// ---- Errors of the hardware-key provider ----
enum class HardwareKeyErrorKind : std::uint8_t {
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

struct HardwareKeyError {
  HardwareKeyErrorKind kind = HardwareKeyErrorKind::Os;
  // Protocol, InvalidRequest: a fixed text of the program, never the device's; Os: the failed call.
  std::string detail;
  std::uint64_t code = 0;                 // Os: the library's or the system's code
  std::optional<std::uint32_t> retries;   // PinInvalid: PIN attempts left, when the key said
  records::HardwareKeyUnsupportedReason reason = records::HardwareKeyUnsupportedReason::Os;  // Unsupported
  std::uint32_t api_version = 0;          // Unsupported for ApiTooOld

  HardwareKeyError() = default;
  HardwareKeyError(HardwareKeyErrorKind k, std::string d = {}) : kind(k), detail(std::move(d)) {}
  static HardwareKeyError unsupported(records::HardwareKeyUnsupportedReason why, std::uint32_t version = 0) {
    HardwareKeyError e(HardwareKeyErrorKind::Unsupported);
    e.reason = why;
    e.api_version = version;
    return e;
  }
  static HardwareKeyError os(std::string op, std::uint64_t code) {
    HardwareKeyError e(HardwareKeyErrorKind::Os, std::move(op));
    e.code = code;
    return e;
  }
  static HardwareKeyError pin_invalid(std::optional<std::uint32_t> retries) {
    HardwareKeyError e(HardwareKeyErrorKind::PinInvalid);
    e.retries = retries;
    return e;
  }
  friend bool operator==(const HardwareKeyError&, const HardwareKeyError&) = default;
};

// ---- Errors of the platform layers (credential store, clipboard, window, files) ----
enum class PlatformErrorKind : std::uint8_t {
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
  HardwareKey,
};

struct PlatformError {
  PlatformErrorKind kind = PlatformErrorKind::Os;
  std::string detail;             // Os: the failed call or step; Keychain, Io, InvalidImage, InvalidVaultName: the detail
  std::int64_t code = 0;          // Os: the system's error number
  std::uint64_t seen = 0;         // Rollback
  std::uint64_t found = 0;        // Rollback
  HardwareKeyError hardware_key;  // HardwareKey

  static PlatformError of(PlatformErrorKind kind, std::string detail = {}) {
    PlatformError e;
    e.kind = kind;
    e.detail = std::move(detail);
    return e;
  }
  static PlatformError keychain(std::string detail) { return of(PlatformErrorKind::Keychain, std::move(detail)); }
  static PlatformError corrupt_entry() { return of(PlatformErrorKind::CorruptEntry); }
  static PlatformError rollback(std::uint64_t seen, std::uint64_t found) {
    PlatformError e = of(PlatformErrorKind::Rollback);
    e.seen = seen;
    e.found = found;
    return e;
  }
  friend bool operator==(const PlatformError&, const PlatformError&) = default;
};
std::string platform_error_text(const PlatformError& error);

template <class T>
using PlatformResult = std::expected<T, PlatformError>;

// ---- Errors of the quick-unlock provider ----
enum class QuickUnlockErrorKind : std::uint8_t {
  Unavailable,
  Cancelled,
  KeyMissing,
  LockedOut,
  Failed,
  InvalidResponse,
  Os,
  Random,
};

struct QuickUnlockError {
  QuickUnlockErrorKind kind = QuickUnlockErrorKind::Failed;
  std::uint8_t reason = 0;  // Unavailable: the platform's reason code
  std::string text;         // InvalidResponse
  std::string operation;    // Os
  std::int64_t code = 0;    // Os
  friend bool operator==(const QuickUnlockError&, const QuickUnlockError&) = default;
};

// ---- Errors of the import engine: the engine's own type, with its texts ----
using import::ImportError;
using import::ImportErrorKind;
using import::import_error_format;

// ---- Errors of the breached-password range service (the range client's own) ----
using core::BreachError;

AppError cancelled_error();

AppError app_error_from_platform(const PlatformError& error);

}  // namespace quorel::service
