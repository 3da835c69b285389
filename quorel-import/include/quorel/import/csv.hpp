#pragma once
// The one CSV record reader every CSV import goes through, the normalisation of header cells,
// the lookup of a column by its aliases, and the guess of a file's delimiter.
//
// Quotes: a field that starts with a double quote runs to the next lone double quote ("" is an
// escaped quote), line breaks and delimiters included; a quote anywhere else is an ordinary
// character. A record ends at a line feed, a carriage return or both. A record that cannot be
// read is stepped over up to the next line feed outside quotes, and reading goes on.
//
// Cells may hold passwords and notes: they live in wiping storage.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "quorel/core/item.hpp"
#include "quorel/core/secret.hpp"

namespace quorel::import {

inline constexpr std::size_t kMaxCsvCells = 512;

using CsvCells = core::TextList;

struct CsvRecord {
  CsvCells cells;
  std::uint64_t line = 0;  // the 1-based line on which the record begins
};

enum class CsvStep : std::uint8_t { Record, Malformed, End };

struct CsvRead {
  CsvStep step = CsvStep::End;
  CsvRecord record;  // the record's cells (Record only) and its first line (Record and Malformed)
};

class CsvReader {
 public:
  // The text with any byte-order mark already removed; the delimiter is TAB, ",", ";" or "|".
  CsvReader(std::string_view text, char delimiter) noexcept : text_(text), delimiter_(delimiter) {}

  // csv_record_read: one record, one malformed record, or the end.
  CsvRead next();

  std::size_t position() const noexcept { return pos_; }
  std::uint64_t line() const noexcept { return line_; }

 private:
  enum class Field : std::uint8_t { Ok, Fault };
  Field field_read(CsvCells& cells);
  void skip_malformed(std::size_t from);

  std::string_view text_;
  char delimiter_;
  std::size_t pos_ = 0;
  std::uint64_t line_ = 1;
  std::size_t fault_ = 0;  // where the last fault was found
};

// Releases a record's cells, each wiped first.
inline void csv_cells_drop(CsvCells& cells) noexcept { cells.clear(); }

// Per cell: leading U+FEFF dropped, white space, "-" and "_" dropped everywhere, the rest in its
// full Unicode lower-case form ("Login URI" -> "loginuri", "E-Mail" -> "email").
core::TextList csv_headers_normalize(std::span<const core::SecretString> cells);

// The leftmost header equal to the first alias (in the aliases' order) that any header equals.
std::optional<std::size_t> csv_column_find(std::span<const core::SecretString> headers,
                                           std::span<const std::string_view> aliases) noexcept;

// The delimiter of the text's first line: ",", or ";", TAB or "|" where those outnumber it.
char csv_delimiter_guess(std::string_view text) noexcept;

}  // namespace quorel::import
