#pragma once
// The CSV exports of five password managers (Chrome, Firefox, Safari, 1Password, Bitwarden):
// their header signatures, the columns found by alias, and the conversion of a row into an entry.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quorel/core/item.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/import/error.hpp"
#include "quorel/import/sink.hpp"

namespace quorel::import {

// The columns a row conversion reads (0-based); a missing index or one beyond the row reads as "".
struct CsvColumnIndexes {
  std::optional<std::size_t> title;
  std::optional<std::size_t> url;
  std::optional<std::size_t> username;
  std::optional<std::size_t> password;
  std::optional<std::size_t> notes;
  std::optional<std::size_t> totp;
  std::optional<std::size_t> folder;
  std::optional<std::size_t> tags;
  std::optional<std::size_t> favorite;
};

// The format whose header signature the normalised headers hold (Bitwarden, Firefox, 1Password,
// Safari, Chrome, tried in this order), or none.
std::optional<ImportFormat> classify_csv_header(std::span<const core::SecretString> headers) noexcept;

// The cell at the index, or "" when the index is absent or beyond the row.
std::string_view csv_cell(std::span<const core::SecretString> cells, std::optional<std::size_t> index) noexcept;

// One row as an entry: a login, or a note when `note_flag` is set and the row has no username,
// no password and no URL. Created and modified at `now`.
core::Item csv_row_convert(std::span<const core::SecretString> cells, const CsvColumnIndexes& columns,
                           std::int64_t now, bool note_flag);

// Hidden custom fields from a Bitwarden fields cell: one per non-blank line, "label: value".
core::WipedList<core::CustomField> custom_field_lines_collect(std::string_view text);

// The named import of format 0 to 4: the header must be that format's; each row goes to the sink.
ImportResult<void> import_named_csv(std::string_view text, ImportFormat format, ImportSink& sink);

}  // namespace quorel::import
