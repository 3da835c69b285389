/*
 * Checks the CBOR writer and the pull reader against inputs and outputs spelled as hex. The writer
 * tests compare encoded bytes, and one of them feeds the bytes back to the reader. The reader
 * tests begin with skip, which judges well-formedness alone, and go on to typed values, map keys
 * and whole records. A reader carries a position and a nesting depth, so calls on one reader
 * depend on their order: a container is entered, next is asked ahead of an item, and the next that
 * answers false also closes the container.
 */
#include "quorel/core/cbor.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace quorel::core {
namespace {

using namespace test_support;

// Each 0x81 is an array of one item and the final 0x80 an empty array, so a depth of 3 gives 81 81
// 80. The empty array counts as a level. The depth must be at least 1, because back() on an empty
// vector is undefined.
std::vector<std::uint8_t> nested_arrays(std::size_t depth) {
  std::vector<std::uint8_t> v(depth, 0x81);
  v.back() = 0x80;
  return v;
}

// ---------------------------------------------------------------------------------------------
// Writer

TEST(CborWriter, HeadsTakeTheirShortestForm) {
  struct Case {
    std::uint64_t value;
    const char* encoded;
  };
  // The values stand on both sides of each change of width. 23 still fits in the initial byte
  // (17), while 24 needs a byte after it (18 18); 255 and 256, 65535 and 65536, and 2^32 - 1 and
  // 2^32 are the next steps.
  const Case cases[] = {
      {0, "00"},
      {23, "17"},
      {24, "1818"},
      {255, "18ff"},
      {256, "190100"},
      {65535, "19ffff"},
      {65536, "1a00010000"},
      {4294967295u, "1affffffff"},
      {4294967296u, "1b0000000100000000"},
      {std::numeric_limits<std::uint64_t>::max(), "1bffffffffffffffff"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    CborWriter w(out);
    w.write_uint(c.value);
    EXPECT_EQ(hex(out), c.encoded) << c.value;
    // The vector starts empty, so the writer's own count and the bytes stored must agree.
    // head_size has to predict the same length without writing anything.
    EXPECT_EQ(w.size(), out.size());
    EXPECT_EQ(CborWriter::head_size(c.value), out.size());
  }
}

TEST(CborWriter, SignedIntegersUseMajorTypeOneBelowZero) {
  struct Case {
    std::int64_t value;
    const char* encoded;
  };
  // Major type one stores -1 - n, so -25 is sent as 24 and needs a second byte (38 18), while -24
  // is sent as 23 and does not. The lowest int64 becomes 2^63 - 1, which a plain negation could
  // not produce without overflow.
  const Case cases[] = {
      {0, "00"},
      {-1, "20"},
      {-24, "37"},
      {-25, "3818"},
      {1700000000, "1a6553f100"},
      {std::numeric_limits<std::int64_t>::max(), "1b7fffffffffffffff"},
      {std::numeric_limits<std::int64_t>::min(), "3b7fffffffffffffff"},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out;
    CborWriter(out).write_int(c.value);
    EXPECT_EQ(hex(out), c.encoded) << c.value;
    // Reading the bytes back shows that both directions use the same offset for negative numbers,
    // the two int64 limits included.
    CborReader r(out);
    auto back = r.read_int64();
    ASSERT_TRUE(back) << c.value;
    EXPECT_EQ(*back, c.value);
  }
}

TEST(CborWriter, WritesMapsInTheGivenKeyOrderAndCountsLikeItWrites) {
  const std::uint8_t id[3] = {1, 2, 3};
  // The same calls go to three writers, so a difference can only come from the writer's target.
  // The map has four pairs, z, a, b and the empty key; the null and the -2 are the two elements of
  // the array under a, not further pairs. Putting z ahead of a would expose a writer that sorts
  // its keys.
  auto write = [&](CborWriter& w) {
    w.write_map(4).write_text("z").write_bool(true).write_text("a").write_array(2).write_null().write_int(-2);
    w.write_text("b").write_bytes(id).write_text("").write_text(std::string(24, 'x'));
  };
  std::vector<std::uint8_t> plain;
  SecretBytes secret;
  // The default-constructed writer has no buffer and only counts, which lets a caller learn the
  // size before allocating.
  CborWriter a(plain), b(secret), counter;
  write(a);
  write(b);
  write(counter);
  // After a4 come 617a f5, then 6161 82 f6 21, then 6162 43 010203, then 60 for the empty key. The
  // last text has 24 characters, one more than the initial byte can express, hence 78 18.
  std::string expected = "a4617af5616182f621616243010203607818";
  for (int i = 0; i < 24; ++i) expected += "78";
  EXPECT_EQ(hex(plain), expected);
  // The form with four iterators also compares the lengths, so a longer or shorter secret buffer
  // fails as well.
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), secret.begin(), secret.end()));
  EXPECT_EQ(counter.size(), plain.size());
}

