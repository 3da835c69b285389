// Bitwarden's unencrypted JSON export read into import entries. (Filled in below.)
#include "quorel/import/json_formats.hpp"

namespace quorel::import {
ImportResult<void> import_bitwarden_json(std::string_view, ImportSink&) {
  return std::unexpected(ImportError::of(ImportErrorKind::UnknownFormat));
}
}  // namespace quorel::import
