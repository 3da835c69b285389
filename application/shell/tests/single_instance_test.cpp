#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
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
  std::atomic<std::size_t> sent = 0;
  std::atomic<bool> cut_off = false;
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

  // The real start comes while the slow one is under way.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (sent.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_GE(sent.load(), 2u) << "the slow sender's first bytes within 5 s";
  const std::string_view args[] = {"--automation"};
  auto second = instance_claim(dir.path(), "app.test", handover_message("/work", args), quick());
  ASSERT_TRUE(second.has_value()) << second.error();
  EXPECT_TRUE(std::holds_alternative<HandedOver>(*second));
  EXPECT_TRUE(heard.wait_for("/work|--automation", 1s));

  slow_side.join();
  ::close(slow);
  EXPECT_TRUE(cut_off) << "the trickling sender was read to its end";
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
  auto second = std::async(std::launch::async, [&] { return instance_claim(dir.path(), "app.test", "m", quick()); });
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready) << "the later start giving up within 30 s";
  EXPECT_FALSE(second.get().has_value());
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

// A connection closed without a word, or shut without one, is no hand-over: it is neither answered
// nor handed on (the window is not brought forward), and the next real one still is.
TEST(SingleInstance, AConnectionThatSaysNothingIsNoHandover) {
  for (const bool wait_for_answer : {false, true}) {
    SCOPED_TRACE(wait_for_answer ? "shut, waiting for an answer" : "closed at once");
    TempFolder dir;
    Heard heard;
    auto first = instance_claim(dir.path(), "app.test", "", quick());
    ASSERT_TRUE(first.has_value()) << first.error();
    std::get<InstanceListener>(*first).handovers_watch(heard.sink());

    const int quiet = raw_connect(dir / "app.test.sock");
    ASSERT_GE(quiet, 0);
    if (wait_for_answer) {
      ::shutdown(quiet, SHUT_WR);
      pollfd p{quiet, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 30000), 1) << "the listener's end of the quiet connection within 30 s";
      char answer = 0;
      EXPECT_EQ(::recv(quiet, &answer, 1, 0), 0) << "the quiet connection was answered";
    }
    ::close(quiet);
    auto later = instance_claim(dir.path(), "app.test", "/after", quick());
    ASSERT_TRUE(later.has_value()) << later.error();
    EXPECT_TRUE(heard.wait_for("/after", 5s));
    EXPECT_EQ(heard.all(), std::vector<std::string>{"/after"});
  }
}

// The soft limit on descriptors set lower for one test, and back after it.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(soft, saved_.rlim_max);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

std::size_t descriptors_open() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count - 1;  // the listing's own
}

// Whether the other end has cut the connection (it has nothing else to say).
bool cut(int fd) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

template <typename Check>
bool within(std::chrono::milliseconds limit, Check check) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The soft limit is raised to the hard one at start: the program has all it may have.
TEST(SingleInstance, TheDescriptorLimitIsRaisedToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 128) GTEST_SKIP() << "a hard limit under 128";
  DescriptorLimit lowered(64);
  ASSERT_TRUE(descriptor_limit_raise());
  rlimit now{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(now.rlim_cur, before.rlim_max);
}

// Silent connections beyond what the reader holds at once cut the oldest of them, not the newest
// and not the real start that comes after them; the others stay held. The reader's deadline is a
// minute here, so only the limit cuts anything.
TEST(SingleInstance, BeyondWhatIsHeldTheOldestSilentConnectionIsCut) {
  DescriptorLimit lowered(128);
  const std::size_t held = handovers_held_at_most();
  ASSERT_EQ(held, 16u);
  TempFolder dir;
  Heard heard;
  auto options = quick();
  options.handover_deadline = 60s;
  auto first = instance_claim(dir.path(), "app.test", "", options);
  ASSERT_TRUE(first.has_value()) << first.error();
  std::get<InstanceListener>(*first).handovers_watch(heard.sink());

  std::vector<int> silent;
  for (std::size_t i = 0; i < held; ++i) {
    silent.push_back(raw_connect(dir / "app.test.sock"));
    ASSERT_GE(silent.back(), 0);
  }
  auto later = instance_claim(dir.path(), "app.test", "/real", quick());
  ASSERT_TRUE(later.has_value()) << later.error();
  EXPECT_TRUE(heard.wait_for("/real", 5s));
  EXPECT_TRUE(within(10s, [&] { return cut(silent.front()); })) << "the oldest silent connection cut within 10 s";
  for (std::size_t i = 1; i < silent.size(); ++i) EXPECT_FALSE(cut(silent[i])) << "silent connection " << i;
  for (const int fd : silent) ::close(fd);
}