// ---------------------------------------------------------------------------------------------
// Reader: well-formedness, through skip

TEST(CborReader, SkipsWellFormedItemsWholeAndStopsAtTheirEnd) {
  // Rows without a remark: a map of three text keys holding 1 and two empty arrays, and a tag with
  // a two-byte number (d9 d9f7) over an empty map. In the row with a map as a key, bf 00 00 ff
  // under two tags is the key and the following 00 its value.
  const char* items[] = {
      "00",
      "3bffffffffffffffff",                 // -2^64
      "f4", "f5", "f6", "f7",               // false, true, null, undefined
      "f93c00", "fa47c35000", "fb3ff199999999999a",  // floats of each width
      "1b0000000000000001",                 // a head longer than needed
      "5f4101420203ff",                     // indefinite byte string
      "7f6161626263ff",                     // indefinite text
      "9f01829f02ffa0ff",                   // nested indefinite arrays
      "bf6161f5c1c2bf0000ff00ff",           // indefinite map, tags, a map as a key
      "a201a102036000",                     // integer keys in a skipped value
      "c2c3c4c5d86b01",                     // tags over tags
      "a3614101614280614380",
      "d9d9f7a0",
  };
  for (const char* h : items) {
    auto bytes = unhex(h);
    // The extra byte is a break, which is an error where an item is due, so a skip that read one
    // item too many would fail rather than pass unnoticed.
    bytes.push_back(0xff);  // trailing bytes are not the reader's business
    CborReader r(bytes);
    auto s = r.skip();
    EXPECT_TRUE(s) << h;
    EXPECT_EQ(r.offset(), bytes.size() - 1) << h;
    EXPECT_FALSE(r.at_end());
  }
}

