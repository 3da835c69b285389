// The KeePass XML reader over any text: it never crashes, fails only with its own file-level
// errors, and every entry it accepts names a folder that exists.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quorel/import/dispatch.hpp"
#include "quorel/import/text.hpp"

using namespace quorel::import;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  if (!utf8_valid(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  (void)detect_import_format(bytes);
  ImportEngineOptions options;
  options.now = 1;
  options.deduplicate = (size & 1) != 0;
  auto r = import_file(bytes, ImportFormat::KeepassXml, options);
  if (!r) {
    const auto k = r.error().kind;
    if (k != ImportErrorKind::Invalid && k != ImportErrorKind::UnknownFormat) std::abort();
    return 0;
  }
  for (const auto& e : r->entries) {
    if (e.folder && *e.folder >= r->folders.size()) std::abort();
    if (e.item.type != quorel::core::ItemKind::Login && e.item.type != quorel::core::ItemKind::Note) std::abort();
  }
  return 0;
}
