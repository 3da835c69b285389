/*
 * Checks the keyed tag that binds a vault id, a counter and a list of entries together, and the
 * keyed digests made from passwords. The tag tests take their key, vault id and ordered list from
 * a shared fixture, and compare integrity_tag and integrity_verify with a tag that reference_tag
 * assembles from raw bytes. reference_tag hashes the entries as given, so its caller has to pass
 * them in byte order, while the functions under test receive shuffled lists as well. The remaining
 * tag tests repeat an id, change the stored tag's length, or alter one covered value at a time,
 * and look at which error comes back.
 */
#include "quorel/core/integrity.hpp"

#include <gtest/gtest.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "quorel/core/hkdf.hpp"
#include "test_support.hpp"

namespace quorel::core {
namespace {

using namespace test_support;

Key key_of(std::uint8_t fill) {
  std::array<std::uint8_t, 32> raw;
  raw.fill(fill);
  return Key(raw);
}

// Varies the first byte and fills the other 15 with one value, so the first byte decides the order
// and rest decides between equal first bytes: id_of(0x01, 0x00) sorts before id_of(0x01, 0xff).
Id id_of(std::uint8_t first, std::uint8_t rest = 0x11) {
  Id id;
  id.fill(rest);
  id[0] = first;
  return id;
}

// Independent of the code under test: the 75-byte message built by hand from the documented layout,
// hashed and authenticated with OpenSSL.
Digest reference_tag(const Key& vmk, const Id& vault_id, std::uint64_t counter,
                     const std::vector<IntegrityEntry>& in_expected_order) {
  // Each entry adds 24 bytes: the 16-byte id, then the revision with its highest byte first. A
  // revision of 1ULL << 40 is written as 00 00 01 00 00 00 00 00.
  std::vector<std::uint8_t> list;
  for (const auto& e : in_expected_order) {
    list.insert(list.end(), e.id.begin(), e.id.end());
    for (int shift = 56; shift >= 0; shift -= 8) list.push_back(static_cast<std::uint8_t>(e.revision >> shift));
  }
  std::uint8_t list_digest[32];
  SHA256(list.data(), list.size(), list_digest);

  // The label goes in without a terminating zero, which gives 19 + 16 + 8 + 32 = 75 bytes for
  // label, vault id, counter and list digest.
  const std::string label = "quorel/integrity/v1";
  std::vector<std::uint8_t> message(label.begin(), label.end());
  message.insert(message.end(), vault_id.begin(), vault_id.end());
  for (int shift = 56; shift >= 0; shift -= 8) message.push_back(static_cast<std::uint8_t>(counter >> shift));
  message.insert(message.end(), list_digest, list_digest + 32);
  EXPECT_EQ(message.size(), 75u);

  // The vault id is the salt here and also part of the message; the label likewise serves as HKDF
  // info. This step calls the library's own hkdf_derive, so the reference checks the layout and
  // the HMAC, not the key derivation.
  auto integrity_key = hkdf_derive(vmk.span(), vault_id, {label_bytes("quorel/integrity/v1")});
  EXPECT_TRUE(integrity_key);
  Digest tag{};
  unsigned len = 0;
  HMAC(EVP_sha256(), integrity_key->data(), 32, message.data(), message.size(), tag.data(), &len);
  return tag;
}

// The list includes two ids that share a first byte, and the revisions 0 and the 64-bit maximum.
struct IntegrityFixture : ::testing::Test {
  const Key vmk = key_of(0x42);
  const Id vault = id_of(0xa0, 0x5a);
  // Sorted by unsigned bytes: 0x7f before 0x80 (a signed comparison would swap them).
  const std::vector<IntegrityEntry> sorted = {
      {id_of(0x00), 5}, {id_of(0x01, 0x00), 1}, {id_of(0x01, 0xff), 0}, {id_of(0x7f), 1ULL << 40},
      {id_of(0x80), 2}, {id_of(0xff), ~0ULL},
  };
};

TEST_F(IntegrityFixture, TagIsTheDocumentedHmacOverEntriesInByteOrder) {
  // The counter has eight different bytes, so writing it in another byte order would change the
  // tag.
  const Digest expected = reference_tag(vmk, vault, 0x0102030405060708ULL, sorted);
  std::vector<IntegrityEntry> shuffled(sorted.rbegin(), sorted.rend());
  // Swapping positions 1 and 4 of the reversed list leaves first bytes ff, 01, 7f, 01, 80, 00,
  // which is neither ascending nor descending.
  std::swap(shuffled[1], shuffled[4]);
  auto tag = integrity_tag(vmk, vault, 0x0102030405060708ULL, shuffled);
  ASSERT_TRUE(tag);
  EXPECT_EQ(*tag, expected);
  EXPECT_TRUE(integrity_verify(vmk, vault, 0x0102030405060708ULL, shuffled, expected));

  // The empty list hashes the empty message.
  auto empty = integrity_tag(vmk, vault, 0, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, reference_tag(vmk, vault, 0, {}));
}

TEST_F(IntegrityFixture, AnyOrderGivesTheSameTag) {
  std::vector<IntegrityEntry> many;
  // The low byte of i goes first and i >> 8 fills the rest, so 5 and 261 share the first byte 0x05
  // but differ after it. All 300 ids must be distinct, since a repeated one would be refused.
  for (int i = 0; i < 300; ++i) many.push_back({id_of(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8)),
                                                static_cast<std::uint64_t>(i * 7)});
  auto first = integrity_tag(vmk, vault, 9, many);
  ASSERT_TRUE(first);
  std::mt19937 rng(1234);
  for (int round = 0; round < 5; ++round) {
    std::shuffle(many.begin(), many.end(), rng);
    auto again = integrity_tag(vmk, vault, 9, many);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);
  }
}

