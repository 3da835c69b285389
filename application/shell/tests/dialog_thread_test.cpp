#include <gtest/gtest.h>

#include <chrono>

#include "shell.hpp"

namespace quorel::shell {
namespace {

// The main loop's thread would wait for an answer only it can produce: refused at once.
TEST(FileDialogs, ARequestOnTheMainThreadIsRefusedNotAwaited) {
  Shell shell(ShellOptions{});
  const auto start = std::chrono::steady_clock::now();
  auto answer = dialog_request(shell, dialog_spec(DialogSlot::PickVaultFile));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), DialogError::MainThread);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

}  // namespace
}  // namespace quorel::shell
