/*
 * Pins how a vault's key, vmk, is wrapped into key slots and opened again: the byte layout of the
 * associated data, the written form of slot params and the error given for each refusal. Params
 * are encoded to bytes, and those bytes go into slot_aad together with version, vault id, slot id
 * and kind. The vmk is then sealed under a kek with that data bound to it, so a change to one of
 * these parts makes slot_unwrap fail. The openers for recovery, quick unlock and primary slots
 * differ in where the kek comes from and in what they check before decrypting.
 */
#include "quorel/core/slot.hpp"
#include "quorel/core/hkdf.hpp"
#include "quorel/core/seal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace quorel::core {
namespace {

using test_support::hex;
using test_support::unhex;

// The fixed part is 55 bytes: 14 of label, 4 of version, 16 of vault id, 16 of slot id, 1 of kind
// and 4 of params length, with the params after it. One byte of params therefore gives 56, 17 give
// 72 and none gives 55. Both integers are big-endian, so a small value shows in the last of its
// four bytes: version at offset 17, length at offset 54.
TEST(SlotAad, LayoutAndLength) {
  Id vault{}, slot{};
  vault.fill(0x11);
  slot.fill(0x22);
  const std::vector<std::uint8_t> recovery_params = {0xA0};
  auto aad = slot_aad(1, vault, slot, SlotKind::Recovery, recovery_params);
  ASSERT_TRUE(aad.has_value());
  ASSERT_EQ(aad->size(), 56u);
  EXPECT_EQ(std::string(aad->begin(), aad->begin() + 14), "quorel/slot/v1");
  EXPECT_EQ(hex(std::span(*aad).subspan(14, 4)), "00000001");
  EXPECT_EQ((*aad)[18], 0x11);
  EXPECT_EQ((*aad)[34], 0x22);
  EXPECT_EQ((*aad)[50], 0x03);
  EXPECT_EQ(hex(std::span(*aad).subspan(51, 4)), "00000001");
  EXPECT_EQ((*aad)[55], 0xA0);

  const std::vector<std::uint8_t> quick(17, 0);
  auto q = slot_aad(7, vault, slot, SlotKind::QuickUnlock, quick);
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->size(), 72u);
  EXPECT_EQ((*q)[17], 7);
  EXPECT_EQ((*q)[50], 0x02);
  EXPECT_EQ((*q)[54], 17);
  auto p = slot_aad(1, vault, slot, SlotKind::Primary, {});
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->size(), 55u);
  EXPECT_EQ((*p)[50], 0x01);
}

TEST(QuickUnlock, ChallengeIsShaOfLabelAndVaultId) {
  Id vault{};
  // A fixed value catches a change of label or of input order, which the inequality below would
  // let through.
  EXPECT_EQ(hex(quick_unlock_challenge(vault)), "e7d2965e40ebe4772e9117362295be95f34d32118afa55a10e843d0e62d8a0ad");
  Id other{};
  other[15] = 1;
  EXPECT_NE(quick_unlock_challenge(other), quick_unlock_challenge(vault));
}

TEST(QuickUnlock, SignatureLengthBounds) {
  Id vault{};
  // The accepted range is 128 to 1024 bytes, both ends included. The loop takes the nearest length
  // outside each end and the empty signature; the two ends themselves are tried after it.
  for (std::size_t n : {127u, 1025u, 0u}) {
    std::vector<std::uint8_t> sig(n, 7);
    auto r = quick_unlock_key_derive(sig, vault);
    ASSERT_FALSE(r.has_value()) << n;
    EXPECT_EQ(r.error(), CoreError::format("firma dello sblocco rapido"));
  }
  std::vector<std::uint8_t> sig(128, 7);
  auto k = quick_unlock_key_derive(sig, vault);
  ASSERT_TRUE(k.has_value());
  // The derived key is pinned too: quick unlock slots are sealed under it, so a derivation that
  // gave another result could no longer open slots already written.
  EXPECT_EQ(hex(k->span()), "0da137b56e806ac5995c08b782531a079dd51be18e7ddf0591489fc7531e0fe2");
  EXPECT_TRUE(quick_unlock_key_derive(std::vector<std::uint8_t>(1024, 7), vault).has_value());
}

}  // namespace
}  // namespace quorel::core

