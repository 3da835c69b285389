/*
 * Reads one JSON text step by step from a single position, pos_, without building a tree. A caller
 * looks ahead with peek_kind, reads a scalar with the matching call, and goes through a container
 * with object_begin or array_begin, then object_next or array_next until it returns false. After
 * each true the caller must consume the value, or the next call meets the wrong byte. depth_ and
 * first_ track the levels opened this way and whether each still awaits its first entry, while
 * skip keeps a stack of its own. Failures come back as a ReadError carrying a line and column.
 */
#include "quorel/core/json/reader.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <vector>

#include "quorel/core/utf8.hpp"

namespace quorel::core::json {

namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofList = "EOF while parsing a list";

// Bytes a string copies without a second look: printable ASCII but quote and backslash.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  // The range takes in 0x7F, since JSON bars just the control bytes below 0x20 from standing raw
  // in a string.
  for (std::size_t i = 0x20; i < 0x80; ++i) t[i] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}();

bool is_ws(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void append_scalar(std::string* out, char32_t c) {
  char buf[4];
  out->append(buf, utf8_encode(c, buf));
}
// The encoded character passes through a stack buffer, so that copy of a piece of the secret is
// wiped after the append.
void append_scalar(core::SecretString* out, char32_t c) {
  char buf[4];
  out->append(std::string_view(buf, utf8_encode(c, buf)));
  core::secure_wipe(buf, sizeof buf);
}
// The null sink lets string_scan check a string in full while storing nothing, which is how skip
// passes over keys and strings.
void append_scalar(std::nullptr_t*, char32_t) {}

void append_run(std::string* out, std::string_view run) { out->append(run); }
void append_run(core::SecretString* out, std::string_view run) { out->append(run); }
void append_run(std::nullptr_t*, std::string_view) {}

// Whether a float literal that did not fit a double was too large (rather than too small):
// the decimal order of its first significant digit, plus its exponent, is positive.
bool float_too_large(std::string_view text) {
  // The text has already passed number_scan, so a digit follows the optional minus and the
  // indexing here and after the exponent mark stays in range.
  std::size_t i = text[0] == '-' ? 1 : 0;
  long long order = 0;
  bool found = false;
  std::size_t int_digits = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) ++int_digits;
  // With a single integer digit, text[i - 1] is that digit. Two or more digits cannot start with
  // 0, because number_scan refuses that, so their count is the decimal order.
  if (int_digits > 1 || text[i - 1] != '0') {
    order = static_cast<long long>(int_digits);
    found = true;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    long long zeros = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      if (!found) {
        if (text[i] == '0') {
          ++zeros;
        } else {
          // Zeros straight after the point push the order down: 0.001 has two of them and gets
          // order -2, where 0.1 gets 0 and 1 gets 1.
          order = -zeros;
          found = true;
        }
      }
    }
  }
  // All digits are zero, so no exponent can make the number large.
  if (!found) return false;
  long long exp = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool neg = false;
    if (text[i] == '+' || text[i] == '-') neg = text[i++] == '-';
    for (; i < text.size(); ++i) {
      // Digits stop being added once exp reaches 100000, which keeps it below a million and free
      // of overflow however long the exponent is.
      if (exp < 100000) exp = exp * 10 + (text[i] - '0');
    }
    if (neg) exp = -exp;
  }
  // For 1e400 the sum is 1 + 400 = 401, too large; for 0.001e-400 it is -2 - 400 = -402, too
  // small.
  return order + exp > 0;
}

}  // namespace

ReadError JsonReader::error_at(std::size_t offset, std::string_view reason) const {
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::string text(reason);
  text.append(" at line ").append(std::to_string(line)).append(" column ").append(std::to_string(offset - line_start));
  return ReadError{std::move(text)};
}

