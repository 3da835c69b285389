/*
 * Imports a CSV file through a mapping from item fields to column numbers, and suggests such a
 * mapping from the file's first record. preview_csv guesses the delimiter, looks the headers up in
 * the word lists and returns its suggestion together with the first cells. import_generic_csv
 * validates the mapping it is given before it reads anything, then converts row after row and
 * passes the items to the sink.
 */
#include "quorel/import/generic_csv.hpp"

#include <algorithm>

#include "quorel/import/csv.hpp"
#include "quorel/import/csv_formats.hpp"
#include "quorel/import/dispatch.hpp"
#include "quorel/import/text.hpp"

namespace quorel::import {

namespace {

// These lists are matched against headers that went through csv_headers_normalize, so a new word
// has to be written in the form which that function yields.
constexpr std::string_view kTitleWords[] = {"title", "name", "titolo", "nome", "account"};
constexpr std::string_view kUrlWords[] = {"url", "uri", "loginuri", "website", "web", "sito", "indirizzo", "address"};
constexpr std::string_view kUsernameWords[] = {"username", "loginusername", "user", "login",
                                               "email",    "utente",        "nomeutente"};
constexpr std::string_view kPasswordWords[] = {"password", "loginpassword", "pass", "pwd"};
constexpr std::string_view kNotesWords[] = {"notes", "note", "extra", "comments", "commenti", "commento"};
constexpr std::string_view kTotpWords[] = {"totp", "otpauth", "logintotp", "otp", "2fa"};
constexpr std::string_view kFolderWords[] = {"folder", "cartella", "group", "gruppo", "grouping"};
constexpr std::string_view kTagsWords[] = {"tags", "tag", "etichette"};
constexpr std::string_view kFavoriteWords[] = {"favorite", "favourite", "preferito", "fav"};

std::optional<std::size_t> index_of(const std::optional<std::uint64_t>& v) {
  if (!v) return std::nullopt;
  return static_cast<std::size_t>(*v);
}

}  // namespace

// Fields without a column are left out and repeats are kept; column_mapping_validate needs the
// repeats to notice a column used twice.
std::vector<std::uint64_t> column_indexes_collect(const ColumnMapping& m) {
  std::vector<std::uint64_t> out;
  for (const auto* v : {&m.title, &m.url, &m.username, &m.password, &m.notes, &m.totp, &m.folder, &m.tags, &m.favorite})
    if (*v) out.push_back(**v);
  return out;
}

// Returns the delimiter to use, a comma if the mapping names none. The final cast to char loses
// nothing, because the four accepted characters are all ASCII.
ImportResult<char> column_mapping_validate(const ColumnMapping& m) {
  const char32_t d = m.delimiter.value_or(U',');
  if (d != U'\t' && d != U',' && d != U';' && d != U'|')
    return std::unexpected(ImportError::mapping("separatore non ammesso"));
  // A one-time code, folder, tags or favorite column alone is not enough: at least one of these
  // five must be mapped.
  if (!m.title && !m.url && !m.username && !m.password && !m.notes)
    return std::unexpected(ImportError::mapping("nessuna colonna scelta"));
  const std::vector<std::uint64_t> indexes = column_indexes_collect(m);
  for (std::uint64_t i : indexes)
    if (i > kMaxColumnIndex) return std::unexpected(ImportError::mapping("colonna inesistente"));
  std::vector<std::uint64_t> sorted = indexes;
  // Sorting puts equal numbers side by side, where adjacent_find sees them: 4, 1, 4 becomes 1, 4,
  // 4.
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
    return std::unexpected(ImportError::mapping("colonna usata due volte"));
  return static_cast<char>(d);
}

ImportResult<void> import_generic_csv(std::string_view text, const ColumnMapping& mapping, ImportSink& sink) {
  const auto delimiter = column_mapping_validate(mapping);
  if (!delimiter) return std::unexpected(delimiter.error());
  CsvColumnIndexes columns;
  columns.title = index_of(mapping.title);
  columns.url = index_of(mapping.url);
  columns.username = index_of(mapping.username);
  columns.password = index_of(mapping.password);
  columns.notes = index_of(mapping.notes);
  columns.totp = index_of(mapping.totp);
  columns.folder = index_of(mapping.folder);
  columns.tags = index_of(mapping.tags);
  columns.favorite = index_of(mapping.favorite);

  CsvReader reader(text, *delimiter);
  bool header_pending = mapping.has_header;
  for (;;) {
    CsvRead step = reader.next();
    if (step.step == CsvStep::End) break;
    const std::uint64_t line = step.record.line;
    // A malformed record costs a warning and the import goes on. As this test comes before the
    // header test, such a record does not use up the pending header.
    if (step.step == CsvStep::Malformed) {
      sink.warn(line, ImportWarningCode::Malformed);
      continue;
    }
    // The header is the first well-formed record, even a blank one, since blank rows are only
    // skipped further down.
    if (header_pending) {
      header_pending = false;
      continue;
    }
    const CsvCells& cells = step.record.cells;
    if (all_blank(cells)) continue;
    core::Item item = csv_row_convert(cells, columns, sink.now(), true);
    const auto folder = sink.folder_resolve(csv_cell(cells, columns.folder));
    auto built = sink.entry_build(line, std::move(item), folder);
    // Unlike a malformed record, an error from the sink ends the whole import.
    if (!built) return built;
  }
  return {};
}

// Applies the same size and encoding check as import_file, so a file refused there for either
// reason is refused here too. An empty file or a malformed first record is an error.
ImportResult<CsvPreview> preview_csv(std::span<const std::uint8_t> bytes) {
  auto text = import_text_check(bytes);
  if (!text) return std::unexpected(text.error());
  const char delimiter = csv_delimiter_guess(*text);
  CsvReader reader(*text, delimiter);
  CsvRead first = reader.next();
  if (first.step != CsvStep::Record) return std::unexpected(ImportError::invalid("prima riga del CSV"));
  const core::TextList headers = csv_headers_normalize(first.record.cells);

  CsvPreview preview;
  preview.delimiter = delimiter;
  ColumnMapping& s = preview.suggested;
  s.delimiter = static_cast<char32_t>(delimiter);
  // Each pointer leads into preview.suggested, so the loops below fill and reset the suggestion in
  // place.
  const std::pair<std::optional<std::uint64_t>*, std::span<const std::string_view>> columns[] = {
      {&s.title, kTitleWords}, {&s.url, kUrlWords},   {&s.username, kUsernameWords},
      {&s.password, kPasswordWords}, {&s.notes, kNotesWords}, {&s.totp, kTotpWords},
      {&s.folder, kFolderWords},     {&s.tags, kTagsWords},   {&s.favorite, kFavoriteWords},
  };
  std::size_t found = 0;
  for (const auto& [member, words] : columns) {
    if (const auto at = csv_column_find(headers, words)) {
      *member = *at;
      ++found;
    }
  }
  // A single match may be chance, as when a data row happens to contain "name". Below two matches
  // the column suggestions are cleared and has_header is not set, but the guessed delimiter stays.
  if (found < 2) {
    for (const auto& [member, words] : columns) member->reset();
  } else {
    s.has_header = true;
  }
  // The count must be taken before the next line moves the cells away.
  preview.count = first.record.cells.size();
  preview.cells = std::move(first.record.cells);
  return preview;
}

}  // namespace quorel::import
