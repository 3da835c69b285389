#pragma once
// CBOR (RFC 8949): a writer of definite lengths and shortest heads, and a pull reader over a byte
// buffer held in memory.
//
// The reader takes what other writers may send: tags (skipped), definite or indefinite lengths,
// heads longer than needed, keys as text or byte strings in any order. It refuses what is not well
// formed: reserved additional information (28-30), a break where no indefinite item is open, a
// chunk of another type inside an indefinite string, text that is not UTF-8, simple values other
// than false, true, null and undefined. Its limits: a nesting budget (every map and array takes one
// level while it is read, also inside a skipped value) and a key length limit. It never allocates
// from a declared length and never reads past its buffer. Bytes after an item are the caller's
// business, as are repeated and missing keys; `read_record` and `cbor_require` help with both.
// Reader errors are for the caller to translate: they never reach a user.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quorel/core/secret.hpp"

namespace quorel::core {

enum class CborError : std::uint8_t {
  Truncated,        // the input ends inside an item, or a declared length exceeds what is left
  Malformed,        // reserved additional information, a bad simple-value encoding, a bad chunk
  UnexpectedBreak,  // a break where no indefinite item is open (or in a map's value position)
  UnsupportedSimple,  // a simple value other than false, true, null and undefined
  WrongType,        // another item than the one asked for
  OutOfRange,       // an integer outside the range asked for, or a bignum of over 16 bytes
  WrongLength,      // a fixed-length byte string of another length
  InvalidUtf8,      // a text string (or one chunk of it) that is not valid UTF-8
  KeyTooLong,       // a map key longer than the key limit
  Nesting,          // the nesting budget is exhausted
  DuplicateKey,     // a listed key met twice in one map (reported by read_record)
  MissingKey,       // a required key absent at the end of a map (reported by cbor_require)
};

template <class T>
using CborResult = std::expected<T, CborError>;

// The type of the next head, as `peek_type` sees it (before any tag is skipped).
enum class CborType : std::uint8_t {
  Unsigned,  // major type 0
  Negative,  // major type 1
  ByteString,  // major type 2
  Text,      // major type 3
  Array,     // major type 4
  Map,       // major type 5
  Tag,       // major type 6
  Simple,    // false, true, null or undefined
  Float,     // half, single or double precision
  Break,     // the end of an indefinite item
};

// ---------------------------------------------------------------------------------------------
// Writer

// Appends CBOR to a byte buffer (or only counts the bytes, for a sizing pass). Every head takes
// its shortest form; lengths are definite; map keys are written in the order the caller writes them.
class CborWriter {
 public:
  CborWriter() noexcept = default;  // counts only
  explicit CborWriter(std::vector<std::uint8_t>& out) noexcept : sink_(&out), append_(&append_to<std::vector<std::uint8_t>>) {}
  explicit CborWriter(SecretBytes& out) noexcept : sink_(&out), append_(&append_to<SecretBytes>) {}

  // Bytes this writer produced (or would have produced, when counting).
  std::size_t size() const noexcept { return size_; }

  CborWriter& write_uint(std::uint64_t value);
  // Major type 0 for zero and above, major type 1 (argument -1-n) below zero.
  CborWriter& write_int(std::int64_t value);
  CborWriter& write_bytes(std::span<const std::uint8_t> bytes);
  CborWriter& write_text(std::string_view text);
  CborWriter& write_array(std::uint64_t count);
  CborWriter& write_map(std::uint64_t entries);
  CborWriter& write_bool(bool value);
  CborWriter& write_null();

  // The length of a head carrying `argument` in its shortest form: 1, 2, 3, 5 or 9 bytes.
  static constexpr std::size_t head_size(std::uint64_t argument) noexcept {
    return argument < 24 ? 1 : argument <= 0xff ? 2 : argument <= 0xffff ? 3 : argument <= 0xffffffffu ? 5 : 9;
  }

