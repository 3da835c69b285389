#pragma once
// Reading command arguments from the parsed call: records (object or array form), enumerations
// (a name, or an object whose only member is the name with null beside it), optional values,
// scalars, and the rejection text of a failing argument.
//
// `value_read(const JsonValue&, T&)` is the family of value readers, one overload per type; a
// record is read by `record_read` from a table of its members (`arg_member<&R::field>(key, sort)`
// or a member with a reader of its own). A reader either fills its target completely or fails
// with one text; a record that fails is dropped whole, and its secret members wipe themselves.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/core/secret.hpp"
#include "quorel/records/enums.hpp"
#include "quorel/records/json.hpp"
#include "quorel/records/read_common.hpp"

namespace quorel::records {

// Scalars. Expectations: "a boolean", "u8", "u16", "u32", "u64", "i64", "a string", "a character".
ReadResult<void> value_read(const JsonValue& v, bool& out);
ReadResult<void> value_read(const JsonValue& v, std::uint8_t& out);
ReadResult<void> value_read(const JsonValue& v, std::uint16_t& out);
ReadResult<void> value_read(const JsonValue& v, std::uint32_t& out);
ReadResult<void> value_read(const JsonValue& v, std::uint64_t& out);
ReadResult<void> value_read(const JsonValue& v, std::int64_t& out);
ReadResult<void> value_read(const JsonValue& v, std::string& out);
ReadResult<void> value_read(const JsonValue& v, core::SecretString& out);
// One Unicode scalar value: a string of exactly one character (one to four UTF-8 bytes).
ReadResult<void> value_read(const JsonValue& v, char32_t& out);
// A 64-bit count or column index ("usize").
ReadResult<void> usize_read(const JsonValue& v, std::uint64_t& out);
ReadResult<void> usize_read(const JsonValue& v, std::optional<std::uint64_t>& out);

// Declared here so that the list and optional readers below find it for an enumeration of another
// namespace too (the import engine's), which no argument-dependent lookup would.
template <Enumeration E>
ReadResult<void> value_read(const JsonValue& v, E& out);

// Null gives none; any other value is read as T.
template <class T>
ReadResult<void> value_read(const JsonValue& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T value{};
  QUOREL_READ_TRY(value_read(v, value));
  out = std::move(value);
  return {};
}

// A list: a JSON array whose every element is a T ("a sequence").
template <class T, class A>
ReadResult<void> value_read(const JsonValue& v, std::vector<T, A>& out) {
  if (v.kind() != JsonKind::Array) return read_failure(invalid_type_text(found_describe(v), "a sequence"));
  std::vector<T, A> list;
  list.reserve(v.elements().size());
  for (const auto& element : v.elements()) {
    T value{};
    QUOREL_READ_TRY(value_read(element, value));
    list.push_back(std::move(value));
  }
  out = std::move(list);
  return {};
}

// ---- Enumerations ----

// The name with the value beside it (a single-key object's member): the value must be absent or null.
template <Enumeration E>
ReadResult<E> enum_variant_read(std::string_view name, const JsonValue* value) {
  auto e = enum_from_name<E>(name);
  if (!e) return read_failure(std::move(e.error()));
  if (value != nullptr && !value->is_null()) return read_failure(invalid_type_text(found_describe(*value), "unit"));
  return *e;
}

// The single-key object form.
template <Enumeration E>
ReadResult<E> enum_read_map(const JsonValue& object) {
  if (object.members().size() != 1) return read_failure(invalid_value_text("map", "map with a single key"));
  const auto& m = object.members()[0];
  return enum_variant_read<E>(m.key.view(), &m.value);
}

// The enumeration rule: a name, or an object whose only member is the name with null beside it.
template <Enumeration E>
ReadResult<E> enum_read(const JsonValue& v) {
  if (v.kind() == JsonKind::String) {
    auto e = enum_from_name<E>(v.as_string().view());
    if (!e) return read_failure(std::move(e.error()));
    return *e;
  }
  if (v.kind() == JsonKind::Object) return enum_read_map<E>(v);
  return read_failure(invalid_type_text(found_describe(v), "string or map"));
}

// The rule widened for the generator's word list: the member's value may also be an empty object.
template <Enumeration E>
ReadResult<E> enum_read_widened(const JsonValue& v) {
  if (v.kind() == JsonKind::Object && v.members().size() == 1) {
    const auto& m = v.members()[0];
    if (m.value.kind() == JsonKind::Object && m.value.members().empty()) return enum_variant_read<E>(m.key.view(), nullptr);
  }
  return enum_read<E>(v);
}

template <Enumeration E>
ReadResult<void> value_read(const JsonValue& v, E& out) {
  auto e = enum_read<E>(v);
  if (!e) return std::unexpected(std::move(e.error()));
  out = *e;
  return {};
}

// ---- Records ----

template <class R>
struct ArgMember {
  std::string_view key;
  MemberSort sort;
  ReadResult<void> (*read)(R& record, const JsonValue& value);
};

namespace detail {
template <class M>
struct MemberPointer;
template <class R, class T>
struct MemberPointer<T R::*> {
  using Record = R;
};
}  // namespace detail

// A member read into the field by value_read.
template <auto Field>
constexpr ArgMember<typename detail::MemberPointer<decltype(Field)>::Record> arg_member(std::string_view key,
                                                                                       MemberSort sort) {
  using R = typename detail::MemberPointer<decltype(Field)>::Record;
  return {key, sort, [](R& r, const JsonValue& v) -> ReadResult<void> { return value_read(v, r.*Field); }};
}

// Plain: surplus elements fail with "fewer elements in array". Held: the elements held after the
// tag of an internally tagged enumeration, whose surplus fails with "N elements in sequence".
enum class SeqForm : std::uint8_t { Plain, Held };

// Object form: members in ascending key order, each matched byte for byte; unknown keys skipped
// without looking at their values; then the first absent required member in declaration order fails.
template <class R, std::size_t N>
ReadResult<void> record_read_map(const JsonValue& object, R& out, const std::array<ArgMember<R>, N>& members) {
  static_assert(N <= 64);
  std::uint64_t seen = 0;
  for (const auto& m : object.members()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (members[i].key != m.key.view()) continue;
      QUOREL_READ_TRY(members[i].read(out, m.value));
      seen |= std::uint64_t{1} << i;
      break;
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if ((seen & (std::uint64_t{1} << i)) == 0 && members[i].sort == MemberSort::Required)
      return read_failure(missing_field_text(members[i].key));
  }
  return {};
}

// Array form: element i is member i.
template <class R, std::size_t N>
ReadResult<void> record_read_seq(const JsonValue& array, R& out, const std::array<ArgMember<R>, N>& members,
                                 std::string_view expected, SeqForm form = SeqForm::Plain) {
  const auto elements = array.elements();
  for (std::size_t i = 0; i < N; ++i) {
    if (i < elements.size()) {
      QUOREL_READ_TRY(members[i].read(out, elements[i]));
    } else if (!member_may_end_array(members[i].sort)) {
      std::string exp(expected);
      exp.append(" with ").append(std::to_string(N)).append(" elements");
      return read_failure(invalid_length_text(elements.size(), exp));
    }
  }
  if (elements.size() > N) {
    if (form == SeqForm::Held) {
      std::string exp = std::to_string(N);
      exp.append(N == 1 ? " element in sequence" : " elements in sequence");
      return read_failure(invalid_length_text(elements.size(), exp));
    }
    return read_failure(invalid_length_text(elements.size(), "fewer elements in array"));
  }
  return {};
}

// The record rule: an object or an array; anything else fails with "invalid type: ..., expected
// {expected}" where `expected` is "struct Name" (or "struct variant Enum::Variant").
template <class R, std::size_t N>
ReadResult<void> record_read(const JsonValue& v, R& out, const std::array<ArgMember<R>, N>& members,
                             std::string_view expected) {
  if (v.kind() == JsonKind::Object) return record_read_map(v, out, members);
  if (v.kind() == JsonKind::Array) return record_read_seq(v, out, members, expected);
  return read_failure(invalid_type_text(found_describe(v), expected));
}

// ---- Internally tagged enumerations ----

// The tag and what the chosen variant's record is read from: an object of the members other
// than the tag, or an array of the elements after it (read with SeqForm::Held).
struct TaggedContent {
  std::size_t tag = 0;
  JsonValue held;
};

ReadResult<TaggedContent> tagged_enum_read(const JsonValue& v, std::string_view enum_type, std::string_view tag_key,
                                           std::span<const std::string_view> variants);

// The generator options: tag "mode", variants "password" and "passphrase".
ReadResult<TaggedContent> generator_options_tag_read(const JsonValue& v);

// ---- Arguments of a call ----

// The argument's value in the call's argument object; nullptr when absent or when the payload
// is not an object.
const JsonValue* arg_find(const JsonValue& args, std::string_view key);

// "invalid args `{key}` for command `{command}`: {reason}"
std::string arg_rejection_text(std::string_view command, std::string_view key, std::string_view reason);

// A required argument read by `reader` (const JsonValue& -> ReadResult<T>), or the call's rejection text.
template <class T, class F>
std::expected<T, std::string> arg_read(const JsonValue& args, std::string_view command, std::string_view key,
                                       F&& reader) {
  const JsonValue* v = arg_find(args, key);
  if (v == nullptr) {
    std::string reason = "command ";
    reason.append(command).append(" missing required key ").append(key);
    return std::unexpected(arg_rejection_text(command, key, reason));
  }
  ReadResult<T> r = reader(*v);
  if (!r) return std::unexpected(arg_rejection_text(command, key, r.error().text));
  return std::move(*r);
}

// An optional argument: absent or null gives none.
template <class T, class F>
std::expected<std::optional<T>, std::string> arg_read_optional(const JsonValue& args, std::string_view command,
                                                               std::string_view key, F&& reader) {
  const JsonValue* v = arg_find(args, key);
  if (v == nullptr || v->is_null()) return std::optional<T>{};
  ReadResult<T> r = reader(*v);
  if (!r) return std::unexpected(arg_rejection_text(command, key, r.error().text));
  return std::optional<T>(std::move(*r));
}

template <Enumeration E>
std::expected<E, std::string> enum_arg_read(const JsonValue& args, std::string_view command, std::string_view key) {
  return arg_read<E>(args, command, key, [](const JsonValue& v) { return enum_read<E>(v); });
}

// The enumeration arguments of the interface.
inline std::expected<SearchSort, std::string> search_sort_arg_read(const JsonValue& args, std::string_view command) {
  return enum_arg_read<SearchSort>(args, command, "sort");
}
inline std::expected<BackupModeDto, std::string> backup_mode_arg_read(const JsonValue& args,
                                                                      std::string_view command) {
  return enum_arg_read<BackupModeDto>(args, command, "mode");
}
inline std::expected<RestoreStrategy, std::string> restore_strategy_arg_read(const JsonValue& args,
                                                                             std::string_view command) {
  return enum_arg_read<RestoreStrategy>(args, command, "strategy");
}
inline std::expected<ExportFormatDto, std::string> export_format_arg_read(const JsonValue& args,
                                                                          std::string_view command) {
  return enum_arg_read<ExportFormatDto>(args, command, "format");
}
inline std::expected<QrSource, std::string> qr_source_arg_read(const JsonValue& args, std::string_view command) {
  return enum_arg_read<QrSource>(args, command, "source");
}
inline std::expected<RecoveryFinishMode, std::string> recovery_finish_mode_arg_read(const JsonValue& args,
                                                                                    std::string_view command) {
  return enum_arg_read<RecoveryFinishMode>(args, command, "mode");
}
inline std::expected<SyncRevokeReason, std::string> revoke_reason_arg_read(const JsonValue& args,
                                                                           std::string_view command) {
  return enum_arg_read<SyncRevokeReason>(args, command, "reason");
}
inline std::expected<AccountPage, std::string> account_page_arg_read(const JsonValue& args,
                                                                     std::string_view command) {
  return enum_arg_read<AccountPage>(args, command, "page");
}
inline std::expected<AccountLang, std::string> account_lang_arg_read(const JsonValue& args,
                                                                     std::string_view command) {
  return enum_arg_read<AccountLang>(args, command, "lang");
}

}  // namespace quorel::records
