#include "quorel/core/sha256.hpp"

#include <cstdlib>

namespace quorel::core {

namespace {

// Fetched once: naming the digest at every start looks it up in OpenSSL's tables again, which
// costs as much as hashing a short text.
const EVP_MD* sha256_digest() noexcept {
  static EVP_MD* const digest = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (digest == nullptr) std::abort();  // OpenSSL without its default provider
  return digest;
}

}  // namespace

Sha256Stream::Sha256Stream() noexcept : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr) std::abort();  // out of memory
  reset();
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(context_); }

void Sha256Stream::reset() noexcept {
  if (EVP_DigestInit_ex2(context_, sha256_digest(), nullptr) != 1) std::abort();
}

void Sha256Stream::update(std::span<const std::uint8_t> bytes) noexcept {
  if (!bytes.empty() && EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1) std::abort();
}

Sha256Stream::Digest Sha256Stream::finish() noexcept {
  Digest out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_, out.data(), &length) != 1 || length != out.size()) std::abort();
  reset();
  return out;
}

}  // namespace quorel::core