namespace quorel::core {
namespace {

std::string repeat_hex(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}
std::string ascii_hex(std::string_view s) { return hex(test_support::bytes_of(s)); }

KdfParams test_kdf() {
  KdfParams p;
  p.memory_kib = 262144;
  p.iterations = 3;
  p.parallelism = 4;
  for (std::size_t i = 0; i < 16; ++i) p.salt[i] = static_cast<std::uint8_t>(i);
  return p;
}
// The KDF params as a CBOR map: a4 opens four pairs, 6a, 6b and 64 are text keys of 10, 11 and 4
// bytes, 1a00040000 is 262144 in four bytes, and 50 starts the 16-byte salt. The keys stand in the
// writer's order, which is not sorted. One operand near the start has to be a std::string, since
// two literals cannot be added.
const std::string kKdfHex = "a4" + std::string("6a") + ascii_hex("memory_kib") + "1a00040000" + "6a" +
                            ascii_hex("iterations") + "03" + "6b" + ascii_hex("parallelism") + "04" + "64" +
                            ascii_hex("salt") + "50000102030405060708090a0b0c0d0e0f";

TEST(SlotParams, WrittenFormOfEachKind) {
  HardwareKeyParams hk;
  hk.credential_id = {0xC1, 0xC2, 0xC3};
  hk.salt.fill(0x5A);
  struct Case {
    const char* name;
    SlotParams params;
    std::string hex;
  };
  SlotParams primary, bound, quick, old, none;
  primary.kdf = test_kdf();
  bound.kdf = test_kdf();
  bound.hardware_key = hk;
  quick.expires_at = 1700000000;
  old.expires_at = -1;
  // A field that is not set is left out altogether, so empty params are the one byte a0, a map of
  // no pairs. The expiry takes the shortest integer form: 1700000000 is 6553f100 after the 1a
  // head, and -1 is the single byte 20.
  const Case cases[] = {
      {"recovery", none, "a0"},
      {"quick unlock", quick, "a16a" + ascii_hex("expires_at") + "1a6553f100"},
      {"negative expiry", old, "a16a" + ascii_hex("expires_at") + "20"},
      {"primary", primary, "a163" + ascii_hex("kdf") + kKdfHex},
      {"primary with hardware key", bound,
       "a263" + ascii_hex("kdf") + kKdfHex + "6c" + ascii_hex("hardware_key") + "a26d" + ascii_hex("credential_id") +
           "43c1c2c3" + "64" + ascii_hex("salt") + "5820" + repeat_hex("5a", 32)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = slot_params_encode(c.params);
    EXPECT_EQ(hex(bytes), c.hex);
    auto back = slot_params_decode(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.params);
  }
  EXPECT_EQ(kKdfHex.size(), 128u);  // the default-shaped KdfParams map is 64 bytes
  // One byte of map head, 11 for the key and 5 for the value make 17, the length the associated
  // data and expiry tests count on.
  EXPECT_EQ(slot_params_encode(quick).size(), 17u);
}

TEST(SlotParams, ReadingRules) {
  // Each fragment is a key, with its value where one is given, and has no map head. The cases
  // below join them in different orders and put the head in front, whose count must match the
  // pairs that follow.
  const std::string kdf = "63" + ascii_hex("kdf") + kKdfHex;
  const std::string exp = "6a" + ascii_hex("expires_at") + "1a6553f100";
  const std::string hk_key = "6c" + ascii_hex("hardware_key");
  const std::string salt32 = "64" + ascii_hex("salt") + "5820" + repeat_hex("11", 32);
  const std::string cred = "6d" + ascii_hex("credential_id");
  SlotParams both;
  both.kdf = test_kdf();
  both.expires_at = 1700000000;
  SlotParams with_hk;
  with_hk.hardware_key.emplace();
  with_hk.hardware_key->credential_id = {1, 2};
  with_hk.hardware_key->salt.fill(0x11);
  struct Case {
    const char* name;
    std::string hex;
    std::optional<SlotParams> expected;  // none: refused with "parametri dello slot"
  };
  // In the last column {} is an empty optional, so a refusal, while SlotParams{} is an accepted
  // result with no field set. The reader is lenient about form: key order, indefinite lengths,
  // byte-string keys, a tag around the map, unknown keys and trailing bytes all pass, and null
  // (f6) or undefined (f7) counts as absent. It is strict about content: a repeated key, a wrong
  // type, a salt that is not 32 bytes, half a hardware key or an expiry of 2^63, one past the
  // signed range, is refused.
  const Case cases[] = {
      {"writer order", "a2" + kdf + exp, both},
      {"reversed", "a2" + exp + kdf, both},
      {"indefinite map", "bf" + kdf + exp + "ff", both},
      {"byte-string keys", "a2" + std::string("43") + ascii_hex("kdf") + kKdfHex + "4a" + ascii_hex("expires_at") +
                               "1a6553f100",
       both},
      {"extra key", "a3" + kdf + "65" + ascii_hex("extra") + "82a0f6" + exp, both},
      {"tagged map", "d9d9f7a2" + kdf + exp, both},
      {"trailing bytes", "a2" + kdf + exp + "ffff00", both},
      {"null fields", "a3" + std::string("63") + ascii_hex("kdf") + "f6" + hk_key + "f7" + "6a" +
                           ascii_hex("expires_at") + "f6",
       SlotParams{}},
      {"indefinite credential id", "a1" + hk_key + "a2" + cred + "5f41014102ff" + salt32, with_hk},
      {"kdf twice", "a2" + kdf + kdf, {}},
      {"kdf as tagged null", "a1" + std::string("63") + ascii_hex("kdf") + "c1f6", {}},
      {"credential id as array", "a1" + hk_key + "a2" + cred + "820102" + salt32, {}},
      {"salt of 31 bytes", "a1" + hk_key + "a2" + cred + "420102" + "64" + ascii_hex("salt") + "581f" + repeat_hex("11", 31),
       {}},
      {"salt missing", "a1" + hk_key + "a1" + cred + "420102", {}},
      {"credential id missing", "a1" + hk_key + "a1" + salt32, {}},
      {"expires_at beyond 64 bits", "a1" + std::string("6a") + ascii_hex("expires_at") + "1b8000000000000000", {}},
      {"expires_at as text", "a1" + std::string("6a") + ascii_hex("expires_at") + "6131", {}},
      {"not a map", "80", {}},
      {"empty", "", {}},
      {"truncated", "a2" + kdf, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = slot_params_decode(unhex(c.hex));
    if (c.expected) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.expected);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), CoreError::format("parametri dello slot"));
    }
  }
  // 4,096 bytes are read; one more is refused before reading.
  std::vector<std::uint8_t> big = unhex("a1" + std::string("65") + ascii_hex("extra") + "59");
  // Eight bytes are there already: a1, the six of the key "extra" and the 59 that announces a
  // two-byte length. That leaves 4096 - 8 - 2 = 4086 bytes of value, written as 0f f6, so the map
  // ends exactly at the limit.
  const std::size_t fill = 4096 - big.size() - 2;
  big.push_back(static_cast<std::uint8_t>(fill >> 8));
  big.push_back(static_cast<std::uint8_t>(fill));
  big.resize(4096, 0x41);
  EXPECT_TRUE(slot_params_decode(big).has_value());
  // This byte would be mere trailing data, which the reader accepts, so only the size limit can
  // refuse the input.
  big.push_back(0);
  EXPECT_EQ(slot_params_decode(big).error(), CoreError::format("parametri dello slot troppo lunghi"));
}

