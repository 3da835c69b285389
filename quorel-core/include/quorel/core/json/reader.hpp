#pragma once
// The strict JSON pull reader: reads one document from text, token by token, without building a
// tree. Strict JSON only: UTF-8, no byte-order mark, no comments, no trailing commas, nothing but
// white space after the value. Objects and arrays a caller descends into may nest 127 deep;
// `skip_value` passes over a value of any depth without recursion, in linear time.
//
// Every failure text ends with " at line L column C": L counts from 1, C is the number of bytes
// read on that line (0 at the start of a line), so an empty text fails at line 1 column 0.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quorel/core/json/common.hpp"
#include "quorel/core/secret.hpp"

namespace quorel::core::json {

enum class JsonKind : std::uint8_t { Null, Bool, Number, String, Array, Object };

class JsonReader {
 public:
  static constexpr std::size_t kMaxDepth = 127;

  explicit JsonReader(std::string_view text) noexcept : text_(text) {}

  // Skips white space and tells the kind of the next value by its first byte.
  ReadResult<JsonKind> peek_kind();
  // Skips white space; when the next value is the literal null, consumes it and answers true.
  ReadResult<bool> null_take();

  ReadResult<bool> bool_read();
  ReadResult<JsonNumber> number_read();  // the number's text stays a view into the document
  // Replaces `out` with the unescaped string.
  ReadResult<void> string_read(std::string& out);
  ReadResult<void> string_read(core::SecretString& out);

  // Consumes "{" (one level of depth).
  ReadResult<void> object_begin();
  // Reads the next key into `out` and its colon; answers false after consuming the closing brace.
  ReadResult<bool> object_next(std::string& key);
  ReadResult<bool> object_next(core::SecretString& key);
  // Consumes the closing brace where nothing else may stand (the single-member enumeration
  // form); anything else there fails with "expected value".
  ReadResult<void> object_end();
  ReadResult<void> array_begin();
  // Positions at the next element; answers false after consuming the closing bracket.
  ReadResult<bool> array_next();

  // Passes over one complete value of any depth.
  ReadResult<void> skip_value();
  // Passes over one complete value as `json_value_read` would read it, building nothing: within
  // the depth limit, every number checked as `numbers` reads it, with the same failure texts.
  ReadResult<void> value_check(JsonNumbers numbers);
  // Reads the next value only to describe it in a failure ("string \"x\"", "integer `5`", "map").
  // Arrays and objects are described without being read.
  ReadResult<std::string> found_describe();
  // After the document's value: only white space may remain.
  ReadResult<void> finish();

  // A failure at the bytes read so far, or one byte further (the byte that was looked at).
  ReadError error(std::string_view reason) const { return error_at(pos_, reason); }
  ReadError error_peek(std::string_view reason) const {
    return error_at(pos_ < text_.size() ? pos_ + 1 : pos_, reason);
  }
  ReadError error_at(std::size_t offset, std::string_view reason) const;

  std::size_t offset() const noexcept { return pos_; }
  std::size_t depth() const noexcept { return depth_; }

 private:
  void skip_ws() noexcept;
  ReadResult<void> literal(std::string_view word);
  ReadResult<JsonNumber> number_scan();
  template <class Out>
  ReadResult<void> string_scan(Out* out);
  ReadResult<void> enter();
  template <class Key>
  ReadResult<bool> next_key(Key& key);
  ReadResult<void> skip(bool checked, JsonNumbers numbers);

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  std::bitset<kMaxDepth + 1> first_;  // per open level: no element read yet
};

// The value reading of an integer that the import files hold as floating point: minus zero, and
// integers whose magnitude no 64-bit type holds, become floats ("number out of range" when no
// double holds them). `n` must come from `reader`, which names the failure's position.
ReadResult<void> number_as_value(const JsonReader& reader, JsonNumber& n);

}  // namespace quorel::core::json
