#include "quorel/platform/clipboard.hpp"

#include <pthread.h>
#include <sodium.h>

#include <array>
#include <system_error>
#include <utility>

namespace quorel::platform {

namespace {

using Digest = std::array<std::uint8_t, crypto_auth_hmacsha256_BYTES>;
constexpr std::size_t kKeyBytes = 64;  // the SHA-256 block size: used as is, neither hashed nor padded
constexpr auto kBusyRetry = std::chrono::seconds(1);

class SteadyTimer final : public ClipboardTimer {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void wait(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
            std::optional<TimePoint> deadline) override {
    if (deadline)
      wake.wait_until(lock, *deadline);
    else
      wake.wait(lock);
  }
};

struct PendingClear {
  Digest digest{};
  ClipboardTimer::TimePoint deadline;
};

}  // namespace

std::shared_ptr<ClipboardTimer> steady_clipboard_timer() { return std::make_shared<SteadyTimer>(); }

struct ClipboardManager::Shared {
  std::shared_ptr<ClipboardBackend> backend;
  std::shared_ptr<ClipboardTimer> timer;
  // In locked memory, written once before the worker starts and only read afterwards.
  unsigned char* key = nullptr;

  std::mutex mutex;
  std::condition_variable wake;
  std::chrono::seconds delay{30};
  std::optional<PendingClear> pending;
  ClipboardCleared on_cleared;
  bool shutdown = false;

  ~Shared() {
    if (key != nullptr) sodium_free(key);  // sodium_free wipes before it frees
    if (pending) sodium_memzero(pending->digest.data(), pending->digest.size());
  }

  Digest digest_of(std::string_view text) const {
    crypto_auth_hmacsha256_state st;
    crypto_auth_hmacsha256_init(&st, key, kKeyBytes);
    crypto_auth_hmacsha256_update(&st, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    Digest out{};
    crypto_auth_hmacsha256_final(&st, out.data());
    sodium_memzero(&st, sizeof st);
    return out;
  }

  // Empties the clipboard when its text still has the pending digest. Caller holds the mutex
  // and has a pending secret.
  ClipboardResult<bool> clear_if_unchanged() {
    auto current = backend->read_text();
    if (!current) return std::unexpected(current.error());
    if (!*current) return false;
    Digest seen = digest_of((*current)->view());
    current->reset();  // the copy read back is wiped now, not at the end of the scope
    const bool same = sodium_memcmp(seen.data(), pending->digest.data(), seen.size()) == 0;
    sodium_memzero(seen.data(), seen.size());
    if (!same) return false;
    if (auto r = backend->clear(); !r) return std::unexpected(r.error());
    return true;
  }

  void drop_pending() {
    sodium_memzero(pending->digest.data(), pending->digest.size());
    pending.reset();
  }

  // Locks the mutex, except on the clipboard's own thread when someone else holds it: that
  // holder may be waiting for this very thread, so the caller reports the clipboard busy.
  std::unique_lock<std::mutex> lock_for_caller() {
    if (!backend->on_clipboard_thread()) return std::unique_lock(mutex);
    std::unique_lock lock(mutex, std::try_to_lock);
    return lock;
  }

  void worker() {
    std::unique_lock lock(mutex);
    while (!shutdown) {
      if (!pending) {
        timer->wait(lock, wake, std::nullopt);
        continue;
      }
      if (timer->now() < pending->deadline) {
        timer->wait(lock, wake, pending->deadline);
        continue;
      }
      auto result = clear_if_unchanged();
      if (result) {
        if (on_cleared) on_cleared(*result);
        drop_pending();
      } else {
        pending->deadline = timer->now() + kBusyRetry;
      }
    }
  }
};

ClipboardManager::ClipboardManager(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

ClipboardManager::~ClipboardManager() {
  (void)clear_now();
  {
    std::lock_guard lock(shared_->mutex);
    shared_->shutdown = true;
  }
  shared_->wake.notify_all();
  if (worker_.joinable()) worker_.join();
}

ClipboardResult<void> ClipboardManager::copy_secret(std::string_view text) {
  auto& s = *shared_;
  {
    auto lock = s.lock_for_caller();
    if (!lock.owns_lock()) return std::unexpected(PlatformError::of(PlatformErrorKind::ClipboardBusy));
    if (auto r = s.backend->set_text(text); !r) return r;
    if (s.pending) s.drop_pending();
    s.pending = PendingClear{s.digest_of(text), s.timer->now() + s.delay};
  }
  s.wake.notify_all();
  return {};
}

ClipboardResult<bool> ClipboardManager::clear_now() {
  auto& s = *shared_;
  ClipboardResult<bool> result = false;
  {
    auto lock = s.lock_for_caller();
    if (!lock.owns_lock()) return std::unexpected(PlatformError::of(PlatformErrorKind::ClipboardBusy));
    if (!s.pending) return false;
    result = s.clear_if_unchanged();
    if (result) {
      if (s.on_cleared) s.on_cleared(*result);
      s.drop_pending();
    }
  }
  s.wake.notify_all();
  return result;
}

ClipboardResult<void> ClipboardManager::set_clear_delay(std::uint64_t seconds) {
  // Unsigned wrap-around: values under the minimum fail as well as those over the maximum.
  if (seconds - kClearDelayMin > kClearDelayMax - kClearDelayMin)
    return std::unexpected(PlatformError::clear_delay(kClearDelayMin, kClearDelayMax));
  // Only a short hold of the lock: a delay change never touches the clipboard.
  std::lock_guard lock(shared_->mutex);
  shared_->delay = std::chrono::seconds(seconds);
  return {};
}

ClipboardResult<std::unique_ptr<ClipboardManager>> start_clipboard_worker(std::shared_ptr<ClipboardBackend> backend,
                                                                         std::chrono::seconds delay,
                                                                         ClipboardCleared on_cleared,
                                                                         std::shared_ptr<ClipboardTimer> timer) {
  if (sodium_init() < 0) return std::unexpected(PlatformError::os("sodium_init", 0));
  auto shared = std::make_shared<ClipboardManager::Shared>();
  shared->key = static_cast<unsigned char*>(sodium_malloc(kKeyBytes));
  if (shared->key == nullptr) return std::unexpected(PlatformError::os("sodium_malloc", 0));
  randombytes_buf(shared->key, kKeyBytes);
  shared->backend = std::move(backend);
  shared->timer = timer ? std::move(timer) : steady_clipboard_timer();
  shared->delay = delay;
  shared->on_cleared = std::move(on_cleared);
  std::weak_ptr<ClipboardManager::Shared> weak = shared;
  shared->timer->attach([weak] {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->mutex);
      s->wake.notify_all();
    }
  });

  std::unique_ptr<ClipboardManager> manager(new ClipboardManager(shared));
  try {
    manager->worker_ = std::thread([shared] {
      pthread_setname_np(pthread_self(), "quorel-clipboar");  // "quorel-clipboard" cut to 15 bytes
      shared->worker();
    });
  } catch (const std::system_error& e) {
    return std::unexpected(platform_error_from_io(e.code()));
  }
  return manager;
}

}  // namespace quorel::platform
