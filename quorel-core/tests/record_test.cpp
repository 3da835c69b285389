/*
 * Checks how an item becomes a sealed record and comes back. The item is encoded, padded to a
 * multiple of 256 bytes and sealed under a fresh item key, which is itself sealed under vmk; both
 * seals are bound to the vault id, the item id and the revision. The Sealing fixture holds the
 * keys and ids, and its hand_sealed puts arbitrary bodies under valid seals, so that the checks
 * made after decryption can be reached. The last two tests watch memory as it is released, and
 * stop watching only after the sealed and opened values are gone.
 */
#include "quorel/core/record.hpp"

#include <gtest/gtest.h>

#include "release_scan.hpp"

#include <vector>

#include "quorel/core/item_codec.hpp"
#include "quorel/core/seal.hpp"
#include "record_detail.hpp"

namespace quorel::core {
namespace {

TEST(RecordPad, Boundaries) {
  struct Case {
    std::size_t body, padded;
  };
  // The marker always takes one byte, so a body of 255 just fits into 256 while one of 256 needs a
  // second block.
  const Case cases[] = {{0, 256}, {1, 256}, {255, 256}, {256, 512}, {257, 512}, {kMaxItemBody, kMaxPaddedBody}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    std::vector<std::uint8_t> body(c.body, 0x41);
    SecretBytes p = record_pad(body);
    ASSERT_EQ(p.size(), c.padded);
    EXPECT_TRUE(std::equal(body.begin(), body.end(), p.begin()));
    EXPECT_EQ(p[c.body], 0x80);
    EXPECT_TRUE(std::all_of(p.begin() + static_cast<std::ptrdiff_t>(c.body) + 1, p.end(), [](std::uint8_t b) { return b == 0; }));
    // The buffer has no spare room: nothing is allocated past the padded size.
    EXPECT_EQ(p.capacity(), c.padded);
    auto n = detail::record_unpad(p);
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, c.body);
  }
}

TEST(RecordUnpad, RefusesMalformedPadding) {
  // A marker_at equal to size writes no marker and leaves the body all zeros.
  auto body = [](std::size_t size, std::size_t marker_at, std::uint8_t marker) {
    std::vector<std::uint8_t> b(size, 0);
    if (marker_at < size) b[marker_at] = marker;
    return b;
  };
  const std::vector<std::uint8_t> cases[] = {
      {},                          // empty
      body(256, 256, 0),           // zeros only
      body(512, 512 - 257, 0x80),  // marker 257 bytes from the end
      body(256, 10, 0x81),         // last non-zero byte is not the marker
      body(255, 0, 0x80),          // not a multiple of 256
      body(257, 1, 0x80),
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    auto r = detail::record_unpad(cases[i]);
    ASSERT_FALSE(r.has_value());
    // One error for all the cases, so the caller does not learn which rule was broken.
    EXPECT_EQ(r.error(), CoreError::format("padding"));
  }
  // The marker exactly 256 bytes from the end (first byte of the last block) is accepted.
  auto ok = detail::record_unpad(body(512, 256, 0x80));
  // Index 256 of 512 is the first byte of the last block, so the body is the 256 bytes before it.
  // One position earlier, in the table above, is refused.
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, 256u);
}

TEST(RecordAad, LayoutIsLabelIdsAndBigEndianRevision) {
  Id vault{}, item{};
  vault.fill(0xAA);
  item.fill(0xBB);
  auto k = detail::item_key_aad(vault, item, 0x0102030405060708ull);
  // 17 bytes of label, two ids of 16 and 8 of revision: the vault starts at 17, the item at 33 and
  // the revision at 49. These positions are part of what the seal covers, so changing them would
  // keep existing records from opening.
  EXPECT_EQ(std::string(k.begin(), k.begin() + 17), "quorel/itemkey/v1");
  EXPECT_EQ(k[17], 0xAA);
  EXPECT_EQ(k[33], 0xBB);
  EXPECT_EQ(std::vector<std::uint8_t>(k.begin() + 49, k.end()),
            (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  auto b = detail::item_aad(vault, item, 1);
  // This label has 14 bytes, so index 29 is the last byte of the vault id, 30 the first of the
  // item id and 53 the low byte of the revision. The differing labels keep a sealed key from
  // passing as a sealed body.
  EXPECT_EQ(std::string(b.begin(), b.begin() + 14), "quorel/item/v1");
  EXPECT_EQ(b[29], 0xAA);
  EXPECT_EQ(b[30], 0xBB);
  EXPECT_EQ(b[53], 1);
}

}  // namespace
}  // namespace quorel::core

