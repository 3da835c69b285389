#pragma once
// Shared reading of the JSON exports. The document is checked once as a whole without building
// anything (`top_record_read`), then its folder and item records are read one at a time where
// they stand in the text (`JsonNode`), so that a value the readers pass over costs no memory.
// The record readers are written once over a value type: `JsonNode` for the import, the parsed
// `JsonValue` for the public record readers. A reading failure carries no text: it becomes a
// warning holding only the record number.

#include <array>
#include <cstdint>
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

// A value of a document that passed `top_record_read`'s check, read from the text when asked.
// Holds the document and the offset of the value's first byte.
class JsonNode {
 public:
  JsonNode(std::string_view doc, std::size_t offset) noexcept : doc_(doc), offset_(offset) {}

  JsonKind kind() const noexcept {
    switch (doc_[offset_]) {
      case 'n': return JsonKind::Null;
      case 't':
      case 'f': return JsonKind::Bool;
      case '"': return JsonKind::String;
      case '[': return JsonKind::Array;
      case '{': return JsonKind::Object;
      default: return JsonKind::Number;
    }
  }
  bool is_null() const noexcept { return kind() == JsonKind::Null; }
  bool as_bool() const noexcept { return doc_[offset_] == 't'; }
  // As the import files hold numbers (minus zero and too wide integers as floats); the number's
  // text stays a view into the document.
  json::JsonNumber as_number() const {
    json::JsonReader r = reader();
    auto n = r.number_read();
    if (!n) return {};
    if (!json::number_as_value(r, *n)) return {};
    return *n;
  }
  // Replaces `out` with the unescaped string.
  template <class Out>
  void string_read(Out& out) const {
    json::JsonReader r = reader();
    if (!r.string_read(out)) out.clear();
  }
  core::SecretString as_string() const {
    core::SecretString s;
    string_read(s);
    return s;
  }
  // A reader positioned at the value (its positions count from the value, not the document).
  json::JsonReader reader() const noexcept { return json::JsonReader(doc_.substr(offset_)); }
  JsonNode at(std::size_t relative) const noexcept { return JsonNode(doc_, offset_ + relative); }

 private:
  std::string_view doc_;
  std::size_t offset_;
};

// ---- the operations the record readers use, for both value types ----

// Calls f(element) for each element of an array in order; stops with false when f answers false.
template <class F>
bool elements_each(const JsonValue& v, F f) {
  for (const auto& e : v.elements())
    if (!f(e)) return false;
  return true;
}
template <class F>
bool elements_each(const JsonNode& v, F f) {
  json::JsonReader r = v.reader();
  if (!r.array_begin()) return false;
  for (;;) {
    auto more = r.array_next();
    if (!more) return false;
    if (!*more) return true;
    if (!f(v.at(r.offset()))) return false;
    if (!r.skip_value()) return false;
  }
}

inline std::size_t element_count(const JsonValue& v) noexcept { return v.elements().size(); }
inline std::size_t element_count(const JsonNode& v) {
  std::size_t n = 0;
  elements_each(v, [&](const JsonNode&) {
    ++n;
    return true;
  });
  return n;
}

// Calls f(key, value) for each member of an object: for a parsed value once per key (the later
// value of a repeated key), for a node in the text's order, repeats included.
template <class F>
void members_each(const JsonValue& v, F f) {
  for (const auto& m : v.members()) f(m.key.view(), m.value);
}
template <class F>
void members_each(const JsonNode& v, F f) {
  json::JsonReader r = v.reader();
  if (!r.object_begin()) return;
  core::SecretString key;
  for (;;) {
    auto more = r.object_next(key);
    if (!more || !*more) return;
    (void)r.peek_kind();  // to the value's first byte
    f(key.view(), v.at(r.offset()));
    if (!r.skip_value()) return;
  }
}

// The member with this key (the later one of a repeated key), or none.
inline const JsonValue* member_find(const JsonValue& v, std::string_view key) noexcept { return v.find(key); }
inline std::optional<JsonNode> member_find(const JsonNode& v, std::string_view key) {
  std::optional<JsonNode> found;
  members_each(v, [&](std::string_view k, const JsonNode& m) {
    if (k == key) found = m;
  });
  return found;
}

