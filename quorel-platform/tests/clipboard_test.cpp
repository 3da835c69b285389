// The clipboard's clearing rules on a clipboard double and a hand-driven clock.

#include "quorel/platform/clipboard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>

#include "dbusmock_bus.hpp"

namespace quorel::platform {
namespace {

using namespace std::chrono_literals;

// A clipboard in memory. `busy_reads` makes the next reads fail as a busy clipboard does.
class FakeClipboard final : public ClipboardBackend {
 public:
  ClipboardResult<void> set_text(std::string_view text) override {
    std::lock_guard lock(mutex);
    ++writes;
    if (fail_writes) return std::unexpected(PlatformError::of(PlatformErrorKind::ClipboardBusy));
    content = std::string(text);
    return {};
  }
  ClipboardResult<std::optional<core::SecretString>> read_text() override {
    std::lock_guard lock(mutex);
    ++reads;
    if (busy_reads > 0) {
      --busy_reads;
      return std::unexpected(PlatformError::of(PlatformErrorKind::ClipboardBusy));
    }
    if (!content) return std::nullopt;
    return core::SecretString(*content);
  }
  ClipboardResult<void> clear() override {
    std::lock_guard lock(mutex);
    content.reset();
    ++clears;
    return {};
  }
  bool on_clipboard_thread() const override { return clipboard_thread.load(); }

  // What another program does.
  void put(std::optional<std::string> text) {
    std::lock_guard lock(mutex);
    content = std::move(text);
  }
  std::optional<std::string> get() {
    std::lock_guard lock(mutex);
    return content;
  }

  std::mutex mutex;
  std::optional<std::string> content;
  int busy_reads = 0;
  bool fail_writes = false;
  int reads = 0;
  int writes = 0;
  int clears = 0;
  std::atomic<bool> clipboard_thread{false};
};

// A clock that moves only when told; `settle` returns once the worker has looked at the new time
// and gone back to waiting.
class HandClock final : public ClipboardTimer {
 public:
  TimePoint now() override {
    std::lock_guard lock(mutex_);
    seen_ = epoch_;
    return now_;
  }
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
            std::optional<TimePoint> deadline) override {
    {
      // A worker with a deadline that has not read the latest step's time is owed a look at it:
      // it returns at once, as from a spurious wake-up, instead of counting as settled.
      std::lock_guard mine(mutex_);
      if (deadline && seen_ != epoch_) return;
      waiting_at_ = epoch_;
    }
    settled_.notify_all();
    wake.wait(lock);
  }
  void attach(std::function<void()> wake_worker) override { wake_ = std::move(wake_worker); }

  void advance(std::chrono::milliseconds step) {
    {
      std::lock_guard lock(mutex_);
      now_ += step;
      ++epoch_;
    }
    wake_();
    settle();
  }
  void settle() {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(settled_.wait_for(lock, 10s, [&] { return waiting_at_ == epoch_; })) << "the worker did not settle";
  }

 private:
  std::mutex mutex_;
  std::condition_variable settled_;
  TimePoint now_{};
  std::uint64_t epoch_ = 1;
  std::uint64_t waiting_at_ = 0;
  std::uint64_t seen_ = 0;
  std::function<void()> wake_;
};

class ClipboardRules : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = start_clipboard_worker(board, 30s, [this](bool emptied) { notices.push_back(emptied); }, clock);
    ASSERT_TRUE(started.has_value());
    manager = std::move(*started);
    clock->settle();
  }

  std::shared_ptr<FakeClipboard> board = std::make_shared<FakeClipboard>();
  std::shared_ptr<HandClock> clock = std::make_shared<HandClock>();
  std::vector<bool> notices;  // written under the manager's lock, read once the worker settled
  std::unique_ptr<ClipboardManager> manager;
};

TEST_F(ClipboardRules, TheWorkerThreadCarriesItsName) {
  const auto names = dbusmock_testing::thread_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "quorel-clipboar"), names.end());
}

