#pragma once
// Reading records straight from the text of a state file (or of a server reply) with the pull
// reader: members in the order they come, a repeated member fails, unknown members are skipped
// whatever they hold, an array gives the members by position, and every failure carries its
// position. `value_read(JsonReader&, T&)` is the family of value readers; a record is read by
// `file_record_read` from a table of its members (`file_member<&R::field>(key, sort)`).

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/core/secret.hpp"
#include "quorel/records/enums.hpp"
#include "quorel/records/json.hpp"
#include "quorel/records/read_common.hpp"

namespace quorel::records {

// Scalars. Expectations: "a boolean", "u8", "u16", "u32", "u64", "i64", "a string".
ReadResult<void> value_read(JsonReader& r, bool& out);
ReadResult<void> value_read(JsonReader& r, std::uint8_t& out);
ReadResult<void> value_read(JsonReader& r, std::uint16_t& out);
ReadResult<void> value_read(JsonReader& r, std::uint32_t& out);
ReadResult<void> value_read(JsonReader& r, std::uint64_t& out);
ReadResult<void> value_read(JsonReader& r, std::int64_t& out);
ReadResult<void> value_read(JsonReader& r, std::string& out);
ReadResult<void> value_read(JsonReader& r, core::SecretString& out);
// A text taken as a file path unchanged.
ReadResult<void> value_read(JsonReader& r, std::filesystem::path& out);

// A value that is not of the expected kind: "invalid type: {found}, expected {expected}" at its end;
// with hide_value, {found} names only the kind (for members that hold a secret).
ReadError type_mismatch(JsonReader& r, std::string_view expected, bool hide_value = false);

// Null gives none; any other value is read as T.
template <class T>
ReadResult<void> value_read(JsonReader& r, std::optional<T>& out) {
  auto null = r.null_take();
  if (!null) return std::unexpected(std::move(null.error()));
  if (*null) {
    out.reset();
    return {};
  }
  T value{};
  QUOREL_READ_TRY(value_read(r, value));
  out = std::move(value);
  return {};
}

// A list in order, duplicates kept; the first failing element fails the list.
template <class T, class A>
ReadResult<void> list_read(JsonReader& r, std::vector<T, A>& out) {
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != JsonKind::Array) return std::unexpected(type_mismatch(r, "a sequence"));
  QUOREL_READ_TRY(r.array_begin());
  std::vector<T, A> list;
  for (;;) {
    auto more = r.array_next();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    T value{};
    QUOREL_READ_TRY(value_read(r, value));
    list.push_back(std::move(value));
  }
  out = std::move(list);
  return {};
}

template <class T, class A>
ReadResult<void> value_read(JsonReader& r, std::vector<T, A>& out) {
  return list_read(r, out);
}

// An object keyed by text: keys taken as they are, a repeated key replaced by its later entry.
template <class T>
ReadResult<void> value_read(JsonReader& r, std::map<std::string, T>& out) {
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != JsonKind::Object) return std::unexpected(type_mismatch(r, "a map"));
  QUOREL_READ_TRY(r.object_begin());
  std::map<std::string, T> map;
  std::string key;
  for (;;) {
    auto more = r.object_next(key);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) break;
    T value{};
    QUOREL_READ_TRY(value_read(r, value));
    map.insert_or_assign(key, std::move(value));
  }
  out = std::move(map);
  return {};
}

// An enumeration in file text: "name", or { "name" : null } (one level of depth).
template <Enumeration E>
ReadResult<E> enum_text_read(JsonReader& r) {
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  std::string name;
  if (*kind == JsonKind::String) {
    QUOREL_READ_TRY(r.string_read(name));
    auto e = enum_from_name<E>(name);
    if (!e) return std::unexpected(r.error(e.error()));
    return *e;
  }
  if (*kind != JsonKind::Object) return std::unexpected(r.error_peek("expected value"));
  QUOREL_READ_TRY(r.object_begin());
  auto more = r.object_next(name);
  if (!more) return std::unexpected(std::move(more.error()));
  if (!*more) return std::unexpected(r.error("expected value"));
  auto e = enum_from_name<E>(name);
  if (!e) return std::unexpected(r.error(e.error()));
  auto null = r.null_take();
  if (!null) return std::unexpected(std::move(null.error()));
  if (!*null) return std::unexpected(type_mismatch(r, "unit"));
  QUOREL_READ_TRY(r.object_end());
  return *e;
}

