// Database images from outside (backup files) are loaded into memory and read: no input may
// crash the readers, however the image is damaged.

#include <cstddef>
#include <cstdint>

#include "quorel/storage/connection.hpp"
#include "quorel/storage/rows.hpp"
#include "quorel/storage/schema.hpp"
#include "quorel/storage/vault_db.hpp"

namespace qs = quorel::storage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto c = qs::open_snapshot();
  if (!c) return 0;
  if (!qs::snapshot_deserialize(*c, "main", qs::ByteView(data, size), false)) return 0;
  (void)qs::read_format_version(*c);
  (void)qs::check_database(*c);
  (void)qs::meta_get(*c, qs::kMetaVaultId);
  (void)qs::list_key_slots(*c);
  (void)qs::list_record_rows(*c, qs::RecordTable::records);
  (void)qs::list_record_rows(*c, qs::RecordTable::history);
  (void)qs::list_record_revisions(*c);
  (void)qs::count_records(*c);
  (void)qs::read_integrity_row(*c);
  return 0;
}
