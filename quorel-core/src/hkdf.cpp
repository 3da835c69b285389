/*
 * Derives one Key from input key material, a salt and context pieces, using OpenSSL's HKDF over
 * SHA-256. The span overload does the work and the initializer_list one forwards to it. A failure
 * at any OpenSSL step comes back as the same Kdf error.
 */
#include "quorel/core/hkdf.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <memory>

namespace quorel::core {

namespace {
struct KdfDeleter {
  void operator()(EVP_KDF* k) const { EVP_KDF_free(k); }
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};
}  // namespace

CoreResult<Key> hkdf_derive(Bytes ikm, Bytes salt, std::span<const Bytes> info) {
  const CoreError kdf_error(CoreErrorKind::Kdf);
  // The pieces are joined without separators, so only the combined bytes count: "ab" then "c"
  // derives the same key as "abc".
  SecretBytes joined_info;
  for (Bytes piece : info) joined_info.insert(joined_info.end(), piece.begin(), piece.end());

  std::unique_ptr<EVP_KDF, KdfDeleter> kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
  if (!kdf) return std::unexpected(kdf_error);
  std::unique_ptr<EVP_KDF_CTX, KdfDeleter> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return std::unexpected(kdf_error);

  // OpenSSL wants non-const pointers and rejects a null key; an empty one is fine.
  static std::uint8_t empty = 0;
  auto ptr = [](Bytes b) { return b.empty() ? &empty : const_cast<std::uint8_t*>(b.data()); };
  char digest[] = "SHA256";
  // These entries keep pointers, not copies, so digest, joined_info and the caller's buffers must
  // stay alive until EVP_KDF_derive returns.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ptr(ikm), ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, ptr(salt), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, joined_info.empty() ? &empty : joined_info.data(),
                                        joined_info.size()),
      OSSL_PARAM_construct_end(),
  };
  Key out;
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    // A failed derivation may already have written part of the output.
    out.wipe();
    return std::unexpected(kdf_error);
  }
  return out;
}

CoreResult<Key> hkdf_derive(Bytes ikm, Bytes salt, std::initializer_list<Bytes> info) {
  return hkdf_derive(ikm, salt, std::span<const Bytes>(info.begin(), info.size()));
}

}  // namespace quorel::core
