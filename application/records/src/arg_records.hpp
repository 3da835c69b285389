#pragma once
// Glue between the record tables of the argument readers and their public entry points.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

#include "quorel/records/args.hpp"

namespace quorel::records::detail {

template <class R, std::size_t N>
ReadResult<R> read_map(const JsonValue& object, const std::array<ArgMember<R>, N>& members) {
  R out{};
  QUOREL_READ_TRY(record_read_map(object, out, members));
  return out;
}

template <class R, std::size_t N>
ReadResult<R> read_seq(const JsonValue& array, const std::array<ArgMember<R>, N>& members, std::string_view expected,
                       SeqForm form = SeqForm::Plain) {
  R out{};
  QUOREL_READ_TRY(record_read_seq(array, out, members, expected, form));
  return out;
}

template <class R, std::size_t N>
ReadResult<R> read_record(const JsonValue& value, const std::array<ArgMember<R>, N>& members,
                          std::string_view expected) {
  R out{};
  QUOREL_READ_TRY(record_read(value, out, members, expected));
  return out;
}

// A nested record member that may be null (none), an object or an array.
template <class T, class F>
ReadResult<void> nested_read(const JsonValue& v, std::optional<T>& out, F&& read) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto r = read(v);
  if (!r) return std::unexpected(std::move(r.error()));
  out = std::move(*r);
  return {};
}

}  // namespace quorel::records::detail