template <Enumeration E>
ReadResult<void> value_read(JsonReader& r, E& out) {
  auto e = enum_text_read<E>(r);
  if (!e) return std::unexpected(std::move(e.error()));
  out = *e;
  return {};
}

// ---- Records ----

template <class R>
struct FileMember {
  std::string_view key;
  MemberSort sort;
  // None: a place of the array form that this program does not read (its value is skipped);
  // such a place has no key.
  ReadResult<void> (*read)(R& record, JsonReader& reader);
};

namespace detail {
template <class M>
struct FieldOf;
template <class R, class T>
struct FieldOf<T R::*> {
  using Record = R;
};
}  // namespace detail

template <auto Field>
constexpr FileMember<typename detail::FieldOf<decltype(Field)>::Record> file_member(std::string_view key,
                                                                                   MemberSort sort) {
  using R = typename detail::FieldOf<decltype(Field)>::Record;
  return {key, sort, [](R& rec, JsonReader& r) -> ReadResult<void> { return value_read(r, rec.*Field); }};
}

// A place of the array form that is not read; it may be left out at the end of the array.
template <class R>
constexpr FileMember<R> unread_place() {
  return {{}, MemberSort::OptionalDefaulted, nullptr};
}

// The position of the member named exactly `key` (bytes, case included), or none.
template <class R, std::size_t N>
constexpr std::optional<std::size_t> member_position(std::string_view key,
                                                     const std::array<FileMember<R>, N>& members) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (members[i].read != nullptr && members[i].key == key) return i;
  }
  return std::nullopt;
}

// Reads the record `name` at the reader's position, as an object or an array.
template <class R, std::size_t N>
ReadResult<void> file_record_read(JsonReader& r, R& out, const std::array<FileMember<R>, N>& members,
                                  std::string_view name) {
  static_assert(N <= 64);
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind == JsonKind::Object) {
    QUOREL_READ_TRY(r.object_begin());
    std::uint64_t seen = 0;
    std::string key;
    for (;;) {
      auto more = r.object_next(key);
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      const auto position = member_position(key, members);
      if (!position) {
        QUOREL_READ_TRY(r.skip_value());
        continue;
      }
      const std::size_t i = *position;
      if ((seen & (std::uint64_t{1} << i)) != 0) return std::unexpected(r.error(duplicate_field_text(members[i].key)));
      QUOREL_READ_TRY(members[i].read(out, r));
      seen |= std::uint64_t{1} << i;
    }
    for (std::size_t i = 0; i < N; ++i) {
      if ((seen & (std::uint64_t{1} << i)) == 0 && members[i].sort == MemberSort::Required)
        return std::unexpected(r.error(missing_field_text(members[i].key)));
    }
    return {};
  }
  if (*kind == JsonKind::Array) {
    QUOREL_READ_TRY(r.array_begin());
    std::size_t count = 0;
    for (;;) {
      auto more = r.array_next();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) break;
      if (count >= N || members[count].read == nullptr) {
        QUOREL_READ_TRY(r.skip_value());
      } else {
        QUOREL_READ_TRY(members[count].read(out, r));
      }
      ++count;
    }
    if (count > N) return std::unexpected(r.error(invalid_length_text(count, "fewer elements in array")));
    for (std::size_t i = count; i < N; ++i) {
      if (!member_may_end_array(members[i].sort))
        return std::unexpected(r.error(invalid_length_text(count, struct_length_expected(name, N))));
    }
    return {};
  }
  return std::unexpected(type_mismatch(r, struct_expected(name)));
}

// One whole document: the value read by `read` (JsonReader&, T&), then nothing but white space.
template <class T, class F>
ReadResult<T> document_read(std::string_view text, F&& read) {
  JsonReader r(text);
  T out{};
  QUOREL_READ_TRY(read(r, out));
  QUOREL_READ_TRY(r.finish());
  return out;
}

// One whole document holding the record `name`.
template <class R, std::size_t N>
ReadResult<R> file_document_read(std::string_view text, const std::array<FileMember<R>, N>& members,
                                 std::string_view name) {
  return document_read<R>(text, [&](JsonReader& r, R& out) { return file_record_read(r, out, members, name); });
}

}  // namespace quorel::records
