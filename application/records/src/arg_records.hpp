#pragma once
// Glue between the record tables of the argument readers and their public entry points.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "quorel/core/secret.hpp"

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

// ---- Members and records that hold a secret ----
//
// A secret member's refusal names the kind of value found, never the value (value_read of a
// SecretString). Some members are kept in secret holders without being secrets themselves
// (titles, ids, URLs, tags, labels, names, dates): their refusals show what was sent, read by
// `shown_member`. A record that holds a secret member hides every value in the refusals of its
// array form and of a value of the wrong kind, where nothing tells which member a value was meant
// for (a PIN one place off lands on a boolean): read by `read_seq_hiding` and `read_record_hiding`.

inline ReadResult<void> shown_value_read(const JsonValue& v, core::SecretString& out) {
  if (v.kind() != JsonKind::String) return read_failure(invalid_type_text(found_describe(v), "a string"));
  out.assign(v.as_string().view());
  return {};
}
inline ReadResult<void> shown_value_read(const JsonValue& v, std::optional<core::SecretString>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  core::SecretString text;
  QUOREL_READ_TRY(shown_value_read(v, text));
  out = std::move(text);
  return {};
}
template <class A>
ReadResult<void> shown_value_read(const JsonValue& v, std::vector<core::SecretString, A>& out) {
  if (v.kind() != JsonKind::Array) return read_failure(invalid_type_text(found_describe(v), "a sequence"));
  std::vector<core::SecretString, A> list;
  list.reserve(v.elements().size());
  for (const auto& element : v.elements()) {
    core::SecretString text;
    QUOREL_READ_TRY(shown_value_read(element, text));
    list.push_back(std::move(text));
  }
  out = std::move(list);
  return {};
}

template <auto Field>
constexpr ArgMember<typename MemberPointer<decltype(Field)>::Record> shown_member(std::string_view key,
                                                                                 MemberSort sort) {
  using R = typename MemberPointer<decltype(Field)>::Record;
  return {key, sort, [](R& r, const JsonValue& v) -> ReadResult<void> { return shown_value_read(v, r.*Field); }};
}

// `text` with every description of `v` and of the values inside it reduced to the kind alone.
inline void hide_values_in(std::string& text, const JsonValue& v) {
  auto replace_all = [&text](const std::string& from, std::string_view to) {
    if (from.empty() || from == to) return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  };
  switch (v.kind()) {
    case JsonKind::Array:
      for (const auto& element : v.elements()) hide_values_in(text, element);
      return;
    case JsonKind::Object:
      for (const auto& member : v.members()) hide_values_in(text, member.value);
      return;
    case JsonKind::String: {
      std::string variant = "unknown variant `";
      variant.append(v.as_string().view()).push_back('`');
      replace_all(variant, "unknown variant");
      core::secure_wipe(variant.data(), variant.size());
      break;
    }
    default:
      break;
  }
  std::string found = found_describe(v);
  replace_all(found, found_kind_describe(v));
  core::secure_wipe(found.data(), found.size());
}

template <class R>
ReadResult<R> hiding_values(ReadResult<R> r, const JsonValue& v) {
  if (!r) hide_values_in(r.error().text, v);
  return r;
}

template <class R, std::size_t N>
ReadResult<R> read_seq_hiding(const JsonValue& array, const std::array<ArgMember<R>, N>& members,
                              std::string_view expected, SeqForm form = SeqForm::Plain) {
  return hiding_values(read_seq(array, members, expected, form), array);
}

template <class R, std::size_t N>
ReadResult<R> read_record_hiding(const JsonValue& value, const std::array<ArgMember<R>, N>& members,
                                 std::string_view expected) {
  if (value.kind() == JsonKind::Object) return read_map(value, members);
  if (value.kind() == JsonKind::Array) return read_seq_hiding(value, members, expected);
  return read_failure(invalid_type_text(found_kind_describe(value), expected));
}

}  // namespace quorel::records::detail
