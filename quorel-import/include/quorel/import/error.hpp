#pragma once
// The import engine's error (a problem of the whole file or of the user's choices, which ends the
// run) and its warnings (a problem of one source record, which never does).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The codes' names as they travel to the front end, in the order of their numbers.
inline constexpr std::array<std::string_view, 8> kImportWarningCodeNames = {
    "malformed", "empty", "too_large", "duplicate", "unsupported", "trashed", "protected", "truncated"};
static_assert(kImportWarningCodeNames.size() == static_cast<std::size_t>(ImportWarningCode::Truncated) + 1);

std::string_view import_warning_code_name(ImportWarningCode code) noexcept;

struct ImportWarning {
  std::uint64_t record = 0;  // the source record's number (a CSV line, a list position ...)
  ImportWarningCode code = ImportWarningCode::Malformed;
  friend bool operator==(const ImportWarning&, const ImportWarning&) = default;
};

// What a run found, by kind, as the preview shows it (import_counts_tally in sink.hpp).
struct ImportCounts {
  std::uint64_t logins = 0;
  std::uint64_t notes = 0;
  std::uint64_t cards = 0;
  std::uint64_t identities = 0;
  std::uint64_t folders = 0;
  std::uint64_t skipped = 0;     // stored warnings that skipped a record, and every omitted one
  std::uint64_t duplicates = 0;  // stored duplicate warnings
  std::vector<ImportWarning> warnings;
  std::uint64_t warnings_omitted = 0;
  friend bool operator==(const ImportCounts&, const ImportCounts&) = default;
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
