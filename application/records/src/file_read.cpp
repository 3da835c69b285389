/*
 * Reads single JSON values from a streaming reader into typed outputs, and refuses a value of the
 * wrong kind with a text that says what was found and what was expected. Every reader peeks at the
 * kind first, so a mismatch is reported before the value is read as something it is not. The
 * unsigned widths share one template and the two string types another.
 */
#include "quorel/records/file_read.hpp"

#include <limits>

namespace quorel::records {

namespace {

template <class T>
ReadResult<void> unsigned_text_read(JsonReader& r, T& out, std::string_view expected) {
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != JsonKind::Number) return std::unexpected(type_mismatch(r, expected));
  auto num = r.number_read();
  if (!num) return std::unexpected(std::move(num.error()));
  // The maximum of T is the bound, so for u8 255 passes and 256 is refused; the narrowing cast
  // below therefore loses nothing.
  auto n = number_unsigned(*num, std::numeric_limits<T>::max(), expected);
  if (!n) return std::unexpected(r.error(n.error()));
  out = static_cast<T>(*n);
  return {};
}

template <class S>
ReadResult<void> text_read(JsonReader& r, S& out) {
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  // A secret member's refusal names the kind of value found, never the value itself.
  if (*kind != JsonKind::String)
    return std::unexpected(type_mismatch(r, "a string", std::is_same_v<S, core::SecretString>));
  // Reads straight into the caller's string, so no ordinary std::string copy of a secret is made
  // here.
  return r.string_read(out);
}

}  // namespace

ReadError type_mismatch(JsonReader& r, std::string_view expected, bool hide_value) {
  // Taken first because found_describe may move the reader. An unchanged offset means nothing was
  // consumed, and the error then goes one byte on: a value starting at 12 is reported at 13.
  const std::size_t at = r.offset();
  auto found = r.found_describe();
  // A value too broken to describe gives its own error in place of the mismatch.
  if (!found) return std::move(found.error());
  // Arrays and objects are described from their first byte.
  const std::size_t end = r.offset() == at ? r.offset() + 1 : r.offset();
  return r.error_at(end, invalid_type_text(hide_value ? found_without_value(std::move(*found)) : *found, expected));
}

ReadResult<void> value_read(JsonReader& r, bool& out) {
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != JsonKind::Bool) return std::unexpected(type_mismatch(r, "a boolean"));
  auto b = r.bool_read();
  if (!b) return std::unexpected(std::move(b.error()));
  out = *b;
  return {};
}

ReadResult<void> value_read(JsonReader& r, std::uint8_t& out) { return unsigned_text_read(r, out, "u8"); }
ReadResult<void> value_read(JsonReader& r, std::uint16_t& out) { return unsigned_text_read(r, out, "u16"); }
ReadResult<void> value_read(JsonReader& r, std::uint32_t& out) { return unsigned_text_read(r, out, "u32"); }
ReadResult<void> value_read(JsonReader& r, std::uint64_t& out) { return unsigned_text_read(r, out, "u64"); }

ReadResult<void> value_read(JsonReader& r, std::int64_t& out) {
  auto kind = r.peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (*kind != JsonKind::Number) return std::unexpected(type_mismatch(r, "i64"));
  auto num = r.number_read();
  if (!num) return std::unexpected(std::move(num.error()));
  auto n = number_signed(*num, "i64");
  if (!n) return std::unexpected(r.error(n.error()));
  out = *n;
  return {};
}

ReadResult<void> value_read(JsonReader& r, std::string& out) { return text_read(r, out); }
ReadResult<void> value_read(JsonReader& r, core::SecretString& out) { return text_read(r, out); }

ReadResult<void> value_read(JsonReader& r, std::filesystem::path& out) {
  // The text lands in a local first, so a failed read leaves the caller's path as it was.
  std::string text;
  QUOREL_READ_TRY(text_read(r, text));
  out = std::filesystem::path(std::move(text));
  return {};
}

}  // namespace quorel::records