void JsonReader::skip_ws() noexcept {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// Skips white space but consumes nothing of the value. The kind is judged from the first byte
// alone, so "nope" is reported as Null here and fails later, when literal compares the whole word.
ReadResult<JsonKind> JsonReader::peek_kind() {
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(error(kEofValue));
  const char c = text_[pos_];
  switch (c) {
    case 'n':
      return JsonKind::Null;
    case 't':
    case 'f':
      return JsonKind::Bool;
    case '"':
      return JsonKind::String;
    case '[':
      return JsonKind::Array;
    case '{':
      return JsonKind::Object;
    default:
      if (c == '-' || is_digit(c)) return JsonKind::Number;
      return std::unexpected(error_peek("expected value"));
  }
}

// On a mismatch pos_ stays at the offending byte. What follows the word is not examined: in
// "nullx" the x is left for the next step to refuse.
ReadResult<void> JsonReader::literal(std::string_view word) {
  for (const char c : word) {
    if (pos_ >= text_.size()) return std::unexpected(error(kEofValue));
    if (text_[pos_] != c) return std::unexpected(error_peek("expected ident"));
    ++pos_;
  }
  return {};
}

// A false result means the next value does not start with n, and nothing but white space was
// consumed, so the caller can go on to read it as another kind.
ReadResult<bool> JsonReader::null_take() {
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == 'n') {
    QUOREL_READ_TRY(literal("null"));
    return true;
  }
  return false;
}

ReadResult<bool> JsonReader::bool_read() {
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] == 't') {
    QUOREL_READ_TRY(literal("true"));
    return true;
  }
  if (pos_ < text_.size() && text_[pos_] == 'f') {
    QUOREL_READ_TRY(literal("false"));
    return false;
  }
  if (pos_ >= text_.size()) return std::unexpected(error(kEofValue));
  return std::unexpected(error_peek("expected value"));
}

// Checks the number's grammar and gathers its integer digits, but converts no float; number_read
// does that. num.text is a view into the input, so it holds just as long as the input does.
ReadResult<JsonNumber> JsonReader::number_scan() {
  skip_ws();
  const std::size_t start = pos_;
  const std::size_t n = text_.size();
  JsonNumber num;
  bool negative = false;
  if (pos_ < n && text_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= n) return std::unexpected(error(kEofValue));
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero must stand alone in the integer part, so 01 is refused.
    if (pos_ < n && is_digit(text_[pos_])) return std::unexpected(error_peek("invalid number"));
  } else if (is_digit(text_[pos_])) {
    for (; pos_ < n && is_digit(text_[pos_]); ++pos_) {
      const std::uint64_t d = static_cast<std::uint64_t>(text_[pos_] - '0');
      if (!num.overflow) {
        // Tests before multiplying, so magnitude cannot wrap. At 1844674407370955161 a next digit
        // 5 still fits and gives UINT64_MAX; with 6 the bound drops to 1844674407370955160 and
        // overflow is set. Later digits are still consumed, but from then on just num.text holds
        // the full number.
        if (num.magnitude > (UINT64_MAX - d) / 10) {
          num.overflow = true;
        } else {
          num.magnitude = num.magnitude * 10 + d;
        }
      }
    }
  } else {
    return std::unexpected(error_peek("invalid number"));
  }
  bool is_float = false;
  if (pos_ < n && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= n) return std::unexpected(error(kEofValue));
    if (!is_digit(text_[pos_])) return std::unexpected(error_peek("invalid number"));
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < n && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < n && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= n) return std::unexpected(error(kEofValue));
    if (!is_digit(text_[pos_])) return std::unexpected(error_peek("invalid number"));
    while (pos_ < n && is_digit(text_[pos_])) ++pos_;
  }
  num.text = text_.substr(start, pos_ - start);
  if (is_float) {
    num.sort = NumberSort::Float;
  } else if (negative && (num.magnitude != 0 || num.overflow)) {
    // Minus zero does not come here. It keeps the default sort, and number_as_value recognises it
    // by its text.
    num.sort = NumberSort::Negative;
  }
  return num;
}

