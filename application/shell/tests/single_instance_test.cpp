#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "quorel/service/testing/doubles.hpp"
#include "quorel/shell/single_instance.hpp"

namespace quorel::shell {
namespace {

using service::testing::TempFolder;
using namespace std::chrono_literals;

InstanceOptions quick() { return {200ms, 10ms}; }

// What the listener's reading thread hands on, as the window's main loop would receive it.
struct Heard {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> messages;

  std::function<void(std::string)> sink() {
    return [this](std::string text) {
      std::lock_guard guard(lock);
      messages.push_back(std::move(text));
      changed.notify_all();
    };
  }
  bool wait_for(std::string_view text, std::chrono::milliseconds within) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, within, [&] { return std::ranges::find(messages, text) != messages.end(); });
  }
  std::vector<std::string> all() {
    std::lock_guard guard(lock);
    return messages;
  }
};

// A raw connection to the listener, as a hostile or broken local client would make it.
int raw_connect(const std::filesystem::path& socket_path, int extra_flags = 0) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | extra_flags, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(SingleInstance, ALaterStartHandsItsMessageToTheFirstAndEnds) {
  TempFolder dir;
  auto first = instance_claim(dir.path(), "app.test", "first", quick());
  ASSERT_TRUE(first.has_value()) << first.error();
  auto* listener = std::get_if<InstanceListener>(&*first);
  ASSERT_NE(listener, nullptr);
  struct stat st{};
  ASSERT_EQ(::stat((dir / "app.test.sock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Heard heard;
  listener->handovers_watch(heard.sink());
  const std::string_view args[] = {"--x", "a|b"};
  auto second = instance_claim(dir.path(), "app.test", handover_message("/home/u", args), quick());
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  EXPECT_TRUE(heard.wait_for("/home/u|--x|a|b", 5s));
}

// A local client that trickles its message a byte at a time is cut off at the deadline for the
// whole message and never handed on, while a real later start is heard at once meanwhile.
TEST(SingleInstance, ASlowSenderIsDroppedAtTheDeadlineAndDelaysNoOtherStart) {
  TempFolder dir;
  auto first = instance_claim(dir.path(), "app.test", "", quick());
  ASSERT_TRUE(first.has_value()) << first.error();
  auto& listener = std::get<InstanceListener>(*first);
  Heard heard;
  listener.handovers_watch(heard.sink());

  const int slow = raw_connect(dir / "app.test.sock");
  ASSERT_GE(slow, 0);
  const std::string trickle = "/slow|--one-byte-every-300-ms";
  std::size_t sent = 0;
  bool cut_off = false;
  const auto start = std::chrono::steady_clock::now();
  std::jthread slow_side([&] {
    for (; sent < trickle.size(); ++sent) {
      if (::send(slow, &trickle[sent], 1, MSG_NOSIGNAL) != 1) {
        cut_off = true;
        return;
      }
      std::this_thread::sleep_for(300ms);
    }
    ::shutdown(slow, SHUT_WR);
  });

  std::this_thread::sleep_for(400ms);
  const std::string_view args[] = {"--automation"};
  auto second = instance_claim(dir.path(), "app.test", handover_message("/work", args), quick());
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  EXPECT_TRUE(heard.wait_for("/work|--automation", 1s));

  slow_side.join();
  ::close(slow);
  EXPECT_TRUE(cut_off) << "the trickling sender was read to its end";
  // Cut off at the two-second deadline, not read to its end (about ten seconds); the margin is for
  // a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 7s);
  EXPECT_TRUE(std::ranges::all_of(heard.all(), [](const std::string& m) { return m == "/work|--automation"; }))
      << "the trickled message was handed on";
}

// A local client that keeps a hundred silent connections open, making each anew as soon as it is
// cut, never shuts out a real later start: it is heard at once.
TEST(SingleInstance, SilentConnectionsKeptOpenShutOutNoLaterStart) {
  TempFolder dir;
  Heard heard;  // outlives the listener, which may hand on to the end
  auto first = instance_claim(dir.path(), "app.test", "", quick());
  ASSERT_TRUE(first.has_value()) << first.error();
  auto& listener = std::get<InstanceListener>(*first);
  listener.handovers_watch(heard.sink());
  const auto socket_path = dir / "app.test.sock";

  constexpr std::size_t kSilent = 100;
  std::atomic<std::size_t> open_now = 0;
  std::atomic<std::size_t> made = 0;
  std::jthread silent([&](std::stop_token stop) {
    // Non-blocking connects: a full queue makes the next try wait for the next turn, not hang.
    const auto connect_silent = [&]() -> int {
      const int fd = raw_connect(socket_path, SOCK_NONBLOCK);
      if (fd < 0) return -1;
      ++made;
      return fd;
    };
    std::vector<pollfd> fds;
    while (!stop.stop_requested()) {
      while (fds.size() < kSilent) {
        const int fd = connect_silent();
        if (fd < 0) break;
        fds.push_back(pollfd{fd, POLLIN, 0});
      }
      open_now = fds.size();
      (void)::poll(fds.data(), fds.size(), 5);
      std::erase_if(fds, [](const pollfd& p) {
        if (p.revents == 0) return false;
        ::close(p.fd);  // cut by the listener: made anew on the next turn
        return true;
      });
    }
    for (const auto& p : fds) ::close(p.fd);
  });
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (open_now.load() < kSilent && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(open_now.load(), kSilent) << "the silent connections were never all open";
  // Past the first deadline: the listener has cut the first round, and the client made them anew.
  const auto renewed = made.load() + kSilent;
  while (made.load() < renewed && std::chrono::steady_clock::now() < until + 5s) std::this_thread::sleep_for(10ms);
  ASSERT_GE(made.load(), renewed) << "the silent connections were not cut and made anew";

  for (const std::string_view folder : {"/real/one", "/real/two", "/real/three"}) {
    auto later = instance_claim(dir.path(), "app.test", folder, quick());
    ASSERT_TRUE(later.has_value()) << later.error();
    EXPECT_TRUE(std::holds_alternative<HandedOver>(*later));
    EXPECT_TRUE(heard.wait_for(folder, 5s)) << folder;
  }
}

// Far more than a working folder and arguments, or bytes no folder or argument holds, is not a
// hand-over: it is neither acknowledged nor handed on, and the next real one still is.
TEST(SingleInstance, AMessageNoStartWouldSendIsRefused) {
  const std::string huge(20 * 1024, 'x');
  const std::string with_nul("/home/u\0|--x", 13);
  for (const std::string& bad : {huge, with_nul}) {
    TempFolder dir;
    auto first = instance_claim(dir.path(), "app.test", "", quick());
    ASSERT_TRUE(first.has_value()) << first.error();
    auto& listener = std::get<InstanceListener>(*first);
    Heard heard;
    listener.handovers_watch(heard.sink());

    auto second = instance_claim(dir.path(), "app.test", bad, quick());
    EXPECT_FALSE(second.has_value()) << "message of " << bad.size() << " bytes";
    auto third = instance_claim(dir.path(), "app.test", "/after", quick());
    ASSERT_TRUE(third.has_value()) << third.error();
    EXPECT_TRUE(heard.wait_for("/after", 5s));
    EXPECT_TRUE(std::ranges::all_of(heard.all(), [](const std::string& m) { return m == "/after"; }))
        << "a refused message of " << bad.size() << " bytes was handed on";
  }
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
