/*
 * Recognizes a password export by its CSV header and turns the rows into items for an ImportSink.
 * import_named_csv reads the header, checks it with classify_csv_header, and resolves column
 * indexes once before the row loop. Each usable row goes through csv_row_convert for the shared
 * columns, then through a format-specific step, and ends in the sink's entry_build. A bad header
 * fails the import before any row is read, a malformed or unsupported row only produces a warning,
 * and an entry_build error stops the loop.
 */
#include "quorel/import/csv_formats.hpp"

#include <array>

#include "quorel/import/csv.hpp"
#include "quorel/import/text.hpp"

namespace quorel::import {

namespace {

using Aliases = std::span<const std::string_view>;

// Aliases must be written in the form csv_headers_normalize produces, lower case without blanks,
// hyphens or underscores, because csv_column_find compares them exactly. Earlier aliases are
// preferred.
constexpr std::string_view kTitle[] = {"title", "name"};
constexpr std::string_view kUrl[] = {"url", "loginuri"};
constexpr std::string_view kUsername[] = {"username", "loginusername"};
constexpr std::string_view kPassword[] = {"password", "loginpassword"};
constexpr std::string_view kNotes[] = {"notes", "note"};
constexpr std::string_view kTotp[] = {"otpauth", "logintotp"};
constexpr std::string_view kFolder[] = {"folder"};
constexpr std::string_view kTags[] = {"tags"};
constexpr std::string_view kFavorite[] = {"favorite"};
constexpr std::string_view kTimeCreated[] = {"timecreated"};
constexpr std::string_view kTimePasswordChanged[] = {"timepasswordchanged"};
constexpr std::string_view kTimeLastUsed[] = {"timelastused"};
constexpr std::string_view kArchived[] = {"archived"};
constexpr std::string_view kType[] = {"type"};
constexpr std::string_view kFields[] = {"fields"};

constexpr std::string_view kArchivedTag = "Archiviato";

bool holds(std::span<const core::SecretString> headers, std::string_view name) noexcept {
  for (const auto& h : headers)
    if (h.view() == name) return true;
  return false;
}

bool holds_all(std::span<const core::SecretString> headers, std::initializer_list<std::string_view> names) noexcept {
  for (std::string_view n : names)
    if (!holds(headers, n)) return false;
  return true;
}

// A column the header lacks stays nullopt, which csv_cell later reads as an empty cell, so one
// lookup serves all formats.
CsvColumnIndexes shared_columns(std::span<const core::SecretString> headers) {
  CsvColumnIndexes c;
  c.title = csv_column_find(headers, kTitle);
  c.url = csv_column_find(headers, kUrl);
  c.username = csv_column_find(headers, kUsername);
  c.password = csv_column_find(headers, kPassword);
  c.notes = csv_column_find(headers, kNotes);
  c.totp = csv_column_find(headers, kTotp);
  c.folder = csv_column_find(headers, kFolder);
  c.tags = csv_column_find(headers, kTags);
  c.favorite = csv_column_find(headers, kFavorite);
  return c;
}

// Only the members belonging to the format being imported are filled; the rest stay nullopt.
struct ExtraColumns {
  std::optional<std::size_t> time_created, time_password_changed, time_last_used, archived, type, fields;
};

}  // namespace

// Tests for required names only, so column order and additional columns don't matter, but the
// order of the tests does. A header with title, url, username, password, notes and favorite
// satisfies both titled tests and becomes OnePassword because that one runs first.
std::optional<ImportFormat> classify_csv_header(std::span<const core::SecretString> headers) noexcept {
  if (headers.empty()) return std::nullopt;
  if (holds_all(headers, {"type", "name", "loginuri", "loginusername", "loginpassword"}))
    return ImportFormat::BitwardenCsv;
  if (holds_all(headers, {"url", "username", "password", "httprealm", "formactionorigin"})) return ImportFormat::Firefox;
  const bool titled = holds_all(headers, {"title", "url", "username", "password"});
  if (titled && (holds(headers, "favorite") || holds(headers, "archived"))) return ImportFormat::OnePassword;
  if (titled && (holds(headers, "notes") || holds(headers, "otpauth"))) return ImportFormat::Safari;
  if (holds_all(headers, {"name", "url", "username", "password"})) return ImportFormat::Chrome;
  return std::nullopt;
}

// Rows may be shorter than the header, so an index past the end reads as empty. The returned view
// points into cells and must not outlive them.
std::string_view csv_cell(std::span<const core::SecretString> cells, std::optional<std::size_t> index) noexcept {
  if (!index || *index >= cells.size()) return {};
  return cells[*index].view();
}

core::Item csv_row_convert(std::span<const core::SecretString> cells, const CsvColumnIndexes& columns,
                           std::int64_t now, bool note_flag) {
  core::Item item;
  item.v = 1;
  item.title.assign(text_trim(csv_cell(cells, columns.title)));
  const std::string_view url = text_trim(csv_cell(cells, columns.url));
  if (!url.empty()) item.urls.emplace_back(url);
  const std::string_view username = text_trim(csv_cell(cells, columns.username));
  if (!username.empty()) item.username.emplace(username);
  // Password and notes are taken untrimmed, since blanks at their edges can be part of the value;
  // the other text cells above are trimmed. Empty cells leave the optional members unset.
  const std::string_view password = csv_cell(cells, columns.password);
  if (!password.empty()) item.password.emplace(password);
  const std::string_view totp = text_trim(csv_cell(cells, columns.totp));
  if (!totp.empty()) item.totp.emplace(totp);
  const std::string_view notes = csv_cell(cells, columns.notes);
  if (!notes.empty()) item.notes.emplace(notes);
  item.tags = tag_text_split(csv_cell(cells, columns.tags));
  item.favorite = text_is_truthy(csv_cell(cells, columns.favorite));
  // The note flag alone is not enough: a row marked as a note that carries a username, password or
  // URL still becomes a Login, so that data keeps its usual place.
  item.type = note_flag && !item.username && !item.password && item.urls.empty() ? core::ItemKind::Note
                                                                                 : core::ItemKind::Login;
  item.created_at = now;
  item.modified_at = now;
  return item;
}

// Makes one hidden field per non-blank line, split at the first ": ". "PIN: 12: 34" gives label
// "PIN" and value "12: 34"; a line without that separator becomes a label with an empty value.
core::WipedList<core::CustomField> custom_field_lines_collect(std::string_view text) {
  core::WipedList<core::CustomField> fields;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // A carriage return is dropped only as part of a CRLF pair; on the last line, with no line
    // feed after it, it stays.
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!text_is_blank(line)) {
      core::CustomField f;
      f.kind = core::FieldKind::Hidden;
      if (const auto colon = line.find(": "); colon != std::string_view::npos) {
        f.label.assign(text_trim(line.substr(0, colon)));
        f.value.assign(line.substr(colon + 2));
      } else {
        f.label.assign(text_trim(line));
      }
      fields.push_back(std::move(f));
    }
    if (last) break;
    start = end + 1;
  }
  return fields;
}