// Adds float conversion to number_scan; integers are returned as scanned, with value left alone.
// The test of the first byte comes first so that a non-number is reported as "expected value" and
// not as an invalid number.
ReadResult<JsonNumber> JsonReader::number_read() {
  skip_ws();
  if (pos_ < text_.size() && text_[pos_] != '-' && !is_digit(text_[pos_]))
    return std::unexpected(error_peek("expected value"));
  auto num = number_scan();
  if (!num || num->sort != NumberSort::Float) return num;
  const auto r = std::from_chars(num->text.data(), num->text.data() + num->text.size(), num->value);
  // from_chars gives this one code for too large and too small alike and leaves value unset. Too
  // large is an error, while too small, such as -1e-400, becomes a zero with its sign kept.
  if (r.ec == std::errc::result_out_of_range) {
    if (float_too_large(num->text)) return std::unexpected(error("number out of range"));
    num->value = num->text[0] == '-' ? -0.0 : 0.0;
  } else if (r.ec != std::errc{} || !std::isfinite(num->value)) {
    return std::unexpected(error("number out of range"));
  }
  return num;
}

// Expects pos_ on the opening quote and leaves it just past the closing one. Plain bytes are not
// copied one by one: run marks where the uncopied stretch begins, and the stretch is appended when
// an escape or the closing quote ends it. The function does not clear out, so callers do, and
// after a failure out may hold the first part of the string.
template <class Out>
ReadResult<void> JsonReader::string_scan(Out* out) {
  const std::size_t n = text_.size();
  const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
  ++pos_;  // the opening quote
  std::size_t run = pos_;
  for (;;) {
    while (pos_ < n && kPlain[p[pos_]]) ++pos_;
    if (pos_ >= n) return std::unexpected(error(kEofString));
    const unsigned char c = p[pos_];
    if (c == '"') {
      append_run(out, text_.substr(run, pos_ - run));
      ++pos_;
      return {};
    }
    if (c >= 0x80) {
      std::size_t bad = 0;
      const std::size_t len = utf8_sequence(p + pos_, n - pos_, bad);
      if (len == 0) return std::unexpected(error_peek("invalid unicode code point"));
      // A well-formed multi-byte sequence stays inside the current run and is copied with it.
      pos_ += len;
      continue;
    }
    if (c < 0x20) return std::unexpected(error_peek("control character (\\u0000-\\u001F) found while parsing a string"));
    // A backslash.
    append_run(out, text_.substr(run, pos_ - run));
    ++pos_;
    if (pos_ >= n) return std::unexpected(error(kEofString));
    const char e = text_[pos_++];
    switch (e) {
      case '"':
        append_run(out, "\"");
        break;
      case '\\':
        append_run(out, "\\");
        break;
      case '/':
        append_run(out, "/");
        break;
      case 'b':
        append_run(out, "\b");
        break;
      case 'f':
        append_run(out, "\f");
        break;
      case 'n':
        append_run(out, "\n");
        break;
      case 'r':
        append_run(out, "\r");
        break;
      case 't':
        append_run(out, "\t");
        break;
      case 'u': {
        // Reads exactly four hex digits and leaves pos_ after them. Upper and lower case both
        // count.
        auto hex4 = [&]() -> ReadResult<char32_t> {
          char32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (pos_ >= n) return std::unexpected(error(kEofString));
            const int h = hex_value(text_[pos_]);
            if (h < 0) return std::unexpected(error_peek("invalid escape"));
            v = (v << 4) | static_cast<char32_t>(h);
            ++pos_;
          }
          return v;
        };
        auto first = hex4();
        if (!first) return std::unexpected(std::move(first.error()));
        char32_t cp = *first;
        // A low surrogate has meaning only as the second half of a pair, so one that comes first
        // is refused.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("lone trailing surrogate in hex escape"));
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= n || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            // Input that stops right after the high surrogate, or after the backslash following
            // it, is reported as ended early. Any other continuation is a lone surrogate.
            if (pos_ >= n || (pos_ + 1 >= n && text_[pos_] == '\\')) return std::unexpected(error(kEofString));
            return std::unexpected(error("lone leading surrogate in hex escape"));
          }
          pos_ += 2;
          auto second = hex4();
          if (!second) return std::unexpected(std::move(second.error()));
          if (*second < 0xDC00 || *second > 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
          cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
        }
        append_scalar(out, cp);
        break;
      }
      default:
        return std::unexpected(error("invalid escape"));
    }
    // The next run starts after the escape, so its raw characters are not copied along with its
    // decoded form.
    run = pos_;
  }
}

