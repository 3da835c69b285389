#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "quorel/service/testing/doubles.hpp"
#include "quorel/shell/single_instance.hpp"

namespace quorel::shell {
namespace {

using service::testing::TempFolder;
using namespace std::chrono_literals;

InstanceOptions quick() { return {200ms, 10ms}; }

TEST(SingleInstance, ALaterStartHandsItsMessageToTheFirstAndEnds) {
  TempFolder dir;
  auto first = instance_claim(dir.path(), "app.test", "first", quick());
  ASSERT_TRUE(first.has_value()) << first.error();
  auto* listener = std::get_if<InstanceListener>(&*first);
  ASSERT_NE(listener, nullptr);
  struct stat st{};
  ASSERT_EQ(::stat((dir / "app.test.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::optional<std::string> heard;
  std::jthread first_side([&] {
    pollfd p{listener->fd(), POLLIN, 0};
    if (::poll(&p, 1, 5000) == 1) heard = listener->accept_handover();
  });
  const std::string_view args[] = {"--x", "a|b"};
  auto second = instance_claim(dir.path(), "app.test", handover_message("/home/u", args), quick());
  first_side.join();
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  EXPECT_EQ(heard, "/home/u|--x|a|b");
}

TEST(SingleInstance, AHolderThatNeverAnswersIsNeverJoinedByASecondInstance) {
  TempFolder dir;
  auto first = instance_claim(dir.path(), "app.test", "", quick());
  ASSERT_TRUE(first.has_value());
  // Nobody accepts: the later start tries for its bounded time, then gives up without running.
  const auto start = std::chrono::steady_clock::now();
  auto second = instance_claim(dir.path(), "app.test", "m", quick());
  EXPECT_FALSE(second.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(SingleInstance, TheLockIsFreeAgainOnceTheFirstHasEnded) {
  TempFolder dir;
  {
    auto first = instance_claim(dir.path(), "app.test", "", quick());
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(std::holds_alternative<InstanceListener>(*first));
  }
  auto again = instance_claim(dir.path(), "app.test", "", quick());
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(std::holds_alternative<InstanceListener>(*again));
}

}  // namespace
}  // namespace quorel::shell
