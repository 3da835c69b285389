#pragma once
// The import engine's error (a problem of the whole file or of the user's choices, which ends the
// run) and its warnings (a problem of one source record, which never does).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quorel::import {

enum class ImportWarningCode : std::uint8_t {
  Malformed = 0,    // a source record that cannot be read; skipped
  Empty = 1,        // nothing to import; skipped
  TooLarge = 2,     // a size limit exceeded; skipped
  Duplicate = 3,    // equal to an entry met before; skipped
  Unsupported = 4,  // a record of a type the vault cannot hold; skipped
  Trashed = 5,      // in the source's trash; skipped
  Protected = 6,    // values the source marks as protected; imported
  Truncated = 7,    // imported with something cut or dropped
};

// "malformed", "empty", "too_large", "duplicate", "unsupported", "trashed", "protected", "truncated".
std::string_view import_warning_code_name(ImportWarningCode code) noexcept;

struct ImportWarning {
  std::uint64_t record = 0;  // the source record's number (a CSV line, a list position ...)
  ImportWarningCode code = ImportWarningCode::Malformed;
  friend bool operator==(const ImportWarning&, const ImportWarning&) = default;
};

enum class ImportErrorKind : std::uint8_t {
  TooLarge = 0,
  NotUtf8 = 1,
  UnknownFormat = 2,
  Encrypted = 3,
  Invalid = 4,  // with a detail text
  Mapping = 5,  // with a detail text
  TooManyEntries = 6,
  Export = 7,
};

struct ImportError {
  ImportErrorKind kind = ImportErrorKind::Invalid;
  std::string detail;  // Invalid and Mapping only; never a value taken from the file

  static ImportError of(ImportErrorKind kind) { return ImportError{kind, {}}; }
  static ImportError invalid(std::string detail) { return ImportError{ImportErrorKind::Invalid, std::move(detail)}; }
  static ImportError mapping(std::string detail) { return ImportError{ImportErrorKind::Mapping, std::move(detail)}; }
  friend bool operator==(const ImportError&, const ImportError&) = default;
};

template <class T>
using ImportResult = std::expected<T, ImportError>;

// The Italian message shown to the user.
std::string import_error_format(const ImportError& error);

// The engine's format numbers; they travel through the command interface, so their order is fixed.
enum class ImportFormat : std::uint8_t {
  Chrome = 0,
  Firefox = 1,
  Safari = 2,
  OnePassword = 3,
  BitwardenCsv = 4,
  BitwardenJson = 5,
  KeepassXml = 6,
  QuorelJson = 7,
  Generic = 8,
};

// The format with this number, or none above 8.
std::optional<ImportFormat> import_format_from_number(std::uint64_t number) noexcept;

}  // namespace quorel::import
