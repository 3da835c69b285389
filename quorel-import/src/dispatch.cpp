/*
 * Recognizes which import format a block of bytes holds, and reads bytes whose format the caller
 * has already chosen. Both paths start with the same size and UTF-8 check, which also drops a
 * leading byte order mark. Detection then branches on the first character after trimming: '<'
 * leads to a search for a KeePass tag, '{' to walks over the top-level JSON members, and the rest
 * to the first CSV record. Importing does not detect: it finds the format's table entry and lets
 * that entry's read function fill a sink, which becomes the outcome only if the read succeeded.
 */
#include "quorel/import/dispatch.hpp"

#include <algorithm>

#include "quorel/core/json/reader.hpp"
#include "quorel/import/csv.hpp"
#include "quorel/import/csv_formats.hpp"
#include "quorel/import/format_table.hpp"
#include "quorel/import/generic_csv.hpp"
#include "quorel/import/text.hpp"

namespace quorel::import {

namespace {

namespace json = core::json;

std::string_view bom_strip(std::string_view text) noexcept {
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return text;
}

// Reads one optional boolean member: absent stays absent, null gives none, anything else fails.
bool optional_bool_read(json::JsonReader& r, std::optional<bool>& out) {
  // There are three answers here: a reader failure, a null that was consumed, or no null, in which
  // case the value is still waiting for the calls below.
  auto null = r.null_take();
  if (!null) return false;
  if (*null) {
    out.reset();
    return true;
  }
  auto kind = r.peek_kind();
  if (!kind || *kind != json::JsonKind::Bool) return false;
  auto b = r.bool_read();
  if (!b) return false;
  out = *b;
  return true;
}

// Walks the members of the one top-level object; `member` reads a member it knows and answers
// false on failure, or answers none for a member it passes over.
template <class OnMember>
bool object_walk(std::string_view text, OnMember member) {
  json::JsonReader r(text);
  if (!r.object_begin()) return false;
  std::string key;
  for (;;) {
    auto more = r.object_next(key);
    if (!more) return false;
    if (!*more) break;
    const std::optional<bool> read = member(r, key);
    if (!read) {
      // None from the callback means that the value was not consumed, so it has to be skipped here
      // before the next key can be read.
      if (!r.skip_value()) return false;
    } else if (!*read) {
      return false;
    }
  }
  return r.finish().has_value();
}

// Only the first record is read, and the comma is fixed, so a header separated by semicolons is
// not split at them. Empty or malformed input gives none.
std::optional<ImportFormat> csv_header_probe(std::string_view text) {
  CsvReader reader(text, ',');
  CsvRead first = reader.next();
  if (first.step != CsvStep::Record) return std::nullopt;
  const core::TextList headers = csv_headers_normalize(first.record.cells);
  return classify_csv_header(headers);
}

}  // namespace

// The result is a view into the caller's bytes, which must outlive it. The size test comes first,
// so an oversized file is never scanned for UTF-8; a file of exactly kMaxImportBytes passes.
ImportResult<std::string_view> import_text_check(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxImportBytes) return std::unexpected(ImportError::of(ImportErrorKind::TooLarge));
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!utf8_valid(text)) return std::unexpected(ImportError::of(ImportErrorKind::NotUtf8));
  return bom_strip(text);
}

// A tag that lies beyond the probe window is not found. The pattern leaves out the closing
// bracket, so a tag with attributes matches too.
std::optional<ImportFormat> keepass_probe(std::string_view trimmed) noexcept {
  const std::string_view window = text_cut(trimmed, kKeepassProbeWindow);
  if (window.find("<KeePassFile") != std::string_view::npos) return ImportFormat::KeepassXml;
  return std::nullopt;
}

// Succeeds only if the whole object can be walked and holds exactly one "format" member with a
// string value. The value itself is not judged here; the caller compares it.
std::optional<OwnProbe> probe_parse(std::string_view trimmed) {
  OwnProbe probe;
  bool seen = false;
  const bool ok = object_walk(trimmed, [&](json::JsonReader& r, const std::string& key) -> std::optional<bool> {
    if (key != "format") return std::nullopt;
    if (seen) return false;
    seen = true;
    auto kind = r.peek_kind();
    if (!kind || *kind != json::JsonKind::String) return false;
    return r.string_read(probe.format).has_value();
  });
  if (!ok || !seen) return std::nullopt;
  return probe;
}

