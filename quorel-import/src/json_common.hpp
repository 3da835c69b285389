#pragma once
// Shared reading of the JSON exports: the top record's members, and the typed reading of parsed
// values. A reading failure carries no text: it becomes a warning holding only the record number.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quorel/core/item.hpp"
#include "quorel/core/json/reader.hpp"
#include "quorel/core/json/value.hpp"

namespace quorel::import::detail {

namespace json = core::json;
using json::JsonKind;
using json::JsonValue;

// A text member: null gives absent, a string a copy, anything else fails.
inline bool opt_text_read(const JsonValue& v, core::OptText& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (v.kind() != JsonKind::String) return false;
  out.emplace(v.as_string().view());
  return true;
}

// A required string.
inline bool text_read(const JsonValue& v, core::SecretString& out) {
  if (v.kind() != JsonKind::String) return false;
  out.assign(v.as_string().view());
  return true;
}

// A number held as a non-negative integer no larger than `max`.
inline bool unsigned_read(const JsonValue& v, std::uint64_t max, std::uint64_t& out) {
  if (v.kind() != JsonKind::Number) return false;
  const json::JsonNumber n = v.as_number();
  if (n.sort != json::NumberSort::NonNegative || n.overflow || n.magnitude > max) return false;
  out = n.magnitude;
  return true;
}

// A number held as an integer in the signed 64-bit range.
inline bool i64_read(const JsonValue& v, std::int64_t& out) {
  if (v.kind() != JsonKind::Number) return false;
  const json::JsonNumber n = v.as_number();
  if (n.overflow) return false;
  if (n.sort == json::NumberSort::NonNegative) {
    if (n.magnitude > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(n.magnitude);
    return true;
  }
  if (n.sort == json::NumberSort::Negative) {
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
    if (n.magnitude > kLimit) return false;
    out = n.magnitude == kLimit ? INT64_MIN : -static_cast<std::int64_t>(n.magnitude);
    return true;
  }
  return false;
}

// The top record of a JSON export: members by name (any order, each at most once, others skipped)
// or by position in an array. `member(index, reader)` reads member `index` at the reader's position
// and answers false on failure. `names` gives the members in declared order.
// Answers the number of members given in array form (all of them in object form), or none.
template <std::size_t N, class OnMember>
std::optional<std::size_t> top_record_read(std::string_view text, const std::string_view (&names)[N],
                                           OnMember member) {
  json::JsonReader r(text);
  auto kind = r.peek_kind();
  if (!kind) return std::nullopt;
  std::size_t count = 0;
  if (*kind == JsonKind::Object) {
    if (!r.object_begin()) return std::nullopt;
    bool seen[N] = {};
    std::string key;
    for (;;) {
      auto more = r.object_next(key);
      if (!more) return std::nullopt;
      if (!*more) break;
      std::size_t index = N;
      for (std::size_t i = 0; i < N; ++i)
        if (key == names[i]) index = i;
      if (index == N) {
        // Read whole rather than skipped, so that the nesting limit holds here too.
        if (!json::json_value_read(r, json::JsonNumbers::AsValues)) return std::nullopt;
        continue;
      }
      if (seen[index]) return std::nullopt;
      seen[index] = true;
      if (!member(index, r)) return std::nullopt;
    }
    count = N;
  } else if (*kind == JsonKind::Array) {
    if (!r.array_begin()) return std::nullopt;
    for (;;) {
      auto more = r.array_next();
      if (!more) return std::nullopt;
      if (!*more) break;
      if (count == N) return std::nullopt;
      if (!member(count, r)) return std::nullopt;
      ++count;
    }
  } else {
    return std::nullopt;
  }
  if (!r.finish()) return std::nullopt;
  return count;
}

// A list member of the top record: an array read whole as a parsed value; null or another kind fails.
inline bool top_array_read(json::JsonReader& r, JsonValue& out) {
  auto kind = r.peek_kind();
  if (!kind || *kind != JsonKind::Array) return false;
  auto v = json::json_value_read(r, json::JsonNumbers::AsValues);
  if (!v) return false;
  out = std::move(*v);
  return true;
}

// The parsed strings of an element the reader owns, overwritten once the element has been read.
inline void element_wipe(const JsonValue& element) noexcept {
  const_cast<JsonValue&>(element).strings_wipe();
}

// A record read member by member from an object (by name, others passed over) or from an array
// (by position, at most `n` elements). `index_of(name)` gives a member's position or n.
template <class IndexOf, class ReadMember>
bool record_read(const JsonValue& v, std::size_t n, IndexOf index_of, ReadMember read_member,
                 std::size_t min_elements = 0) {
  if (v.kind() == JsonKind::Object) {
    for (const auto& m : v.members()) {
      const std::size_t i = index_of(m.key.view());
      if (i < n && !read_member(i, m.value)) return false;
    }
    return true;
  }
  if (v.kind() == JsonKind::Array) {
    const auto elements = v.elements();
    if (elements.size() > n || elements.size() < min_elements) return false;
    for (std::size_t i = 0; i < elements.size(); ++i)
      if (!read_member(i, elements[i])) return false;
    return true;
  }
  return false;
}

template <std::size_t N>
std::size_t name_index(const std::string_view (&names)[N], std::string_view name) noexcept {
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return i;
  return N;
}

}  // namespace quorel::import::detail
