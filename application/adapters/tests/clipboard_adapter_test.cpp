// The service's clipboard adapter over the platform manager: results and errors as the service
// knows them.

#include "quorel/adapters/clipboard.hpp"

#include <gtest/gtest.h>

namespace quorel::adapters {
namespace {

class MemoryClipboard final : public platform::ClipboardBackend {
 public:
  platform::ClipboardResult<void> set_text(std::string_view text) override {
    std::lock_guard lock(mutex);
    // Returning before the assignment leaves the old content in place, so a refused copy changes
    // nothing.
    if (busy) return std::unexpected(platform::PlatformError::of(platform::PlatformErrorKind::ClipboardBusy));
    content = std::string(text);
    return {};
  }
  platform::ClipboardResult<std::optional<core::SecretString>> read_text() override {
    std::lock_guard lock(mutex);
    if (busy) return std::unexpected(platform::PlatformError::of(platform::PlatformErrorKind::ClipboardBusy));
    if (!content) return std::nullopt;
    return core::SecretString(*content);
  }
  // Unlike the other two calls, this one ignores busy and cannot fail.
  platform::ClipboardResult<void> clear() override {
    std::lock_guard lock(mutex);
    content.reset();
    return {};
  }
  std::mutex mutex;
  std::optional<std::string> content;
  bool busy = false;
};

TEST(ClipboardAdapterTest, PassesResultsAndErrorsThroughAsTheServiceKnowsThem) {
  auto board = std::make_shared<MemoryClipboard>();
  // Declared before the manager and the adapter so that it outlives both: the callback holds a
  // reference to it and may run on the worker thread.
  std::vector<bool> notices;
  auto manager = platform::start_clipboard_worker(board, std::chrono::seconds(30),
                                                  [&](bool emptied) { notices.push_back(emptied); });
  ASSERT_TRUE(manager.has_value());
  ClipboardAdapter adapter(std::move(*manager));

  // A delay of 9 seconds is refused and 90 is accepted. With 90 in force, the timed clearing stays
  // far off while the test runs, so the notices counted at the end come from clear_now.
  auto delay = adapter.set_clear_delay(9);
  ASSERT_FALSE(delay.has_value());
  EXPECT_EQ(delay.error().kind, service::PlatformErrorKind::ClearDelay);
  EXPECT_TRUE(adapter.set_clear_delay(90).has_value());

  ASSERT_TRUE(adapter.copy_secret("correct horse").has_value());
  EXPECT_EQ(board->content, "correct horse");
  board->busy = true;
  // As clear() never reports busy, this error has to come from another backend call that clear_now
  // makes, which shows that the manager does not simply empty the clipboard.
  auto busy = adapter.clear_now();
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().kind, service::PlatformErrorKind::ClipboardBusy);
  auto copy = adapter.copy_secret("other");
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(copy.error().kind, service::PlatformErrorKind::ClipboardBusy);
  board->busy = false;
  EXPECT_TRUE(adapter.clear_now().has_value());
  EXPECT_EQ(board->content, std::nullopt);
  // There were two calls to clear_now but only one notice: the busy one failed and sent none, and
  // the later one reported true for emptied.
  EXPECT_EQ(notices, std::vector<bool>{true});
}

}  // namespace
}  // namespace quorel::adapters