TEST_F(ClipboardRules, ClearsAtTheDeadlineAndNotBefore) {
  ASSERT_TRUE(manager->copy_secret("correct horse").has_value());
  EXPECT_EQ(board->get(), "correct horse");
  clock->advance(29'999ms);
  EXPECT_EQ(board->get(), "correct horse");
  EXPECT_TRUE(notices.empty());
  clock->advance(1ms);
  EXPECT_EQ(board->get(), std::nullopt);
  EXPECT_EQ(notices, std::vector<bool>{true});
  // Forgotten once cleared: later deadlines do nothing more.
  clock->advance(60s);
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_EQ(board->clears, 1);
}

TEST_F(ClipboardRules, ASecondCopyReplacesTheFirstDeadline) {
  ASSERT_TRUE(manager->copy_secret("first").has_value());
  clock->advance(20s);
  ASSERT_TRUE(manager->copy_secret("second").has_value());
  clock->advance(10s);  // the first secret's deadline
  EXPECT_EQ(board->get(), "second");
  EXPECT_TRUE(notices.empty());
  clock->advance(20s);
  EXPECT_EQ(board->get(), std::nullopt);
  EXPECT_EQ(notices, std::vector<bool>{true});
}

TEST_F(ClipboardRules, LeavesAClipboardThatChangedAlone) {
  const std::vector<std::optional<std::string>> others = {std::string("someone else's text"), std::nullopt,
                                                          std::string("correct horsE"), std::string("")};
  for (const auto& other : others) {
    notices.clear();
    ASSERT_TRUE(manager->copy_secret("correct horse").has_value());
    board->put(other);
    clock->advance(30s);
    EXPECT_EQ(board->get(), other);
    EXPECT_EQ(notices, std::vector<bool>{false});
  }
  EXPECT_EQ(board->clears, 0);
}

TEST_F(ClipboardRules, RetriesEverySecondWhileTheClipboardIsBusy) {
  ASSERT_TRUE(manager->copy_secret("correct horse").has_value());
  board->busy_reads = 2;
  clock->advance(30s);
  EXPECT_EQ(board->reads, 1);
  EXPECT_TRUE(notices.empty());
  clock->advance(999ms);
  EXPECT_EQ(board->reads, 1);
  clock->advance(1ms);
  EXPECT_EQ(board->reads, 2);
  EXPECT_EQ(board->get(), "correct horse");
  clock->advance(1s);
  EXPECT_EQ(board->reads, 3);
  EXPECT_EQ(board->get(), std::nullopt);
  EXPECT_EQ(notices, std::vector<bool>{true});
}

TEST_F(ClipboardRules, ClearNowEmptiesOnlyWhatIsPending) {
  // Nothing pending: the clipboard is not even read, and no notice.
  board->put("unrelated");
  auto idle = manager->clear_now();
  ASSERT_TRUE(idle.has_value());
  EXPECT_FALSE(*idle);
  EXPECT_EQ(board->reads, 0);
  EXPECT_TRUE(notices.empty());

  ASSERT_TRUE(manager->copy_secret("correct horse").has_value());
  auto now = manager->clear_now();
  ASSERT_TRUE(now.has_value());
  EXPECT_TRUE(*now);
  EXPECT_EQ(board->get(), std::nullopt);
  EXPECT_EQ(notices, std::vector<bool>{true});
  clock->advance(30s);  // the deadline finds nothing left to do
  EXPECT_EQ(notices.size(), 1u);
}

TEST_F(ClipboardRules, ABusyClearNowLeavesTheDeadlineToTheWorker) {
  ASSERT_TRUE(manager->copy_secret("correct horse").has_value());
  board->busy_reads = 1;
  auto now = manager->clear_now();
  ASSERT_FALSE(now.has_value());
  EXPECT_EQ(now.error().kind, PlatformErrorKind::ClipboardBusy);
  EXPECT_TRUE(notices.empty());
  clock->advance(30s);
  EXPECT_EQ(board->get(), std::nullopt);
  EXPECT_EQ(notices, std::vector<bool>{true});
}

TEST_F(ClipboardRules, AFailedCopyKeepsTheEarlierSecretPending) {
  ASSERT_TRUE(manager->copy_secret("first").has_value());
  board->fail_writes = true;
  EXPECT_FALSE(manager->copy_secret("second").has_value());
  clock->advance(30s);
  EXPECT_EQ(board->get(), std::nullopt);
  EXPECT_EQ(notices, std::vector<bool>{true});
}

TEST_F(ClipboardRules, ClearDelayBoundsAndWhenItApplies) {
  const std::vector<std::pair<std::uint64_t, bool>> cases = {
      {0, false}, {9, false}, {10, true}, {45, true}, {90, true}, {91, false},
      {std::numeric_limits<std::uint64_t>::max(), false}};
  for (auto [seconds, ok] : cases) {
    auto r = manager->set_clear_delay(seconds);
    EXPECT_EQ(r.has_value(), ok) << seconds;
    if (!ok) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), PlatformError::clear_delay(10, 90));
    }
  }
  ASSERT_TRUE(manager->set_clear_delay(60).has_value());
  ASSERT_TRUE(manager->copy_secret("correct horse").has_value());
  ASSERT_TRUE(manager->set_clear_delay(10).has_value());  // does not move the pending deadline
  clock->advance(59s);
  EXPECT_EQ(board->get(), "correct horse");
  clock->advance(1s);
  EXPECT_EQ(board->get(), std::nullopt);
  ASSERT_TRUE(manager->copy_secret("next").has_value());  // the new delay applies from here
  clock->advance(10s);
  EXPECT_EQ(board->get(), std::nullopt);
}

TEST_F(ClipboardRules, ReleaseClearsAPendingSecret) {
  ASSERT_TRUE(manager->copy_secret("correct horse").has_value());
  manager.reset();
  EXPECT_EQ(board->get(), std::nullopt);
  EXPECT_EQ(notices, std::vector<bool>{true});
}

// A clipboard whose write waits, as a write handed to a busy main loop does.
class StalledClipboard final : public ClipboardBackend {
 public:
  ClipboardResult<void> set_text(std::string_view) override {
    entered.set_value();
    go.get_future().wait();
    return {};
  }
  ClipboardResult<std::optional<core::SecretString>> read_text() override { return std::nullopt; }
  ClipboardResult<void> clear() override { return {}; }
  bool on_clipboard_thread() const override { return std::this_thread::get_id() == clipboard_thread; }

  std::promise<void> entered;
  std::promise<void> go;
  std::thread::id clipboard_thread;
};

TEST(ClipboardThreads, TheClipboardThreadNeverWaitsForAHolderThatWaitsForIt) {
  auto board = std::make_shared<StalledClipboard>();
  board->clipboard_thread = std::this_thread::get_id();
  auto manager = start_clipboard_worker(board, 30s, nullptr);
  ASSERT_TRUE(manager.has_value());
  std::thread copier([&] { (void)(*manager)->copy_secret("correct horse"); });
  board->entered.get_future().wait();
  // The copier holds the manager while it waits for this thread: this thread gets a busy answer
  // at once instead of a deadlock.
  auto r = (*manager)->clear_now();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, PlatformErrorKind::ClipboardBusy);
  board->go.set_value();
  copier.join();
  board->clipboard_thread = {};
}

}  // namespace
}  // namespace quorel::platform
