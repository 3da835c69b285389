#pragma once
// A parsed JSON value, as the command arguments and the imported files arrive: every text (and
// every number's text) is held in wiping storage, since any of them may be a password, a PIN or a
// Secret Key. An object's members are kept in ascending byte order of their keys, one per key:
// when the text repeats a key, the later value is the one kept. Arrays and objects nest at most
// 127 deep.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "quorel/core/json/common.hpp"
#include "quorel/core/json/reader.hpp"
#include "quorel/core/json/writer.hpp"
#include "quorel/core/secret.hpp"

namespace quorel::core::json {

struct JsonMember;

class JsonValue {
 public:
  JsonValue() = default;  // null
  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;
  ~JsonValue();

  static JsonValue boolean(bool b);
  static JsonValue string(std::string_view text);
  // `number` must come from a reader; its text is copied.
  static JsonValue number(const JsonNumber& n);
  static JsonValue array(std::vector<JsonValue, core::WipingAllocator<JsonValue>> elements);
  // Sorts the members by key; of equal keys the later one stays.
  static JsonValue object(std::vector<JsonMember, core::WipingAllocator<JsonMember>> members);

  JsonKind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == JsonKind::Null; }
  bool as_bool() const noexcept { return bool_; }
  JsonNumber as_number() const noexcept;
  const core::SecretString& as_string() const noexcept { return text_; }
  std::span<const JsonValue> elements() const noexcept;
  std::span<const JsonMember> members() const noexcept;
  // The member with this key, or nullptr (also when this is not an object).
  const JsonValue* find(std::string_view key) const noexcept;

  // Overwrites the buffer of every string in the tree with zeros (its whole capacity) and empties
  // the string. Keys, numbers and the tree's shape stay; nothing is released.
  void strings_wipe() noexcept;

 private:
  JsonKind kind_ = JsonKind::Null;
  bool bool_ = false;
  NumberSort sort_ = NumberSort::NonNegative;
  bool overflow_ = false;
  std::uint64_t magnitude_ = 0;
  double float_ = 0.0;
  core::SecretString text_;  // the string, or the number as written
  std::vector<JsonValue, core::WipingAllocator<JsonValue>> elements_;
  std::vector<JsonMember, core::WipingAllocator<JsonMember>> members_;
};

struct JsonMember {
  core::SecretString key;
  JsonValue value;
};

// Parses one complete document (positions in its failure texts).
ReadResult<JsonValue> json_parse(std::string_view text, JsonNumbers numbers = JsonNumbers::AsWritten);
// Reads the value at the reader's position as a whole (within the reader's depth limit).
ReadResult<JsonValue> json_value_read(JsonReader& reader, JsonNumbers numbers = JsonNumbers::AsWritten);

// How a value is described in a failure text: "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string found_describe(const JsonValue& v);

// The same, without the value itself ("integer", "floating point", "boolean"): for members that
// hold a secret, whose refusal text must not repeat what was sent.
std::string found_kind_describe(const JsonValue& v);

// Writes the value back (integers as written, floats in the writer's form).
void value_write(JsonWriter& w, const JsonValue& v);

}  // namespace quorel::core::json
