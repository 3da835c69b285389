#pragma once
// The column mapping of the generic CSV import: which column holds which item field, the
// delimiter, and whether the first row holds column titles.

#include <cstdint>
#include <optional>
#include <string_view>

#include "quorel/records/json.hpp"
#include "quorel/records/read_common.hpp"

namespace quorel::records {

struct ColumnMapping {
  std::optional<char32_t> delimiter;  // none: a comma
  bool has_header = false;
  std::optional<std::uint64_t> title;
  std::optional<std::uint64_t> url;
  std::optional<std::uint64_t> username;
  std::optional<std::uint64_t> password;
  std::optional<std::uint64_t> notes;
  std::optional<std::uint64_t> totp;
  std::optional<std::uint64_t> folder;
  std::optional<std::uint64_t> tags;
  std::optional<std::uint64_t> favorite;

  friend bool operator==(const ColumnMapping&, const ColumnMapping&) = default;
};

// All eleven keys in order, absent values as null.
void value_write(JsonWriter& w, const ColumnMapping& mapping);

ReadResult<ColumnMapping> column_mapping_object_read(const JsonValue& object);
ReadResult<ColumnMapping> column_mapping_array_read(const JsonValue& array);
// An object or an array; anything else fails with the expectation "struct ColumnMapping".
ReadResult<ColumnMapping> column_mapping_read(const JsonValue& value);

// The import engine's checks of a mapping for a generic CSV file, in order: the refusal text of
// the first that fails, or none when the mapping can be used.
std::optional<std::string_view> column_mapping_check(const std::optional<ColumnMapping>& mapping);

}  // namespace quorel::records