TEST(CborReader, RefusesWhatIsNotWellFormed) {
  struct Case {
    const char* bytes;
    CborError error;
  };
  // Several rows turn on a count. 5a ffffffff promises 4,294,967,295 bytes and one follows; a2 01
  // 02 promises two pairs and holds one. In 62 c3 28 the c3 opens a two-byte character that 28
  // cannot continue. The chunks c3 and a9 would join to a valid character, yet each chunk must be
  // valid by itself. A chunk of an indefinite string must be a definite string of the same major
  // type, with no tag.
  const Case cases[] = {
      {"", CborError::Truncated},
      {"1c", CborError::Malformed},  // additional information 28-30 is reserved
      {"5d", CborError::Malformed},
      {"be", CborError::Malformed},
      {"1f", CborError::Malformed},  // no indefinite integer
      {"df", CborError::Malformed},  // no indefinite tag
      {"ff", CborError::UnexpectedBreak},
      {"8301ff02", CborError::UnexpectedBreak},  // a break inside a definite array
      {"bf6161ff", CborError::UnexpectedBreak},  // a break where the value is due
      {"9fc1ff", CborError::UnexpectedBreak},    // a tag must be followed by an item
      {"5f6161ff", CborError::Malformed},        // a text chunk in a byte string
      {"5f5f41aaffff", CborError::Malformed},    // an indefinite chunk
      {"7fc16161ff", CborError::Malformed},      // a tagged chunk
      {"e0", CborError::UnsupportedSimple},
      {"f3", CborError::UnsupportedSimple},
      {"f820", CborError::UnsupportedSimple},
      {"f814", CborError::Malformed},  // simple value 20 in two bytes
      {"62c328", CborError::InvalidUtf8},
      {"63eda080", CborError::InvalidUtf8},   // a surrogate
      {"62c0af", CborError::InvalidUtf8},     // an overlong form
      {"7f61c361a9ff", CborError::InvalidUtf8},  // a character split over two chunks
      {"19 01", CborError::Truncated},
      {"5affffffff00", CborError::Truncated},
      {"9bffffffffffffffff00", CborError::Truncated},
      {"bb7fffffffffffffff0000", CborError::Truncated},
      {"a20102", CborError::Truncated},
      {"c6", CborError::Truncated},
  };
  for (const auto& c : cases) {
    auto bytes = unhex(c.bytes);
    CborReader r(bytes);
    auto s = r.skip();
    // The check must stop the test here, since error() may not be called on a result that holds a
    // value.
    ASSERT_FALSE(s) << c.bytes;
    EXPECT_EQ(s.error(), c.error) << c.bytes;
  }
}

TEST(CborReader, NestingBudgetCountsEveryOpenMapAndArray) {
  // Skipping alone: 256 levels fit the default budget, 257 do not.
  for (std::size_t depth : {256u, 257u}) {
    auto bytes = nested_arrays(depth);
    CborReader r(bytes);
    EXPECT_EQ(r.skip().has_value(), depth == 256) << depth;
  }
  // Indefinite containers and maps count the same way.
  for (std::size_t depth : {256u, 257u}) {
    std::vector<std::uint8_t> bytes;
    // Each round opens an indefinite map and gives it the empty text as key, so the next map
    // becomes its value. Depth 3 yields bf 60 bf 60 a0 ff ff: the innermost map is definite and
    // needs no break, which is why only depth - 1 breaks follow.
    for (std::size_t i = 0; i + 1 < depth; ++i) bytes.insert(bytes.end(), {0xbf, 0x60});
    bytes.push_back(0xa0);
    bytes.insert(bytes.end(), depth - 1, 0xff);
    CborReader r(bytes);
    EXPECT_EQ(r.skip().has_value(), depth == 256) << depth;
  }
  // A value skipped inside an entered map shares the budget with that map: 255 arrays fit, 256 do not.
  for (std::size_t depth : {255u, 256u}) {
    // A map of one pair with the key "k". Entering it uses one level of the default 256, which
    // leaves 255 for the value.
    std::vector<std::uint8_t> bytes = {0xa1, 0x61, 'k'};
    auto inner = nested_arrays(depth);
    bytes.insert(bytes.end(), inner.begin(), inner.end());
    CborReader r(bytes);
    auto map = r.enter_map();
    ASSERT_TRUE(map);
    // next has to confirm a pair before the key is read, and the key must be consumed before skip
    // can stand on the value.
    ASSERT_TRUE(r.next(*map).value());
    ASSERT_TRUE(r.read_key());
    auto s = r.skip();
    EXPECT_EQ(s.has_value(), depth == 255) << depth;
    if (!s) {
      EXPECT_EQ(s.error(), CborError::Nesting);
    }
  }
  // Entering counts too, and leaving gives the level back.
  {
    auto bytes = unhex("81818180");
    // The budget equals the three arrays entered, so the innermost empty array is the fourth level
    // and must be refused although the bytes are well formed.
    CborReader r(bytes, CborLimits{.key_limit = 4096, .nesting_budget = 3});
    auto a = r.enter_array();
    auto b = r.enter_array();
    auto c = r.enter_array();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(r.depth(), 3u);
    auto d = r.enter_array();
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error(), CborError::Nesting);
  }
  {
    // An outer array holding two empty arrays, read with a budget of 2: there is room for the
    // outer array and one inner array at a time.
    auto bytes = unhex("828080");
    CborReader r(bytes, CborLimits{.key_limit = 4096, .nesting_budget = 2});
    auto outer = r.enter_array();
    ASSERT_TRUE(outer);
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(r.next(*outer).value());
      auto inner = r.enter_array();
      ASSERT_TRUE(inner) << i;
      // This false answer is what gives the inner level back. Without it the second enter_array
      // would need a third level and fail.
      EXPECT_FALSE(r.next(*inner).value());
    }
    EXPECT_FALSE(r.next(*outer).value());
    EXPECT_EQ(r.depth(), 0u);
    EXPECT_TRUE(r.at_end());
  }
}