// googletest builds a new fixture for each test, so keys and vault id are not shared between
// tests. kek wraps vmk; some tests also pass vmk in the place of kek, as a wrong key of the right
// type.
struct Slots : testing::Test {
  Key vmk = *key_new();
  Key kek = *key_new();
  Id vault = *id_new();
};

// One changed byte anywhere in a slot, or another vault or version: the key does not open.
TEST_F(Slots, EveryChangeFailsWithDecrypt) {
  SlotParams quick;
  quick.expires_at = 1700000000;
  SlotParams primary;
  primary.kdf = test_kdf();
  const std::pair<SlotKind, SlotParams> kinds[] = {
      {SlotKind::Recovery, SlotParams{}}, {SlotKind::QuickUnlock, quick}, {SlotKind::Primary, primary}};
  for (const auto& [kind, params] : kinds) {
    SCOPED_TRACE(static_cast<int>(kind));
    auto slot = slot_wrap(kind, params, kek, vmk, vault, 1);
    ASSERT_TRUE(slot.has_value());
    auto vmk_back = slot_unwrap(*slot, kek, vault, 1);
    ASSERT_TRUE(vmk_back.has_value());
    // Compared inside EXPECT_TRUE because a failing EXPECT_EQ prints both operands, which here
    // would put key bytes into the test output.
    EXPECT_TRUE(*vmk_back == vmk);

    // Each entry is a full copy of the good slot with a single difference: the loops push the copy
    // first and then flip the lowest bit of one byte in it. The 48 bytes of wrapped_vmk are the
    // 32-byte key and 16 more added by sealing.
    std::vector<KeySlot> altered;
    for (std::size_t i = 0; i < slot->id.size(); ++i) altered.push_back(*slot), altered.back().id[i] ^= 1;
    for (std::size_t i = 0; i < slot->params.size(); ++i) altered.push_back(*slot), altered.back().params[i] ^= 1;
    for (std::size_t i = 0; i < slot->nonce.size(); ++i) altered.push_back(*slot), altered.back().nonce[i] ^= 1;
    for (std::size_t i = 0; i < 48; ++i) altered.push_back(*slot), altered.back().wrapped_vmk[i] ^= 1;
    // The kind is part of the associated data, so relabelling a slot is caught by decryption.
    // slot_unwrap itself does not compare the kind with what the caller wants; the openers do
    // that.
    for (SlotKind other : {SlotKind::Primary, SlotKind::QuickUnlock, SlotKind::Recovery}) {
      if (other == kind) continue;
      altered.push_back(*slot);
      altered.back().kind = other;
    }
    altered.push_back(*slot);
    altered.back().params.push_back(0);  // trailing bytes are ignored when read, but not here
    for (std::size_t n = 0; n < altered.size(); ++n) {
      // Some flips leave params that are no longer readable CBOR, yet the expected error is still
      // Decrypt: slot_unwrap takes params as plain bytes and does not report on their content.
      auto r = slot_unwrap(altered[n], kek, vault, 1);
      ASSERT_FALSE(r.has_value()) << n;
      EXPECT_EQ(r.error(), CoreError(CoreErrorKind::Decrypt)) << n;
    }
    Id other_vault = vault;
    other_vault[15] ^= 0x80;
    EXPECT_EQ(slot_unwrap(*slot, kek, other_vault, 1).error(), CoreError(CoreErrorKind::Decrypt));
    EXPECT_EQ(slot_unwrap(*slot, kek, vault, 2).error(), CoreError(CoreErrorKind::Decrypt));
    EXPECT_EQ(slot_unwrap(*slot, vmk, vault, 1).error(), CoreError(CoreErrorKind::Decrypt));
    // A wrapped key of the wrong length is a malformed slot, told apart from one that fails to
    // decrypt. 47 and 49 are the neighbours of the one valid length.
    for (std::size_t n : {47u, 49u}) {
      KeySlot s = *slot;
      s.wrapped_vmk.resize(n);
      EXPECT_EQ(slot_unwrap(s, kek, vault, 1).error(), CoreError::format("slot"));
    }
  }
}

