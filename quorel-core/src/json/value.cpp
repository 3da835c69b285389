/*
 * Holds a JSON value as a tree, builds it from a JsonReader and writes it back through a
 * JsonWriter. json_parse runs json_value_read, which calls itself for nested values and passes
 * finished parts to the JsonValue factories, then checks that the text has ended. Objects are
 * sorted by key with duplicates dropped when they are built, and find depends on that order.
 * Values may be secrets, so containers use a wiping allocator and the describe functions differ in
 * how much content they reveal.
 */
#include "quorel/core/json/value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace quorel::core::json {

// Spelled out because the class declares its own destructor, which would otherwise suppress the
// implicit moves. A move copies plain numeric fields, so the source still holds its number until
// its own destructor wipes it.
JsonValue::JsonValue(const JsonValue&) = default;
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;

JsonValue::~JsonValue() {
  // A number may be a PIN sent as digits.
  core::secure_wipe(&magnitude_, sizeof magnitude_);
  core::secure_wipe(&float_, sizeof float_);
}

JsonValue JsonValue::boolean(bool b) {
  JsonValue v;
  v.kind_ = JsonKind::Bool;
  v.bool_ = b;
  return v;
}

JsonValue JsonValue::string(std::string_view text) {
  JsonValue v;
  v.kind_ = JsonKind::String;
  v.text_.assign(text);
  return v;
}

// Keeps the digits as written next to the parsed fields, so that value_write can give an integer
// back unchanged, even one wider than 64 bits.
JsonValue JsonValue::number(const JsonNumber& n) {
  JsonValue v;
  v.kind_ = JsonKind::Number;
  v.sort_ = n.sort;
  v.overflow_ = n.overflow;
  v.magnitude_ = n.magnitude;
  v.float_ = n.value;
  v.text_.assign(n.text);
  return v;
}

JsonValue JsonValue::array(std::vector<JsonValue, core::WipingAllocator<JsonValue>> elements) {
  JsonValue v;
  v.kind_ = JsonKind::Array;
  v.elements_ = std::move(elements);
  return v;
}

JsonValue JsonValue::object(std::vector<JsonMember, core::WipingAllocator<JsonMember>> members) {
  JsonValue v;
  v.kind_ = JsonKind::Object;
  // The sort must be stable: equal keys stay in text order, which lets the loop below pick the
  // last one. {"b":1,"a":2,"b":3} sorts to a:2, b:1, b:3 and ends as a:2, b:3.
  std::stable_sort(members.begin(), members.end(),
                   [](const JsonMember& a, const JsonMember& b) { return a.key.view() < b.key.view(); });
  // Of a run of equal keys keep the last, which came last in the text.
  std::vector<JsonMember, core::WipingAllocator<JsonMember>> unique;
  unique.reserve(members.size());
  for (std::size_t i = 0; i < members.size(); ++i) {
    // Looks one ahead, at a member not yet moved from. Comparing with the previous one would read
    // a key that may already have been moved out.
    if (i + 1 < members.size() && members[i + 1].key.view() == members[i].key.view()) continue;
    unique.push_back(std::move(members[i]));
  }
  v.members_ = std::move(unique);
  return v;
}

// The text in the result is a view into this value, so it must not outlive it or a change to it.
JsonNumber JsonValue::as_number() const noexcept {
  JsonNumber n;
  n.sort = sort_;
  n.text = text_.view();
  n.magnitude = magnitude_;
  n.overflow = overflow_;
  n.value = float_;
  return n;
}

std::span<const JsonValue> JsonValue::elements() const noexcept { return elements_; }
std::span<const JsonMember> JsonValue::members() const noexcept { return members_; }

// A binary search, valid because object() leaves the members sorted and unique. Returns null when
// the key is absent; otherwise the pointer leads into this value and lasts no longer than its
// member.
const JsonValue* JsonValue::find(std::string_view key) const noexcept {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const JsonMember& m, std::string_view k) { return m.key.view() < k; });
  if (it == members_.end() || it->key.view() != key) return nullptr;
  return &it->value;
}

// Empties the strings in the whole tree but leaves its shape, object keys and numbers in place.
void JsonValue::strings_wipe() noexcept {
  switch (kind_) {
    case JsonKind::String:
      // Wipes the full capacity, not just the current length, to cover bytes left over from a
      // longer earlier content. It must come before clear().
      secure_wipe(text_.data(), text_.capacity());
      text_.clear();
      return;
    case JsonKind::Array:
      for (auto& e : elements_) e.strings_wipe();
      return;
    case JsonKind::Object:
      for (auto& m : members_) m.value.strings_wipe();
      return;
    default:
      return;
  }
}


