#include "quorel/core/sha256.hpp"

#include <cstdlib>

namespace quorel::core {

Sha256Stream::Sha256Stream() noexcept : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr) std::abort();  // out of memory
  reset();
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(context_); }

void Sha256Stream::reset() noexcept {
  if (EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) std::abort();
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
