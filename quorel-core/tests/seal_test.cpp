/*
 * Checks sealing and opening of records against a published vector, by round trip, by tampering
 * and at the length limit. The nonce goes in from outside only in the known-answer test; elsewhere
 * seal_record chooses it and returns it beside the ciphertext, and open_record needs that same
 * nonce, key and associated data. The ciphertext carries its tag at the end, which is why the
 * sizes checked here include kSealTagSize.
 */
#include "quorel/core/seal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "seal_with_nonce.hpp"
#include "test_support.hpp"

namespace quorel::core {
namespace {

using namespace test_support;

// Fills the key with consecutive bytes, wrapping past 0xff: key_of(0x80) gives 0x80 to 0x9f.
// key_of(7) and key_of(8) differ in every byte.
Key key_of(std::uint8_t first) {
  std::array<std::uint8_t, 32> raw;
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(first + i);
  return Key(raw);
}

// The four-iterator form of std::equal also compares lengths, so a truncated or longer plaintext
// does not pass.
bool same(const SecretBytes& a, const std::vector<std::uint8_t>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// draft-irtf-cfrg-xchacha, A.3.1 (AEAD_XChaCha20_Poly1305).
TEST(Seal, XChaCha20Poly1305KnownAnswer) {
  const Key key = key_of(0x80);
  SealNonce nonce;
  for (std::size_t i = 0; i < nonce.size(); ++i) nonce[i] = static_cast<std::uint8_t>(0x40 + i);
  const auto plaintext = text_bytes(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
      "would be it.");
  const auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  // The first 114 bytes are the encrypted text, as long as the plaintext; the last row is the
  // 16-byte tag.
  const auto expected = unhex(
      "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb"
      "731c7f1b0b4aa6440bf3a82f4eda7e39ae64c6708c54c216cb96b72e1213b452"
      "2f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
      "21f9664c97637da9768812f615c68b13b52e"
      "c0875924c1c7987947deafd8780acf49");

  auto sealed = detail::seal_record_with_nonce(key, nonce, plaintext, ad);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->nonce, nonce);
  EXPECT_EQ(sealed->ciphertext, expected);

  // Opens the expected bytes, not the ones just sealed, so a mistake shared by both directions
  // cannot cancel out.
  auto opened = open_record(key, nonce, expected, ad);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(same(*opened, plaintext));
}

TEST(Seal, RoundTripsWithAFreshNonceEachTime) {
  const Key key = key_of(1);
  const auto ad = text_bytes("quorel/item/v1");
  // Size 0 is a real case: the ciphertext is then the tag alone, and the two tags must still
  // differ because the nonces do.
  for (std::size_t size : {0u, 1u, 1000u}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> plaintext(size, 0x42);
    auto a = seal_record(key, plaintext, ad);
    auto b = seal_record(key, plaintext, ad);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->ciphertext.size(), size + kSealTagSize);
    EXPECT_NE(a->nonce, b->nonce);
    EXPECT_NE(a->ciphertext, b->ciphertext);
    for (const SealedValue* s : {&*a, &*b}) {
      auto opened = open_record(key, s->nonce, s->ciphertext, ad);
      ASSERT_TRUE(opened);
      EXPECT_TRUE(same(*opened, plaintext));
    }
  }
}

// Every single-byte change of nonce, ciphertext, tag or associated data, and every wrong length or key.
TEST(Seal, AnyAlterationFailsWithDecrypt) {
  const Key key = key_of(7);
  const auto plaintext = text_bytes("hunter2");
  const auto ad = text_bytes("quorel/slot/v1 and more");
  auto sealed = seal_record(key, plaintext, ad);
  ASSERT_TRUE(sealed);

  struct Attempt {
    std::string what;
    SealNonce nonce;
    std::vector<std::uint8_t> ciphertext, ad;
  };
  std::vector<Attempt> attempts;
  // Each attempt starts as a copy of this valid record and changes one field, so a refusal can be
  // traced to that change.
  const Attempt base{"", sealed->nonce, sealed->ciphertext, ad};
  for (std::size_t i = 0; i < base.nonce.size(); ++i) {
    Attempt a = base;
    a.what = "nonce byte " + std::to_string(i);
    a.nonce[i] ^= 0x01;
    attempts.push_back(a);
  }
  for (std::size_t i = 0; i < base.ciphertext.size(); ++i) {
    Attempt a = base;
    // The tag follows the text: with the 7 bytes of "hunter2", indexes 0 to 6 are ciphertext and 7
    // onwards are tag.
    a.what = (i < plaintext.size() ? "ciphertext byte " : "tag byte ") + std::to_string(i);
    a.ciphertext[i] ^= 0x80;
    attempts.push_back(a);
  }
  for (std::size_t i = 0; i < base.ad.size(); ++i) {
    Attempt a = base;
    a.what = "associated data byte " + std::to_string(i);
    a.ad[i] ^= 0x20;
    attempts.push_back(a);
  }
  {
    Attempt a = base;
    a.what = "last byte dropped";
    a.ciphertext.pop_back();
    attempts.push_back(a);
    a = base;
    a.what = "byte appended";
    a.ciphertext.push_back(0);
    attempts.push_back(a);
    a = base;
    a.what = "shorter than a tag";
    // One byte too short to hold even a tag, so no text length can be worked out by subtracting
    // the tag size.
    a.ciphertext.resize(kSealTagSize - 1);
    attempts.push_back(a);
    a = base;
    a.what = "empty";
    a.ciphertext.clear();
    attempts.push_back(a);
    a = base;
    a.what = "associated data dropped";
    a.ad.clear();
    attempts.push_back(a);
  }

  for (const Attempt& a : attempts) {
    auto opened = open_record(key, a.nonce, a.ciphertext, a.ad);
    ASSERT_FALSE(opened) << a.what;
    EXPECT_EQ(opened.error(), CoreError(CoreErrorKind::Decrypt)) << a.what;
  }
  auto other_key = open_record(key_of(8), base.nonce, base.ciphertext, base.ad);
  ASSERT_FALSE(other_key);
  EXPECT_EQ(other_key.error(), CoreError(CoreErrorKind::Decrypt));
  // The untouched record still opens: the failures above are the alterations' doing.
  EXPECT_TRUE(open_record(key, base.nonce, base.ciphertext, base.ad));
}

TEST(Seal, RefusesAPlaintextTooLongForTheCipher) {
  // Only the length is looked at: the refusal comes before any byte is read or allocated.
  const std::uint8_t byte = 0;
  // The span claims the full limit while only one byte exists behind it. The limit itself is
  // already refused, so the longest accepted plaintext is shorter than this.
  const std::span<const std::uint8_t> huge(&byte, static_cast<std::size_t>(kSealPlaintextLimit));
  auto sealed = seal_record(key_of(3), huge, {});
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error(), CoreError::format("testo troppo lungo da cifrare"));
}

}  // namespace
}  // namespace quorel::core
