/*
 * Converts parsed JSON values into C++ values for command arguments, reporting a mismatch as a
 * text that names what was found and what was expected. The value_read overloads cover single
 * values, usize_read covers counts, and tagged_enum_read splits a tagged value into a variant
 * index and the remaining content for a later reader. The readers for single values check the JSON
 * kind first and assign the output last, so a refused value leaves the caller's variable as it
 * was.
 */
#include "quorel/records/args.hpp"

#include <limits>

#include "quorel/core/utf8.hpp"

namespace quorel::records {

namespace {

// The largest value of T is passed as the limit, 255 for std::uint8_t for instance. The narrowing
// cast below depends on number_unsigned refusing anything above that limit.
template <class T>
ReadResult<void> unsigned_read(const JsonValue& v, T& out, std::string_view expected) {
  if (v.kind() != JsonKind::Number) return read_failure(invalid_type_text(found_describe(v), expected));
  auto n = number_unsigned(v.as_number(), std::numeric_limits<T>::max(), expected);
  if (!n) return read_failure(std::move(n.error()));
  out = static_cast<T>(*n);
  return {};
}

}  // namespace

// There is no coercion: the number 1 and the string "true" are both refused.
ReadResult<void> value_read(const JsonValue& v, bool& out) {
  if (v.kind() != JsonKind::Bool) return read_failure(invalid_type_text(found_describe(v), "a boolean"));
  out = v.as_bool();
  return {};
}

ReadResult<void> value_read(const JsonValue& v, std::uint8_t& out) { return unsigned_read(v, out, "u8"); }
ReadResult<void> value_read(const JsonValue& v, std::uint16_t& out) { return unsigned_read(v, out, "u16"); }
ReadResult<void> value_read(const JsonValue& v, std::uint32_t& out) { return unsigned_read(v, out, "u32"); }
ReadResult<void> value_read(const JsonValue& v, std::uint64_t& out) { return unsigned_read(v, out, "u64"); }
// This needs its own name because value_read already has an overload for std::uint64_t that
// reports "u64"; only the type named in the refusal differs.
ReadResult<void> usize_read(const JsonValue& v, std::uint64_t& out) { return unsigned_read(v, out, "usize"); }

// Null clears the output and counts as success. Other values are read into a local first, so a
// refusal does not disturb what the optional held.
ReadResult<void> usize_read(const JsonValue& v, std::optional<std::uint64_t>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::uint64_t n = 0;
  QUOREL_READ_TRY(usize_read(v, n));
  out = n;
  return {};
}

ReadResult<void> value_read(const JsonValue& v, std::int64_t& out) {
  if (v.kind() != JsonKind::Number) return read_failure(invalid_type_text(found_describe(v), "i64"));
  auto n = number_signed(v.as_number(), "i64");
  if (!n) return read_failure(std::move(n.error()));
  out = *n;
  return {};
}

ReadResult<void> value_read(const JsonValue& v, std::string& out) {
  if (v.kind() != JsonKind::String) return read_failure(invalid_type_text(found_describe(v), "a string"));
  out.assign(v.as_string().view());
  return {};
}

ReadResult<void> value_read(const JsonValue& v, core::SecretString& out) {
  if (v.kind() != JsonKind::String) return read_failure(invalid_type_text(found_kind_describe(v), "a string"));
  out.assign(v.as_string().view());
  return {};
}

// Accepts a string of exactly one code point. "a" has length 1 and passes, a two-byte letter
// passes when utf8_sequence returns 2, and "ab" fails because 1 differs from 2.
ReadResult<void> value_read(const JsonValue& v, char32_t& out) {
  if (v.kind() != JsonKind::String) return read_failure(invalid_type_text(found_describe(v), "a character"));
  const std::string_view s = v.as_string().view();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t len = 0;
  if (!s.empty()) {
    std::size_t bad = 0;
    len = p[0] < 0x80 ? 1 : core::utf8_sequence(p, s.size(), bad);
  }
  // The test for zero is needed for the empty string, where len and the size are both 0 and the
  // comparison alone would let it through.
  if (len == 0 || len != s.size()) return read_failure(invalid_value_text(found_describe(v), "a character"));
  out = core::utf8_decode(p, len);
  return {};
}

ReadResult<TaggedContent> tagged_enum_read(const JsonValue& v, std::string_view enum_type, std::string_view tag_key,
                                           std::span<const std::string_view> variants) {
  // Gives the position of the name in variants, so the order of that list is part of the contract
  // with whoever switches on the tag.
  auto tag_of = [&](const JsonValue& t) -> ReadResult<std::size_t> {
    if (t.kind() != JsonKind::String) return read_failure(invalid_type_text(found_describe(t), "variant identifier"));
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i] == t.as_string().view()) return i;
    }
    return read_failure(unknown_variant_text(t.as_string().view(), variants));
  };
  TaggedContent content;
  if (v.kind() == JsonKind::Object) {
    // The tag may stand anywhere among the members, so the others are collected, in order, until
    // the whole object has been seen.
    std::vector<JsonMember, core::WipingAllocator<JsonMember>> held;
    bool found = false;
    for (const auto& m : v.members()) {
      if (m.key.view() == tag_key) {
        auto tag = tag_of(m.value);
        if (!tag) return std::unexpected(std::move(tag.error()));
        content.tag = *tag;
        found = true;
      } else {
        held.push_back(m);
      }
    }
    if (!found) return read_failure(missing_field_text(tag_key));
    content.held = JsonValue::object(std::move(held));
    return content;
  }
  if (v.kind() == JsonKind::Array) {
    const auto elements = v.elements();
    if (elements.empty()) return read_failure(missing_field_text(tag_key));
    auto tag = tag_of(elements[0]);
    if (!tag) return std::unexpected(std::move(tag.error()));
    content.tag = *tag;
    // The first element was the tag. ["password", 20, true] gives tag 0 and the held array [20,
    // true].
    content.held = JsonValue::array({elements.begin() + 1, elements.end()});
    return content;
  }
  std::string expected = "internally tagged enum ";
  expected.append(enum_type);
  return read_failure(invalid_type_text(found_describe(v), expected));
}

// The index is what generator_options_read branches on: 0 for password, 1 for passphrase.
// Reordering these names would send content to the wrong reader.
ReadResult<TaggedContent> generator_options_tag_read(const JsonValue& v) {
  static constexpr std::array<std::string_view, 2> kVariants = {"password", "passphrase"};
  return tagged_enum_read(v, "GeneratorOptionsDto", "mode", kVariants);
}

const JsonValue* arg_find(const JsonValue& args, std::string_view key) {
  if (args.kind() != JsonKind::Object) return nullptr;
  return args.find(key);
}

// The command comes first in the parameters but second in the text: command "c", key "k" and
// reason "r" give "invalid args `k` for command `c`: r".
std::string arg_rejection_text(std::string_view command, std::string_view key, std::string_view reason) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return out;
}

}  // namespace quorel::records