 private:
  using AppendFn = void (*)(void* sink, const std::uint8_t* p, std::size_t n);
  template <class Buffer>
  static void append_to(void* sink, const std::uint8_t* p, std::size_t n) {
    auto& out = *static_cast<Buffer*>(sink);
    out.insert(out.end(), p, p + n);
  }
  void head(std::uint8_t major, std::uint64_t argument);
  void raw(const std::uint8_t* p, std::size_t n);

  void* sink_ = nullptr;
  AppendFn append_ = nullptr;
  std::size_t size_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Reader

struct CborLimits {
  std::size_t key_limit = 4096;        // longest map key, in bytes
  std::uint32_t nesting_budget = 256;  // maps and arrays open at once (skipped ones included)
  // Inside a skipped item, a tag other than a bignum's (2, 3) also takes a level until its item ends.
  bool skipped_tags_nest = false;
};

// An open map or array. `next` walks its entries (for a map, one key and one value per entry).
class CborContainer {
 public:
  // The declared number of entries, or none for an indefinite length. Not to be trusted for
  // reserving memory beyond what the input can hold.
  std::optional<std::uint64_t> declared_size() const noexcept {
    return indefinite_ ? std::nullopt : std::optional<std::uint64_t>(remaining_);
  }

 private:
  friend class CborReader;
  std::uint64_t remaining_ = 0;
  bool indefinite_ = false;
  bool done_ = false;
};

class CborReader {
 public:
  explicit CborReader(std::span<const std::uint8_t> input, CborLimits limits = {}) noexcept
      : in_(input), limits_(limits) {}

  std::size_t offset() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return in_.size() - pos_; }
  bool at_end() const noexcept { return pos_ == in_.size(); }
  // Maps and arrays currently open through enter_map/enter_array.
  std::uint32_t depth() const noexcept { return depth_; }
  const CborLimits& limits() const noexcept { return limits_; }

  // The type of the next head, consuming nothing and skipping no tag.
  CborResult<CborType> peek_type() const;
  // Consumes every tag ahead of the next item.
  CborResult<void> skip_tags();
  // Consumes a bare null or undefined (no tag ahead of it) and answers true; otherwise consumes
  // nothing and answers false. The form of an optional value: absent, or the value itself.
  CborResult<bool> take_absent();

  // Tags are skipped; the item must be a map (array), of definite or indefinite length. Takes one
  // level of the nesting budget until `next` reports the end.
  CborResult<CborContainer> enter_map();
  CborResult<CborContainer> enter_array();
  // True when another entry follows (the caller then reads it whole: for a map, a key and a
  // value); false at the end, after consuming the break of an indefinite container.
  CborResult<bool> next(CborContainer& container);

  // A map key: tags skipped, then a text (valid UTF-8) or byte string of definite length, at most
  // the key limit. Both kinds answer their bytes, so a text and a byte-string key with the same
  // bytes are the same key. The view points into the input.
  CborResult<std::span<const std::uint8_t>> read_key();

  // Integers: tags skipped, then major type 0 or 1, or a bignum (tag 2 or 3 directly over a byte
  // string, definite or indefinite, with at most 16 bytes after its leading zeros).
  CborResult<std::uint64_t> read_uint(std::uint64_t max = UINT64_MAX);
  CborResult<std::int64_t> read_int64();
  // Tags skipped, then false or true.
  CborResult<bool> read_bool();

  // Byte strings, tags skipped. A view of a definite-length byte string (into the input):
  CborResult<std::span<const std::uint8_t>> read_bytes_view();
  // A definite-length byte string of exactly out.size() bytes, copied into `out`:
  CborResult<void> read_fixed_bytes(std::span<std::uint8_t> out);
  // A byte string of definite or indefinite length (chunks joined), replacing the content of `out`:
  CborResult<void> read_bytes(SecretBytes& out);
  CborResult<void> read_bytes(std::vector<std::uint8_t>& out);

