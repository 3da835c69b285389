// The release scan used by the wiping tests sees what it must: a secret released from a plain
// container (and, in the sanitizer builds, from plain malloc) is counted; a wiped one is not.
#define QUOREL_RELEASE_SCAN_DEFINE
#include "release_scan.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quorel/core/secret.hpp"

namespace quorel::core {
namespace {

using quorel::test::ReleaseScan;

constexpr std::string_view kSecret = "Sentinella-del-faro-7#Qz";

TEST(ReleaseScan, FindsASecretLeftInAPlainContainer) {
  ReleaseScan scan(kSecret);
  { std::string copy(kSecret); }
  { std::vector<char> bytes(kSecret.begin(), kSecret.end()); }
  { SecretString wiped(kSecret); }
  { SecretBytes wiped_bytes(kSecret.begin(), kSecret.end()); }
  scan.stop();
  EXPECT_EQ(scan.holding(), 2u);
  EXPECT_GE(scan.released(), 4u);
}

TEST(ReleaseScan, FindsASecretFreedByHand) {
  if (!quorel::test::kReleaseScanSeesFree) GTEST_SKIP() << "free() is watched in the sanitizer builds only";
  ReleaseScan scan(kSecret);
  char* raw = static_cast<char*>(std::malloc(kSecret.size()));
  ASSERT_NE(raw, nullptr);
  std::memcpy(raw, kSecret.data(), kSecret.size());
  std::free(raw);
  scan.stop();
  EXPECT_EQ(scan.holding(), 1u);
}

}  // namespace
}  // namespace quorel::core