TEST(CborReader, SkipsDeepInputWithoutRecursion) {
  // Far deeper than any stack would take one frame per level; refused by the budget, not by a crash.
  auto bytes = nested_arrays(1'000'000);
  // The budget lies above the depth of 1,000,000, so the nesting check does not end the run early
  // and the skip must walk down and back out to the last byte.
  CborReader r(bytes, CborLimits{.key_limit = 4096, .nesting_budget = 2'000'000});
  EXPECT_TRUE(r.skip());
  EXPECT_TRUE(r.at_end());
}

// ---------------------------------------------------------------------------------------------
// Reader: typed values

TEST(CborReader, ReadsIntegersInEveryFormWithinTheirRange) {
  constexpr std::uint64_t kU32 = 4294967295u;
  struct Case {
    std::string bytes;
    std::uint64_t max;
    std::optional<std::uint64_t> value;  // none: OutOfRange or WrongType
  };
  // Tag 2 (c2) makes a byte string a big-endian magnitude, and tag 3 (c3) means -1 minus that
  // magnitude. c2 5f 41 00 41 0c ff joins the chunks 00 and 0c into 12. Size is judged after
  // leading zeros are dropped: fifteen zero bytes and 01 give 1, whereas 01 followed by sixteen
  // zero bytes is too large for 64 bits.
  const Case unsigned_cases[] = {
      {"1affffffff", kU32, kU32},
      {"1b0000000100000000", kU32, std::nullopt},
      {"20", kU32, std::nullopt},                   // -1
      {"c24102", kU32, 2},                          // bignum
      {"c243000002", kU32, 2},                      // leading zeros do not count
      {"c240", kU32, 0},                            // empty magnitude
      {"c25f4100410cff", kU32, 12},                 // indefinite byte string
      {"d825c24102", kU32, 2},                      // another tag ahead of the bignum
      {"c34100", kU32, std::nullopt},               // tag 3: -1
      {"c250" + std::string(30, '0') + "01", UINT64_MAX, 1},           // 16 bytes, 15 of them zeros
      {"c251" + std::string("01") + std::string(32, '0'), UINT64_MAX, std::nullopt},  // 17 significant bytes
      {"c26101", kU32, std::nullopt},               // a bignum over a text
      {"c2c24101", kU32, std::nullopt},             // a bignum over a tag
      {"f93c00", kU32, std::nullopt},               // a float
      {"6131", kU32, std::nullopt},
      {"f6", kU32, std::nullopt},
      {"1903e8", 999, std::nullopt},
      {"1903e8", 1000, 1000},
  };
  for (const auto& c : unsigned_cases) {
    auto bytes = unhex(c.bytes);
    CborReader r(bytes);
    // The bound is inclusive: 19 03e8 is 1000, refused with a maximum of 999 and accepted with
    // 1000.
    auto v = r.read_uint(c.max);
    EXPECT_EQ(v.has_value(), c.value.has_value()) << c.bytes;
    if (v && c.value) {
      EXPECT_EQ(*v, *c.value) << c.bytes;
    }
    // The position is checked only after a success; the test makes no promise about where a
    // refused read leaves the reader.
    if (v) {
      EXPECT_TRUE(r.at_end()) << c.bytes;
    }
  }

  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct SignedCase {
    const char* bytes;
    std::optional<std::int64_t> value;
  };
  // 3b 7fffffffffffffff is -1 - (2^63 - 1), exactly the lowest int64, and one more in the argument
  // falls out of range. The bignum rows meet the same limits, and c3 41 0a gives -1 - 10 = -11.
  const SignedCase signed_cases[] = {
      {"20", -1},
      {"3b7fffffffffffffff", kMin},
      {"3b8000000000000000", std::nullopt},
      {"1b7fffffffffffffff", kMax},
      {"1b8000000000000000", std::nullopt},
      {"c2487fffffffffffffff", kMax},
      {"c2488000000000000000", std::nullopt},
      {"c3487fffffffffffffff", kMin},
      {"c3410a", -11},
      {"c11a6553f100", 1700000000},  // tag 1 (epoch time) ahead of the integer is skipped
  };
  for (const auto& c : signed_cases) {
    auto bytes = unhex(c.bytes);
    CborReader r(bytes);
    auto v = r.read_int64();
    EXPECT_EQ(v.has_value(), c.value.has_value()) << c.bytes;
    if (v && c.value) {
      EXPECT_EQ(*v, *c.value) << c.bytes;
    }
  }
}