ReadResult<void> JsonReader::string_read(std::string& out) {
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(error(kEofValue));
  if (text_[pos_] != '"') return std::unexpected(error_peek("expected value"));
  // Cleared once the value is known to be a string, so on "expected value" the caller's old
  // content is still there.
  out.clear();
  return string_scan(&out);
}

ReadResult<void> JsonReader::string_read(core::SecretString& out) {
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(error(kEofValue));
  if (text_[pos_] != '"') return std::unexpected(error_peek("expected value"));
  out.clear();
  return string_scan(&out);
}

// Steps over a bracket the caller has already checked. The limit is tested before depth_ grows, so
// depth_ can reach kMaxDepth but not pass it, and first_ must have a slot at that index.
ReadResult<void> JsonReader::enter() {
  if (depth_ >= kMaxDepth) return std::unexpected(error_peek("recursion limit exceeded"));
  ++pos_;
  ++depth_;
  first_[depth_] = true;
  return {};
}

ReadResult<void> JsonReader::object_begin() {
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(error(kEofValue));
  if (text_[pos_] != '{') return std::unexpected(error_peek("expected value"));
  return enter();
}

ReadResult<void> JsonReader::array_begin() {
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(error(kEofValue));
  if (text_[pos_] != '[') return std::unexpected(error_peek("expected value"));
  return enter();
}

// True means a key was read and pos_ stands after its colon; false means the object was closed and
// its level left. The key is overwritten on each call, so a caller that wants to keep it must take
// it before the next one.
template <class Key>
ReadResult<bool> JsonReader::next_key(Key& key) {
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(error(kEofObject));
  char c = text_[pos_];
  if (c == '}') {
    ++pos_;
    --depth_;
    return false;
  }
  // first_ decides whether a comma is due: none before the first member, one before each later
  // one. Checking for the brace again after the comma tells {"a":1,} apart as a trailing comma.
  if (!first_[depth_]) {
    if (c != ',') return std::unexpected(error_peek("expected `,` or `}`"));
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return std::unexpected(error(kEofObject));
    c = text_[pos_];
    if (c == '}') return std::unexpected(error_peek("trailing comma"));
  }
  first_[depth_] = false;
  if (c != '"') return std::unexpected(error_peek("key must be a string"));
  key.clear();
  QUOREL_READ_TRY(string_scan(&key));
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(error(kEofObject));
  if (text_[pos_] != ':') return std::unexpected(error_peek("expected `:`"));
  ++pos_;
  return true;
}

ReadResult<bool> JsonReader::object_next(std::string& key) { return next_key(key); }
ReadResult<bool> JsonReader::object_next(core::SecretString& key) { return next_key(key); }

// Closes the object without looking for another key, for a caller that expects no more members. It
// leaves the level itself, so it must not follow an object_next that returned false, or depth_
// would drop twice.
ReadResult<void> JsonReader::object_end() {
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(error(kEofObject));
  if (text_[pos_] != '}') return std::unexpected(error_peek("expected value"));
  ++pos_;
  --depth_;
  return {};
}

