#pragma once
// SHA-256 over a stream of blocks, for files too large to hold: OpenSSL's, which uses the
// processor's SHA instructions where they exist (several times libsodium's portable code).

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <span>

namespace quorel::core {

class Sha256Stream {
 public:
  using Digest = std::array<std::uint8_t, 32>;
  Sha256Stream() noexcept;
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  ~Sha256Stream();

  // Starts over, as if new.
  void reset() noexcept;
  void update(std::span<const std::uint8_t> bytes) noexcept;
  // The digest of everything given since the start; the stream is then reset.
  Digest finish() noexcept;

 private:
  EVP_MD_CTX* context_;
};

}  // namespace quorel::core
