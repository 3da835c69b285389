#pragma once
// The import formats, one row each: the one place that says what a format is called on the
// command interface, which files the open dialog offers for it, how its text is read and whether
// it needs the user's column mapping. The dispatch, the interface records, the service and the
// dialog read this table; a new format is a number in ImportFormat, a row here and its reader.

#include <array>
#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

#include "quorel/import/error.hpp"
#include "quorel/import/options.hpp"

namespace quorel::import {

struct ImportFormatEntry;

// Reads the file's text (byte-order mark removed) into the sink as the row says.
using ImportFormatRead = ImportResult<void> (*)(std::string_view text, const ImportFormatEntry& format,
                                                const ImportEngineOptions& options, ImportSink& sink);

struct ImportFormatEntry {
  ImportFormat id = ImportFormat::Generic;
  std::string_view key;                          // its name on the command interface
  std::span<const std::string_view> extensions;  // the file types the open dialog offers for it
  ImportFormatRead read = nullptr;
  // The structured formats: the replaceable reader of the engine options that reads them.
  ImportReaderFn ImportReaders::*reader = nullptr;
  // Read by the user's column mapping: it needs one, is never detected, and its preview shows the
  // file's first row.
  bool mapped = false;
};

// The three ways of reading.
ImportResult<void> import_named_csv_read(std::string_view text, const ImportFormatEntry& format,
                                         const ImportEngineOptions& options, ImportSink& sink);
ImportResult<void> import_mapped_csv_read(std::string_view text, const ImportFormatEntry& format,
                                          const ImportEngineOptions& options, ImportSink& sink);
ImportResult<void> import_structured_read(std::string_view text, const ImportFormatEntry& format,
                                          const ImportEngineOptions& options, ImportSink& sink);

inline constexpr std::string_view kCsvExtensions[] = {"csv"};
inline constexpr std::string_view kJsonExtensions[] = {"json"};
inline constexpr std::string_view kXmlExtensions[] = {"xml"};

// In the order of the format numbers.
inline constexpr std::array<ImportFormatEntry, 9> kImportFormats = {{
    {ImportFormat::Chrome, "chrome", kCsvExtensions, &import_named_csv_read},
    {ImportFormat::Firefox, "firefox", kCsvExtensions, &import_named_csv_read},
    {ImportFormat::Safari, "safari", kCsvExtensions, &import_named_csv_read},
    {ImportFormat::OnePassword, "onepassword", kCsvExtensions, &import_named_csv_read},
    {ImportFormat::BitwardenCsv, "bitwarden_csv", kCsvExtensions, &import_named_csv_read},
    {ImportFormat::BitwardenJson, "bitwarden_json", kJsonExtensions, &import_structured_read,
     &ImportReaders::bitwarden_json},
    {ImportFormat::KeepassXml, "keepass_xml", kXmlExtensions, &import_structured_read, &ImportReaders::keepass_xml},
    {ImportFormat::QuorelJson, "quorel_json", kJsonExtensions, &import_structured_read, &ImportReaders::quorel_json},
    {ImportFormat::Generic, "generic", kCsvExtensions, &import_mapped_csv_read, nullptr, true},
}};

constexpr bool import_formats_in_order() {
  for (std::size_t i = 0; i < kImportFormats.size(); ++i)
    if (static_cast<std::size_t>(kImportFormats[i].id) != i) return false;
  return true;
}
static_assert(import_formats_in_order());

// The formats' names in the order of their numbers.
inline constexpr auto kImportFormatKeys = [] {
  std::array<std::string_view, kImportFormats.size()> keys{};
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = kImportFormats[i].key;
  return keys;
}();

// The row of a format number the table holds (import_format_from_number gives only those).
constexpr const ImportFormatEntry& import_format_entry(ImportFormat format) noexcept {
  return kImportFormats[static_cast<std::size_t>(format)];
}

// Every extension of the table once, in the order of first appearance: what the open dialog offers.
std::vector<std::string_view> import_file_extensions();

}  // namespace quorel::import
