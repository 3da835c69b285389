// The Bitwarden JSON reader (and the own JSON reader, which shares its top-record reading) over
// any text: they never crash, fail only with their own file-level errors, and keep every entry
// they accept within the sink's limits.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quorel/import/dispatch.hpp"
#include "quorel/import/sink.hpp"
#include "quorel/import/text.hpp"

using namespace quorel::import;

namespace {

void check(std::span<const std::uint8_t> bytes, ImportFormat format, std::initializer_list<ImportErrorKind> allowed) {
  ImportEngineOptions options;
  options.now = 1;
  options.deduplicate = true;
  auto r = import_file(bytes, format, options);
  if (!r) {
    for (ImportErrorKind k : allowed)
      if (r.error().kind == k) return;
    std::abort();
  }
  for (const auto& e : r->entries) {
    if (e.item.title.size() > kMaxTitle || e.item.urls.size() > kMaxUrls || e.item.tags.size() > kMaxTags) std::abort();
    if (e.folder && *e.folder >= r->folders.size()) std::abort();
  }
  if (r->warnings.size() > kMaxWarnings) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (!utf8_valid(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  (void)detect_import_format(bytes);
  check(bytes, ImportFormat::BitwardenJson,
        {ImportErrorKind::Invalid, ImportErrorKind::Encrypted, ImportErrorKind::UnknownFormat});
  check(bytes, ImportFormat::QuorelJson, {ImportErrorKind::Invalid, ImportErrorKind::UnknownFormat});
  return 0;
}