namespace quorel::core {
namespace {

struct Sealing : testing::Test {
  // googletest builds a new fixture for each test, so the tests share no key or id.
  Key vmk = *key_new();
  Id vault = *id_new();
  Id item_id = *id_new();

  // Returns an equal item on each call, so tests can compare an opened record with a new login()
  // instead of keeping the original.
  static Item login() {
    Item it;
    it.title.assign("Posta");
    it.username.emplace("anna");
    it.password.emplace("correct horse battery staple");
    it.created_at = 1700000000;
    it.modified_at = 1700000500;
    return it;
  }
  // A record whose item key and body are sealed by hand, so the body can be anything.
  SealedRecord hand_sealed(std::span<const std::uint8_t> padded_body, std::uint64_t revision = 1) {
    // Follows the layout that decrypt_item_record expects: the item key under vmk with the key's
    // associated data, the body under the item key with the item's. The body is taken as given,
    // neither padded nor checked.
    Key item_key = *key_new();
    auto wrapped = seal_record(vmk, item_key.span(), detail::item_key_aad(vault, item_id, revision));
    auto body = seal_record(item_key, padded_body, detail::item_aad(vault, item_id, revision));
    SealedRecord r;
    r.id = item_id;
    r.revision = revision;
    r.key_nonce = wrapped->nonce;
    r.wrapped_item_key = wrapped->ciphertext;
    r.nonce = body->nonce;
    r.ciphertext = body->ciphertext;
    return r;
  }
};

TEST_F(Sealing, RoundTripAndFreshKeysEveryTime) {
  const Item it = login();
  auto a = encrypt_item_record(vmk, vault, item_id, 7, it);
  auto b = encrypt_item_record(vmk, vault, item_id, 7, it);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->id, item_id);
  EXPECT_EQ(a->revision, 7u);
  // A 32-byte key and a 16-byte tag. The body below is one padded block of 256 bytes and its tag.
  EXPECT_EQ(a->wrapped_item_key.size(), 48u);
  EXPECT_EQ(a->ciphertext.size(), 256u + 16u);
  // All the inputs are equal, so any difference comes from the new item key and the new nonces.
  EXPECT_NE(a->key_nonce, b->key_nonce);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->wrapped_item_key, b->wrapped_item_key);
  EXPECT_NE(a->ciphertext, b->ciphertext);
  for (const SealedRecord* r : {&*a, &*b}) {
    auto back = decrypt_item_record(vmk, vault, *r);
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(*back == it);
  }
}

// Any changed byte of what the seals cover, or another vault or key, fails to open.
TEST_F(Sealing, EveryChangeFailsWithDecrypt) {
  auto sealed = encrypt_item_record(vmk, vault, item_id, 3, login());
  ASSERT_TRUE(sealed.has_value());
  std::vector<std::pair<std::string, SealedRecord>> altered;
  // Takes a pointer to member, so one lambda serves fixed arrays and vectors alike. probe only
  // supplies the length; each altered record starts from a new copy and has one bit flipped.
  auto flip_each = [&](const char* what, auto field) {
    SealedRecord probe = *sealed;
    auto& bytes = probe.*field;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      SealedRecord r = *sealed;
      (r.*field)[i] ^= 0x01;
      altered.emplace_back(std::string(what) + "[" + std::to_string(i) + "]", std::move(r));
    }
  };
  flip_each("id", &SealedRecord::id);
  flip_each("key_nonce", &SealedRecord::key_nonce);
  flip_each("wrapped_item_key", &SealedRecord::wrapped_item_key);
  flip_each("nonce", &SealedRecord::nonce);
  flip_each("ciphertext", &SealedRecord::ciphertext);
  // The last value changes nothing but the top bit, which shows that all 64 bits of the revision
  // are covered, not just the low ones.
  for (std::uint64_t rev : {2ull, 4ull, 3ull | (1ull << 63)}) {
    SealedRecord r = *sealed;
    r.revision = rev;
    altered.emplace_back("revision " + std::to_string(rev), std::move(r));
  }
  for (const auto& [what, r] : altered) {
    auto out = decrypt_item_record(vmk, vault, r);
    ASSERT_FALSE(out.has_value()) << what;
    EXPECT_EQ(out.error(), CoreError(CoreErrorKind::Decrypt)) << what;
  }
  // The vault id is not stored in the record; a wrong one is noticed only through the associated
  // data.
  Id other_vault = vault;
  other_vault[0] ^= 1;
  EXPECT_EQ(decrypt_item_record(vmk, other_vault, *sealed).error(), CoreError(CoreErrorKind::Decrypt));
  Key other_vmk = *key_new();
  EXPECT_EQ(decrypt_item_record(other_vmk, vault, *sealed).error(), CoreError(CoreErrorKind::Decrypt));
}

