#pragma once
// The column mapping of the generic CSV import: which column holds which item field, the
// delimiter, and whether the first row holds column titles.

#include <cstdint>
#include <optional>
#include <string_view>

#include "quorel/import/options.hpp"
#include "quorel/records/json.hpp"
#include "quorel/records/read_common.hpp"

namespace quorel::records {

// The engine's own mapping: the interface reads and writes the type the import runs on.
using ColumnMapping = import::ColumnMapping;

// All eleven keys in order, absent values as null.
void value_write(JsonWriter& w, const ColumnMapping& mapping);

ReadResult<ColumnMapping> column_mapping_object_read(const JsonValue& object);
ReadResult<ColumnMapping> column_mapping_array_read(const JsonValue& array);
// An object or an array; anything else fails with the expectation "struct ColumnMapping".
ReadResult<ColumnMapping> column_mapping_read(const JsonValue& value);

}  // namespace quorel::records
