/*
 * Encrypts and decrypts byte strings with XChaCha20-Poly1305, binding each ciphertext to
 * associated data that is not stored with it. Sealing draws a random nonce and returns it beside
 * the ciphertext, whose last bytes are the tag. Opening needs the same key, nonce and associated
 * data, and answers every failure with the same Decrypt error, leaving no plaintext behind.
 */
#include "quorel/core/seal.hpp"

#include <sodium.h>

#include "quorel/core/values.hpp"
#include "seal_with_nonce.hpp"
#include "sodium_ready.hpp"

namespace quorel::core {

// The buffers are sized by our own constants but filled by libsodium, so a difference between the
// two must stop the build.
static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == kSealNonceSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kSealTagSize);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == Key::kSize);

namespace detail {

CoreResult<SealedValue> seal_record_with_nonce(const Key& key, const SealNonce& nonce,
                                               std::span<const std::uint8_t> plaintext,
                                               std::span<const std::uint8_t> associated_data) {
  const CoreError too_long = CoreError::format("testo troppo lungo da cifrare");
  // Checked before anything is allocated for the ciphertext.
  if (plaintext.size() >= kSealPlaintextLimit ||
      plaintext.size() > crypto_aead_xchacha20poly1305_ietf_messagebytes_max())
    return std::unexpected(too_long);

  SealedValue sealed;
  sealed.nonce = nonce;
  sealed.ciphertext.resize(plaintext.size() + kSealTagSize);
  unsigned long long written = 0;
  // The tag is appended to the ciphertext, hence the buffer of plaintext size plus kSealTagSize;
  // any other written length counts as a failure.
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.ciphertext.data(), &written, plaintext.data(),
                                                 plaintext.size(), associated_data.data(),
                                                 associated_data.size(), nullptr, nonce.data(),
                                                 key.data()) != 0 ||
      written != sealed.ciphertext.size())
    return std::unexpected(too_long);
  return sealed;
}

}  // namespace detail

CoreResult<SealedValue> seal_record(const Key& key, std::span<const std::uint8_t> plaintext,
                                    std::span<const std::uint8_t> associated_data) {
  SealNonce nonce{};
  // Without fresh random bytes nothing is sealed: going on with the zeroed nonce would repeat it
  // under the key.
  if (auto r = random_bytes(nonce); !r) return std::unexpected(r.error());
  return detail::seal_record_with_nonce(key, nonce, plaintext, associated_data);
}

CoreResult<void> open_record_into(const Key& key, std::span<const std::uint8_t, kSealNonceSize> nonce,
                                  std::span<const std::uint8_t> ciphertext,
                                  std::span<const std::uint8_t> associated_data, SecretBytes& out) {
  const CoreError decrypt(CoreErrorKind::Decrypt);
  // Wiped before clear(), while size() still covers the old contents.
  secure_wipe(out.data(), out.size());
  out.clear();
  // Keeps the subtraction below from wrapping. A ciphertext of exactly kSealTagSize bytes is
  // accepted and opens to an empty plaintext if its tag verifies.
  if (ciphertext.size() < kSealTagSize) return std::unexpected(decrypt);
  if (!detail::sodium_ready()) return std::unexpected(decrypt);

  // The buffer is wiped over its capacity when released, on the failure path as well.
  out.resize(ciphertext.size() - kSealTagSize);
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ciphertext.data(),
                                                 ciphertext.size(), associated_data.data(),
                                                 associated_data.size(), nonce.data(), key.data()) != 0 ||
      written != out.size()) {
    // The caller owns this buffer and may keep it for long, so it is emptied here and does not
    // wait for its release.
    secure_wipe(out.data(), out.size());
    out.clear();
    return std::unexpected(decrypt);
  }
  return {};
}

CoreResult<SecretBytes> open_record(const Key& key, std::span<const std::uint8_t, kSealNonceSize> nonce,
                                    std::span<const std::uint8_t> ciphertext,
                                    std::span<const std::uint8_t> associated_data) {
  SecretBytes plaintext;
  if (auto r = open_record_into(key, nonce, ciphertext, associated_data, plaintext); !r) {
    return std::unexpected(r.error());
  }
  return plaintext;
}

}  // namespace quorel::core
