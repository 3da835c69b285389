// The Emergency Kit leaves no copy of the Secret Key's text behind but the QR encoder's own: every
// heap block released while the save runs is scanned for it, on success and when the dialog is
// closed.

#include "release_scan.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <string>

#include "quorel/core/secret_key.hpp"
#include "quorel/service/credentials.hpp"
#include "tool_fixture.hpp"

namespace quorel::commands {
namespace {

using testing::ToolCommandsTest;

TEST_F(ToolCommandsTest, TheKitLeavesNoCopyOfTheSecretKeyText) {
  if (!quorel::test::kReleaseScanSeesFree) GTEST_SKIP() << "needs the sanitizer build's free hook";
  open_vault();
  const core::Id id = service::testing::open_vault_id(*service_);
  std::array<std::uint8_t, 16> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(0xA5 ^ (i * 11));
  ASSERT_TRUE(service::secret_key_store_write(*service_->credential_store, id, key));
  const core::SecretString text = core::format_secret_key(key);
  std::string hex;
  for (auto b : id) {
    static constexpr char kDigits[] = "0123456789abcdef";
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  for (const bool saved : {true, false}) {
    doubles_.dialogs->answer(saved ? std::optional(tmp_ / "kit.pdf") : std::nullopt);
    std::filesystem::remove(tmp_ / "kit.pdf");
    quorel::test::ReleaseScan scan(text.view());
    auto sent = harness_.send("emergency_kit_save", R"({"vaultId":")" + hex + "\"}");
    harness_.await(sent);
    scan.stop();
    EXPECT_EQ(sent->text.starts_with(R"({"ok":true,)"), saved);
    EXPECT_GT(scan.released(), 0u) << saved;
    // libqrencode copies its input into a buffer of its own and frees it unwiped: that one block
    // is beyond our reach. Every copy of ours is wiped.
    EXPECT_LE(scan.holding(), 1u) << saved;
  }
}

}  // namespace
}  // namespace quorel::commands