TEST_F(Slots, SameInputsGiveUnrelatedSlots) {
  auto a = slot_wrap(SlotKind::Recovery, {}, kek, vmk, vault, 1);
  auto b = slot_wrap(SlotKind::Recovery, {}, kek, vmk, vault, 1);
  ASSERT_TRUE(a && b);
  // Slot id and nonce are made anew on each call. Both enter the sealing, the id by way of the
  // associated data, so the wrapped bytes differ although key and plaintext are the same.
  EXPECT_NE(a->id, b->id);
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(a->wrapped_vmk, b->wrapped_vmk);
  EXPECT_EQ(a->wrapped_vmk.size(), 48u);
}

// A slot is sealed only with params its reader takes back: a long credential id would otherwise
// make a slot that can never be opened.
TEST_F(Slots, ParamsBeyondWhatIsReadAreNotSealed) {
  SlotParams bound;
  bound.kdf = test_kdf();
  bound.hardware_key.emplace();
  // The rest of the map takes 139 bytes: 69 for the map head and kdf, 13 for the hardware_key key,
  // 1 for the inner map head, 14 for the credential_id key, 3 for its length head, and 5 + 34 for
  // the salt. 4096 - 139 = 3957.
  bound.hardware_key->credential_id.assign(3957, 0xC1);  // params of exactly 4,096 bytes
  auto at_limit = slot_wrap(SlotKind::Primary, bound, kek, vmk, vault, 1);
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->params.size(), 4096u);
  auto read = slot_params_decode(at_limit->params);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, bound);
  bound.hardware_key->credential_id.push_back(0xC1);
  auto over = slot_wrap(SlotKind::Primary, bound, kek, vmk, vault, 1);
  ASSERT_FALSE(over.has_value());
  // The writer refuses with the general params error, not with the "troppo lunghi" one that
  // slot_params_decode gives for input over the limit.
  EXPECT_EQ(over.error(), CoreError::format("parametri dello slot"));
}