  // Text strings, tags skipped, valid UTF-8 (each chunk on its own). A view of a definite-length
  // text of at most `max_len` bytes (into the input):
  CborResult<std::string_view> read_text_view(std::size_t max_len = SIZE_MAX);
  // A text of definite or indefinite length (chunks joined), replacing the content of `out`:
  CborResult<void> read_text(SecretString& out);
  CborResult<void> read_text(std::string& out);

  // Skips one complete data item of any type and depth, checking that it is well formed. Works
  // without recursion; nested maps and arrays count toward the nesting budget.
  CborResult<void> skip();

  // Reads a map as a record whose keys are listed in `names` (at most 64). For each listed key,
  // `on_field(index)` reads the value (it must consume exactly one item); the value of an unlisted
  // key is skipped (an unlisted key may repeat); a listed key met a second time is DuplicateKey,
  // reported as soon as the key is read. Answers the set of listed keys seen (bit i for names[i]).
  template <class OnField>
  CborResult<std::uint64_t> read_record(std::span<const std::string_view> names, OnField&& on_field);

 private:
  struct Head {
    std::uint8_t major = 0;
    std::uint8_t info = 0;       // additional information
    std::uint64_t argument = 0;  // value, length, count, tag number or simple value
    bool indefinite = false;     // major types 2-5 with length 31, and the break
    std::size_t size = 0;        // bytes of the head
  };
  struct Frame {
    std::uint64_t remaining = 0;  // items left in a definite container
    bool indefinite = false;
    bool map = false;
    bool odd = false;  // in an indefinite map: a key was read and its value is due
  };
  using ChunkFn = void (*)(void* ctx, std::span<const std::uint8_t> chunk);

  CborResult<Head> peek_head() const;
  CborResult<Head> take_head();
  CborResult<Head> take_head_after_tags();
  CborResult<CborContainer> enter(std::uint8_t major);
  // Walks the chunks of a string whose head (major 2 or 3) was just consumed.
  CborResult<void> string_chunks(const Head& head, ChunkFn fn, void* ctx);
  CborResult<void> read_string(std::uint8_t major, ChunkFn fn, void* ctx);
  // The value of an integer as sign and magnitude (value = negative ? -1 - magnitude : magnitude).
  CborResult<std::pair<bool, unsigned __int128>> read_integer();

  std::span<const std::uint8_t> in_;
  CborLimits limits_;
  std::size_t pos_ = 0;
  std::uint32_t depth_ = 0;
  std::vector<Frame> frames_;  // skip's explicit stack, sized from the nesting budget
};

// The index of `key` in `names`, compared byte for byte; names.size() when it is not listed.
std::size_t cbor_key_index(std::span<const std::uint8_t> key, std::span<const std::string_view> names) noexcept;

// MissingKey unless every bit of `required` is in `seen`.
inline CborResult<void> cbor_require(std::uint64_t seen, std::uint64_t required) {
  if ((seen & required) != required) return std::unexpected(CborError::MissingKey);
  return {};
}

template <class OnField>
CborResult<std::uint64_t> CborReader::read_record(std::span<const std::string_view> names, OnField&& on_field) {
  if (names.size() > 64) return std::unexpected(CborError::WrongType);
  auto map = enter_map();
  if (!map) return std::unexpected(map.error());
  std::uint64_t seen = 0;
  for (;;) {
    auto more = next(*map);
    if (!more) return std::unexpected(more.error());
    if (!*more) return seen;
    auto key = read_key();
    if (!key) return std::unexpected(key.error());
    const std::size_t index = cbor_key_index(*key, names);
    if (index == names.size()) {
      if (auto skipped = skip(); !skipped) return std::unexpected(skipped.error());
      continue;
    }
    const std::uint64_t bit = std::uint64_t{1} << index;
    if (seen & bit) return std::unexpected(CborError::DuplicateKey);
    seen |= bit;
    if (auto field = on_field(index); !field) return std::unexpected(field.error());
  }
}

}  // namespace quorel::core
