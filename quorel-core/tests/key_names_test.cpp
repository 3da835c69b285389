/*
 * Checks the rules for a single key name and for the encrypted list of names kept for a vault.
 * key_name_check trims and validates one name; key_names_seal applies that check to the names,
 * encodes the list and encrypts it under the vault's key and id, and key_names_open reverses this.
 * The fixture can also seal arbitrary plaintext in the same way, which lets malformed lists get
 * past decryption and reach the parser. The error then tells the stages apart: a Decrypt error
 * comes from the cipher, a format error from the length or the contents.
 */
#include "quorel/core/key_names.hpp"

#include "quorel/core/hkdf.hpp"
#include "quorel/core/seal.hpp"

#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace quorel::core {
namespace {

std::string repeat(std::string_view unit, int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += unit;
  return s;
}

TEST(KeyNameCheck, Table) {
  struct Case {
    std::string in;
    const char* out;  // nullptr: refused
  };
  // Trimming comes before the check for control characters: a tab or newline at the ends
  // disappears, the same character inside refuses the name. Literals such as "a\x7f" "b" are split
  // because a hex escape would otherwise take the b as another digit.
  const Case cases[] = {
      {"  YubiKey blu  ", "YubiKey blu"},
      {"    ", nullptr},
      {"", nullptr},
      {"a\tb", nullptr},
      {"a\nb", nullptr},
      {"a\x7f" "b", nullptr},
      {"a\xc2\x85" "b", nullptr},         // U+0085 inside
      {"\ta\n", "a"},                    // white-space controls at the ends are trimmed
      {"\xc2\x85" "a\xc2\x85", "a"},
      {"a\x7f", nullptr},                // DEL is not white space: refused at the end too
      {"\xe3\x80\x80" "chiave\xc2\xa0", "chiave"},  // ideographic space, no-break space
      {"a\xff", nullptr},                // not UTF-8
      {"a\xc2\x9f" "b", nullptr},        // C1 control
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);
    auto r = key_name_check(c.in);
    if (c.out == nullptr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), CoreError::format("nome della chiave"));
    } else {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, c.out);
    }
  }
}

TEST(KeyNameCheck, LengthCountsScalarsNotBytes) {
  const std::string accented64 = repeat("\xc3\xa8", 64);  // 128 bytes
  auto ok = key_name_check(accented64);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, accented64);
  // One more accented letter makes 65 scalars and is refused. The 128 bytes accepted above show
  // that the limit of 64 is not on bytes.
  EXPECT_FALSE(key_name_check(accented64 + "\xc3\xa8").has_value());
  // The input has 66 characters, but the two blanks are trimmed before counting.
  EXPECT_TRUE(key_name_check(" " + repeat("x", 64) + " ").has_value());
  EXPECT_FALSE(key_name_check(repeat("x", 65)).has_value());
}

}  // namespace
}  // namespace quorel::core

namespace quorel::core {
namespace {

// GoogleTest builds a new fixture for each test, so each one gets its own random key and vault id,
// shared by all the calls inside it.
struct NameList : testing::Test {
  Key vmk = *key_new();
  Id vault = *id_new();

