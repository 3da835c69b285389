#pragma once
// What a caller chooses for one import run: the column mapping of a generic CSV file, the run's
// now, deduplication within the file, and the readers of the structured formats.

#include <cstdint>
#include <optional>
#include <string_view>

#include "quorel/import/error.hpp"

namespace quorel::import {

class ImportSink;

// Which column of a CSV file holds what (0-based indexes), and how its cells are separated.
struct ColumnMapping {
  std::optional<char32_t> delimiter;  // none: a comma
  bool has_header = false;            // the first record is a header and is not imported
  std::optional<std::uint64_t> title;
  std::optional<std::uint64_t> url;
  std::optional<std::uint64_t> username;
  std::optional<std::uint64_t> password;
  std::optional<std::uint64_t> notes;
  std::optional<std::uint64_t> totp;
  std::optional<std::uint64_t> folder;
  std::optional<std::uint64_t> tags;
  std::optional<std::uint64_t> favorite;
  friend bool operator==(const ColumnMapping&, const ColumnMapping&) = default;
};

// A reader of one structured format: it fills the sink from the text (byte-order mark removed)
// and answers the first file-level error.
using ImportReaderFn = ImportResult<void> (*)(std::string_view text, ImportSink& sink);

// The structured readers of this library (json_formats.hpp, keepass.hpp).
ImportResult<void> import_bitwarden_json(std::string_view text, ImportSink& sink);
ImportResult<void> import_quorel_json(std::string_view text, ImportSink& sink);
ImportResult<void> import_keepass_xml(std::string_view text, ImportSink& sink);

// The readers of the JSON and XML exports; by default this library's own. A format whose reader is
// set to none is not one the engine can read: its import answers UnknownFormat.
struct ImportReaders {
  ImportReaderFn bitwarden_json = &import_bitwarden_json;
  ImportReaderFn keepass_xml = &import_keepass_xml;
  ImportReaderFn quorel_json = &import_quorel_json;
};

struct ImportEngineOptions {
  std::optional<ColumnMapping> mapping;  // used by the generic CSV import only
  std::int64_t now = 0;                  // Unix seconds, taken once when the run starts
  bool deduplicate = true;               // reject entries equal by duplicate key to one met before
  bool keep_entries = true;              // false: each entry is counted and marked, not kept (a preview)
  ImportReaders readers;
};

}  // namespace quorel::import
