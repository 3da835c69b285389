#pragma once
// The secret-safe clipboard: puts a secret on the clipboard, remembers only a keyed digest of it
// and a deadline, and empties the clipboard at the deadline if it still holds that same text.
// A worker thread ("quorel-clipboard") waits for the deadline. The system clipboard sits behind
// `ClipboardBackend`, so the rules run the same on GTK and on a test double.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "quorel/core/secret.hpp"
#include "quorel/platform/platform_error.hpp"

namespace quorel::platform {

template <class T>
using ClipboardResult = PlatformResult<T>;

inline constexpr std::uint64_t kClearDelayMin = 10;
inline constexpr std::uint64_t kClearDelayMax = 90;

// The system clipboard as the manager needs it. Every call may come from any thread; the
// implementation moves the work to the thread that owns the clipboard.
class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  // Replaces the clipboard's content by the text, marked so clipboard managers keep it out of
  // their history.
  virtual ClipboardResult<void> set_text(std::string_view text) = 0;
  // The clipboard's current text; none when it holds no text.
  virtual ClipboardResult<std::optional<core::SecretString>> read_text() = 0;
  // Empties the clipboard, whoever owns it.
  virtual ClipboardResult<void> clear() = 0;
  // True on the thread where a blocking wait for the clipboard could deadlock (the thread that
  // runs the clipboard's own calls): the manager then never waits for its lock there.
  virtual bool on_clipboard_thread() const { return false; }
};

// The monotonic clock and the worker's wait, injectable for tests.
class ClipboardTimer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~ClipboardTimer() = default;
  virtual TimePoint now() = 0;
  // Waits on `wake` (with `lock` held) until notified or, with a deadline, until it passes.
  // Spurious returns are allowed: the caller re-evaluates.
  virtual void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                    std::optional<TimePoint> deadline) = 0;
  // Called once by the manager with a function that wakes its worker.
  virtual void attach(std::function<void()> wake_worker) { (void)wake_worker; }
};

// The system's steady clock and real waits.
std::shared_ptr<ClipboardTimer> steady_clipboard_timer();

// The cleared notice: true when the clipboard was emptied, false when it no longer held the
// secret (or no text) and was left alone. Called with the manager's lock held: it must not call
// back into the manager.
using ClipboardCleared = std::function<void(bool emptied)>;

class ClipboardManager {
 public:
  // Releasing the manager clears a pending secret if it is still on the clipboard, then stops
  // and joins the worker.
  ~ClipboardManager();
  ClipboardManager(const ClipboardManager&) = delete;
  ClipboardManager& operator=(const ClipboardManager&) = delete;

  // Puts the text on the clipboard and arms the clearing at now plus the current delay. On a
  // failed write the earlier pending secret, if any, stays as it was.
  ClipboardResult<void> copy_secret(std::string_view text);
  // Checks the pending secret at once: true when the clipboard still held it and was emptied.
  // With nothing pending: false, the clipboard untouched and no notice.
  ClipboardResult<bool> clear_now();
  // 10..=90 seconds; applies from the next copy.
  ClipboardResult<void> set_clear_delay(std::uint64_t seconds);

  struct Shared;

 private:
  friend ClipboardResult<std::unique_ptr<ClipboardManager>> start_clipboard_worker(
      std::shared_ptr<ClipboardBackend>, std::chrono::seconds, ClipboardCleared, std::shared_ptr<ClipboardTimer>);
  explicit ClipboardManager(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
  std::thread worker_;
};

// Builds the manager with a fresh random digest key and starts its worker thread.
ClipboardResult<std::unique_ptr<ClipboardManager>> start_clipboard_worker(
    std::shared_ptr<ClipboardBackend> backend, std::chrono::seconds delay, ClipboardCleared on_cleared,
    std::shared_ptr<ClipboardTimer> timer = steady_clipboard_timer());

}  // namespace quorel::platform