// An object with none of the three members still gives a probe, so the caller must look at what
// was set. A repeated known key fails the whole probe.
std::optional<BitwardenProbe> bw_probe_parse(std::string_view trimmed) {
  BitwardenProbe probe;
  bool seen_encrypted = false, seen_protected = false, seen_items = false;
  const bool ok = object_walk(trimmed, [&](json::JsonReader& r, const std::string& key) -> std::optional<bool> {
    if (key == "encrypted") {
      if (seen_encrypted) return false;
      seen_encrypted = true;
      return optional_bool_read(r, probe.encrypted);
    }
    if (key == "passwordProtected") {
      if (seen_protected) return false;
      seen_protected = true;
      return optional_bool_read(r, probe.password_protected);
    }
    if (key == "items") {
      if (seen_items) return false;
      seen_items = true;
      auto null = r.null_take();
      if (!null) return false;
      // A null counts as seen but leaves items false: {"items":null} is not enough for detection,
      // while {"items":[]} is.
      if (*null) return true;
      probe.items = true;
      return r.skip_value().has_value();
    }
    return std::nullopt;
  });
  if (!ok) return std::nullopt;
  return probe;
}

std::optional<ImportFormat> detect_import_format(std::span<const std::uint8_t> bytes) {
  const auto text = import_text_check(bytes);
  if (!text) return std::nullopt;
  const std::string_view trimmed = text_trim_start(*text);
  if (!trimmed.empty() && trimmed.front() == '<') return keepass_probe(trimmed);
  if (!trimmed.empty() && trimmed.front() == '{') {
    // A failed or different "format" does not end detection: the same text is walked again for the
    // Bitwarden members.
    if (const auto own = probe_parse(trimmed); own && own->format == "quorel-export") return ImportFormat::QuorelJson;
    const auto bw = bw_probe_parse(trimmed);
    if (!bw) return std::nullopt;
    // The two optionals are tested for presence, not for their value, so {"encrypted":false} is
    // already recognized.
    if (bw->items || bw->encrypted || bw->password_protected) return ImportFormat::BitwardenJson;
    return std::nullopt;
  }
  return csv_header_probe(*text);
}

ImportResult<ImportOutcome> import_file(std::span<const std::uint8_t> bytes, ImportFormat format,
                                        const ImportEngineOptions& options) {
  const auto text = import_text_check(bytes);
  if (!text) return std::unexpected(text.error());
  // The enum value is checked against the table size before it is used for the lookup.
  if (static_cast<std::size_t>(format) >= kImportFormats.size())
    return std::unexpected(ImportError::of(ImportErrorKind::UnknownFormat));
  ImportSink sink(options);
  const ImportFormatEntry& entry = import_format_entry(format);
  ImportResult<void> read = entry.read(*text, entry, options, sink);
  if (!read) return std::unexpected(std::move(read.error()));
  return import_sink_finish(std::move(sink), format);
}

ImportResult<void> import_named_csv_read(std::string_view text, const ImportFormatEntry& format,
                                         const ImportEngineOptions&, ImportSink& sink) {
  return import_named_csv(text, format.id, sink);
}

ImportResult<void> import_mapped_csv_read(std::string_view text, const ImportFormatEntry&,
                                          const ImportEngineOptions& options, ImportSink& sink) {
  if (!options.mapping) return std::unexpected(ImportError::mapping("manca la mappatura"));
  return import_generic_csv(text, *options.mapping, sink);
}

// A format whose reader is set to none is one the engine cannot read.
ImportResult<void> import_structured_read(std::string_view text, const ImportFormatEntry& format,
                                          const ImportEngineOptions& options, ImportSink& sink) {
  // The entry holds a pointer to a member of options.readers, so the function is picked in two
  // steps, and either the member pointer or the function it leads to can be null.
  const ImportReaderFn reader = format.reader == nullptr ? nullptr : options.readers.*format.reader;
  if (reader == nullptr) return std::unexpected(ImportError::of(ImportErrorKind::UnknownFormat));
  return reader(text, sink);
}

// Each extension appears once, at the place where the table first names it.
std::vector<std::string_view> import_file_extensions() {
  std::vector<std::string_view> out;
  for (const auto& format : kImportFormats)
    for (const std::string_view extension : format.extensions)
      if (std::find(out.begin(), out.end(), extension) == out.end()) out.push_back(extension);
  return out;
}

}  // namespace quorel::import