TEST_F(Slots, Recovery) {
  auto made = recovery_slot_create(vmk, vault);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->slot.kind, SlotKind::Recovery);
  EXPECT_EQ(made->slot.params, std::vector<std::uint8_t>{0xA0});
  auto aad = slot_aad(1, vault, made->slot.id, SlotKind::Recovery, made->slot.params);
  EXPECT_EQ(aad->size(), 56u);
  auto opened = recovery_slot_open(made->slot, vault, 1, made->recovery_secret.span());
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(*opened == vmk);
  SecretArray<32> wrong = made->recovery_secret;
  wrong.data()[0] ^= 1;
  EXPECT_EQ(recovery_slot_open(made->slot, vault, 1, wrong.span()).error(), CoreError(CoreErrorKind::Decrypt));
  // The key derivation is the documented one: HKDF over the secret with the vault id as salt.
  auto kek_r = hkdf_derive(made->recovery_secret.span(), vault, {label_bytes("quorel/recovery/v1")});
  auto direct = slot_unwrap(made->slot, *kek_r, vault, 1);
  ASSERT_TRUE(direct.has_value());
  // A recovery slot never decodes its params: unreadable ones still open when they were sealed so.
  KeySlot odd = made->slot;
  odd.params = {0xFF, 0x00};
  // The changed params need a new seal, because the old one is bound to the bytes a0. The
  // associated data is built after odd.params is set, and nonce and ciphertext are taken from the
  // same sealing; mixing old and new would end in Decrypt.
  auto odd_aad = slot_aad(1, vault, odd.id, odd.kind, odd.params);
  auto sealed = seal_record(*kek_r, vmk.span(), *odd_aad);
  odd.nonce = sealed->nonce;
  odd.wrapped_vmk = sealed->ciphertext;
  EXPECT_TRUE(recovery_slot_open(odd, vault, 1, made->recovery_secret.span()).has_value());
}

TEST_F(Slots, QuickUnlockExpiry) {
  const std::int64_t expires = 1700000000;
  auto slot = quick_unlock_slot_create(vmk, vault, kek, expires);
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ(slot->params.size(), 17u);
  EXPECT_EQ(slot_aad(1, vault, slot->id, slot->kind, slot->params)->size(), 72u);
  auto opened = quick_unlock_slot_open(*slot, vault, 1, kek, expires - 1);
  ASSERT_TRUE(opened.has_value());
  EXPECT_TRUE(*opened == vmk);
  // The expiry is exclusive: a slot opens while now is less than expires and is refused from that
  // very second on. INT64_MAX checks the far end of the range.
  EXPECT_EQ(quick_unlock_slot_open(*slot, vault, 1, kek, expires).error(),
            CoreError(CoreErrorKind::QuickUnlockExpired));
  EXPECT_EQ(quick_unlock_slot_open(*slot, vault, 1, kek, INT64_MAX).error(),
            CoreError(CoreErrorKind::QuickUnlockExpired));
  EXPECT_EQ(quick_unlock_slot_open(*slot, vault, 1, vmk, expires - 1).error(), CoreError(CoreErrorKind::Decrypt));
  // The whole way from a signature.
  std::vector<std::uint8_t> signature(256, 0x33);
  auto qkek = quick_unlock_key_derive(signature, vault);
  auto from_sig = quick_unlock_slot_create(vmk, vault, *qkek, expires);
  // Derived a second time rather than reusing qkek: opening works only if the same signature and
  // vault id give the same key again. The 256-byte signature is within the accepted range, and
  // time 0 is long before the expiry.
  auto again = quick_unlock_key_derive(signature, vault);
  EXPECT_TRUE(quick_unlock_slot_open(*from_sig, vault, 1, *again, 0).has_value());
}