// An object of exactly one member (once repeated keys are merged): its key and value.
inline bool single_member(const JsonValue& v, core::SecretString& key, const JsonValue*& value) {
  if (v.members().size() != 1) return false;
  key.assign(v.members()[0].key.view());
  value = &v.members()[0].value;
  return true;
}
inline bool single_member(const JsonNode& v, core::SecretString& key, std::optional<JsonNode>& value) {
  bool one = true;
  members_each(v, [&](std::string_view k, const JsonNode& m) {
    if (!value) {
      key.assign(k);
    } else if (k != key.view()) {
      one = false;
    }
    value = m;
  });
  return one && value.has_value();
}

inline void text_copy(const JsonValue& v, core::SecretString& out) { out.assign(v.as_string().view()); }
inline void text_copy(const JsonNode& v, core::SecretString& out) { v.string_read(out); }
inline void text_copy(const JsonValue& v, std::string& out) { out.assign(v.as_string().view()); }
inline void text_copy(const JsonNode& v, std::string& out) { v.string_read(out); }

// A text member: null gives absent, a string a copy, anything else fails.
template <class V>
bool opt_text_read(const V& v, core::OptText& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (v.kind() != JsonKind::String) return false;
  out.emplace();
  text_copy(v, *out);
  return true;
}

// A required string.
template <class V>
bool text_read(const V& v, core::SecretString& out) {
  if (v.kind() != JsonKind::String) return false;
  text_copy(v, out);
  return true;
}

// A number held as a non-negative integer no larger than `max`.
template <class V>
bool unsigned_read(const V& v, std::uint64_t max, std::uint64_t& out) {
  if (v.kind() != JsonKind::Number) return false;
  const json::JsonNumber n = v.as_number();
  if (n.sort != json::NumberSort::NonNegative || n.overflow || n.magnitude > max) return false;
  out = n.magnitude;
  return true;
}

// A number held as an integer in the signed 64-bit range.
template <class V>
bool i64_read(const V& v, std::int64_t& out) {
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

// The top record of a JSON export: members by name (any order, each at most once, others passed
// over) or by position in an array. The whole document is checked as the tree reading would
// check it (nesting limit, numbers as the import files hold them, nothing after the value), but
// nothing is built for what is passed over. `member(index, reader)` reads member `index` at the
// reader's position and answers false on failure. `names` gives the members in declared order.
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
        if (!r.value_check(json::JsonNumbers::AsValues)) return std::nullopt;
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

// A list member of the top record: an array, checked and passed over; `out` notes where it stands
// in `text` (the document the reader reads). Null or another kind fails.
inline bool top_array_read(std::string_view text, json::JsonReader& r, std::optional<JsonNode>& out) {
  auto kind = r.peek_kind();
  if (!kind || *kind != JsonKind::Array) return false;
  out.emplace(text, r.offset());
  return r.value_check(json::JsonNumbers::AsValues).has_value();
}

// A record read member by member from an object (by name, others passed over) or from an array
// (by position, at most `n` elements). `index_of(name)` gives a member's position or n. Of a
// repeated name only the later value is read.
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

inline constexpr std::size_t kMaxRecordMembers = 24;

template <class IndexOf, class ReadMember>
bool record_read(const JsonNode& v, std::size_t n, IndexOf index_of, ReadMember read_member,
                 std::size_t min_elements = 0) {
  if (v.kind() == JsonKind::Object) {
    // The later value of a repeated name is the one read: first find where each one stands.
    std::array<std::optional<JsonNode>, kMaxRecordMembers> last;
    members_each(v, [&](std::string_view key, const JsonNode& m) {
      const std::size_t i = index_of(key);
      if (i < n) last[i] = m;
    });
    for (std::size_t i = 0; i < n; ++i)
      if (last[i] && !read_member(i, *last[i])) return false;
    return true;
  }
  if (v.kind() == JsonKind::Array) {
    const std::size_t count = element_count(v);
    if (count > n || count < min_elements) return false;
    std::size_t i = 0;
    return elements_each(v, [&](const JsonNode& e) { return read_member(i++, e); });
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
