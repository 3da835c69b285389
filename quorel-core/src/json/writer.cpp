/*
 * Produces JSON text piece by piece into a secret string, or only counts its bytes when there is
 * no string to fill. A caller announces each entry with key() or element(), which write the comma
 * and line break, and then supplies the value or opens a container. A stack with one flag per open
 * container tells whether a comma is due and how deep to indent. Output passes through JsonOut, so
 * counting follows the same path as writing. A value inside a container gets no comma unless key()
 * or element() came first.
 */
#include "quorel/core/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "quorel/core/json/common.hpp"
#include "quorel/core/utf8.hpp"

namespace quorel::core::json {

namespace {

constexpr std::string_view kSpaces = "                                                                ";
// U+FFFD in UTF-8, written in place of bytes that form no valid sequence.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// 0: copied as it is; 1: escaped; 2: first byte of a multi-byte sequence (or a stray byte).
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (std::size_t i = 0; i < 0x20; ++i) t[i] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (std::size_t i = 0x80; i < 0x100; ++i) t[i] = 2;
  return t;
}();

// Two spaces per level, cut in slices from kSpaces so that no temporary string is built; level 0
// writes nothing.
void indent(JsonOut& out, std::size_t levels) {
  std::size_t n = levels * 2;
  while (n > 0) {
    const std::size_t k = n < kSpaces.size() ? n : kSpaces.size();
    out.append(kSpaces.substr(0, k));
    n -= k;
  }
}

void escape_append(JsonOut& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\r':
      out.append("\\r");
      return;
    default: {
      constexpr char kHex[] = "0123456789abcdef";
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(std::string_view(esc, 6));
    }
  }
}

template <class T>
void integer_append(JsonOut& out, T v) {
  // The longest 64-bit integers take 20 characters, so to_chars cannot run out of room and its
  // error code needs no check.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
}

// Bytes from `run` to `i` are accepted but not yet written; they go out in one append when
// something must be replaced, and at the end. For a"b the pieces are a, then \", then b.
void string_append(JsonOut& out, std::string_view text) {
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t cls = kByteClass[p[i]];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 2) {
      std::size_t bad = 0;
      const std::size_t len = utf8_sequence(p + i, n - i, bad);
      if (len != 0) {
        // A valid sequence stays in the pending run and is copied unescaped.
        i += len;
        continue;
      }
      out.append(text.substr(run, i - run));
      out.append(kReplacement);
      // On failure utf8_sequence leaves in `bad` how many bytes to skip; one U+FFFD stands for all
      // of them.
      i += bad;
      run = i;
      continue;
    }
    out.append(text.substr(run, i - run));
    escape_append(out, p[i]);
    ++i;
    run = i;
  }
  out.append(text.substr(run, n - run));
  out.push_back('"');
}

}  // namespace

void JsonOut::append(std::string_view text) {
  if (buffer_ != nullptr) buffer_->append(text);
  // The count saturates. The test is made by subtraction because the sum itself could wrap.
  count_ = text.size() > UINT64_MAX - count_ ? UINT64_MAX : count_ + text.size();
}

void JsonOut::push_back(char c) {
  if (buffer_ != nullptr) buffer_->push_back(c);
  if (count_ != UINT64_MAX) ++count_;
}

void json_string_append(core::SecretString& out, std::string_view text) {
  JsonOut sink(&out);
  string_append(sink, text);
}

