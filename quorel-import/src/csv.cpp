/*
 * Splits delimited text into records held in secret strings, and matches header cells to known
 * column names. next() drives the reader: it calls field_read for one cell at a time and, on a
 * fault, skip_malformed to resume at a later record. They share pos_, line_ and fault_, so each
 * must leave the position and line count consistent for the next call. The free functions keep no
 * state; csv_column_find expects headers that csv_headers_normalize has already produced.
 */
#include "quorel/import/csv.hpp"

#include <algorithm>
#include <cstring>

#include "quorel/core/text.hpp"
#include "quorel/import/text.hpp"

namespace quorel::import {

CsvReader::Field CsvReader::field_read(CsvCells& cells) {
  const std::size_t n = text_.size();
  const char* p = text_.data();
  if (pos_ < n && p[pos_] == '"') {
    const std::size_t open = pos_;
    // Find the closing quote, counting escaped quotes and line feeds on the way.
    std::size_t i = open + 1;
    std::size_t escaped = 0;
    std::uint64_t feeds = 0;
    for (;;) {
      const void* hit = i < n ? std::memchr(p + i, '"', n - i) : nullptr;
      const std::size_t q = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - p) : n;
      for (std::size_t k = i; k < q; ++k) feeds += p[k] == '\n';
      if (q >= n) {
        // pos_ and line_ stay untouched here, so skip_malformed can rescan from the opening quote
        // and count its line feeds just once.
        fault_ = open;
        return Field::Fault;
      }
      if (q + 1 < n && p[q + 1] == '"') {
        ++escaped;
        i = q + 2;
        continue;
      }
      i = q;  // the closing quote
      break;
    }
    core::SecretString cell;
    // The exact final size: for "a""b" the closing quote is at offset 5, so 5 - 0 - 1 - 1 gives
    // the 3 bytes of a"b.
    cell.reserve(i - open - 1 - escaped);
    std::size_t run = open + 1;
    for (std::size_t k = open + 1; k < i; ++k) {
      if (p[k] == '"') {  // the first of an escaped pair
        cell.append(text_.substr(run, k + 1 - run));
        ++k;
        run = k + 1;
      }
    }
    cell.append(text_.substr(run, i - run));
    cells.push_back(std::move(cell));
    pos_ = i + 1;
    line_ += feeds;
    return Field::Ok;
  }
  std::size_t end = pos_;
  while (end < n && p[end] != delimiter_ && p[end] != '\r' && p[end] != '\n') ++end;
  cells.emplace_back(text_.substr(pos_, end - pos_));
  pos_ = end;
  return Field::Ok;
}

// Quote parity decides which line feed ends the bad record: one seen after an odd number of quotes
// is counted but passed over. An unterminated quote therefore consumes the rest of the text.
void CsvReader::skip_malformed(std::size_t from) {
  const std::size_t n = text_.size();
  bool odd = false;
  std::size_t i = from;
  for (; i < n; ++i) {
    const char c = text_[i];
    if (c == '"') {
      odd = !odd;
    } else if (c == '\n') {
      ++line_;
      if (!odd) {
        ++i;
        break;
      }
    }
  }
  pos_ = i;
}

CsvRead CsvReader::next() {
  const std::size_t n = text_.size();
  for (;;) {
    CsvRead out;
    if (pos_ >= n) return out;
    out.record.line = line_;
    CsvCells& cells = out.record.cells;
    bool fault = false;
    for (;;) {
      if (pos_ < n && text_[pos_] == '"' && pos_ + 1 == n) {
        fault_ = pos_;
        fault = true;
        break;
      }
      if (field_read(cells) == Field::Fault) {
        fault = true;
        break;
      }
      // Tested after the field is read, not before, so a text ending in "a," still yields a
      // second, empty cell.
      if (pos_ >= n) break;
      const char c = text_[pos_];
      if (c == delimiter_) {
        ++pos_;
        // A full record may still end normally; only a delimiter announcing one more cell is a
        // fault.
        if (cells.size() == kMaxCsvCells) {
          fault_ = pos_;
          fault = true;
          break;
        }
        continue;
      }
      if (c == '\n' || c == '\r') {
        ++pos_;
        if (c == '\r' && pos_ < n && text_[pos_] == '\n') ++pos_;
        ++line_;
        break;
      }
      fault_ = pos_;  // something right after a closing quote
      fault = true;
      break;
    }
    if (fault) {
      csv_cells_drop(cells);
      skip_malformed(fault_);
      out.step = CsvStep::Malformed;
      return out;
    }
    if (cells.size() == 1 && cells[0].empty()) continue;  // an empty line, or only ""
    out.step = CsvStep::Record;
    return out;
  }
}

// Returns one entry per cell, so an index into the result is also a column index in the rows.
// "Login_URI" becomes "loginuri".
core::TextList csv_headers_normalize(std::span<const core::SecretString> cells) {
  core::TextList out;
  out.reserve(cells.size());
  for (const auto& cell : cells) {
    const std::string_view text = cell.view();
    core::SecretString norm;
    norm.reserve(text.size());
    bool leading = true;
    for (std::size_t i = 0; i < text.size();) {
      const UChar32 scalar = core::text::next_scalar(text, i);
      const char32_t c = scalar < 0 ? U'\uFFFD' : static_cast<char32_t>(scalar);
      if (leading && c == 0xFEFF) continue;
      leading = false;
      if (u_isUWhiteSpace(static_cast<UChar32>(c)) || c == '-' || c == '_') continue;
      lower_char_append(c, norm);
    }
    out.push_back(std::move(norm));
  }
  return out;
}

// Alias order outranks column order: with headers name, title and aliases title, name the result
// is 1. Among duplicate headers the leftmost wins.
std::optional<std::size_t> csv_column_find(std::span<const core::SecretString> headers,
                                           std::span<const std::string_view> aliases) noexcept {
  for (std::string_view alias : aliases) {
    for (std::size_t i = 0; i < headers.size(); ++i)
      if (headers[i].view() == alias) return i;
  }
  return std::nullopt;
}

char csv_delimiter_guess(std::string_view text) noexcept {
  std::size_t commas = 0, semicolons = 0, tabs = 0, bars = 0;
  bool quoted = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    if (c == '\n' || c == '\r') break;
    commas += c == ',';
    semicolons += c == ';';
    tabs += c == '\t';
    bars += c == '|';
  }
  // Ties keep the earlier candidate in the order comma, semicolon, tab, bar. A first line
  // "a;b;c,d" counts 2 semicolons against 1 comma and gives ';', while a line without separators
  // gives ','.
  char chosen = ',';
  std::size_t count = commas;
  if (semicolons > commas) {
    chosen = ';';
    count = semicolons;
  }
  if (tabs > std::max(commas, semicolons)) {
    chosen = '\t';
    count = tabs;
  }
  if (bars > count) chosen = '|';
  return chosen;
}

}  // namespace quorel::import
