/*
 * Encodes and decodes CBOR. The writer turns each value into a head with the shortest argument
 * form and hands the bytes to an optional callback while counting them. The reader moves one
 * cursor, pos_, over the input: peek_head parses without moving it, take_head steps past the head,
 * and the typed reads build on these two. Containers are walked by entering one and then calling
 * next until it returns false, which is also what gives the nesting level back. Failures come back
 * as values, and the cursor may by then already stand past the tags and head of the rejected item.
 */
#include "quorel/core/cbor.hpp"

#include <cstring>
#include <limits>

namespace quorel::core {

namespace {

// Major types, held in the top three bits of an initial byte. peek_type casts these numbers
// straight to CborType, so the two numberings must agree.
constexpr std::uint8_t kUnsigned = 0;
constexpr std::uint8_t kNegative = 1;
constexpr std::uint8_t kBytes = 2;
constexpr std::uint8_t kText = 3;
constexpr std::uint8_t kArray = 4;
constexpr std::uint8_t kMap = 5;
constexpr std::uint8_t kTag = 6;
constexpr std::uint8_t kSimple = 7;

// Arguments of major type 7. peek_head accepts exactly the range kFalse to kUndefined, so these
// four must stay contiguous.
constexpr std::uint64_t kFalse = 20;
constexpr std::uint64_t kTrue = 21;
constexpr std::uint64_t kNull = 22;
constexpr std::uint64_t kUndefined = 23;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no split sequence.
bool utf8_valid(std::span<const std::uint8_t> s) noexcept {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const std::uint8_t c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    std::uint32_t min;
    if ((c & 0xe0) == 0xc0) {
      // min is the smallest code point that needs this length. C0 80 decodes to 0, which is below
      // 0x80, so it is refused below as overlong.
      len = 2, cp = c & 0x1f, min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, cp = c & 0x0f, min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    // Since i < n here, the subtraction cannot wrap, and the continuation loop stays inside the
    // span.
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const std::uint8_t d = s[i + k];
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

// ctx is untyped, so the Buffer named in the instantiation must be the exact type of the object
// passed with it.
template <class Buffer>
void append_chunk(void* ctx, std::span<const std::uint8_t> chunk) {
  auto& out = *static_cast<Buffer*>(ctx);
  out.insert(out.end(), chunk.begin(), chunk.end());
}

void append_text_chunk(void* ctx, std::span<const std::uint8_t> chunk) {
  static_cast<SecretString*>(ctx)->append(
      std::string_view(reinterpret_cast<const char*>(chunk.data()), chunk.size()));
}

// Running state of a big-endian bignum. It lives outside add_magnitude because a byte string may
// arrive in several chunks.
struct Magnitude {
  unsigned __int128 value = 0;
  unsigned significant = 0;  // bytes after the leading zeros
  bool overflow = false;
};

void add_magnitude(void* ctx, std::span<const std::uint8_t> chunk) {
  auto& m = *static_cast<Magnitude*>(ctx);
  for (std::uint8_t b : chunk) {
    // Leading zeros do not count towards the 16-byte limit, even when they span chunks: 00 00 01
    // 00 gives value 256 with two significant bytes.
    if (m.significant == 0 && b == 0) continue;
    // Sixteen significant bytes fill the 128 bits; another shift would push the top byte out.
    if (m.significant == 16) {
      m.overflow = true;
      return;
    }
    m.value = (m.value << 8) | b;
    ++m.significant;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writer

void CborWriter::raw(const std::uint8_t* p, std::size_t n) {
  // size_ grows even without a callback, so a writer with a null append_ measures the encoded
  // length.
  if (append_ != nullptr && n != 0) append_(sink_, p, n);
  size_ += n;
}

// Picks the shortest argument form. For major 2 and argument 500 (0x1f4) the bytes are 59 01 f4:
// 0x40 | 25, then two argument bytes. The longest head is 9 bytes, the size of buf.
void CborWriter::head(std::uint8_t major, std::uint64_t argument) {
  std::uint8_t buf[9];
  const std::uint8_t m = static_cast<std::uint8_t>(major << 5);
  std::size_t n;
  if (argument < 24) {
    buf[0] = static_cast<std::uint8_t>(m | argument);
    n = 1;
  } else {
    std::size_t width;
    if (argument <= 0xff) {
      buf[0] = m | 24, width = 1;
    } else if (argument <= 0xffff) {
      buf[0] = m | 25, width = 2;
    } else if (argument <= 0xffffffffu) {
      buf[0] = m | 26, width = 4;
    } else {
      buf[0] = m | 27, width = 8;
    }
    for (std::size_t i = 0; i < width; ++i) {
      // The most significant byte goes first: with width 2 the shifts are 8, then 0.
      buf[1 + i] = static_cast<std::uint8_t>(argument >> (8 * (width - 1 - i)));
    }
    n = 1 + width;
  }
  raw(buf, n);
}

CborWriter& CborWriter::write_uint(std::uint64_t value) {
  head(kUnsigned, value);
  return *this;
}

CborWriter& CborWriter::write_int(std::int64_t value) {
  // For a negative n the argument is -1-n, which is the bitwise complement.
  if (value >= 0) {
    head(kUnsigned, static_cast<std::uint64_t>(value));
  } else {
    // Working on the unsigned bits avoids negating the smallest int64, which has no positive
    // counterpart. -1 becomes 0, -500 becomes 499, and the smallest value becomes 2^63-1.
    head(kNegative, ~static_cast<std::uint64_t>(value));
  }
  return *this;
}

CborWriter& CborWriter::write_bytes(std::span<const std::uint8_t> bytes) {
  head(kBytes, bytes.size());
  raw(bytes.data(), bytes.size());
  return *this;
}

CborWriter& CborWriter::write_text(std::string_view text) {
  head(kText, text.size());
  raw(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return *this;
}

// Writes only the head; the caller must follow it with exactly count items.
CborWriter& CborWriter::write_array(std::uint64_t count) {
  head(kArray, count);
  return *this;
}

// The count is in pairs, so a map of 3 entries must be followed by 6 items, each key before its
// value.
CborWriter& CborWriter::write_map(std::uint64_t entries) {
  head(kMap, entries);
  return *this;
}

CborWriter& CborWriter::write_bool(bool value) {
  head(kSimple, value ? kTrue : kFalse);
  return *this;
}

CborWriter& CborWriter::write_null() {
  head(kSimple, kNull);
  return *this;
}

// ---------------------------------------------------------------------------------------------
// Reader: heads

namespace {
bool is_break(std::uint8_t major, std::uint8_t info) { return major == kSimple && info == 31; }
}  // namespace

// Parses the head at pos_ and leaves the cursor alone, so a caller can look before deciding.
// Arguments in a longer form than needed are accepted: 18 05 reads as 5 with size 2.
CborResult<CborReader::Head> CborReader::peek_head() const {
  if (pos_ >= in_.size()) return std::unexpected(CborError::Truncated);
  const std::uint8_t initial = in_[pos_];
  Head h;
  h.major = initial >> 5;
  h.info = initial & 0x1f;
  h.size = 1;
  if (h.info < 24) {
    h.argument = h.info;
  } else if (h.info <= 27) {
    // Info 24, 25, 26 and 27 give widths of 1, 2, 4 and 8 bytes.
    const std::size_t width = std::size_t{1} << (h.info - 24);
    // pos_ is below the size at this point, so neither subtraction wraps.
    if (in_.size() - pos_ - 1 < width) return std::unexpected(CborError::Truncated);
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < width; ++i) v = (v << 8) | in_[pos_ + 1 + i];
    h.argument = v;
    h.size = 1 + width;
  } else if (h.info < 31) {
    return std::unexpected(CborError::Malformed);  // reserved
  } else {
    // Info 31 opens an indefinite string or container, or is the break byte under major 7.
    // Integers and tags have no such form.
    if (h.major == kUnsigned || h.major == kNegative || h.major == kTag) {
      return std::unexpected(CborError::Malformed);
    }
    h.indefinite = true;
  }
  if (h.major == kSimple && h.info <= 24) {
    // A one-byte simple value below 32 has a shorter form and is not well formed.
    if (h.info == 24 && h.argument < 32) return std::unexpected(CborError::Malformed);
    // A two-byte simple value of 32 or more ends here too. What passes under major 7 is therefore
    // false, true, null, undefined, a float (info 25 to 27) or a break (info 31).
    if (h.argument < kFalse || h.argument > kUndefined) return std::unexpected(CborError::UnsupportedSimple);
  }
  return h;
}

CborResult<CborReader::Head> CborReader::take_head() {
  auto h = peek_head();
  if (h) pos_ += h->size;
  return h;
}

// Returns the head of the first item that is not a tag, with the cursor past it. Tags 2 and 3 are
// dropped like the others, so a bignum looks like a plain byte string to callers.
CborResult<CborReader::Head> CborReader::take_head_after_tags() {
  for (;;) {
    auto h = take_head();
    if (!h || h->major != kTag) return h;
  }
}

// Tags are reported rather than skipped; call skip_tags first to learn the type of the tagged
// item.
CborResult<CborType> CborReader::peek_type() const {
  auto h = peek_head();
  if (!h) return std::unexpected(h.error());
  if (h->major == kSimple) {
    if (h->info == 31) return CborType::Break;
    if (h->info >= 25) return CborType::Float;
    return CborType::Simple;
  }
  return static_cast<CborType>(h->major);
}

// Stops in front of the item itself. Bignum tags are consumed as well, so a read_integer call
// after this meets a bare byte string and returns WrongType.
CborResult<void> CborReader::skip_tags() {
  for (;;) {
    auto h = peek_head();
    if (!h) return std::unexpected(h.error());
    if (h->major != kTag) return {};
    pos_ += h->size;
  }
}

// Consumes a null or undefined and returns true; otherwise the cursor stays put, so the caller can
// go on to read the value. A tag in front counts as present.
CborResult<bool> CborReader::take_absent() {
  auto h = peek_head();
  if (!h) return std::unexpected(h.error());
  // For floats the argument holds the raw bits, so a half float with bits 0x0016 would equal kNull
  // without the info test.
  if (h->major == kSimple && (h->argument == kNull || h->argument == kUndefined) && h->info < 24) {
    pos_ += h->size;
    return true;
  }
  return false;
}

namespace {
// The error for an item of the wrong kind: a break in the place of an item is a stray break.
CborError mismatch(std::uint8_t major, std::uint8_t info) {
  return is_break(major, info) ? CborError::UnexpectedBreak : CborError::WrongType;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// Reader: containers

CborResult<CborContainer> CborReader::enter(std::uint8_t major) {
  auto h = take_head_after_tags();
  if (!h) return std::unexpected(h.error());
  if (h->major != major) return std::unexpected(mismatch(h->major, h->info));
  // Widened to 64 bits so that adding one cannot wrap. depth_ counts the containers entered and
  // not yet finished through next.
  if (std::uint64_t{depth_} + 1 > limits_.nesting_budget) return std::unexpected(CborError::Nesting);
  CborContainer c;
  c.indefinite_ = h->indefinite;
  if (!h->indefinite) {
    // Every entry takes at least one byte per item: a longer count cannot be honest.
    const std::uint64_t room = major == kMap ? remaining() / 2 : remaining();
    // With 10 bytes left, a map of 6 entries would need at least 12, so it is refused before any
    // caller loops on the count.
    if (h->argument > room) return std::unexpected(CborError::Truncated);
    c.remaining_ = h->argument;
  }
  // Raised only after every check has passed, so a failed enter leaves the level as it was.
  ++depth_;
  return c;
}

CborResult<CborContainer> CborReader::enter_map() { return enter(kMap); }
CborResult<CborContainer> CborReader::enter_array() { return enter(kArray); }

// Returns true with the cursor in front of the next element, or of the next key in a map, where
// one call covers both key and value. The caller must consume that element before calling again,
// and finish inner containers before outer ones.
CborResult<bool> CborReader::next(CborContainer& c) {
  if (c.done_) return false;
  if (c.indefinite_) {
    auto h = peek_head();
    if (!h) return std::unexpected(h.error());
    if (!is_break(h->major, h->info)) return true;
    pos_ += h->size;
  } else if (c.remaining_ != 0) {
    --c.remaining_;
    return true;
  }
  // The level is given back only here, so a container left early keeps counting against the
  // budget. done_ keeps a further call from lowering depth_ twice.
  c.done_ = true;
  --depth_;
  return false;
}

// ---------------------------------------------------------------------------------------------
// Reader: strings

CborResult<void> CborReader::string_chunks(const Head& head, ChunkFn fn, void* ctx) {
  // Delivers one definite piece. The callback runs only after bounds and UTF-8 checks, but when a
  // later chunk fails the earlier ones have already been delivered, so the output buffer may hold
  // part of the string.
  auto one = [&](std::uint64_t length) -> CborResult<void> {
    if (length > remaining()) return std::unexpected(CborError::Truncated);
    const auto chunk = in_.subspan(pos_, static_cast<std::size_t>(length));
    if (head.major == kText && !utf8_valid(chunk)) return std::unexpected(CborError::InvalidUtf8);
    pos_ += chunk.size();
    // skip passes no callback: the string is then validated and stepped over without being copied.
    if (fn != nullptr) fn(ctx, chunk);
    return {};
  };
  if (!head.indefinite) return one(head.argument);
  for (;;) {
    auto h = take_head();
    if (!h) return std::unexpected(h.error());
    if (is_break(h->major, h->info)) return {};
    // Chunks are definite strings of the same major type; a UTF-8 sequence may not span two.
    if (h->major != head.major || h->indefinite) return std::unexpected(CborError::Malformed);
    if (auto r = one(h->argument); !r) return r;
  }
}

// Joins the chunks of an indefinite string through fn, which is why the buffer-filling reads
// accept that form and the view-returning ones do not.
CborResult<void> CborReader::read_string(std::uint8_t major, ChunkFn fn, void* ctx) {
  auto h = take_head_after_tags();
  if (!h) return std::unexpected(h.error());
  if (h->major != major) return std::unexpected(mismatch(h->major, h->info));
  return string_chunks(*h, fn, ctx);
}

// Accepts a text or byte string key and returns a view into the input, valid only as long as that
// input. A chunked key is not contiguous and gets WrongType.
CborResult<std::span<const std::uint8_t>> CborReader::read_key() {
  auto h = take_head_after_tags();
  if (!h) return std::unexpected(h.error());
  if ((h->major != kText && h->major != kBytes) || h->indefinite) {
    return std::unexpected(mismatch(h->major, h->info));
  }
  // Checked before the remaining size, so an oversized key reports KeyTooLong even when the input
  // is also cut short.
  if (h->argument > limits_.key_limit) return std::unexpected(CborError::KeyTooLong);
  if (h->argument > remaining()) return std::unexpected(CborError::Truncated);
  const auto key = in_.subspan(pos_, static_cast<std::size_t>(h->argument));
  if (h->major == kText && !utf8_valid(key)) return std::unexpected(CborError::InvalidUtf8);
  pos_ += key.size();
  return key;
}

CborResult<std::span<const std::uint8_t>> CborReader::read_bytes_view() {
  auto h = take_head_after_tags();
  if (!h) return std::unexpected(h.error());
  if (h->major != kBytes || h->indefinite) return std::unexpected(mismatch(h->major, h->info));
  if (h->argument > remaining()) return std::unexpected(CborError::Truncated);
  const auto view = in_.subspan(pos_, static_cast<std::size_t>(h->argument));
  pos_ += view.size();
  return view;
}

// The length must match exactly; on any error out is left untouched.
CborResult<void> CborReader::read_fixed_bytes(std::span<std::uint8_t> out) {
  auto view = read_bytes_view();
  if (!view) return std::unexpected(view.error());
  if (view->size() != out.size()) return std::unexpected(CborError::WrongLength);
  // An empty span may carry a null pointer, which memcpy must not receive even for zero bytes.
  if (!out.empty()) std::memcpy(out.data(), view->data(), out.size());
  return {};
}

CborResult<void> CborReader::read_bytes(SecretBytes& out) {
  // The wipe has to come before clear(), which resets the size that tells it how much to
  // overwrite.
  secure_wipe(out.data(), out.size());
  out.clear();
  return read_string(kBytes, &append_chunk<SecretBytes>, &out);
}

CborResult<void> CborReader::read_bytes(std::vector<std::uint8_t>& out) {
  out.clear();
  return read_string(kBytes, &append_chunk<std::vector<std::uint8_t>>, &out);
}

// max_len counts bytes, not characters. The view points into the input and is not null-terminated.
CborResult<std::string_view> CborReader::read_text_view(std::size_t max_len) {
  auto h = take_head_after_tags();
  if (!h) return std::unexpected(h.error());
  if (h->major != kText || h->indefinite) return std::unexpected(mismatch(h->major, h->info));
  if (h->argument > max_len) return std::unexpected(CborError::WrongLength);
  if (h->argument > remaining()) return std::unexpected(CborError::Truncated);
  const auto view = in_.subspan(pos_, static_cast<std::size_t>(h->argument));
  if (!utf8_valid(view)) return std::unexpected(CborError::InvalidUtf8);
  pos_ += view.size();
  return std::string_view(reinterpret_cast<const char*>(view.data()), view.size());
}

CborResult<void> CborReader::read_text(SecretString& out) {
  out.clear();
  return read_string(kText, &append_text_chunk, &out);
}

CborResult<void> CborReader::read_text(std::string& out) {
  out.clear();
  return read_string(kText, &append_chunk<std::string>, &out);
}

// ---------------------------------------------------------------------------------------------
// Reader: scalars

CborResult<std::pair<bool, unsigned __int128>> CborReader::read_integer() {
  // Yields a sign flag and a magnitude; with the flag set the value is -1 - magnitude. C3 41 09
  // gives (true, 9), which is -10. take_head_after_tags cannot be used here because it would drop
  // the bignum tags.
  for (;;) {
    auto h = take_head();
    if (!h) return std::unexpected(h.error());
    switch (h->major) {
      case kUnsigned:
        return std::pair<bool, unsigned __int128>(false, h->argument);
      case kNegative:
        return std::pair<bool, unsigned __int128>(true, h->argument);
      case kTag: {
        // Tag 2 marks a non-negative bignum and tag 3 a negative one. The continue resumes the
        // outer for loop, not the switch.
        if (h->argument != 2 && h->argument != 3) continue;  // other tags are skipped
        // The byte string must follow the bignum tag directly; a further tag in between is a type
        // mismatch.
        auto content = take_head();
        if (!content) return std::unexpected(content.error());
        if (content->major != kBytes) return std::unexpected(mismatch(content->major, content->info));
        Magnitude m;
        if (auto r = string_chunks(*content, &add_magnitude, &m); !r) return std::unexpected(r.error());
        if (m.overflow) return std::unexpected(CborError::OutOfRange);
        return std::pair<bool, unsigned __int128>(h->argument == 3, m.value);
      }
      default:
        return std::unexpected(mismatch(h->major, h->info));
    }
  }
}

CborResult<std::uint64_t> CborReader::read_uint(std::uint64_t max) {
  auto v = read_integer();
  if (!v) return std::unexpected(v.error());
  // Compared in 128 bits before narrowing, so a bignum of 2^64 is refused instead of becoming 0. A
  // bignum that fits is accepted.
  if (v->first || v->second > max) return std::unexpected(CborError::OutOfRange);
  return static_cast<std::uint64_t>(v->second);
}

CborResult<std::int64_t> CborReader::read_int64() {
  auto v = read_integer();
  if (!v) return std::unexpected(v.error());
  constexpr auto kMax = static_cast<unsigned __int128>(std::numeric_limits<std::int64_t>::max());
  // Both signs admit a magnitude up to 2^63-1: -1 - (2^63-1) is the smallest signed 64-bit value.
  if (v->second > kMax) return std::unexpected(CborError::OutOfRange);
  const auto magnitude = static_cast<std::int64_t>(v->second);
  return v->first ? -1 - magnitude : magnitude;
}

CborResult<bool> CborReader::read_bool() {
  auto h = take_head_after_tags();
  if (!h) return std::unexpected(h.error());
  // The info test keeps a half float whose raw bits happen to be 20 or 21 from being read as a
  // boolean.
  if (h->major == kSimple && h->info < 24 && (h->argument == kFalse || h->argument == kTrue)) {
    return h->argument == kTrue;
  }
  return std::unexpected(mismatch(h->major, h->info));
}

// ---------------------------------------------------------------------------------------------
// Reader: skipping

CborResult<void> CborReader::skip() {
  // An explicit stack of the containers open inside the skipped item; it grows only as deep as
  // the input actually nests, and never past the nesting budget.
  frames_.clear();
  // Set while a tag still waits for its item; a break in that place is an error.
  bool after_tag = false;
  // Each pass handles one head. A tag or an opened container continues with the next head, while a
  // completed item falls through to the loop that counts it.
  for (;;) {
    auto head = peek_head();
    if (!head) return std::unexpected(head.error());
    const Head& h = *head;
    if (is_break(h.major, h.info)) {
      if (after_tag || frames_.empty()) return std::unexpected(CborError::UnexpectedBreak);
      const Frame& top = frames_.back();
      // A break may end only an indefinite container, and not a map that has a key without its
      // value.
      if (!top.indefinite || top.odd) return std::unexpected(CborError::UnexpectedBreak);
      pos_ += h.size;
      // Falls through afterwards, because the closed container is itself one completed item of its
      // parent.
      frames_.pop_back();
    } else {
      pos_ += h.size;
      if (h.major == kTag) {
        after_tag = true;
        // With this limit set, a tag takes a nesting level as a container of one item. Its frame
        // is popped when the tagged item completes. Bignum tags are exempt.
        if (limits_.skipped_tags_nest && h.argument != 2 && h.argument != 3) {
          if (std::uint64_t{depth_} + frames_.size() + 1 > limits_.nesting_budget) {
            return std::unexpected(CborError::Nesting);
          }
          frames_.push_back({1, false, false, false});
        }
        continue;
      }
      after_tag = false;
      if (h.major == kBytes || h.major == kText) {
        if (auto r = string_chunks(h, nullptr, nullptr); !r) return r;
      } else if (h.major == kArray || h.major == kMap) {
        if (std::uint64_t{depth_} + frames_.size() + 1 > limits_.nesting_budget) {
          return std::unexpected(CborError::Nesting);
        }
        const bool map = h.major == kMap;
        if (h.indefinite) {
          frames_.push_back({0, true, map, false});
          continue;
        }
        const std::uint64_t room = map ? remaining() / 2 : remaining();
        if (h.argument > room) return std::unexpected(CborError::Truncated);
        // Cannot overflow, because the count was just held to half the remaining bytes. A map of 3
        // entries waits for 6 items.
        const std::uint64_t items = map ? 2 * h.argument : h.argument;
        // An empty container is complete with its head. A frame with 0 remaining would wrap when
        // decremented below.
        if (items != 0) {
          frames_.push_back({items, false, map, false});
          continue;
        }
      }
      // Integers, simple values and floats are complete with their head.
    }
    // One item is complete: count it in the containers around it.
    for (;;) {
      if (frames_.empty()) return {};
      Frame& top = frames_.back();
      if (top.indefinite) {
        // Flips between key and value so that a break after a lone key can be detected.
        if (top.map) top.odd = !top.odd;
        break;
      }
      // A finished container completes an item one level up, so the loop goes on outwards. For
      // [[1]] the 1 empties the inner frame, then the outer one, and skip returns.
      if (--top.remaining != 0) break;
      frames_.pop_back();
    }
  }
}

// Returns the position of the first equal name, or names.size() when there is none, so the caller
// must handle that index.
std::size_t cbor_key_index(std::span<const std::uint8_t> key, std::span<const std::string_view> names) noexcept {
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The empty test keeps memcmp away from the null pointer an empty span may hold.
    if (names[i].size() == key.size() && (key.empty() || std::memcmp(names[i].data(), key.data(), key.size()) == 0)) {
      return i;
    }
  }
  return names.size();
}

}  // namespace quorel::core