TEST_F(Sealing, SizeChecksComeBeforeDecryption) {
  auto sealed = encrypt_item_record(vmk, vault, item_id, 1, login());
  ASSERT_TRUE(sealed.has_value());
  // One below and one above the valid 48, and empty. item_key_rewrap must make the same check with
  // the same error.
  for (std::size_t n : {47u, 49u, 0u}) {
    SealedRecord r = *sealed;
    r.wrapped_item_key.resize(n);
    auto out = decrypt_item_record(vmk, vault, r);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), CoreError::format("chiave della voce"));
    auto re = item_key_rewrap(vmk, vmk, vault, r);
    ASSERT_FALSE(re.has_value());
    EXPECT_EQ(re.error(), CoreError::format("chiave della voce"));
  }
  SealedRecord r = *sealed;
  r.ciphertext.resize(kMaxRecordCiphertext + 1);
  r.wrapped_item_key.clear();  // the size of the body is judged first
  EXPECT_EQ(decrypt_item_record(vmk, vault, r).error(), CoreError::format("record troppo grande"));
}

// An item whose encoding is exactly 1 MiB makes the largest record there is, and it opens.
TEST_F(Sealing, LargestRecordOpens) {
  Item it = login();
  it.password.reset();
  auto small = encode_item(it);
  ASSERT_TRUE(small.has_value());
  // Starts from the size without notes and takes off what the new field costs: 1 byte of head and
  // 5 letters for the key, 5 bytes of head for the value. The assertion on enc->size() fails if
  // the encoding ever changes.
  it.notes.emplace(std::string(kMaxItemBody - small->size() - 1 - 5 - 5, 'n'));  // key "notes" + 5-byte head
  auto enc = encode_item(it);
  ASSERT_TRUE(enc.has_value());
  ASSERT_EQ(enc->size(), kMaxItemBody);
  auto sealed = encrypt_item_record(vmk, vault, item_id, 1, it);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->ciphertext.size(), kMaxRecordCiphertext);
  auto back = decrypt_item_record(vmk, vault, *sealed);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == it);
  // One byte more takes the encoding past kMaxItemBody, and sealing must refuse it.
  it.notes->append("n");
  EXPECT_EQ(encrypt_item_record(vmk, vault, item_id, 1, it).error(), CoreError::format("voce troppo grande"));
}

TEST_F(Sealing, OpenedBodyMustBePaddedAndDecodable) {
  auto encoded = encode_item(login());
  ASSERT_TRUE(encoded.has_value());
  SecretBytes good = record_pad(*encoded);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> body;
    CoreError error;
  };
  std::vector<std::uint8_t> far(512, 0);
  far[0] = 0x80;  // 512 bytes from the end
  std::vector<std::uint8_t> wrong_marker(good.begin(), good.end());
  // The encoding ends at encoded->size(), so that is where record_pad put its marker.
  wrong_marker[encoded->size()] = 0x81;
  std::vector<std::uint8_t> short_body(good.begin(), good.end() - 1);
  // The padding is valid: the marker at 300 is 212 bytes from the end of 512. Unpadding succeeds
  // and the failure comes from decoding the 300 bytes as an item.
  std::vector<std::uint8_t> garbage(300, 0x41);
  garbage.push_back(0x80);
  garbage.resize(512, 0);
  const Case cases[] = {
      {"marker too far", far, CoreError::format("padding")},
      {"marker 257 from the end", [] { std::vector<std::uint8_t> v(512, 0); v[512 - 257] = 0x80; return v; }(),
       CoreError::format("padding")},
      {"last non-zero byte not the marker", wrong_marker, CoreError::format("padding")},
      {"not a multiple of 256", short_body, CoreError::format("padding")},
      {"zeros only", std::vector<std::uint8_t>(256, 0), CoreError::format("padding")},
      {"empty body", {}, CoreError::format("padding")},
      {"padded but not an item", garbage, CoreError::format("voce")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = decrypt_item_record(vmk, vault, hand_sealed(c.body));
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), c.error);
  }
  // The control: the same sealing by hand with a good body opens, so the refusals above are due to
  // the bodies and not to hand_sealed.
  auto ok = decrypt_item_record(vmk, vault, hand_sealed(good));
  ASSERT_TRUE(ok.has_value());
  EXPECT_TRUE(*ok == login());
}

