/*
 * Turns warning codes into names, import errors into Italian messages and numbers into formats.
 */
#include "quorel/import/error.hpp"

#include "quorel/import/format_table.hpp"

namespace quorel::import {

// A code outside the name table falls back to the first name instead of reading past the end.
std::string_view import_warning_code_name(ImportWarningCode code) noexcept {
  const auto i = static_cast<std::size_t>(code);
  return i < kImportWarningCodeNames.size() ? kImportWarningCodeNames[i] : kImportWarningCodeNames[0];
}

// Only Invalid and Mapping add the error's detail text; the other kinds have fixed messages. The
// return after the switch answers for a value outside the enum, with the same text as Export.
std::string import_error_format(const ImportError& error) {
  switch (error.kind) {
    case ImportErrorKind::TooLarge:
      return "il file \xC3\xA8 troppo grande (massimo 50 MiB)";
    case ImportErrorKind::NotUtf8:
      return "il file non \xC3\xA8 in UTF-8: esportalo di nuovo scegliendo la codifica UTF-8";
    case ImportErrorKind::UnknownFormat:
      return "formato del file non riconosciuto";
    case ImportErrorKind::Encrypted:
      return "il file \xC3\xA8 cifrato: esportalo di nuovo senza cifratura";
    case ImportErrorKind::Invalid:
      return "file non valido: " + error.detail;
    case ImportErrorKind::Mapping:
      return "mappatura delle colonne non valida: " + error.detail;
    case ImportErrorKind::TooManyEntries:
      return "il file contiene troppe voci (massimo 100 000)";
    case ImportErrorKind::Export:
      return "esportazione non riuscita";
  }
  return "esportazione non riuscita";
}

// The number is a position in the format table, so a number equal to the table size is already
// refused.
std::optional<ImportFormat> import_format_from_number(std::uint64_t number) noexcept {
  if (number >= kImportFormats.size()) return std::nullopt;
  return kImportFormats[number].id;
}

}  // namespace quorel::import
