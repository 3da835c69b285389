#pragma once
// Any CSV file, imported through a column mapping the user chose; and the preview of a file's
// first row that suggests such a mapping from column names known in Italian and English.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "quorel/core/item.hpp"
#include "quorel/import/error.hpp"
#include "quorel/import/options.hpp"
#include "quorel/import/sink.hpp"

namespace quorel::import {

inline constexpr std::uint64_t kMaxColumnIndex = 511;

// The mapping's present indexes in field order (title, url, username, password, notes, totp,
// folder, tags, favorite).
std::vector<std::uint64_t> column_indexes_collect(const ColumnMapping& mapping);

// The mapping's checks, in order; the first that fails, as a Mapping error.
ImportResult<char> column_mapping_validate(const ColumnMapping& mapping);

// The generic import: every row through the mapping into the sink. Malformed rows become
// warnings; only the mapping's checks and the sink's entry limit fail.
ImportResult<void> import_generic_csv(std::string_view text, const ColumnMapping& mapping, ImportSink& sink);

struct CsvPreview {
  ColumnMapping suggested;  // the guessed delimiter; columns only when two or more were recognised
  core::TextList cells;     // the first record's cells as read
  std::size_t count = 0;    // their number
  char delimiter = ',';     // the guessed delimiter
};

// The first row of a file (its bytes, with or without a byte-order mark) and the suggested
// mapping. Fails with TooLarge, NotUtf8, or Invalid "prima riga del CSV".
ImportResult<CsvPreview> preview_csv(std::span<const std::uint8_t> bytes);

}  // namespace quorel::import