TEST_F(Sealing, RewrapMovesOnlyTheItemKey) {
  auto sealed = encrypt_item_record(vmk, vault, item_id, 9, login());
  ASSERT_TRUE(sealed.has_value());
  Key new_vmk = *key_new();
  // The revision and ids stay the same because the body's seal is bound to them; a change there
  // would make the untouched ciphertext fail to open.
  auto moved = item_key_rewrap(vmk, new_vmk, vault, *sealed);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->id, sealed->id);
  EXPECT_EQ(moved->revision, sealed->revision);
  EXPECT_EQ(moved->nonce, sealed->nonce);
  EXPECT_EQ(moved->ciphertext, sealed->ciphertext);
  EXPECT_NE(moved->key_nonce, sealed->key_nonce);
  auto back = decrypt_item_record(new_vmk, vault, *moved);
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(*back == login());
  EXPECT_EQ(decrypt_item_record(vmk, vault, *moved).error(), CoreError(CoreErrorKind::Decrypt));
  // The old key cannot open it, nor can a rewrap under the wrong old key happen.
  EXPECT_EQ(item_key_rewrap(new_vmk, vmk, Id{}, *moved).error(), CoreError(CoreErrorKind::Decrypt));
}

// Every secret buffer released while sealing or opening (and failing to open) is zero.
TEST_F(Sealing, ReleasedBuffersAreWiped) {
  // Static so that the lambda can reach them without a capture. They outlive the test, hence the
  // reset on the next line for repeated runs.
  static std::size_t blocks = 0, dirty = 0;
  blocks = dirty = 0;
  detail::set_release_observer([](const void* p, std::size_t n) {
    ++blocks;
    auto c = static_cast<const unsigned char*>(p);
    if (std::any_of(c, c + n, [](unsigned char x) { return x != 0; })) ++dirty;
  });
  {
    auto sealed = encrypt_item_record(vmk, vault, item_id, 1, login());
    auto opened = decrypt_item_record(vmk, vault, *sealed);
    // A block of zeros seals and decrypts, then fails at the padding, so the plaintext released on
    // an error path is covered too.
    std::vector<std::uint8_t> bad(256, 0);
    auto failed = decrypt_item_record(vmk, vault, hand_sealed(bad));
    EXPECT_FALSE(failed.has_value());
  }
  // Comes after the scope has closed, so the releases made by sealed, opened and failed are
  // counted.
  detail::set_release_observer(nullptr);
  // Guards against a pass in which the observer saw nothing.
  EXPECT_GT(blocks, 8u);
  EXPECT_EQ(dirty, 0u);
}

// No block released while sealing, opening or failing to open holds the password, whatever
// released it.
TEST_F(Sealing, NoReleasedBlockHoldsTheSecret) {
  test::ReleaseScan scan("correct horse battery staple");
  {
    auto sealed = encrypt_item_record(vmk, vault, item_id, 1, login());
    ASSERT_TRUE(sealed.has_value());
    auto opened = decrypt_item_record(vmk, vault, *sealed);
    ASSERT_TRUE(opened.has_value());
    auto moved = item_key_rewrap(vmk, vmk, vault, *sealed);
    ASSERT_TRUE(moved.has_value());
    // A body that opens but does not decode: the plaintext read so far goes too.
    auto body = encode_item(login());
    ASSERT_TRUE(body.has_value());
    // Drops the last two bytes of the encoding before padding, so the seal and the padding hold
    // and decoding stops near the end, with most of the item already read.
    const SecretBytes padded = record_pad(std::span<const std::uint8_t>(body->data(), body->size() - 2));
    auto broken = decrypt_item_record(vmk, vault, hand_sealed(padded));
    EXPECT_FALSE(broken.has_value());
  }
  // Stops the scan after the scope above has released its values and before the counts are read.
  scan.stop();
  EXPECT_GT(scan.released(), 8u);
  EXPECT_EQ(scan.holding(), 0u);
}

}  // namespace
}  // namespace quorel::core