// True leaves pos_ on the first byte of the element, which the caller must read or skip before
// asking again. False means the bracket was consumed and the level left.
ReadResult<bool> JsonReader::array_next() {
  skip_ws();
  if (pos_ >= text_.size()) return std::unexpected(error(kEofList));
  const char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first_[depth_]) {
    if (c != ',') return std::unexpected(error_peek("expected `,` or `]`"));
    ++pos_;
    skip_ws();
    if (pos_ >= text_.size()) return std::unexpected(error(kEofList));
    if (text_[pos_] == ']') return std::unexpected(error_peek("trailing comma"));
  }
  first_[depth_] = false;
  return true;
}

// Checks the grammar but neither the nesting limit nor the range of numbers, so 1e999 passes here
// and fails in value_check.
ReadResult<void> JsonReader::skip_value() { return skip(false, JsonNumbers::AsWritten); }

ReadResult<void> JsonReader::value_check(JsonNumbers numbers) { return skip(true, numbers); }

// Passes over one value with a loop in place of recursion, so deep nesting uses no call stack.
// Levels opened here live in open and leave depth_ and first_ untouched, so after success the
// reader is where it would be had the value been read.
ReadResult<void> JsonReader::skip(bool checked, JsonNumbers numbers) {
  // One flag per open level (true: object), kept on the heap: unchecked, the depth is unbounded.
  std::vector<bool> open;
  const std::size_t n = text_.size();
  auto key_and_colon = [&]() -> ReadResult<void> {
    skip_ws();
    if (pos_ >= n) return std::unexpected(error(kEofObject));
    if (text_[pos_] != '"') return std::unexpected(error_peek("key must be a string"));
    QUOREL_READ_TRY(string_scan(static_cast<std::nullptr_t*>(nullptr)));
    skip_ws();
    if (pos_ >= n) return std::unexpected(error(kEofObject));
    if (text_[pos_] != ':') return std::unexpected(error_peek("expected `:`"));
    ++pos_;
    return {};
  };
  for (;;) {
    // A value starts here.
    skip_ws();
    if (pos_ >= n) return std::unexpected(error(kEofValue));
    const char c = text_[pos_];
    // Levels the caller already holds count too: with depth_ 3 and two open here, the next bracket
    // is tested against 5. This matches the limit in enter().
    if (checked && (c == '{' || c == '[') && depth_ + open.size() >= kMaxDepth)
      return std::unexpected(error_peek("recursion limit exceeded"));
    if (c == '{') {
      ++pos_;
      skip_ws();
      // If the input ends right after the brace, control goes on to key_and_colon, which reports
      // the unfinished object.
      if (pos_ < n && text_[pos_] == '}') {
        ++pos_;
      } else {
        open.push_back(true);
        QUOREL_READ_TRY(key_and_colon());
        continue;
      }
    } else if (c == '[') {
      ++pos_;
      skip_ws();
      if (pos_ >= n) return std::unexpected(error(kEofList));
      if (text_[pos_] == ']') {
        ++pos_;
      } else {
        open.push_back(false);
        continue;
      }
    } else if (c == '"') {
      QUOREL_READ_TRY(string_scan(static_cast<std::nullptr_t*>(nullptr)));
    } else if (c == 't') {
      QUOREL_READ_TRY(literal("true"));
    } else if (c == 'f') {
      QUOREL_READ_TRY(literal("false"));
    } else if (c == 'n') {
      QUOREL_READ_TRY(literal("null"));
    } else if (c == '-' || is_digit(c)) {
      if (checked) {
        auto num = number_read();
        if (!num) return std::unexpected(std::move(num.error()));
        // Run for its verdict alone: an integer too large even for a double fails, and the
        // converted number is dropped.
        if (numbers == JsonNumbers::AsValues) QUOREL_READ_TRY(number_as_value(*this, *num));
      } else {
        QUOREL_READ_TRY(number_scan());
      }
    } else {
      return std::unexpected(error_peek("expected value"));
    }
    // After a complete value: close what ends here, then find the next value.
    bool next_value = false;
    // One finished value may end several levels, as in [[1]], so closing repeats until a comma
    // shows that another value follows or no level is left.
    while (!next_value) {
      if (open.empty()) return {};
      const bool object = open.back();
      skip_ws();
      if (pos_ >= n) return std::unexpected(error(object ? kEofObject : kEofList));
      const char d = text_[pos_];
      if (d == ',') {
        ++pos_;
        if (object) {
          skip_ws();
          if (pos_ < n && text_[pos_] == '}') return std::unexpected(error_peek("trailing comma"));
          // In an object the next key is consumed here, so the outer loop starts at a value for
          // objects and arrays alike.
          QUOREL_READ_TRY(key_and_colon());
        } else {
          skip_ws();
          if (pos_ >= n) return std::unexpected(error(kEofList));
          if (text_[pos_] == ']') return std::unexpected(error_peek("trailing comma"));
        }
        next_value = true;
      } else if (d == (object ? '}' : ']')) {
        ++pos_;
        open.pop_back();
      } else {
        return std::unexpected(error_peek(object ? "expected `,` or `}`" : "expected `,` or `]`"));
      }
    }
  }
}