  static KeyName entry(std::uint8_t slot, std::optional<std::string> name, std::int64_t at) {
    KeyName k;
    k.slot.fill(slot);
    k.name = std::move(name);
    k.at = at;
    return k;
  }
  // Seals arbitrary plaintext the way the list is sealed, to probe the reader.
  KeyNameList seal_plaintext(const std::vector<std::uint8_t>& plaintext) {
    auto key = hkdf_derive(vmk.span(), vault, {label_bytes("quorel/meta/v1")});
    std::vector<std::uint8_t> aad(std::begin("quorel/meta/v1"), std::end("quorel/meta/v1") - 1);
    aad.insert(aad.end(), vault.begin(), vault.end());
    aad.insert(aad.end(), std::begin("hardware_keys"), std::end("hardware_keys") - 1);
    // The associated data is the 14-byte label, the 16-byte vault id and the 13-byte field name,
    // 43 bytes together. It has to match what key_names_open builds, or each probe would end as a
    // Decrypt error before reaching the parser.
    EXPECT_EQ(aad.size(), 43u);
    auto sealed = seal_record(*key, plaintext, aad);
    // The stored form is the nonce followed directly by the ciphertext.
    KeyNameList out(sealed->nonce.begin(), sealed->nonce.end());
    out.insert(out.end(), sealed->ciphertext.begin(), sealed->ciphertext.end());
    return out;
  }
};

TEST_F(NameList, RoundTrips) {
  // Covers the empty list, a missing name with a negative time, and the maximum of 16 entries.
  // Those 16 are identical, so repeated slots are allowed.
  const std::vector<KeyName> lists[] = {
      {},
      {entry(1, "YubiKey blu", 1700000000), entry(2, std::nullopt, -1)},
      std::vector<KeyName>(16, entry(3, "x", 0)),
  };
  for (const auto& names : lists) {
    auto stored = key_names_seal(vmk, vault, names);
    ASSERT_TRUE(stored.has_value());
    if (names.empty()) {
      // An empty list is sealed as well: one byte for the empty CBOR array plus 40 bytes added by
      // the sealing.
      EXPECT_EQ(stored->size(), 41u);
    }
    auto back = key_names_open(vmk, vault, *stored);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, names);
  }
}

TEST_F(NameList, SealRefusals) {
  EXPECT_EQ(key_names_seal(vmk, vault, std::vector<KeyName>(17, entry(1, std::nullopt, 0))).error(),
            CoreError::format("troppi nomi di chiavi"));
  // One bad name refuses the whole list, even after a good one.
  EXPECT_EQ(key_names_seal(vmk, vault, std::vector<KeyName>{entry(1, "ok", 0), entry(2, "   ", 0)}).error(),
            CoreError::format("nome della chiave"));
  // Names are stored as given, blanks included, once they pass the check.
  auto stored = key_names_seal(vmk, vault, std::vector<KeyName>{entry(1, " chiave ", 0)});
  ASSERT_TRUE(stored.has_value());
  // The check trims only to judge the name. A caller that wants the trimmed form stored has to
  // pass in the result of key_name_check.
  EXPECT_EQ(*key_names_open(vmk, vault, *stored)->front().name, " chiave ");
}

TEST_F(NameList, OpenRefusals) {
  auto stored = key_names_seal(vmk, vault, std::vector<KeyName>{entry(1, "a", 5)});
  ASSERT_TRUE(stored.has_value());
  Id other = vault;
  other[0] ^= 1;
  EXPECT_EQ(key_names_open(vmk, other, *stored).error(), CoreError(CoreErrorKind::Decrypt));
  EXPECT_EQ(key_names_open(*key_new(), vault, *stored).error(), CoreError(CoreErrorKind::Decrypt));
  // Flips one bit in each byte in turn, so the nonce, the encrypted text and the authentication
  // tag are all shown to be covered.
  for (std::size_t i = 0; i < stored->size(); ++i) {
    KeyNameList bent = *stored;
    bent[i] ^= 0x10;
    EXPECT_EQ(key_names_open(vmk, vault, bent).error(), CoreError(CoreErrorKind::Decrypt)) << i;
  }
  // 0 and 39 bytes are shorter than the 40 bytes of sealing overhead, and 65,537 is one above
  // 65,536. These lengths give a format error and not Decrypt, so they are refused before
  // decryption is tried.
  for (std::size_t n : {0u, 39u, 65537u}) {
    EXPECT_EQ(key_names_open(vmk, vault, KeyNameList(n, 0)).error(), CoreError::format("nomi delle chiavi")) << n;
  }
}

TEST_F(NameList, ReaderRules) {
  const std::string slot16 = "64736c6f7450" + std::string(32, '0');  // "slot": 16 zero bytes
  const std::string at5 = "6261740" "5";                              // "at": 5
  struct Case {
    const char* name;
    std::string hex;
    std::optional<std::size_t> entries;  // none: refused
  };
  // In the byte-string row substr(10) cuts the ten hex digits of the text key "slot" and keeps its
  // value. The value 1b8000000000000000 is 2^63, one more than the signed 64-bit time can hold.
  // Bytes after the array are ignored, as "80ffff" shows.
  const Case cases[] = {
      {"writer form", "81a2" + slot16 + at5, 1},
      {"indefinite array and map, reversed, unknown key", "9fbf" + at5 + "617a80" + slot16 + "ffff", 1},
      {"byte-string keys and tags", "81c1a2" + std::string("44736c6f74") + std::string(slot16).substr(10) + "42617405", 1},
      {"name null", "81a3" + slot16 + "646e616d65f6" + at5, 1},
      {"name in chunks", "81a3" + slot16 + "646e616d657f61616162ff" + at5, 1},
      {"at as bignum", "81a2" + slot16 + "626174c24105", 1},
      {"trailing bytes", "80ffff", 0},
      {"slot of 15 bytes", "81a264736c6f744f" + std::string(30, '0') + at5, {}},
      {"slot of 17 bytes", "81a264736c6f7451" + std::string(34, '0') + at5, {}},
      {"at missing", "81a1" + slot16, {}},
      {"at beyond 64 bits", "81a2" + slot16 + "6261741b8000000000000000", {}},
      {"slot twice", "81a3" + slot16 + slot16 + at5, {}},
      {"integer key", "81a3" + slot16 + "0101" + at5, {}},
      {"not an array", "a0", {}},
      {"entry not a map", "8180", {}},
      {"name as bytes", "81a3" + slot16 + "646e616d654161" + at5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = key_names_open(vmk, vault, seal_plaintext(test_support::unhex(c.hex)));
    if (c.entries) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->size(), *c.entries);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), CoreError::format("nomi delle chiavi"));
    }
  }
  // 0x91 is the head of an array of 17, one over the limit. The reader reports it with the same
  // error as the sealing side, although each entry is valid.
  std::string seventeen = "91";
  for (int i = 0; i < 17; ++i) seventeen += "a2" + slot16 + at5;
  EXPECT_EQ(key_names_open(vmk, vault, seal_plaintext(test_support::unhex(seventeen))).error(),
            CoreError::format("troppi nomi di chiavi"));
}

}  // namespace
}  // namespace quorel::core