TEST_F(Slots, OpeningChecksKindAndParamsFirst) {
  auto recovery = slot_wrap(SlotKind::Recovery, {}, kek, vmk, vault, 1);
  SlotParams only_kdf;
  only_kdf.kdf = test_kdf();
  auto primary = slot_wrap(SlotKind::Primary, only_kdf, kek, vmk, vault, 1);
  // slot_wrap does not ask whether the params suit the kind: it seals a quick unlock slot without
  // expiry and a primary slot without kdf. The openers therefore have to check this themselves.
  auto quick_without_expiry = slot_wrap(SlotKind::QuickUnlock, {}, kek, vmk, vault, 1);
  auto primary_without_kdf = slot_wrap(SlotKind::Primary, {}, kek, vmk, vault, 1);
  SlotParams bound = only_kdf;
  bound.hardware_key.emplace();
  bound.hardware_key->credential_id = {1};
  auto primary_bound = slot_wrap(SlotKind::Primary, bound, kek, vmk, vault, 1);
  ASSERT_TRUE(recovery && primary && quick_without_expiry && primary_without_kdf && primary_bound);
  // No bytes at all differs from empty params, which are written as a0. Clearing them also breaks
  // the seal, so getting the params error instead of Decrypt shows that params are read before
  // decryption.
  KeySlot empty_params = *primary;
  empty_params.params.clear();
  KeySlot quick_empty = *quick_without_expiry;
  quick_empty.params.clear();
  // The primary slots here were wrapped with the random kek, not with a key derived from pw and
  // sk, so an opener that went on to decrypt would answer Decrypt. The errors expected below must
  // come earlier.
  const SecretArray<16> sk;
  const SecretArray<32> rs;
  const std::string pw = "una frase lunga e sicura";

  EXPECT_EQ(primary_slot_open(*recovery, vault, 1, pw, sk.span(), {}).error(), CoreError::format("tipo di slot"));
  EXPECT_EQ(quick_unlock_slot_open(*primary, vault, 1, kek, 0).error(), CoreError::format("tipo di slot"));
  EXPECT_EQ(recovery_slot_open(*primary, vault, 1, rs.span()).error(), CoreError::format("tipo di slot"));
  // The kek is the right one and the seal is intact, so the missing expiry is the only ground for
  // refusal; a slot without one must not count as valid for ever.
  EXPECT_EQ(quick_unlock_slot_open(*quick_without_expiry, vault, 1, kek, 0).error(),
            CoreError::format("parametri dello slot"));
  EXPECT_EQ(quick_unlock_slot_open(quick_empty, vault, 1, kek, 0).error(), CoreError::format("parametri dello slot"));
  EXPECT_EQ(primary_slot_open(*primary_without_kdf, vault, 1, pw, sk.span(), {}).error(),
            CoreError::format("parametri dello slot"));
  EXPECT_EQ(primary_slot_open(empty_params, vault, 1, pw, sk.span(), {}).error(),
            CoreError::format("parametri dello slot"));
  // The params say that a hardware key is needed, so its absence is reported before the password
  // plays a part.
  EXPECT_EQ(primary_slot_open(*primary_bound, vault, 1, pw, sk.span(), std::nullopt).error(),
            CoreError(CoreErrorKind::HardwareKeyRequired));
}

