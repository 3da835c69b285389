/*
 * Checks the incremental SHA-256 stream against known digests, with one stream object carried
 * through all the checks. finish() must leave that stream ready for a new message, so state left
 * over from one input would spoil the digest after it. The helpers write a digest as lowercase hex
 * and view text as bytes without copying it.
 */
#include "quorel/core/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quorel::core {
namespace {

std::string sha_hex(const Sha256Stream::Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : d) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::span<const std::uint8_t> sha_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// FIPS 180-2 examples, fed whole and in uneven pieces; a finished stream starts over.
TEST(Sha256Stream, StandardVectorsWholeAndInPieces) {
  const std::string million(1'000'000, 'a');
  struct Case {
    std::string_view input;
    std::string_view digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  Sha256Stream stream;
  for (const auto& c : cases) {
    stream.update(sha_bytes(c.input));
    EXPECT_EQ(sha_hex(stream.finish()), c.digest) << c.input.size() << " bytes whole";
    // Pieces grow as 1, 4, 13, 40 and so on, so their edges drift across the 64-byte blocks;
    // substr shortens the last one. An empty input skips the loop and finishes with no update.
    for (std::size_t at = 0, step = 1; at < c.input.size(); at += step, step = step * 3 + 1)
      stream.update(sha_bytes(c.input.substr(at, step)));
    EXPECT_EQ(sha_hex(stream.finish()), c.digest) << c.input.size() << " bytes in pieces";
  }
  stream.update(sha_bytes("discarded"));
  stream.reset();
  stream.update(sha_bytes("abc"));
  EXPECT_EQ(sha_hex(stream.finish()), cases[1].digest);
}

}  // namespace
}  // namespace quorel::core