// Lists large enough to be spread by leading id bits first: ids crowding a few leading byte pairs,
// ids differing only in their last byte, and equal ids with different revisions must all come out
// in plain byte order, then revision.
TEST_F(IntegrityFixture, LargeListsSortInByteOrderThenRevision) {
  std::mt19937 rng(77);
  std::vector<IntegrityEntry> many;
  for (int i = 0; i < 20'000; ++i) {
    Id id{};
    for (auto& b : id) b = static_cast<std::uint8_t>(rng());
    if (i % 3 == 0) id[0] = 0x80, id[1] = static_cast<std::uint8_t>(i % 2);  // crowded buckets
    // This runs after the crowding step and overrides it. It makes 4,000 entries from only 256
    // different ids, because i / 5 is cut to one byte, so equal ids with different revisions are
    // certain to occur.
    if (i % 5 == 0) id.fill(0x7f), id[15] = static_cast<std::uint8_t>(i / 5);  // last byte only
    many.push_back({id, rng() % 4});
  }
  auto expected = many;
  std::sort(expected.begin(), expected.end(), [](const IntegrityEntry& a, const IntegrityEntry& b) {
    // memcmp compares bytes as unsigned, which is the order wanted: 0x7f before 0x80.
    const int c = std::memcmp(a.id.data(), b.id.data(), a.id.size());
    return c != 0 ? c < 0 : a.revision < b.revision;
  });
  auto sorted_here = many;
  integrity_entries_sort(sorted_here);
  EXPECT_TRUE(sorted_here == expected);

  // Unique ids: the tag is the reference tag over byte order; one id listed twice is refused.
  std::vector<IntegrityEntry> unique;
  // unique_copy drops only neighbours that match, so it relies on expected being sorted; of each
  // id it keeps the entry with the lowest revision.
  std::unique_copy(expected.begin(), expected.end(), std::back_inserter(unique),
                   [](const IntegrityEntry& a, const IntegrityEntry& b) { return a.id == b.id; });
  // Makes sure that removing the repeats has left a large list, so the checks below still exercise
  // large input.
  ASSERT_GT(unique.size(), 4096u);
  std::vector<IntegrityEntry> shuffled = unique;
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  auto tag = integrity_tag(vmk, vault, 11, shuffled);
  ASSERT_TRUE(tag);
  EXPECT_EQ(*tag, reference_tag(vmk, vault, 11, unique));
  auto in_order = integrity_tag(vmk, vault, 11, unique);
  ASSERT_TRUE(in_order);
  EXPECT_EQ(*in_order, *tag);
  // The revisions above run from 0 to 3, so 9 makes a pair that shares its id but not its
  // revision.
  shuffled.push_back({unique[unique.size() / 2].id, 9});
  auto twice = integrity_tag(vmk, vault, 11, shuffled);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), CoreError::format("voce duplicata"));
}

TEST_F(IntegrityFixture, DuplicateIdsAreRefused) {
  struct Case {
    const char* name;
    std::vector<IntegrityEntry> entries;
  };
  const Case cases[] = {
      {"same id, other revision", {{id_of(3), 1}, {id_of(3), 2}}},
      {"identical entries", {{id_of(3), 1}, {id_of(3), 1}}},
      {"apart in the input", {{id_of(3), 1}, {id_of(9), 1}, {id_of(0), 4}, {id_of(3), 7}}},
  };
  for (const Case& c : cases) {
    auto tag = integrity_tag(vmk, vault, 1, c.entries);
    ASSERT_FALSE(tag) << c.name;
    EXPECT_EQ(tag.error(), CoreError::format("voce duplicata")) << c.name;
    const Digest any{};
    // The all-zero digest is just a placeholder: the duplicate is reported as a format error, not
    // as a tag mismatch.
    auto verified = integrity_verify(vmk, vault, 1, c.entries, any);
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error(), CoreError::format("voce duplicata")) << c.name;
  }
}

