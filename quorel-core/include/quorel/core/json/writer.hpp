#pragma once
// The one JSON writer: a single pass that appends to a byte buffer, in compact style (replies,
// events, the attempt counter) or pretty style (state files: line breaks, two-space indent).
//
// A record writer opens an object, writes one entry per field in field order with `entry_write`,
// and closes the object. `value_write` is the family of value writers, one overload per value
// type; a record becomes writable as a value (and so as an entry, a list element or an optional)
// by declaring `void value_write(JsonWriter&, const Record&)` in its namespace. Integers are
// written from their fixed-width types (std::uint8_t ... std::uint64_t, std::int64_t); a plain
// int has no writer on purpose, so a field's width is always chosen.
//
// The buffer is a wiping text: replies can carry revealed secrets, and every block the buffer
// outgrows is wiped before it is freed.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/core/secret.hpp"

namespace quorel::core::json {

enum class JsonStyle : std::uint8_t { Compact, Pretty };

// Where a writer's bytes go: appended to a buffer, or only counted (the measuring pass of a writer
// that allocates its output once, at the exact size). The count saturates at the largest value.
class JsonOut {
 public:
  explicit JsonOut(core::SecretString* buffer) noexcept : buffer_(buffer) {}
  void append(std::string_view text);
  void push_back(char c);
  std::uint64_t count() const noexcept { return count_; }
  core::SecretString* buffer() const noexcept { return buffer_; }

 private:
  core::SecretString* buffer_;  // none: count only
  std::uint64_t count_ = 0;
};

// The tag of a writer that only counts.
struct JsonCountOnly {};

class JsonWriter {
 public:
  // Appends to `out`; the writer keeps a reference, so `out` must outlive it. An empty buffer gets
  // a small first block; one the caller sized already is left as it is.
  explicit JsonWriter(core::SecretString& out, JsonStyle style = JsonStyle::Compact);
  // Writes nothing: only adds up the lengths of what the same calls would append.
  JsonWriter(JsonCountOnly, JsonStyle style);

  JsonStyle style() const noexcept { return style_; }
  // The buffer of a writer made with one (never called on a counting writer).
  core::SecretString& buffer() noexcept { return *out_.buffer(); }
  // The bytes this writer has written (or counted) so far.
  std::uint64_t written() const noexcept { return out_.count(); }
  // Appends text as it is (a number's own text).
  void raw(std::string_view text) { out_.append(text); }

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Starts an entry of the open object: separator, indent, the key, the colon.
  void key(std::string_view key);
  // Starts an element of the open array: separator and indent.
  void element();

  void null_value();
  void bool_value(bool v);
  void u64_value(std::uint64_t v);
  void i64_value(std::int64_t v);
  void f64_value(double v);  // null when not finite
  void string_value(std::string_view text);
  void char_value(char32_t c);

 private:
  void separate();

  JsonOut out_;
  JsonStyle style_;
  std::vector<bool> has_entries_;  // one flag per open object or array
};

// Appends `text` as a JSON string: quotes, the two-character escapes for " \ \b \t \n \f \r,
// \u00xx (lower case) for the other controls, every other character as its UTF-8 bytes.
// A byte sequence that is not UTF-8 is written as U+FFFD, one per maximal invalid subpart.
void json_string_append(core::SecretString& out, std::string_view text);

// The value writers.
void value_write(JsonWriter& w, bool v);
void value_write(JsonWriter& w, std::uint8_t v);
void value_write(JsonWriter& w, std::uint16_t v);
void value_write(JsonWriter& w, std::uint32_t v);
void value_write(JsonWriter& w, std::uint64_t v);
void value_write(JsonWriter& w, std::int64_t v);
void value_write(JsonWriter& w, double v);
void value_write(JsonWriter& w, char32_t c);
void value_write(JsonWriter& w, std::string_view text);
void value_write(JsonWriter& w, const char* text);
void value_write(JsonWriter& w, const std::string& text);
void value_write(JsonWriter& w, const core::SecretString& text);
void value_write(JsonWriter& w, std::nullopt_t);

template <class T>
void value_write(JsonWriter& w, const std::optional<T>& v) {
  if (v) {
    value_write(w, *v);
  } else {
    w.null_value();
  }
}

template <class T, class A>
void value_write(JsonWriter& w, const std::vector<T, A>& list) {
  w.begin_array();
  for (const auto& element : list) {
    w.element();
    value_write(w, element);
  }
  w.end_array();
}

// The maps of the state files: std::map orders its text keys byte by byte.
template <class T>
void value_write(JsonWriter& w, const std::map<std::string, T>& map) {
  w.begin_object();
  for (const auto& [key, value] : map) {
    w.key(key);
    value_write(w, value);
  }
  w.end_object();
}

// One entry of the open object.
template <class T>
void entry_write(JsonWriter& w, std::string_view key, const T& value) {
  w.key(key);
  value_write(w, value);
}

// A list of file paths ("external" and "hidden" of "vaults.json"). A path that is not valid
// UTF-8 stops the writing with "path contains invalid UTF-8 characters"; the caller discards
// the partial buffer.
std::expected<void, std::string> registry_paths_write(JsonWriter& w, std::string_view key,
                                                      std::span<const std::filesystem::path> paths);

}  // namespace quorel::core::json
