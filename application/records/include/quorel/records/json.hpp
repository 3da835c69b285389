#pragma once
// The JSON engine of quorel-core, as the interface records use it: its reader, writer and parsed
// values under the records' own names.

#include "quorel/core/json/reader.hpp"
#include "quorel/core/json/value.hpp"
#include "quorel/core/json/writer.hpp"
#include "quorel/records/read_common.hpp"

namespace quorel::records {

using core::json::entry_write;
using core::json::found_describe;
using core::json::found_kind_describe;
using core::json::json_parse;
using core::json::json_string_append;
using core::json::json_value_read;
using core::json::JsonKind;
using core::json::JsonMember;
using core::json::JsonReader;
using core::json::JsonStyle;
using core::json::JsonValue;
using core::json::JsonWriter;
using core::json::registry_paths_write;
using core::json::value_write;

}  // namespace quorel::records