ImportResult<void> import_named_csv(std::string_view text, ImportFormat format, ImportSink& sink) {
  CsvReader reader(text, ',');
  CsvRead first = reader.next();
  // Covers a text with no records at all as well as a malformed header line.
  if (first.step != CsvStep::Record) return std::unexpected(ImportError::of(ImportErrorKind::UnknownFormat));
  const core::TextList headers = csv_headers_normalize(first.record.cells);
  // headers holds its own normalized copies, so the raw cells are no longer needed.
  csv_cells_drop(first.record.cells);
  if (classify_csv_header(headers) != format) return std::unexpected(ImportError::of(ImportErrorKind::UnknownFormat));

  const CsvColumnIndexes columns = shared_columns(headers);
  ExtraColumns extra;
  switch (format) {
    case ImportFormat::Firefox:
      extra.time_created = csv_column_find(headers, kTimeCreated);
      extra.time_password_changed = csv_column_find(headers, kTimePasswordChanged);
      extra.time_last_used = csv_column_find(headers, kTimeLastUsed);
      break;
    case ImportFormat::OnePassword:
      extra.archived = csv_column_find(headers, kArchived);
      break;
    case ImportFormat::BitwardenCsv:
      extra.type = csv_column_find(headers, kType);
      extra.fields = csv_column_find(headers, kFields);
      break;
    default:
      break;
  }

  for (;;) {
    CsvRead step = reader.next();
    if (step.step == CsvStep::End) break;
    const std::uint64_t line = step.record.line;
    if (step.step == CsvStep::Malformed) {
      sink.warn(line, ImportWarningCode::Malformed);
      continue;
    }
    const CsvCells& cells = step.record.cells;
    // A row such as ",,," is passed over without a warning.
    if (all_blank(cells)) continue;

    bool note_flag = false;
    if (format == ImportFormat::BitwardenCsv) {
      // The comparison is case-sensitive after trimming. An empty type counts as a login; anything
      // other than "note" or "login" is reported and skipped.
      const std::string_view type = text_trim(csv_cell(cells, extra.type));
      if (type == "note") {
        note_flag = true;
      } else if (!type.empty() && type != "login") {
        sink.warn(line, ImportWarningCode::Unsupported);
        continue;
      }
    }
    core::Item item = csv_row_convert(cells, columns, sink.now(), note_flag);
    std::optional<std::size_t> folder;
    switch (format) {
      case ImportFormat::Firefox: {
        const auto created = millis_text_to_seconds(csv_cell(cells, extra.time_created));
        const auto changed = millis_text_to_seconds(csv_cell(cells, extra.time_password_changed));
        const auto used = millis_text_to_seconds(csv_cell(cells, extra.time_last_used));
        // Fallbacks chain: without a creation time the sink's current time is used, and without a
        // change time the creation time just chosen. A missing last-used time stays unset, not
        // invented.
        item.created_at = created.value_or(sink.now());
        item.modified_at = changed.value_or(item.created_at);
        item.last_used_at = used;
        break;
      }
      case ImportFormat::OnePassword:
        if (text_is_truthy(csv_cell(cells, extra.archived))) item.tags.emplace_back(kArchivedTag);
        break;
      case ImportFormat::BitwardenCsv:
        // csv_row_convert stored the whole cell as one URL; here "a,b" becomes two entries. The
        // new list is complete before it replaces item.urls, because the split reads from that
        // list's first element.
        if (!item.urls.empty()) {
          core::TextList urls = text_split_char_trimmed(item.urls.front().view(), ',');
          item.urls = std::move(urls);
        }
        item.fields = custom_field_lines_collect(csv_cell(cells, extra.fields));
        // Only this format resolves a folder; for the others entry_build receives nullopt.
        folder = sink.folder_resolve(csv_cell(cells, columns.folder));
        break;
      default:
        break;
    }
    auto built = sink.entry_build(line, std::move(item), folder);
    // Rows already handed to the sink are not taken back here when a later one fails.
    if (!built) return built;
  }
  return {};
}

}  // namespace quorel::import