// Scalars are consumed and described with their content, but for an array or object pos_ stays on
// the opening bracket. A malformed scalar yields its own read error in place of a description.
ReadResult<std::string> JsonReader::found_describe() {
  auto kind = peek_kind();
  if (!kind) return std::unexpected(std::move(kind.error()));
  switch (*kind) {
    case JsonKind::Null:
      // literal can be called directly, since peek_kind has already skipped the white space.
      QUOREL_READ_TRY(literal("null"));
      return std::string("null");
    case JsonKind::Bool: {
      auto b = bool_read();
      if (!b) return std::unexpected(std::move(b.error()));
      return found_bool(*b);
    }
    case JsonKind::Number: {
      auto num = number_read();
      if (!num) return std::unexpected(std::move(num.error()));
      return found_number(*num);
    }
    case JsonKind::String: {
      std::string s;
      QUOREL_READ_TRY(string_read(s));
      return found_string(s);
    }
    case JsonKind::Array:
      return std::string("sequence");
    case JsonKind::Object:
      return std::string("map");
  }
  return std::string("map");
}

// Turns into a double each integer that 64 bits cannot hold, and minus zero, whose sign an integer
// would lose. Other integers and floats pass unchanged.
ReadResult<void> number_as_value(const JsonReader& reader, JsonNumber& n) {
  if (n.sort == NumberSort::Float) return {};
  // The magnitude of the lowest signed 64-bit integer: -9223372036854775808 stays an integer, and
  // -9223372036854775809 becomes a float. Numbers without a minus have the whole unsigned range.
  constexpr std::uint64_t kNegativeLimit = std::uint64_t{1} << 63;
  const bool minus_zero = !n.text.empty() && n.text[0] == '-' && !n.overflow && n.magnitude == 0;
  const bool too_wide = n.overflow || (n.sort == NumberSort::Negative && n.magnitude > kNegativeLimit);
  if (!minus_zero && !too_wide) return {};
  double value = 0.0;
  const auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), value);
  // Reached by integers of several hundred digits, which exceed even a double. n is changed only
  // after this test, so a failure leaves it as it was.
  if (r.ec != std::errc{} || !std::isfinite(value)) return std::unexpected(reader.error("number out of range"));
  n.sort = NumberSort::Float;
  n.value = value;
  return {};
}

// To be called after the top-level value; it lets nothing but white space follow.
ReadResult<void> JsonReader::finish() {
  skip_ws();
  if (pos_ < text_.size()) return std::unexpected(error_peek("trailing characters"));
  return {};
}

}  // namespace quorel::core::json
