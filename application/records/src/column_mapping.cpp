/*
 * Reads and writes a ColumnMapping, the record that says which column of a delimited table holds
 * which field. Reading is driven by one member table shared by the object, array and combined
 * entry points, while value_write lists the same keys by hand, so a new field has to be added in
 * both places.
 */
#include "quorel/records/column_mapping.hpp"

#include <array>

#include "quorel/records/args.hpp"

#include "arg_records.hpp"

namespace quorel::records {

namespace {

using enum MemberSort;

// Reads through usize_read, so null clears the column and a refusal names usize rather than u64.
template <std::optional<std::uint64_t> ColumnMapping::*Field>
constexpr ArgMember<ColumnMapping> column(std::string_view key) {
  return {key, OptionalDefaulted,
          [](ColumnMapping& m, const JsonValue& v) -> ReadResult<void> { return usize_read(v, m.*Field); }};
}

// The order also gives the positions in the array form. The size is written out: an extra entry
// fails to compile, but a missing one leaves an empty entry at the end.
constexpr std::array<ArgMember<ColumnMapping>, 11> kMembers = {
    arg_member<&ColumnMapping::delimiter>("delimiter", OptionalDefaulted),
    arg_member<&ColumnMapping::has_header>("hasHeader", Defaulted),
    column<&ColumnMapping::title>("title"),
    column<&ColumnMapping::url>("url"),
    column<&ColumnMapping::username>("username"),
    column<&ColumnMapping::password>("password"),
    column<&ColumnMapping::notes>("notes"),
    column<&ColumnMapping::totp>("totp"),
    column<&ColumnMapping::folder>("folder"),
    column<&ColumnMapping::tags>("tags"),
    column<&ColumnMapping::favorite>("favorite"),
};

constexpr std::string_view kExpected = "struct ColumnMapping";

}  // namespace

void value_write(JsonWriter& w, const ColumnMapping& m) {
  w.begin_object();
  entry_write(w, "delimiter", m.delimiter);
  entry_write(w, "hasHeader", m.has_header);
  entry_write(w, "title", m.title);
  entry_write(w, "url", m.url);
  entry_write(w, "username", m.username);
  entry_write(w, "password", m.password);
  entry_write(w, "notes", m.notes);
  entry_write(w, "totp", m.totp);
  entry_write(w, "folder", m.folder);
  entry_write(w, "tags", m.tags);
  entry_write(w, "favorite", m.favorite);
  w.end_object();
}

ReadResult<ColumnMapping> column_mapping_object_read(const JsonValue& object) {
  return detail::read_map(object, kMembers);
}

ReadResult<ColumnMapping> column_mapping_array_read(const JsonValue& array) {
  return detail::read_seq(array, kMembers, kExpected);
}

ReadResult<ColumnMapping> column_mapping_read(const JsonValue& value) {
  return detail::read_record(value, kMembers, kExpected);
}

}  // namespace quorel::records