TEST(CborReader, ReadsStringsAndBooleans) {
  {
    auto bytes = unhex("d8207f62c3a9616163e282acff");  // tag, indefinite text "é" "a" "€"
    CborReader r(bytes);
    SecretString s;
    ASSERT_TRUE(r.read_text(s));
    // The literal is split because a hex escape takes as many hex digits as follow: written
    // together, the letter a would be read as part of \xa9.
    EXPECT_EQ(s.view(), "\xc3\xa9" "a" "\xe2\x82\xac");
  }
  {
    auto bytes = unhex("5f420102410340ff");
    CborReader r(bytes);
    // The old content shows that a read replaces what the target held instead of appending to it.
    // The last chunk in the input (40) is empty and adds nothing.
    std::vector<std::uint8_t> b = {9, 9};
    ASSERT_TRUE(r.read_bytes(b));
    EXPECT_EQ(hex(b), "010203");
  }
  {
    // A declared length beyond the input fails before anything is reserved.
    auto bytes = unhex("5affffffff00");
    CborReader r(bytes);
    SecretBytes b;
    auto res = r.read_bytes(b);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), CborError::Truncated);
    // Zero capacity can serve as proof because the buffer is new and has had no earlier
    // allocation.
    EXPECT_EQ(b.capacity(), 0u);
  }
  struct Fixed {
    const char* bytes;
    std::optional<CborError> error;
  };
  // The length must match the three-byte target exactly, neither shorter nor longer. One tag ahead
  // is passed over, but an indefinite string is refused even when its chunks add up to three
  // bytes.
  const Fixed fixed[] = {
      {"43010203", std::nullopt},
      {"c143010203", std::nullopt},
      {"420102", CborError::WrongLength},
      {"4401020304", CborError::WrongLength},
      {"5f43010203ff", CborError::WrongType},  // indefinite
      {"83010203", CborError::WrongType},      // an array of integers
      {"63010203", CborError::WrongType},
  };
  for (const auto& c : fixed) {
    auto bytes = unhex(c.bytes);
    CborReader r(bytes);
    std::uint8_t out[3] = {};
    auto res = r.read_fixed_bytes(out);
    EXPECT_EQ(res.has_value(), !c.error.has_value()) << c.bytes;
    if (!res && c.error) {
      EXPECT_EQ(res.error(), *c.error) << c.bytes;
    }
    if (res) {
      EXPECT_EQ(out[2], 3) << c.bytes;
    }
  }
  {
    // A tag ahead of true is passed over, and null is refused rather than taken as false.
    auto bytes = unhex("c1f5f4f6");
    CborReader r(bytes);
    EXPECT_EQ(r.read_bool().value(), true);
    EXPECT_EQ(r.read_bool().value(), false);
    EXPECT_FALSE(r.read_bool());
  }
  {
    auto bytes = unhex("6668696464656e7f6668696464656eff");
    CborReader r(bytes);
    // The limit is inclusive, since "hidden" has exactly six bytes. This read also moves on to the
    // indefinite copy, so the limit of 5 needs a second reader that starts from the beginning.
    EXPECT_EQ(r.read_text_view(6).value(), "hidden");
    EXPECT_FALSE(r.read_text_view(6));  // indefinite
    CborReader r2(bytes);
    EXPECT_FALSE(r2.read_text_view(5));
  }
}