// The master-password rule (length, then strength) comes before any derivation: parameters that the derivation would
// refuse show whether a password got past it.
TEST(PrimarySlot, PasswordRuleComesFirst) {
  KdfParams refused = test_kdf();
  refused.memory_kib = 1;
  const Key vmk;
  const Id vault{};
  const SecretArray<16> sk;
  struct Case {
    std::string password;
    CoreError error;
  };
  // Eleven letters of two bytes each make 22 bytes. The minimum is 12 characters, so a rule that
  // counted bytes would let this one through.
  std::string eleven_accented;
  for (int i = 0; i < 11; ++i) eleven_accented += "\xc3\xa8";
  // The expected error shows how far each password gets: PasswordTooShort stops at the length,
  // WeakPassword at the strength, and KdfParams means that both rules were met and the derivation
  // refused memory_kib of 1. "password1234" has exactly 12 characters and so reaches the strength
  // rule.
  const Case cases[] = {
      {"Abcdefgh1!x", CoreErrorKind::PasswordTooShort},
      {eleven_accented, CoreErrorKind::PasswordTooShort},
      {"", CoreErrorKind::PasswordTooShort},
      {"passwordpassword", CoreErrorKind::WeakPassword},
      {"password1234", CoreErrorKind::WeakPassword},
      {"aaaaaaaaaaaaaaaaaaaa", CoreErrorKind::WeakPassword},
      {"cavallo batteria graffetta corretta", CoreErrorKind::KdfParams},
      // Twelve two-byte letters (24 bytes) meet the length rule.
      {"\xc3\xa7\xc3\xa0\xc3\xa8\xc3\xac\xc3\xb2\xc3\xb9\xc3\xa9\xc3\xb1\xc3\xbc\xc3\xb6\xc3\x9f\xc3\xb8",
       CoreErrorKind::KdfParams},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(i);  // the index, not the password
    auto r = primary_slot_create(vmk, vault, c.password, sk.span(), refused, std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(vault_keys_new("short", refused, std::nullopt).error(), CoreError(CoreErrorKind::PasswordTooShort));
}

// Argon2id at its real cost: every derivation of this binary's slot tests happens here.
TEST(PrimarySlot, CreateAndOpenAtRealCost) {
  auto kdf = kdf_params_default();
  ASSERT_TRUE(kdf.has_value());
  const std::string password = "cavallo batteria graffetta corretta";
  auto keys = vault_keys_new(password, *kdf, std::nullopt);
  ASSERT_TRUE(keys.has_value());
  const KeySlot& slot = keys->primary_slot;
  EXPECT_EQ(slot.kind, SlotKind::Primary);
  EXPECT_EQ(slot.params.size(), 69u);  // A1, "kdf" and the 64-byte parameters
  EXPECT_EQ(slot_aad(1, keys->vault_id, slot.id, slot.kind, slot.params)->size(), 124u);
  auto params = slot_params_decode(slot.params);
  ASSERT_TRUE(params && params->kdf);
  EXPECT_EQ(*params->kdf, *kdf);

  // Used twice: first as a secret that an unbound slot has no use for, later as the wrong secret
  // for the bound one.
  SecretArray<32> stray;
  stray.data()[0] = 7;
  auto opened = primary_slot_open(slot, keys->vault_id, 1, password, keys->secret_key.span(), stray.span());
  ASSERT_TRUE(opened.has_value());  // a secret for an unbound slot is ignored
  EXPECT_TRUE(*opened == keys->vmk);
  // One trailing space makes another password: the text is not trimmed before derivation.
  EXPECT_EQ(primary_slot_open(slot, keys->vault_id, 1, password + " ", keys->secret_key.span(), std::nullopt).error(),
            CoreError(CoreErrorKind::Decrypt));

  // Bound to a hardware key: the secret is required, and only the right one opens.
  auto hk = hardware_key_params_new({0xCA, 0xFE});
  ASSERT_TRUE(hk.has_value());
  BoundHardwareKey bound{*hk, {}};
  bound.secret.data()[5] = 0x42;
  // Copied before bound is moved into primary_slot_create, since its secret cannot be relied on
  // afterwards and is needed again to open the slot.
  const SecretArray<32> right = bound.secret;
  auto bound_slot = primary_slot_create(keys->vmk, keys->vault_id, password, keys->secret_key.span(), *kdf,
                                        std::move(bound));
  ASSERT_TRUE(bound_slot.has_value());
  auto bound_params = slot_params_decode(bound_slot->params);
  ASSERT_TRUE(bound_params && bound_params->hardware_key);
  EXPECT_EQ(*bound_params->hardware_key, *hk);
  // A missing secret can be named, because the params record the hardware key. A wrong secret only
  // yields another kek, so it shows as Decrypt, just like a wrong password.
  EXPECT_EQ(primary_slot_open(*bound_slot, keys->vault_id, 1, password, keys->secret_key.span(), std::nullopt).error(),
            CoreError(CoreErrorKind::HardwareKeyRequired));
  EXPECT_EQ(primary_slot_open(*bound_slot, keys->vault_id, 1, password, keys->secret_key.span(), stray.span()).error(),
            CoreError(CoreErrorKind::Decrypt));
  auto with_key = primary_slot_open(*bound_slot, keys->vault_id, 1, password, keys->secret_key.span(), right.span());
  ASSERT_TRUE(with_key.has_value());
  EXPECT_TRUE(*with_key == keys->vmk);
}

}  // namespace
}  // namespace quorel::core
