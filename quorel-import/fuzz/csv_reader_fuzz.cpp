// The CSV reader over any text: it always ends, every step moves forward, line numbers never go
// back, and no record holds more than 512 cells. The imports built on it never fail on content.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quorel/import/csv.hpp"
#include "quorel/import/dispatch.hpp"
#include "quorel/import/generic_csv.hpp"
#include "quorel/import/text.hpp"

using namespace quorel::import;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static constexpr char kDelimiters[] = {',', ';', '\t', '|'};
  const char delimiter = kDelimiters[data[0] % 4];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  CsvReader reader(text, delimiter);
  std::uint64_t last_line = 1;
  std::size_t last_position = 0;
  for (;;) {
    CsvRead r = reader.next();
    if (r.step == CsvStep::End) {
      if (reader.position() < text.size()) std::abort();
      break;
    }
    if (reader.position() <= last_position && !text.empty()) std::abort();
    if (r.record.line < last_line || reader.line() < r.record.line) std::abort();
    if (r.record.cells.size() > kMaxCsvCells) std::abort();
    if (r.step == CsvStep::Malformed && !r.record.cells.empty()) std::abort();
    last_line = r.record.line;
    last_position = reader.position();
  }

  if (!utf8_valid(text)) return 0;
  const auto bytes = std::span<const std::uint8_t>(data + 1, size - 1);
  (void)detect_import_format(bytes);
  ImportEngineOptions options;
  options.now = 1;
  ColumnMapping mapping;
  mapping.delimiter = static_cast<char32_t>(delimiter);
  mapping.has_header = data[0] & 4;
  mapping.title = 0;
  mapping.url = 1;
  mapping.username = 2;
  mapping.password = 3;
  mapping.folder = 4;
  mapping.tags = 5;
  options.mapping = mapping;
  // The generic import fails only on its mapping (fine here) or the entry limit (too few bytes).
  if (!import_file(bytes, ImportFormat::Generic, options)) std::abort();
  for (ImportFormat f : {ImportFormat::Chrome, ImportFormat::BitwardenCsv, ImportFormat::Firefox}) {
    auto r = import_file(bytes, f, options);
    if (!r && r.error().kind != ImportErrorKind::UnknownFormat) std::abort();
  }
  (void)preview_csv(bytes);
  return 0;
}