TEST(CborReader, AbsentIsOnlyABareNullOrUndefined) {
  struct Case {
    const char* bytes;
    bool absent;
    std::size_t offset_after;
  };
  // On a false answer the offset stays at 0, so the caller can still read the value as its proper
  // type. That holds for the tagged null too, where the tag must not be consumed.
  const Case cases[] = {
      {"f6", true, 1}, {"f7", true, 1}, {"c1f6", false, 0}, {"f4", false, 0}, {"a0", false, 0},
  };
  for (const auto& c : cases) {
    auto bytes = unhex(c.bytes);
    CborReader r(bytes);
    auto a = r.take_absent();
    ASSERT_TRUE(a) << c.bytes;
    EXPECT_EQ(*a, c.absent) << c.bytes;
    EXPECT_EQ(r.offset(), c.offset_after) << c.bytes;
  }
  CborReader empty(std::span<const std::uint8_t>{});
  // Empty input is an error and not the answer "not absent", so a caller has to test the result
  // before the bool inside it.
  EXPECT_FALSE(empty.take_absent());
}

TEST(CborReader, KeysAreDefiniteStringsWithinTheLimit) {
  // Wraps the encoded key in a map of one pair whose value is 0, so 61 ff becomes a1 61 ff 00.
  auto key_map = [](std::vector<std::uint8_t> key) {
    std::vector<std::uint8_t> m = {0xa1};
    m.insert(m.end(), key.begin(), key.end());
    m.push_back(0x00);
    return m;
  };
  auto read_first_key = [](const std::vector<std::uint8_t>& bytes) -> CborResult<std::string> {
    CborReader r(bytes);
    auto map = r.enter_map();
    if (!map) return std::unexpected(map.error());
    if (!r.next(*map).value()) return std::unexpected(CborError::MissingKey);
    auto k = r.read_key();
    if (!k) return std::unexpected(k.error());
    // The key is copied into a string because the bytes are often a temporary that ends with the
    // calling expression.
    return std::string(k->begin(), k->end());
  };
  std::vector<std::uint8_t> long_text = {0x79, 0x10, 0x00};  // 4,096 bytes
  long_text.insert(long_text.end(), 4096, 'k');
  // The length 0x1001 is 4097, one byte over the default key limit.
  std::vector<std::uint8_t> too_long = {0x79, 0x10, 0x01};
  too_long.insert(too_long.end(), 4097, 'k');

  EXPECT_EQ(read_first_key(key_map(unhex("646d6f6465"))).value(), "mode");
  EXPECT_EQ(read_first_key(key_map(unhex("446d6f6465"))).value(), "mode");  // byte-string key
  EXPECT_EQ(read_first_key(key_map(unhex("c1646d6f6465"))).value(), "mode");  // tagged key
  EXPECT_EQ(read_first_key(key_map(long_text)).value().size(), 4096u);
  EXPECT_EQ(read_first_key(key_map(too_long)).error(), CborError::KeyTooLong);
  EXPECT_EQ(read_first_key(key_map(unhex("7f646d6f6465ff"))).error(), CborError::WrongType);
  EXPECT_EQ(read_first_key(key_map(unhex("01"))).error(), CborError::WrongType);
  EXPECT_EQ(read_first_key(key_map(unhex("80"))).error(), CborError::WrongType);
  EXPECT_EQ(read_first_key(key_map(unhex("61ff"))).error(), CborError::InvalidUtf8);
  EXPECT_EQ(read_first_key(key_map(unhex("41ff"))).value(), "\xff");  // byte keys need no UTF-8
}