// When the program has no descriptor left, the reader cuts its oldest connection to take a real
// start's: the start is heard.
TEST(SingleInstance, OutOfDescriptorsTheOldestConnectionMakesRoomForAStart) {
  DescriptorLimit lowered(128);
  TempFolder dir;
  Heard heard;
  auto options = quick();
  options.handover_deadline = 60s;
  auto first = instance_claim(dir.path(), "app.test", "", options);
  ASSERT_TRUE(first.has_value()) << first.error();
  std::get<InstanceListener>(*first).handovers_watch(heard.sink());

  // Each silent connection is two descriptors here: this end and the reader's.
  const std::size_t before = descriptors_open();
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(raw_connect(dir / "app.test.sock"));
  ASSERT_TRUE(std::ranges::all_of(silent, [](int fd) { return fd >= 0; }));
  ASSERT_TRUE(within(10s, [&] { return descriptors_open() >= before + 2 * silent.size(); }))
      << "the reader's taking the silent connections within 10 s";

  // Every descriptor taken, then two given back: the later start's lock file and socket.
  std::vector<int> filler;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  for (int i = 0; i < 2; ++i) {
    ::close(filler.back());
    filler.pop_back();
  }
  auto later = instance_claim(dir.path(), "app.test", "/real", quick());
  for (const int fd : filler) ::close(fd);
  ASSERT_TRUE(later.has_value()) << later.error();
  EXPECT_TRUE(heard.wait_for("/real", 5s));
  EXPECT_TRUE(cut(silent[0])) << "the oldest silent connection is still held";
  EXPECT_FALSE(cut(silent[2])) << "the newest silent connection was cut";
  for (const int fd : silent) ::close(fd);
}

// A thousand silent connections, made anew as soon as they are cut, by another process of the
// user: the program keeps descriptors for everything else (GLib's own failed once they ran out)
// and still hears a real later start.
TEST(SingleInstance, AFloodOfSilentConnectionsLeavesTheProgramItsDescriptors) {
  constexpr rlim_t kLimit = 256;
  constexpr std::size_t kFlood = 1000;
  rlimit hard{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &hard), 0);
  if (hard.rlim_max < kFlood + 64) GTEST_SKIP() << "a hard limit under " << kFlood + 64;
  DescriptorLimit lowered(kLimit);
  TempFolder dir;
  Heard heard;
  auto first = instance_claim(dir.path(), "app.test", "", quick());
  ASSERT_TRUE(first.has_value()) << first.error();
  auto& listener = std::get<InstanceListener>(*first);

  // The flooding process does nothing but system calls, on memory laid out before it forks.
  auto* made = static_cast<std::atomic<std::size_t>*>(
      ::mmap(nullptr, sizeof(std::atomic<std::size_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(made, MAP_FAILED);
  new (made) std::atomic<std::size_t>(0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, (dir / "app.test.sock").c_str(), sizeof(addr.sun_path) - 1);
  std::vector<pollfd> fds(kFlood, pollfd{-1, POLLIN, 0});
  const pid_t parent = ::getpid();
  const pid_t flood = ::fork();
  ASSERT_GE(flood, 0);
  if (flood == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    rlimit all = hard;
    all.rlim_cur = hard.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &all);
    for (;;) {
      for (auto& p : fds) {
        if (p.fd >= 0) continue;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
          ::close(fd);
          break;  // the queue is full: the next turn
        }
        p.fd = fd;
        made->fetch_add(1);
      }
      (void)::poll(fds.data(), fds.size(), 5);
      for (auto& p : fds) {
        if (p.fd < 0 || p.revents == 0) continue;
        ::close(p.fd);  // cut: made anew on the next turn
        p.fd = -1;
        p.revents = 0;
      }
    }
  }
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{flood};

  listener.handovers_watch(heard.sink());
  const std::size_t renewed = kFlood + 4 * handovers_held_at_most();
  ASSERT_TRUE(within(60s, [&] { return made->load() >= renewed; }))
      << "the flood's connections made and made anew (" << made->load() << " of " << renewed << ") within 60 s";

  // What GLib needs for a new main context, many times over: the reader may hold no more than its
  // share. Nothing is printed before the listener has let its descriptors go: out of them, the
  // sanitizers cannot print either.
  std::vector<int> pipes(2 * kLimit / 4, -1);
  std::size_t opened = 0;
  for (std::size_t i = 0; i < pipes.size(); i += 2, opened += 2)
    if (::pipe2(&pipes[i], O_CLOEXEC) != 0) break;
  for (const int fd : pipes)
    if (fd >= 0) ::close(fd);
  std::vector<std::string> handed_over;
  for (const std::string_view folder : {"/real/one", "/real/two"}) {
    auto later = instance_claim(dir.path(), "app.test", folder, quick());
    if (later.has_value() && std::holds_alternative<HandedOver>(*later) && heard.wait_for(folder, 5s))
      handed_over.emplace_back(folder);
  }
  first->emplace<HandedOver>();  // the listener ends, and its connections with it
  EXPECT_EQ(opened, pipes.size()) << "descriptors left to the rest of the program under the flood";
  EXPECT_EQ(handed_over, (std::vector<std::string>{"/real/one", "/real/two"})) << "later starts heard under the flood";
  ::munmap(made, sizeof(std::atomic<std::size_t>));
}

}  // namespace
}  // namespace quorel::shell
