#pragma once
// The export writers: the program's own JSON document and the two CSV layouts (Chrome's five
// columns, Bitwarden's eleven). The vault service hands them every entry of the open vault (id and
// decrypted item, in ascending id order) under the vault's lock and writes the bytes to the file.
//
// Each writer measures its text first and then writes it into one buffer of exactly that size,
// which never grows while the plain text is in it. The caller owns the buffer; it wipes itself
// when released.

#include <cstdint>
#include <span>
#include <string_view>

#include "quorel/core/item.hpp"
#include "quorel/core/json/writer.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/import/error.hpp"
#include "quorel/storage/items.hpp"

namespace quorel::import {

using ExportEntry = storage::StoredItem;

struct ExportOutput {
  core::SecretString bytes;
  std::uint64_t exported = 0;  // the items (rows) written
  std::uint64_t skipped = 0;   // live entries the layout has no place for
};

// The own JSON export ("quorel-export", version 1) at `exported_at` (Unix seconds). Trashed
// entries are left out; folders are listed by name, then id; `skipped` is 0.
ImportResult<ExportOutput> export_quorel_json(std::span<const ExportEntry> entries, std::int64_t exported_at);

// name, url, username, password, note: one row per live login; `skipped` counts the live notes,
// cards and identities.
ImportResult<ExportOutput> export_simple_csv(std::span<const ExportEntry> entries);

// The Bitwarden CSV layout: one row per live entry that is not a folder, card and identity
// details as labelled lines in the fields column.
ImportResult<ExportOutput> export_bitwarden_csv(std::span<const ExportEntry> entries);

// One CSV record: fields joined by ",", each quoted when empty, when it holds a comma, a double
// quote, CR or LF, or when it starts or ends with a space; ends with a line feed.
void csv_record_write(core::json::JsonOut& out, std::span<const std::string_view> fields);

}  // namespace quorel::import