// ---------------------------------------------------------------------------------------------
// Reader: records

struct Pair {
  std::uint64_t a = 0;
  std::string b;
};

// read_record matches a key with kNames and passes its index to the callback, which must read
// exactly that value from the same reader. The result has a bit per listed name, so 0b11 demands
// both a and b; an absent name becomes an error only at that last step.
CborResult<Pair> read_pair(CborReader& r) {
  static constexpr std::string_view kNames[] = {"a", "b"};
  Pair p;
  auto seen = r.read_record(kNames, [&](std::size_t i) -> CborResult<void> {
    if (i == 0) {
      auto v = r.read_uint(255);
      if (!v) return std::unexpected(v.error());
      p.a = *v;
      return {};
    }
    return r.read_text(p.b);
  });
  if (!seen) return std::unexpected(seen.error());
  if (auto req = cbor_require(*seen, 0b11); !req) return std::unexpected(req.error());
  return p;
}

TEST(CborReader, RecordsTakeKeysInAnyOrderSkipUnlistedOnesAndRefuseRepeats) {
  struct Case {
    const char* bytes;
    std::optional<CborError> error;
  };
  // In the row with x twice, the first value is the map 00 -> [[]] and the second a null; both are
  // skipped, so repeats are refused only for listed names. The row with a null under a fails at
  // that value, before the repeated key is reached. The row with e0 fails while skipping x, before
  // the missing b can be noticed.
  const Case cases[] = {
      {"a2 6161 07 6162 6178", std::nullopt},
      {"a2 6162 6178 6161 07", std::nullopt},                     // another order
      {"bf 6161 07 6162 6178 ff", std::nullopt},                  // indefinite map
      {"a2 4161 07 4162 6178", std::nullopt},                     // byte-string keys
      {"a4 6178 a1 00 9f 80 ff 6161 07 6178 f6 6162 6178", std::nullopt},  // unlisted key twice
      {"a3 6161 07 6162 6178 6161 07", CborError::DuplicateKey},
      {"a3 6161 f6 6162 6178 6161 07", CborError::WrongType},     // null is not an integer
      {"a1 6161 07", CborError::MissingKey},
      {"a2 6141 07 6162 6178", CborError::MissingKey},            // case counts
      {"a2 6161 07 6162", CborError::Truncated},
      {"a2 6161 19 0100 6162 6178", CborError::OutOfRange},
      {"82 6161 07", CborError::WrongType},
      {"a2 6178 e0 6161 07", CborError::UnsupportedSimple},       // an unlisted value must be well formed
  };
  for (const auto& c : cases) {
    auto bytes = unhex(c.bytes);
    // Only the accepted rows get the extra byte. On the truncated row it would stand in for the
    // missing value and change the error.
    if (!c.error) bytes.push_back(0xa0);  // a second item after the record
    CborReader r(bytes);
    auto p = read_pair(r);
    EXPECT_EQ(p.has_value(), !c.error.has_value()) << c.bytes;
    if (!p && c.error) {
      EXPECT_EQ(p.error(), *c.error) << c.bytes;
    }
    if (p) {
      EXPECT_EQ(p->a, 7u);
      EXPECT_EQ(p->b, "x");
      EXPECT_EQ(r.remaining(), 1u) << c.bytes;
      EXPECT_EQ(r.depth(), 0u);
    }
  }
}

}  // namespace
}  // namespace quorel::core