// Needs a finite value and writes no terminator. The result has a point or an exponent, so 5
// becomes 5.0. At most 24 characters come out, but the exponent step may use room up to offset 29,
// so keep the buffer at 32.
std::size_t f64_format(double value, char* buf) noexcept {
  char* p = buf;
  // signbit rather than a comparison with zero, so that negative zero keeps its sign and prints as
  // -0.0.
  if (std::signbit(value)) {
    *p++ = '-';
    value = -value;
  }
  if (value == 0.0) {
    p[0] = '0';
    p[1] = '.';
    p[2] = '0';
    return static_cast<std::size_t>(p + 3 - buf);
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e(+|-)xx.
  char sci[32];
  auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  char digits[24];
  std::size_t nd = 0;
  const char* q = sci;
  for (; q < r.ptr && *q != 'e'; ++q) {
    if (*q != '.') digits[nd++] = *q;
  }
  int exp = 0;
  // from_chars accepts a minus but no plus, so a plus is stepped over.
  std::from_chars(q + (q[1] == '+' ? 2 : 1), r.ptr, exp);
  // Plain notation: 1500 has digits 15 and exponent 3, so four places are filled as 1500 and .0
  // follows.
  if (exp >= 0 && exp <= 15) {
    const std::size_t before = static_cast<std::size_t>(exp) + 1;
    for (std::size_t k = 0; k < before; ++k) *p++ = k < nd ? digits[k] : '0';
    *p++ = '.';
    if (nd > before) {
      for (std::size_t k = before; k < nd; ++k) *p++ = digits[k];
    } else {
      *p++ = '0';
    }
  } else if (exp >= -5 && exp <= -1) {
    *p++ = '0';
    *p++ = '.';
    // 0.00123 has digits 123 and exponent -3, so two zeros come before them.
    for (int k = 0; k < -exp - 1; ++k) *p++ = '0';
    for (std::size_t k = 0; k < nd; ++k) *p++ = digits[k];
  } else {
    *p++ = digits[0];
    // A single digit takes no point: 1e+16.
    if (nd > 1) {
      *p++ = '.';
      for (std::size_t k = 1; k < nd; ++k) *p++ = digits[k];
    }
    *p++ = 'e';
    *p++ = exp < 0 ? '-' : '+';
    auto e = std::to_chars(p, p + 8, exp < 0 ? -exp : exp);
    p = e.ptr;
  }
  return static_cast<std::size_t>(p - buf);
}

JsonWriter::JsonWriter(core::SecretString& out, JsonStyle style) : out_(&out), style_(style) {
  if (out.capacity() == 0) out.reserve(128);
}

JsonWriter::JsonWriter(JsonCountOnly, JsonStyle style) : out_(nullptr), style_(style) {}

void JsonWriter::separate() {
  if (has_entries_.empty()) return;  // the top-level value
  const bool had = has_entries_.back();
  if (had) out_.push_back(',');
  if (style_ == JsonStyle::Pretty) {
    out_.push_back('\n');
    // The stack includes the current container, so entries of the outermost one are indented by
    // one level.
    indent(out_, has_entries_.size());
  }
  has_entries_.back() = true;
}

void JsonWriter::begin_object() {
  out_.push_back('{');
  has_entries_.push_back(false);
}

void JsonWriter::end_object() {
  // Needs a matching begin_object. After the pop the stack size is the parent's depth, which lines
  // the brace up with its opening line; an empty object stays {} in either style.
  const bool had = has_entries_.back();
  has_entries_.pop_back();
  if (had && style_ == JsonStyle::Pretty) {
    out_.push_back('\n');
    indent(out_, has_entries_.size());
  }
  out_.push_back('}');
}

void JsonWriter::begin_array() {
  out_.push_back('[');
  has_entries_.push_back(false);
}

void JsonWriter::end_array() {
  const bool had = has_entries_.back();
  has_entries_.pop_back();
  if (had && style_ == JsonStyle::Pretty) {
    out_.push_back('\n');
    indent(out_, has_entries_.size());
  }
  out_.push_back(']');
}

void JsonWriter::key(std::string_view key) {
  separate();
  string_append(out_, key);
  if (style_ == JsonStyle::Pretty) {
    out_.append(": ");
  } else {
    out_.push_back(':');
  }
}

void JsonWriter::element() { separate(); }

void JsonWriter::null_value() { out_.append("null"); }

void JsonWriter::bool_value(bool v) { out_.append(v ? "true" : "false"); }

void JsonWriter::u64_value(std::uint64_t v) { integer_append(out_, v); }

void JsonWriter::i64_value(std::int64_t v) { integer_append(out_, v); }

void JsonWriter::f64_value(double v) {
  // JSON has no notation for NaN or the infinities.
  if (!std::isfinite(v)) {
    null_value();
    return;
  }
  char buf[32];
  out_.append(std::string_view(buf, f64_format(v, buf)));
}

void JsonWriter::string_value(std::string_view text) { string_append(out_, text); }

void JsonWriter::char_value(char32_t c) {
  char buf[4];
  const std::size_t n = scalar_valid(c) ? utf8_encode(c, buf) : utf8_encode(0xFFFD, buf);
  string_append(out_, std::string_view(buf, n));
}

void value_write(JsonWriter& w, bool v) { w.bool_value(v); }
void value_write(JsonWriter& w, std::uint8_t v) { w.u64_value(v); }
void value_write(JsonWriter& w, std::uint16_t v) { w.u64_value(v); }
void value_write(JsonWriter& w, std::uint32_t v) { w.u64_value(v); }
void value_write(JsonWriter& w, std::uint64_t v) { w.u64_value(v); }
void value_write(JsonWriter& w, std::int64_t v) { w.i64_value(v); }
void value_write(JsonWriter& w, double v) { w.f64_value(v); }
void value_write(JsonWriter& w, char32_t c) { w.char_value(c); }
void value_write(JsonWriter& w, std::string_view text) { w.string_value(text); }
// Without this overload a string literal would convert to bool, which C++ prefers to the
// conversion to string_view.
void value_write(JsonWriter& w, const char* text) { w.string_value(text); }
void value_write(JsonWriter& w, const std::string& text) { w.string_value(text); }
void value_write(JsonWriter& w, const core::SecretString& text) { w.string_value(text.view()); }
void value_write(JsonWriter& w, std::nullopt_t) { w.null_value(); }

// Each path is validated before it is written, because string_value would replace bad bytes and so
// change the path. After an error the output ends inside the open array and has to be dropped.
std::expected<void, std::string> registry_paths_write(JsonWriter& w, std::string_view key,
                                                      std::span<const std::filesystem::path> paths) {
  w.key(key);
  w.begin_array();
  for (const auto& path : paths) {
    const std::string& native = path.native();
    const auto* p = reinterpret_cast<const unsigned char*>(native.data());
    for (std::size_t i = 0; i < native.size();) {
      if (p[i] < 0x80) {
        ++i;
        continue;
      }
      std::size_t bad = 0;
      const std::size_t len = utf8_sequence(p + i, native.size() - i, bad);
      if (len == 0) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
      i += len;
    }
    w.element();
    w.string_value(native);
  }
  w.end_array();
  return {};
}

}  // namespace quorel::core::json
