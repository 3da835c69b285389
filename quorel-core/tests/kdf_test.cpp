/*
 * Exercises the path from a password to a key-encryption key: parameter bounds, NFKD
 * normalisation, Argon2id, the final combination with the other secrets, calibration of the pass
 * count, and the CBOR form of the parameters. Known vectors pin the cryptographic results, while
 * tables walk the edges of the bounds and of the decoder. The bounds are checked before the
 * password is normalised, and decoding does not check them at all, so decoded parameters still
 * have to pass kdf_params_check. Calibration is tested with an injected clock and derivation,
 * which keeps it exact and fast.
 */
#include "quorel/core/kdf.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <string>
#include <vector>

#include "kdf_internal.hpp"
#include "quorel/core/parallel.hpp"
#include "test_support.hpp"

namespace quorel::core {
namespace {

using namespace std::chrono_literals;
using namespace test_support;

std::string text_of(const SecretBytes& b) { return std::string(b.begin(), b.end()); }

// Builds the cheapest parameters used for real derivations. The salt counts up from 00 to 0f, the
// same bytes as kSaltHex, so the CBOR tests can compare decoded parameters with this value
// directly.
KdfParams minimum_params() {
  KdfParams p;
  p.memory_kib = kKdfMemoryKibMin;
  p.iterations = 3;
  p.parallelism = 4;
  for (std::size_t i = 0; i < p.salt.size(); ++i) p.salt[i] = static_cast<std::uint8_t>(i);
  return p;
}

// ---------------------------------------------------------------------------------------------
// Argon2id and the bounds

TEST(Argon2id, Rfc9106VectorThroughOurCall) {
  // RFC 9106, section 5.3: Argon2id, 32 KiB, 3 passes, 4 lanes, with a secret and associated data.
  const std::vector<std::uint8_t> password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
  Key tag;
  // The three costs are passes, memory in KiB and lanes, in that order. All are plain integers, so
  // a swap would still compile; the vector is what catches it.
  ASSERT_TRUE(detail::argon2id_raw(password, salt, secret, ad, 3, 32, 4, tag.span()));
  EXPECT_EQ(hex(tag.span()), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(Argon2id, RefusedParametersAreKdfParamsAndLeaveNoOutput) {
  const std::vector<std::uint8_t> salt(16, 0x02);
  Key out;
  // A non-zero byte beforehand makes the check below meaningful: the refused call has to clear the
  // output, not merely leave it untouched.
  out.span()[0] = 0xaa;
  // Four lanes need at least 32 KiB.
  auto r = detail::argon2id_raw({}, salt, {}, {}, 3, 16, 4, out.span());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CoreError(CoreErrorKind::KdfParams));
  EXPECT_TRUE(out == Key());
  // An empty password is an ordinary input.
  EXPECT_TRUE(detail::argon2id_raw({}, salt, {}, {}, 3, 32, 4, out.span()));
}

// Written by the hook on the thread that runs the derivation and read by the test afterwards,
// hence atomic. INT_MIN and 0 mean that the hook has not reported, as neither is a real nice value
// or thread id.
std::atomic<int> g_seen_nice{INT_MIN};
std::atomic<pid_t> g_seen_thread{0};

TEST(Argon2id, RunsBelowItsCallersPriorityAndLeavesTheCallersAlone) {
  const auto before = thread_nice();
  ASSERT_TRUE(before.has_value());
  // Nice 19 is the lowest priority on Linux, so from there no lower one could be observed.
  if (*before >= 19) GTEST_SKIP() << "the test already runs at the lowest priority";
  g_seen_nice = INT_MIN;
  g_seen_thread = 0;
  // The unary plus turns the lambda into a plain function pointer. Such a lambda cannot capture
  // anything, which is why the results go through globals.
  below_caller_hook_set(+[] {
    g_seen_nice = thread_nice().value_or(INT_MIN);
    g_seen_thread = ::gettid();
  });
  const std::vector<std::uint8_t> password(32, 0x01), salt(16, 0x02), secret(8, 0x03), ad(12, 0x04);
  Key tag;
  const bool derived = detail::argon2id_raw(password, salt, secret, ad, 3, 32, 4, tag.span()).has_value();
  // The hook is removed before the first assertion on the result. A failing ASSERT returns from
  // the test at once and would otherwise leave the hook installed for later tests.
  below_caller_hook_set(nullptr);
  ASSERT_TRUE(derived);
  ASSERT_NE(g_seen_thread.load(), 0) << "the derivation ran on its caller's thread";
  // A larger nice value means a lower priority, so "greater" is the right direction here.
  EXPECT_GT(g_seen_nice.load(), *before) << "the derivation ran at its caller's priority";
  EXPECT_EQ(thread_nice(), before) << "the caller's own priority changed";
  // The lanes' result is the same as at any priority (the RFC 9106 vector above).
  EXPECT_EQ(hex(tag.span()), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
}

TEST(KdfParams, BoundsAreCheckedBeforeAnyWork) {
  struct Case {
    std::uint32_t memory_kib, iterations, parallelism;
    bool admitted;
  };
  // The rows step across each bound in turn: memory from 262,144 to 1,048,576 KiB, passes from 3
  // to 64, lanes from 1 to 16, and memory times passes up to 16,777,216. The product is a limit of
  // its own: 262,144 * 64 just meets it, while 262,145 * 64 = 16,777,280 is refused although both
  // factors are in range.
  const Case cases[] = {
      {262'144, 3, 4, true},
      {262'143, 3, 4, false},
      {1'048'577, 3, 4, false},
      {262'144, 2, 4, false},
      {262'144, 65, 4, false},
      {262'144, 3, 0, false},
      {262'144, 3, 17, false},
      {262'144, 3, 1, true},
      {262'144, 3, 16, true},
      {1'048'576, 16, 4, true},   // product exactly 16,777,216
      {1'048'576, 17, 4, false},
      {262'144, 64, 4, true},
      {262'145, 64, 4, false},
      {0, 0, 0, false},
      {UINT32_MAX, UINT32_MAX, UINT32_MAX, false},
  };
  for (const auto& c : cases) {
    KdfParams p = minimum_params();
    p.memory_kib = c.memory_kib;
    p.iterations = c.iterations;
    p.parallelism = c.parallelism;
    EXPECT_EQ(kdf_params_check(p).has_value(), c.admitted) << c.memory_kib << " " << c.iterations << " " << c.parallelism;
    if (!c.admitted) {
      // Refused at once, before the password is looked at: text that is not UTF-8 would be Kdf.
      auto key = derive_password_key("\xff", p);
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error(), CoreError(CoreErrorKind::KdfParams));
      auto kek = derive_kek("\xff", std::array<std::uint8_t, 16>{}, std::nullopt, p, Id{});
      ASSERT_FALSE(kek);
      EXPECT_EQ(kek.error(), CoreError(CoreErrorKind::KdfParams));
    }
  }
}

TEST(KdfParams, DefaultsAreTheMinimumCostWithAFreshSalt) {
  auto a = kdf_params_default();
  auto b = kdf_params_default();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->memory_kib, 262'144u);
  EXPECT_EQ(a->iterations, 3u);
  EXPECT_EQ(a->parallelism, 4u);
  EXPECT_TRUE(kdf_params_check(*a));
  // Two calls are compared because a constant salt would pass every other check here.
  EXPECT_NE(a->salt, b->salt);
}

// ---------------------------------------------------------------------------------------------
// The password: NFKD and nothing else

TEST(PasswordNormalisation, CompatibilityDecompositionWithoutRecomposition) {
  struct Case {
    const char* a;
    const char* b;
  };
  // Each pair has to normalise to the same bytes. In the last one the dot below has a lower
  // combining class (220) than the acute (230), so canonical order puts it first whichever way the
  // text was typed.
  const Case same[] = {
      {"caf\xc3\xa9", "cafe\xcc\x81"},                     // é, and e with the combining acute
      {"\xef\xac\x81" "le", "file"},                      // the ligature U+FB01
      {"\xef\xbc\xa1\xef\xbd\x82\xef\xbc\x91", "Ab1"},    // full-width Latin letters and digit
      {"a\xcc\x81\xcc\xa3", "a\xcc\xa3\xcc\x81"},         // combining marks put in canonical order
  };
  for (const auto& c : same) {
    auto a = detail::nfkd_utf8(c.a);
    auto b = detail::nfkd_utf8(c.b);
    ASSERT_TRUE(a && b) << c.b;
    EXPECT_EQ(text_of(*a), text_of(*b)) << c.b;
  }
  // No recomposition, no trimming, no case folding.
  EXPECT_EQ(text_of(*detail::nfkd_utf8("\xc3\xa9")), "e\xcc\x81");
  EXPECT_EQ(text_of(*detail::nfkd_utf8(" X ")), " X ");
  EXPECT_EQ(text_of(*detail::nfkd_utf8("")), "");
  // The longest decomposition there is (U+FDFA: 3 bytes, 18 characters), many times over.
  std::string widest;
  for (int i = 0; i < 50; ++i) widest += "\xef\xb7\xba";
  auto long_form = detail::nfkd_utf8(widest);
  ASSERT_TRUE(long_form);
  // Each U+FDFA becomes 15 Arabic letters of two bytes and 3 spaces, 33 bytes in all. The 150
  // input bytes therefore grow elevenfold to 1,650, which an output buffer sized from the input
  // length would not hold.
  EXPECT_EQ(long_form->size(), 50u * 33u);
  // Text that is not UTF-8 cannot be normalised.
  for (const char* bad : {"\xff", "a\xc3", "\xed\xa0\x80"}) {
    // The three inputs are a byte that never occurs in UTF-8, a sequence cut short, and an encoded
    // surrogate.
    auto r = detail::nfkd_utf8(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), CoreError(CoreErrorKind::Kdf));
  }
}

TEST(PasswordKey, EquivalentSpellingsGiveOneKeyAndBlanksCount) {
  // Real derivations at the smallest admitted cost.
  KdfParams p = minimum_params();
  const std::string_view salt = "quorel-test-salt";
  // The text is exactly 16 characters, filling the salt with no terminator.
  std::copy(salt.begin(), salt.end(), p.salt.begin());
  auto precomposed = derive_password_key("caf\xc3\xa9 1", p);
  auto decomposed = derive_password_key("cafe\xcc\x81 1", p);
  ASSERT_TRUE(precomposed && decomposed);
  EXPECT_TRUE(*precomposed == *decomposed);
  // Argon2id (3 passes, 256 MiB, 4 lanes) over the decomposed bytes, computed through libargon2's
  // own one-call interface: the costs reach the hash in their places.
  EXPECT_TRUE(hex(precomposed->span()) == "8955a1a9d8a192ad9db047fe8e37320b47fd57ed0a6fdad2205f303958580488");

  // A leading blank is part of the password, so it must lead to another key.
  auto plain = derive_password_key("x", p);
  auto blank = derive_password_key(" x", p);
  ASSERT_TRUE(plain && blank);
  EXPECT_FALSE(*plain == *blank);
  EXPECT_FALSE(*plain == *precomposed);
}

// ---------------------------------------------------------------------------------------------
// The key-encryption key

TEST(Kek, CombinesPasswordKeySecretKeyAndHardwareSecret) {
  // Expected values computed independently (RFC 5869 over HMAC-SHA256).
  Key password_key;
  // Each input is filled with its own byte value, so mixing up two of them would change the
  // expected keys.
  std::fill(password_key.data(), password_key.data() + 32, 0x11);
  const std::array<std::uint8_t, 16> secret_key = {0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22,
                                                   0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22, 0x22};
  Id vault_id;
  vault_id.fill(0x33);
  const std::array<std::uint8_t, 32> zero_hardware_secret{};

  // The two calls differ only in whether a hardware secret is present. An absent one and a present
  // one have to give different keys.
  auto without = detail::kek_from_password_key(password_key, secret_key, std::nullopt, vault_id);
  auto with = detail::kek_from_password_key(password_key, secret_key, zero_hardware_secret, vault_id);
  ASSERT_TRUE(without && with);
  EXPECT_EQ(hex(without->span()), "11a3bcf4aad0b8645a37226ccf9631e596701a5ea29772d86a98d2e2713d3cb9");
  EXPECT_EQ(hex(with->span()), "a5e5105bedc0096efcf506d831a2a9c31cc8d5f7fd8621b50fea193122dd5d0d");
}

// ---------------------------------------------------------------------------------------------
// Calibration

TEST(Calibration, PassCountFollowsTheMeasuredTime) {
  struct Case {
    std::chrono::nanoseconds measured;
    std::uint32_t iterations;
  };
  // The expected count is 3 * target / measured, rounded down and held between 3 and 64. With the
  // 1 s target, 150 ms gives 20, 334 ms gives 8.98 and so 8, 30 ms gives 100 and is cut to 64, and
  // 1500 ms gives 2 and is raised to 3. A measured time of zero has to end at 64 instead of
  // dividing by zero.
  const Case cases[] = {
      {1500ms, 3}, {150ms, 20}, {30ms, 64}, {1s, 3}, {334ms, 8}, {2ns, 64}, {0ns, 64}, {3ns, 64}, {10s, 3},
  };
  for (const auto& c : cases) {
    // The fake clock starts at 5 s, so a result based on anything but the difference of the two
    // readings would be wrong. A third reading would make at() throw.
    std::vector<std::chrono::nanoseconds> ticks = {5s, 5s + c.measured};
    std::size_t tick = 0;
    KdfParams timed;
    std::string password;
    // The injected derivation records its arguments and returns at once, so no Argon2 work is done
    // here.
    auto result = detail::calibrate_kdf_with(
        1s, [&] { return ticks.at(tick++); },
        [&](std::string_view pw, const KdfParams& p) -> CoreResult<Key> {
          password = pw;
          timed = p;
          return Key();
        });
    ASSERT_TRUE(result) << c.measured.count();
    EXPECT_EQ(result->iterations, c.iterations) << c.measured.count();
    // One reading before the run and one after it, so only a single derivation is timed.
    EXPECT_EQ(tick, 2u);
    // The timed run used the defaults, and the answer keeps its salt.
    EXPECT_EQ(password, "calibrazione");
    EXPECT_EQ(timed.iterations, 3u);
    EXPECT_EQ(result->memory_kib, 262'144u);
    EXPECT_EQ(result->parallelism, 4u);
    EXPECT_EQ(result->salt, timed.salt);
    EXPECT_TRUE(kdf_params_check(*result));
  }
}

TEST(Calibration, AFailedDerivationIsReturnedUnchanged) {
  // The clock stands still, so a failure that was overlooked would look like an instant run and
  // come back as 64 passes. The error has to be returned before the time is used.
  auto result = detail::calibrate_kdf_with(
      1s, [] { return 0ns; },
      [](std::string_view, const KdfParams&) -> CoreResult<Key> {
        return std::unexpected(CoreError(CoreErrorKind::Kdf));
      });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), CoreError(CoreErrorKind::Kdf));
}

// ---------------------------------------------------------------------------------------------
// CBOR form

constexpr std::string_view kSaltHex = "000102030405060708090a0b0c0d0e0f";

TEST(KdfParamsCbor, DefaultParametersEncodeToSixtyFourBytes) {
  std::vector<std::uint8_t> out = {0xee};  // appended, not replaced
  kdf_params_encode(minimum_params(), out);
  // a4 opens a map of four pairs; 6a, 6a, 6b and 64 are text keys of 10, 10, 11 and 4 bytes.
  // 1a00040000 is 262,144 and 50 opens a 16-byte string. The lengths add up to 1 + 16 + 12 + 13 +
  // 22 = 64, and the byte already in the vector makes 65.
  EXPECT_EQ(hex(out),
            "ee"
            "a4"
            "6a6d656d6f72795f6b6962" "1a00040000"
            "6a697465726174696f6e73" "03"
            "6b706172616c6c656c69736d" "04"
            "6473616c74" "50" + std::string(kSaltHex));
  EXPECT_EQ(out.size(), 65u);

  // Skips the 0xee put there beforehand, so that the reader starts on the map head.
  CborReader r(std::span<const std::uint8_t>(out).subspan(1));
  auto back = kdf_params_decode(r);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, minimum_params());
  EXPECT_TRUE(r.at_end());
}

TEST(KdfParamsCbor, ReadsEveryFormOfTheMapAndRefusesBrokenOnes) {
  // Each fragment is one key with its value, and the values equal those of minimum_params(), so
  // each accepted row can be compared with it. The spaces only separate key from value for the
  // eye.
  const std::string m = "6a6d656d6f72795f6b6962 1a00040000";
  const std::string i = "6a697465726174696f6e73 03";
  const std::string p = "6b706172616c6c656c69736d 04";
  const std::string s = "6473616c74 50" + std::string(kSaltHex);
  const std::string mb = "4a6d656d6f72795f6b6962 1a00040000";  // byte-string keys
  const std::string sb = "4473616c74 50" + std::string(kSaltHex);
  struct Case {
    std::string bytes;
    bool reads;
  };
  // A repeated listed key is refused, while an unlisted one may repeat and its value is skipped
  // whole, even a nested one such as a1009f8080ff. Integers are judged by value and not by
  // encoding: c24103 and 1b0000000000000003 both read as 3, but 2^32 does not fit the 32-bit
  // field.
  const Case cases[] = {
      {"a4" + m + i + p + s, true},
      {"a4" + s + p + i + m, true},                                  // another order
      {"a6" + m + "6178 a1009f8080ff" + i + p + "6178 f6" + s, true},  // an unlisted key, twice
      {"a4" + mb + i + p + sb, true},
      {"bf" + m + i + p + s + "ff", true},                          // indefinite length
      {"d9d9f7 a4" + m + i + p + s, true},                          // a tag ahead of the map
      {"a4" + m + "6a697465726174696f6e73 c24103" + p + s, true},   // a bignum
      {"a4" + m + "6a697465726174696f6e73 c103" + p + s, true},     // a tag ahead of an integer
      {"a4" + m + "6a697465726174696f6e73 1b0000000000000003" + p + s, true},  // a long head
      {"a3" + m + i + p, false},                                    // no salt
      {"a3" + i + p + s, false},                                    // no memory_kib
      {"a4" + m + i + p + "6473616c74 4f" + std::string(kSaltHex).substr(2), false},  // 15-byte salt
      {"a4" + m + i + p + "6473616c74 51" + std::string(kSaltHex) + "10", false},     // 17-byte salt
      {"a4" + m + i + p + "6473616c74 5f50" + std::string(kSaltHex) + "ff", false},   // indefinite salt
      {"a4" + m + i + p + "6473616c74 90" + std::string(32, '0'), false},            // an array
      {"a5" + m + i + i + p + s, false},                            // iterations twice
      {"a4" + m + "6a697465726174696f6e73 22" + p + s, false},      // negative
      {"a4" + m + "6a697465726174696f6e73 1b0000000100000000" + p + s, false},  // 2^32
      {"a4" + m + "6a697465726174696f6e73 f93c00" + p + s, false},  // a float
      {"a4" + m + "6a697465726174696f6e73 f6" + p + s, false},      // null
      {"a4" + m + "0103" + p + s, false},                           // an integer key
      {"84" + m + i, false},
      {"f6", false},
      {"a4" + m + i + p, false},                                    // truncated
  };
  for (const auto& c : cases) {
    auto bytes = unhex(c.bytes);
    // In the truncated row this byte lands where the fourth key should start. It reads as the
    // integer 0, which is no valid key, so the row is still refused.
    bytes.push_back(0x00);  // what follows the map is left alone
    CborReader r(bytes);
    auto params = kdf_params_decode(r);
    EXPECT_EQ(params.has_value(), c.reads) << c.bytes;
    if (params) {
      EXPECT_EQ(*params, minimum_params()) << c.bytes;
      // Exactly one byte left shows that the reader consumed the whole map, including the closing
      // ff of the indefinite form, and nothing after it.
      EXPECT_EQ(r.remaining(), 1u) << c.bytes;
    }
  }
  // No bound is checked while reading.
  auto zero = unhex("a4 6a6d656d6f72795f6b6962 00 6a697465726174696f6e73 00 6b706172616c6c656c69736d 00" + s);
  CborReader r(zero);
  // All three costs are zero here, which kdf_params_check refuses. Callers have to run that check
  // themselves before using decoded parameters.
  auto params = kdf_params_decode(r);
  ASSERT_TRUE(params);
  EXPECT_EQ(params->memory_kib, 0u);
}

TEST(KdfParamsCbor, OptionalFormIsABareNullOrUndefinedOrTheMap) {
  std::vector<std::uint8_t> map;
  kdf_params_encode(minimum_params(), map);
  struct Case {
    std::vector<std::uint8_t> bytes;
    bool reads;
    bool present;
  };
  // A tag is skipped ahead of a map but not ahead of null, so the test for absence has to look at
  // the first byte as it stands.
  std::vector<std::uint8_t> tagged_map = {0xc1};
  tagged_map.insert(tagged_map.end(), map.begin(), map.end());
  const Case cases[] = {
      {{0xf6}, true, false},
      {{0xf7}, true, false},
      {{0xc1, 0xf6}, false, false},  // a tagged null is not absent
      {{0xf4}, false, false},
      {map, true, true},
      {tagged_map, true, true},
  };
  for (const auto& c : cases) {
    CborReader r(c.bytes);
    auto v = kdf_params_opt_decode(r);
    // Two layers are checked: the outer result says whether the bytes could be read, the inner
    // optional whether parameters were there. A null is a successful read with nothing inside.
    ASSERT_EQ(v.has_value(), c.reads) << hex(c.bytes);
    if (v) {
      EXPECT_EQ(v->has_value(), c.present);
      EXPECT_TRUE(r.at_end());
    }
  }
}

}  // namespace
}  // namespace quorel::core