TEST_F(IntegrityFixture, StoredTagOfAnotherLengthFails) {
  auto tag = integrity_tag(vmk, vault, 3, sorted);
  ASSERT_TRUE(tag);
  std::vector<std::uint8_t> stored(tag->begin(), tag->end());
  // The shorter lengths are correct prefixes of the tag, so a comparison limited to the bytes
  // present would wrongly accept them.
  for (std::size_t len : {0u, 16u, 31u, 33u, 64u}) {
    std::vector<std::uint8_t> other = stored;
    other.resize(len, 0);  // 33 and 64 keep the right first 32 bytes
    auto r = integrity_verify(vmk, vault, 3, sorted, other);
    ASSERT_FALSE(r) << len;
    EXPECT_EQ(r.error(), CoreError(CoreErrorKind::Integrity)) << len;
  }
  EXPECT_TRUE(integrity_verify(vmk, vault, 3, sorted, stored));
}

TEST_F(IntegrityFixture, AnyChangedCoveredValueFails) {
  const std::uint64_t counter = 1000;
  auto tag = integrity_tag(vmk, vault, counter, sorted);
  ASSERT_TRUE(tag);

  struct Case {
    std::string name;
    // A pointer, so a case can switch keys by pointing elsewhere; both keys have to outlive the
    // list of cases.
    const Key* key;
    Id vault_id;
    std::uint64_t counter;
    std::vector<IntegrityEntry> entries;
    Digest stored;
  };
  const Key other_vmk = key_of(0x43);
  const Case base{"", &vmk, vault, counter, sorted, *tag};
  std::vector<Case> cases;
  // Copies the valid base and applies one change to the copy, so a failure can be traced to that
  // value alone.
  auto add = [&](std::string name, auto change) {
    Case c = base;
    c.name = std::move(name);
    change(c);
    cases.push_back(std::move(c));
  };
  add("counter + 1", [](Case& c) { ++c.counter; });
  add("counter - 1", [](Case& c) { --c.counter; });
  add("other vault master key", [&](Case& c) { c.key = &other_vmk; });
  for (std::size_t i = 0; i < base.vault_id.size(); ++i)
    add("vault id byte " + std::to_string(i), [i](Case& c) { c.vault_id[i] ^= 1; });
  for (std::size_t e = 0; e < sorted.size(); ++e) {
    // Flipping the lowest bit of the last byte leaves the ids distinct, so the expected error is
    // the integrity one and not the duplicate one. The added id 0x55 below is new to the list for
    // the same reason.
    add("entry " + std::to_string(e) + " last id byte", [e](Case& c) { c.entries[e].id[15] ^= 1; });
    add("entry " + std::to_string(e) + " revision", [e](Case& c) { c.entries[e].revision ^= 1; });
    add("entry " + std::to_string(e) + " removed", [e](Case& c) { c.entries.erase(c.entries.begin() + static_cast<std::ptrdiff_t>(e)); });
  }
  add("entry added", [](Case& c) { c.entries.push_back({id_of(0x55), 1}); });
  add("all entries removed", [](Case& c) { c.entries.clear(); });
  for (std::size_t i = 0; i < base.stored.size(); ++i)
    add("stored tag byte " + std::to_string(i), [i](Case& c) { c.stored[i] ^= 0x80; });

  for (const Case& c : cases) {
    auto r = integrity_verify(*c.key, c.vault_id, c.counter, c.entries, c.stored);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), CoreError(CoreErrorKind::Integrity)) << c.name;
  }
  // The unaltered base still verifies, which shows that the failures above come from the changes.
  EXPECT_TRUE(integrity_verify(*base.key, base.vault_id, base.counter, base.entries, base.stored));
}

TEST(PasswordFingerprints, KeyedDigestPerPasswordInOrder) {
  const Key key = key_of(0x07);
  EXPECT_TRUE(password_fingerprints(key, std::span<const std::string_view>{}).empty());

  // Positions 0 and 3 repeat a password and must give equal digests; the empty text is hashed like
  // the others and keeps its place in the result.
  const std::vector<std::string_view> passwords = {"correct horse", "", "Tr0ub4dor&3", "correct horse", "pässwörd"};
  const DigestList digests = password_fingerprints(key, passwords);
  ASSERT_EQ(digests.size(), passwords.size());
  EXPECT_TRUE(digests[0] == digests[3]);
  EXPECT_FALSE(digests[0] == digests[2]);
  for (std::size_t i = 0; i < passwords.size(); ++i) {
    Digest expected{};
    unsigned len = 0;
    const auto message = bytes_of(passwords[i]);
    // The key's 32 bytes go into the HMAC directly, with no derivation step in between.
    HMAC(EVP_sha256(), key.data(), 32, message.data(), message.size(), expected.data(), &len);
    EXPECT_TRUE(digests[i] == expected) << "password " << i;
  }

  // Secret texts give the same digests; another key gives others.
  std::vector<SecretString> secret;
  for (auto p : passwords) secret.emplace_back(p);
  const DigestList from_secret = password_fingerprints(key, secret);
  EXPECT_TRUE(std::equal(from_secret.begin(), from_secret.end(), digests.begin(), digests.end()));
  const DigestList other = password_fingerprints(key_of(0x08), passwords);
  EXPECT_FALSE(other[0] == digests[0]);
}

}  // namespace
}  // namespace quorel::core
