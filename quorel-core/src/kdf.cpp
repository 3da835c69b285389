/*
 * Turns a password into a key-encryption key and manages the cost parameters for doing so.
 * derive_kek runs the slow half, derive_password_key (bounds check, NFKD, Argon2id), and then the
 * quick half, kek_from_password_key, which mixes in the Secret Key and an optional hardware secret
 * through HKDF. derive_kek_from_password_key enters at the second half with a password key already
 * made. Calibration times one real derivation and scales the iteration count from it, and the CBOR
 * functions store and reload the parameters. Test builds share a process-wide switch that replaces
 * Argon2id with a fast hash.
 */
#include "quorel/core/kdf.hpp"

#include <argon2.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <new>

#include "kdf_internal.hpp"
#include "quorel/core/hkdf.hpp"
#include "quorel/core/parallel.hpp"

namespace quorel::core {

namespace {

// Only the time spent on this text matters; the key made from it is thrown away.
constexpr std::string_view kCalibrationPassword = "calibrazione";
// calibrate_kdf_with divides the measured time by a literal 3, which has to stay equal to this
// value.
constexpr std::uint32_t kDefaultIterations = 3;
constexpr std::uint32_t kDefaultParallelism = 4;
// Used twice in nfkd_utf8, for the input limit and for the buffer size; the two must agree for the
// 32-bit lengths to hold.
constexpr std::size_t kNfkdGrowthMax = 18;

using Utf16 = std::vector<UChar, WipingAllocator<UChar>>;

bool argon2_refused_parameters(int rc) {
  // Everything but a failed allocation or thread start is a complaint about the inputs.
  return rc != ARGON2_MEMORY_ALLOCATION_ERROR && rc != ARGON2_THREAD_FAIL;
}

// An empty input goes to libargon2 as null with length 0, whatever pointer the span holds.
const std::uint8_t* ptr_or_null(std::span<const std::uint8_t> s) { return s.empty() ? nullptr : s.data(); }

// The derivation's memory (256 MiB and more) on huge pages where the system offers them: touching
// it a small page at a time costs a fault per 4 KiB, which on a virtual machine outweighs the
// derivation's own work. libargon2 wipes the memory before handing it back.
int argon2_memory_allocate(std::uint8_t** memory, std::size_t bytes) {
  // The exception is stopped here because it must not unwind through libargon2's C frames. The
  // null pointer, not the return code, tells the library of the failure.
  try {
    *memory = static_cast<std::uint8_t*>(detail::large_block_allocate(bytes));
  } catch (const std::bad_alloc&) {
    *memory = nullptr;  // libargon2 reports the failed allocation
  }
  return ARGON2_OK;
}

void argon2_memory_release(std::uint8_t* memory, std::size_t bytes) { detail::large_block_release(memory, bytes); }

#ifdef QUOREL_TEST_SEAMS
// Test builds only: with QUOREL_TEST_CHEAP_KDF=1 in the environment the password key is a BLAKE2b
// of the same inputs instead of Argon2id, so tests about vaults, backups and commands do not spend
// their time and 256 MiB per derivation. Release builds have no such switch.
std::atomic<int>& cheap_kdf_state() {
  // -1 means the environment has not been consulted yet, 0 is off and 1 is on.
  static std::atomic<int> state{-1};
  return state;
}

std::atomic<std::uint64_t>& derivations() {
  static std::atomic<std::uint64_t> count{0};
  return count;
}

bool cheap_kdf() {
  // Once stored, the answer stands until cheap_kdf_set replaces it; a later change of the variable
  // goes unnoticed. Only the exact text 1 switches it on, so 10 or an unset variable gives 0.
  int state = cheap_kdf_state().load();
  if (state < 0) {
    const char* value = std::getenv("QUOREL_TEST_CHEAP_KDF");
    state = value != nullptr && value[0] == '1' && value[1] == '\0' ? 1 : 0;
    cheap_kdf_state().store(state);
  }
  return state == 1;
}

}  // namespace

bool cheap_kdf_on() { return cheap_kdf(); }
void cheap_kdf_set(bool on) { cheap_kdf_state().store(on ? 1 : 0); }
std::uint64_t password_key_derivations() { return derivations().load(); }

namespace {

// Takes in the cost parameters and the salt as well as the password, so a change in any of them
// changes the key, as it does with Argon2id. The password is preceded by its length.
void cheap_password_key(std::span<const std::uint8_t> password, const KdfParams& params, Key& key) {
  crypto_generichash_state st;
  crypto_generichash_init(&st, nullptr, 0, key.span().size());
  const auto absorb_u64 = [&st](std::uint64_t v) {
    std::array<std::uint8_t, 8> be{};
    // Big-endian: for v = 3 the first seven bytes are 0 and the last, shifted by 56 - 56 = 0, is
    // 3.
    for (std::size_t i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
    crypto_generichash_update(&st, be.data(), be.size());
  };
  absorb_u64(params.memory_kib);
  absorb_u64(params.iterations);
  absorb_u64(params.parallelism);
  crypto_generichash_update(&st, params.salt.data(), params.salt.size());
  absorb_u64(password.size());
  crypto_generichash_update(&st, password.data(), password.size());
  crypto_generichash_final(&st, key.span().data(), key.span().size());
  // The hash state has absorbed the password, so it is wiped like the password itself.
  sodium_memzero(&st, sizeof st);
}
#endif

}  // namespace

namespace detail {

CoreResult<void> argon2id_raw(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                              std::span<const std::uint8_t> secret, std::span<const std::uint8_t> associated,
                              std::uint32_t iterations, std::uint32_t memory_kib, std::uint32_t parallelism,
                              std::span<std::uint8_t> out) {
  // The lengths are narrowed to 32 bits below. Without this test a longer input would be cut
  // silently and a different text hashed.
  if (password.size() > UINT32_MAX || salt.size() > UINT32_MAX || secret.size() > UINT32_MAX ||
      associated.size() > UINT32_MAX || out.size() > UINT32_MAX) {
    return std::unexpected(CoreError(CoreErrorKind::KdfParams));
  }
  // Zero-initialised, so a field not set below reaches libargon2 as zero or null.
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // libargon2 takes non-const pointers but only reads these inputs (no clearing flag is set).
  ctx.pwd = const_cast<std::uint8_t*>(ptr_or_null(password));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(ptr_or_null(salt));
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = const_cast<std::uint8_t*>(ptr_or_null(secret));
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = const_cast<std::uint8_t*>(ptr_or_null(associated));
  ctx.adlen = static_cast<std::uint32_t>(associated.size());
  ctx.t_cost = iterations;
  ctx.m_cost = memory_kib;
  ctx.lanes = parallelism;
  // The lane count is part of the Argon2 result, while the thread count only affects speed.
  // Changing `lanes` would change the keys.
  ctx.threads = parallelism;
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = argon2_memory_allocate;
  ctx.free_cbk = argon2_memory_release;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  // The derivation takes every core it is given for half a second and more: below the caller,
  // its lane threads leave a core to the window the moment it has a frame to draw (the busy form
  // that says the derivation has started). Its result is the same.
  int rc = ARGON2_THREAD_FAIL;
  // ctx and rc are captured by reference and rc is read straight afterwards, so this relies on
  // below_caller_run returning only when the call is done. rc starts as a failure, so only
  // argon2_ctx can report success.
  below_caller_run([&ctx, &rc] { rc = argon2_ctx(&ctx, Argon2_id); });
  if (rc == ARGON2_OK) return {};
  secure_wipe(out.data(), out.size());
  return std::unexpected(CoreError(argon2_refused_parameters(rc) ? CoreErrorKind::KdfParams : CoreErrorKind::Kdf));
}

// Normalising makes one password give one key however it was typed: é as the single U+00E9 and as
// e followed by U+0301 both come out as the bytes 65 CC 81.
CoreResult<SecretBytes> nfkd_utf8(std::string_view text) {
  const CoreError kdf_error(CoreErrorKind::Kdf);
  // UTF-16 never needs more units than UTF-8 has bytes, and NFKD expands a UTF-16 text at most
  // eighteenfold (U+FDFA). With room for the worst case ICU writes straight into our wiping
  // buffer; were it to run short, it would continue in a heap copy of its own that nobody wipes.
  if (text.size() > static_cast<std::size_t>(INT32_MAX) / kNfkdGrowthMax - 1) return std::unexpected(kdf_error);
  // The cast holds because of the limit above: at most 119304646 bytes pass, and 18 times that
  // plus 1 is 2147483629, still below INT32_MAX.
  const auto length = static_cast<std::int32_t>(text.size());

  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfkd = unorm2_getNFKDInstance(&status);
  if (U_FAILURE(status)) return std::unexpected(kdf_error);

  // The extra unit leaves room for ICU's terminating zero and keeps the buffer non-empty when the
  // text is empty.
  Utf16 source(text.size() + 1);
  std::int32_t source_length = 0;
  u_strFromUTF8(source.data(), static_cast<std::int32_t>(source.size()), &source_length, text.data(), length,
                &status);
  if (U_FAILURE(status)) return std::unexpected(kdf_error);  // not UTF-8

  Utf16 normal(static_cast<std::size_t>(source_length) * kNfkdGrowthMax + 1);
  const std::int32_t normal_length = unorm2_normalize(nfkd, source.data(), source_length, normal.data(),
                                                      static_cast<std::int32_t>(normal.size()), &status);
  if (U_FAILURE(status)) return std::unexpected(kdf_error);

  std::int32_t utf8_length = 0;
  // A first pass without a destination, only to learn the length. ICU reports a buffer overflow
  // here, which is the expected outcome.
  u_strToUTF8(nullptr, 0, &utf8_length, normal.data(), normal_length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::unexpected(kdf_error);
  // ICU functions return at once when handed a failed status, so the overflow must be cleared
  // before the real conversion.
  status = U_ZERO_ERROR;

  SecretBytes out;
  // Reserved first so that the resize needs no second block. The extra byte takes ICU's terminator
  // and is dropped by the last resize.
  out.reserve(std::max<std::size_t>(text.size() * 3, static_cast<std::size_t>(utf8_length) + 1));
  out.resize(static_cast<std::size_t>(utf8_length) + 1);
  u_strToUTF8(reinterpret_cast<char*>(out.data()), static_cast<std::int32_t>(out.size()), &utf8_length,
              normal.data(), normal_length, &status);
  if (U_FAILURE(status)) return std::unexpected(kdf_error);
  out.resize(static_cast<std::size_t>(utf8_length));
  return out;
}

// The vault id enters both HKDF steps, so the same password and Secret Key lead to different keys
// in different vaults.
CoreResult<Key> kek_from_password_key(const Key& password_key, std::span<const std::uint8_t, 16> secret_key,
                                      std::optional<std::span<const std::uint8_t, 32>> hardware_secret,
                                      const Id& vault_id) {
  const CoreError kdf_error(CoreErrorKind::Kdf);
  auto secret_key_part = hkdf_derive(secret_key, vault_id, {label_bytes("quorel/sk/v1")});
  if (!secret_key_part) return std::unexpected(kdf_error);

  // Layout: password key at 0, Secret Key part at 32, hardware secret at 64. Without a hardware
  // secret only the first 64 bytes are used, so the unused third never enters the derivation.
  SecretArray<96> ikm;
  std::copy(password_key.span().begin(), password_key.span().end(), ikm.data());
  std::copy(secret_key_part->span().begin(), secret_key_part->span().end(), ikm.data() + 32);
  std::size_t ikm_length = 64;
  if (hardware_secret) {
    std::copy(hardware_secret->begin(), hardware_secret->end(), ikm.data() + 64);
    ikm_length = 96;
  }
  // The flag becomes part of the HKDF info and keeps keys made with a hardware secret apart from
  // those made without one.
  const std::uint8_t flag = hardware_secret ? 0x01 : 0x00;
  auto kek = hkdf_derive(ikm.span().first(ikm_length), vault_id, {label_bytes("quorel/kek/v1"), Bytes(&flag, 1)});
  if (!kek) return std::unexpected(kdf_error);
  return kek;
}

// Only the iteration count is tuned; memory and parallelism stay at their defaults. The salt in
// the result is the random one used for the timed run.
CoreResult<KdfParams> calibrate_kdf_with(std::chrono::nanoseconds target, const MonotonicClock& clock,
                                         const PasswordDerivation& derive) {
  auto params = kdf_params_default();
  if (!params) return std::unexpected(params.error());

  const auto start = clock();
  {
    auto key = derive(kCalibrationPassword, *params);
    if (!key) return std::unexpected(key.error());
  }  // the key is wiped here, inside the timed span
  const auto elapsed = clock() - start;

  const __int128 elapsed_ns = elapsed.count();
  // Below 3 ns the time per pass would round to 0 and the division by it would fail. This branch
  // also catches a clock that went backwards.
  if (elapsed_ns < 3) {
    params->iterations = kKdfIterationsMax;
    return params;
  }
  const __int128 per_pass = elapsed_ns / 3;
  // A negative target counts as 0, which gives 0 passes and is then raised to the minimum by the
  // clamp.
  const __int128 target_ns = std::max<__int128>(target.count(), 0);
  // If 3 passes took 600 ms, one takes 200 ms, and a target of 1 s gives 5 passes before clamping.
  const __int128 passes = target_ns / per_pass;
  params->iterations = static_cast<std::uint32_t>(
      std::clamp<__int128>(passes, kKdfIterationsMin, kKdfIterationsMax));
  return params;
}

}  // namespace detail

// Each call draws a new salt, so the same password gives a different key under each new set. To
// derive a key again, keep the returned parameters.
CoreResult<KdfParams> kdf_params_default() {
  KdfParams params;
  if (auto r = random_bytes(params.salt); !r) return std::unexpected(r.error());
  params.memory_kib = kKdfMemoryKibMin;
  params.iterations = kDefaultIterations;
  params.parallelism = kDefaultParallelism;
  return params;
}

// kdf_params_decode accepts any 32-bit counts, so this is where stored parameters meet their
// limits, before derive_password_key spends memory or time on them.
CoreResult<void> kdf_params_check(const KdfParams& p) {
  // The product stands last so that it is evaluated only after both factors have passed their own
  // limits.
  const bool inside = p.memory_kib >= kKdfMemoryKibMin && p.memory_kib <= kKdfMemoryKibMax &&
                      p.iterations >= kKdfIterationsMin && p.iterations <= kKdfIterationsMax &&
                      p.parallelism >= kKdfParallelismMin && p.parallelism <= kKdfParallelismMax &&
                      p.memory_kib * p.iterations <= kKdfCostMax;  // cannot overflow within the field bounds
  if (!inside) return std::unexpected(CoreError(CoreErrorKind::KdfParams));
  return {};
}

CoreResult<Key> derive_password_key(std::string_view password, const KdfParams& params) {
  if (auto ok = kdf_params_check(params); !ok) return std::unexpected(ok.error());
  auto normal = detail::nfkd_utf8(password);
  if (!normal) return std::unexpected(normal.error());
  Key key;
#ifdef QUOREL_TEST_SEAMS
  // Counts derivations on the cheap path as well, but not those refused by the bounds check or the
  // normalisation.
  derivations().fetch_add(1);
  if (cheap_kdf()) {
    cheap_password_key(*normal, params, key);
    return key;
  }
#endif
  // Argon2's own secret and associated data stay empty; the Secret Key is mixed in later, by
  // kek_from_password_key.
  if (auto r = detail::argon2id_raw(*normal, params.salt, {}, {}, params.iterations, params.memory_kib,
                                    params.parallelism, key.span());
      !r) {
    return std::unexpected(r.error());
  }
  return key;
}

CoreResult<Key> derive_kek(std::string_view password, std::span<const std::uint8_t, 16> secret_key,
                           std::optional<std::span<const std::uint8_t, 32>> hardware_secret,
                           const KdfParams& params, const Id& vault_id) {
  auto password_key = derive_password_key(password, params);
  if (!password_key) return std::unexpected(password_key.error());
  return detail::kek_from_password_key(*password_key, secret_key, hardware_secret, vault_id);
}

// Skips Argon2id, so a caller holding the password key can build another KEK, for instance with a
// hardware secret added, without paying for the slow half again.
CoreResult<Key> derive_kek_from_password_key(const Key& password_key, std::span<const std::uint8_t, 16> secret_key,
                                             std::optional<std::span<const std::uint8_t, 32>> hardware_secret,
                                             const Id& vault_id) {
  return detail::kek_from_password_key(password_key, secret_key, hardware_secret, vault_id);
}

// steady_clock never runs backwards, so setting the system time during the run does not distort
// the measurement.
CoreResult<KdfParams> calibrate_kdf(std::chrono::nanoseconds target) {
  return detail::calibrate_kdf_with(
      target,
      [] { return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()); },
      &derive_password_key);
}

// ---------------------------------------------------------------------------------------------
// CBOR form

void kdf_params_encode(const KdfParams& params, CborWriter& out) {
  // The 4 must equal the number of pairs written below, and the names must match kNames in
  // kdf_params_decode.
  out.write_map(4);
  out.write_text("memory_kib").write_uint(params.memory_kib);
  out.write_text("iterations").write_uint(params.iterations);
  out.write_text("parallelism").write_uint(params.parallelism);
  out.write_text("salt").write_bytes(params.salt);
}

void kdf_params_encode(const KdfParams& params, std::vector<std::uint8_t>& out) {
  CborWriter writer(out);
  kdf_params_encode(params, writer);
}

CborResult<KdfParams> kdf_params_decode(CborReader& in) {
  static constexpr std::string_view kNames[] = {"memory_kib", "iterations", "parallelism", "salt"};
  KdfParams params;
  // Indexed by position in kNames, so the two arrays must keep the same order; index 3, the salt,
  // is handled separately.
  std::uint32_t* const counts[] = {&params.memory_kib, &params.iterations, &params.parallelism};
  auto seen = in.read_record(kNames, [&](std::size_t index) -> CborResult<void> {
    if (index == 3) return in.read_fixed_bytes(params.salt);
    // The upper limit makes the narrowing cast below lossless.
    auto value = in.read_uint(UINT32_MAX);
    if (!value) return std::unexpected(value.error());
    *counts[index] = static_cast<std::uint32_t>(*value);
    return {};
  });
  if (!seen) return std::unexpected(seen.error());
  // One bit per entry of kNames, and all four are required: a record without the salt yields
  // 0b0111 and is refused.
  if (auto all = cbor_require(*seen, 0b1111); !all) return std::unexpected(all.error());
  return params;
}

CborResult<std::optional<KdfParams>> kdf_params_opt_decode(CborReader& in) {
  auto absent = in.take_absent();
  if (!absent) return std::unexpected(absent.error());
  // Absent parameters are a success holding an empty optional, distinct from a decoding error.
  if (*absent) return std::optional<KdfParams>();
  auto params = kdf_params_decode(in);
  if (!params) return std::unexpected(params.error());
  return std::optional<KdfParams>(*params);
}

}  // namespace quorel::core