// Recursion is bounded by the reader: array_begin and object_begin fail at its depth limit before
// another level is entered. On failure the parts built so far are destroyed and the error is
// passed up.
ReadResult<JsonValue> json_value_read(JsonReader& reader, JsonNumbers numbers) {
  auto kind = reader.peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  switch (*kind) {
    case JsonKind::Null: {
      auto n = reader.null_take();
      if (!n) return std::unexpected(std::move(n.error()));
      return JsonValue{};
    }
    case JsonKind::Bool: {
      auto b = reader.bool_read();
      if (!b) return std::unexpected(std::move(b.error()));
      return JsonValue::boolean(*b);
    }
    case JsonKind::Number: {
      auto n = reader.number_read();
      if (!n) return std::unexpected(std::move(n.error()));
      // With AsValues, minus zero and integers too wide for 64 bits become floats, so value_write
      // later prints them from the double and not from their digits.
      if (numbers == JsonNumbers::AsValues) QUOREL_READ_TRY(number_as_value(reader, *n));
      return JsonValue::number(*n);
    }
    case JsonKind::String: {
      // The decoded string passes through a SecretString rather than a plain one, as it may be a
      // password.
      core::SecretString s;
      QUOREL_READ_TRY(reader.string_read(s));
      JsonValue v = JsonValue::string(s.view());
      return v;
    }
    case JsonKind::Array: {
      QUOREL_READ_TRY(reader.array_begin());
      std::vector<JsonValue, core::WipingAllocator<JsonValue>> elements;
      for (;;) {
        auto more = reader.array_next();
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto element = json_value_read(reader, numbers);
        if (!element) return std::unexpected(std::move(element.error()));
        elements.push_back(std::move(*element));
      }
      return JsonValue::array(std::move(elements));
    }
    case JsonKind::Object: {
      QUOREL_READ_TRY(reader.object_begin());
      std::vector<JsonMember, core::WipingAllocator<JsonMember>> members;
      for (;;) {
        // A fresh member each turn, since the last one was moved into the vector.
        JsonMember m;
        auto more = reader.object_next(m.key);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) break;
        auto value = json_value_read(reader, numbers);
        if (!value) return std::unexpected(std::move(value.error()));
        m.value = std::move(*value);
        members.push_back(std::move(m));
      }
      return JsonValue::object(std::move(members));
    }
  }
  return JsonValue{};
}

ReadResult<JsonValue> json_parse(std::string_view text, JsonNumbers numbers) {
  JsonReader reader(text);
  auto v = json_value_read(reader, numbers);
  if (!v) return v;
  // Without this, text such as {} x would be accepted on the strength of its first value.
  QUOREL_READ_TRY(reader.finish());
  return v;
}

// Numbers and strings appear here with their content. Where that may be secret,
// found_kind_describe names the kind alone.
std::string found_describe(const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::Null:
      return "null";
    case JsonKind::Bool:
      return found_bool(v.as_bool());
    case JsonKind::Number:
      return found_number(v.as_number());
    case JsonKind::String:
      return found_string(v.as_string().view());
    case JsonKind::Array:
      return "sequence";
    case JsonKind::Object:
      return "map";
  }
  return "map";
}

std::string found_kind_describe(const JsonValue& v) {
  // Named from the kind alone: the value is never written out, not even into a scratch buffer.
  switch (v.kind()) {
    case JsonKind::Bool:
      return "boolean";
    case JsonKind::Number:
      return v.as_number().sort == NumberSort::Float ? "floating point" : "integer";
    case JsonKind::String:
      return "string";
    default:
      // Just null, arrays and objects get here, and their descriptions are fixed words without
      // content.
      return found_describe(v);
  }
}

// Writes members in the sorted order object() gave them, not in that of the source text.
void value_write(JsonWriter& w, const JsonValue& v) {
  switch (v.kind()) {
    case JsonKind::Null:
      w.null_value();
      return;
    case JsonKind::Bool:
      w.bool_value(v.as_bool());
      return;
    case JsonKind::Number: {
      const JsonNumber n = v.as_number();
      if (n.sort == NumberSort::Float) {
        w.f64_value(n.value);
      } else {
        // Integers go out as their original digits, so 18446744073709551616 read with AsWritten
        // returns unchanged although it overflows magnitude.
        w.raw(n.text);
      }
      return;
    }
    case JsonKind::String:
      w.string_value(v.as_string().view());
      return;
    case JsonKind::Array:
      w.begin_array();
      for (const auto& e : v.elements()) {
        // The writer is told of each element before its value, as key() does for members.
        w.element();
        value_write(w, e);
      }
      w.end_array();
      return;
    case JsonKind::Object:
      w.begin_object();
      for (const auto& m : v.members()) {
        w.key(m.key.view());
        value_write(w, m.value);
      }
      w.end_object();
      return;
  }
}

}  // namespace quorel::core::json
