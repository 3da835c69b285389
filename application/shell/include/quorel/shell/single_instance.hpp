#pragma once
// One running program per user: the first start holds an exclusive `flock` on a lock file and
// listens on a Unix socket beside it (mode 0600). A later start hands its working folder and
// arguments over that socket, "CWD|ARG|ARG…", and ends; the first one brings its window forward.
// The lock holder is authoritative: a start that finds the lock taken never runs as a second
// instance, it retries reaching the holder for a bounded time and then gives up.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

namespace quorel::shell {

// How long a connection may take to hand over its whole message.
inline constexpr std::chrono::milliseconds kHandoverDeadline{2000};

// The first instance: the lock and the listening socket (non-blocking), held until the process ends.
class InstanceListener {
 public:
  InstanceListener(int lock_fd, int listen_fd, std::filesystem::path socket_path,
                   std::chrono::milliseconds deadline = kHandoverDeadline) noexcept
      : lock_fd_(lock_fd), listen_fd_(listen_fd), deadline_(deadline), socket_path_(std::move(socket_path)) {}
  InstanceListener(InstanceListener&& other) noexcept;
  InstanceListener& operator=(InstanceListener&&) = delete;
  InstanceListener(const InstanceListener&) = delete;
  ~InstanceListener();

  int fd() const noexcept { return listen_fd_; }
  // Reads the hand-overs of later starts on a thread of its own, never the caller's: each one
  // must arrive whole within one deadline and a size limit, or it is dropped, and a connection
  // closed without a word is no hand-over. At most `handovers_held_at_most()` connections are held
  // at once, the oldest cut for a new one, so silent connections never take the descriptors the
  // rest of the program needs. `heard` gets each complete message, on that thread; the sender is
  // then told it was heard. Called once; the thread ends with the listener.
  void handovers_watch(std::function<void(std::string)> heard);

 private:
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // tells the reading thread to end
  std::chrono::milliseconds deadline_;
  std::filesystem::path socket_path_;
  std::thread reader_;
};

struct HandedOver {};  // another instance runs and got the message: end with status 0

struct InstanceOptions {
  std::chrono::milliseconds retry_for{5000};  // how long to keep trying to reach the lock holder
  std::chrono::milliseconds retry_every{50};
  std::chrono::milliseconds handover_deadline = kHandoverDeadline;  // the listener's, when this start claims
};

// How many connections the hand-over reader holds at once: an eighth of the descriptor limit now
// in force, at least 4 and at most 64.
std::size_t handovers_held_at_most() noexcept;

// Raises the soft limit on open descriptors to the hard one. False when it could not.
bool descriptor_limit_raise() noexcept;

// Claims the single instance in `folder` (created 0700 when missing) under `name` ("NAME.lock",
// "NAME.sock"), or hands `message` to the instance that holds it. The error text says why neither
// worked.
std::expected<std::variant<InstanceListener, HandedOver>, std::string> instance_claim(
    const std::filesystem::path& folder, std::string_view name, std::string_view message, InstanceOptions options = {});

// "CWD|ARG|ARG…", as a later start hands it over.
std::string handover_message(const std::filesystem::path& cwd, std::span<const std::string_view> args);

// Where the lock and socket live: $XDG_RUNTIME_DIR, else the given fallback (a private folder).
std::filesystem::path instance_folder(const std::filesystem::path& fallback);

}  // namespace quorel::shell
