#include "quorel/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <utility>
#include <vector>

namespace quorel::shell {
namespace fs = std::filesystem;

namespace {

// A hand-over is a working folder and the program's arguments: a folder is at most PATH_MAX (4 KiB)
// and the arguments are a few short options, so 16 KiB holds that with room for three more
// full-length paths. Anything larger is not one of our starts.
constexpr std::size_t kMaxMessage = 16 * 1024;
constexpr int kIoTimeoutMs = 2000;
constexpr char kAck = '1';
constexpr std::size_t kHeldMin = 4;
constexpr std::size_t kHeldMax = 64;

std::string errno_text(std::string_view what, int err) { return std::string(what) + ": " + std::strerror(err); }

bool address_fill(sockaddr_un& addr, const fs::path& path) {
  const std::string& text = path.native();
  if (text.size() >= sizeof(addr.sun_path)) return false;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return true;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::getuid();
}

// Waits for `events` on fd until the deadline; false on timeout or error.
bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    const int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

// The lock file, opened without following a link. -1 and errno on failure.
int lock_open(const fs::path& path) {
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

std::expected<InstanceListener, std::string> listener_start(int lock_fd, const fs::path& socket_path,
                                                           std::chrono::milliseconds deadline) {
  sockaddr_un addr{};
  if (!address_fill(addr, socket_path)) {
    ::close(lock_fd);
    return std::unexpected("percorso del socket troppo lungo");
  }
  // We hold the lock: whatever socket is there was left by an instance that has ended.
  ::unlink(socket_path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    const int err = errno;
    ::close(lock_fd);
    return std::unexpected(errno_text("socket", err));
  }
  const mode_t old_mask = ::umask(0177);  // the socket is born 0600
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  const int bind_err = errno;
  ::umask(old_mask);
  if (bound != 0 || ::chmod(socket_path.c_str(), 0600) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    const int err = bound != 0 ? bind_err : errno;
    ::close(fd);
    ::close(lock_fd);
    return std::unexpected(errno_text("socket dell'istanza", err));
  }
  return InstanceListener(lock_fd, fd, socket_path, deadline);
}

enum class Delivery { Delivered, Unreachable };

// Hands the message to the holder of the lock. Unreachable when no one listens (yet).
Delivery deliver(const fs::path& socket_path, std::string_view message) {
  sockaddr_un addr{};
  if (!address_fill(addr, socket_path)) return Delivery::Unreachable;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Delivery::Unreachable;
  Delivery result = Delivery::Unreachable;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0 && peer_is_us(fd)) {
    std::size_t sent = 0;
    while (sent < message.size()) {
      const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    if (sent == message.size()) {
      ::shutdown(fd, SHUT_WR);
      char ack = 0;
      if (wait_for(fd, POLLIN, kIoTimeoutMs) && ::recv(fd, &ack, 1, 0) == 1 && ack == kAck) result = Delivery::Delivered;
    }
  }
  ::close(fd);
  return result;
}

struct PendingHandover {
  int fd = -1;
  std::string text;
  std::chrono::steady_clock::time_point deadline;
};

// Takes what one connection has to give without waiting. The message ends when the sender shuts
// its side: it is then answered and handed on. False once the connection is done with.
bool handover_read(PendingHandover& pending, const std::function<void(std::string)>& heard) {
  char buf[4096];
  for (;;) {
    const std::size_t room = std::min(sizeof(buf), kMaxMessage + 1 - pending.text.size());
    const ssize_t n = ::recv(pending.fd, buf, room, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (n == 0) {
      // A folder and arguments never hold a NUL byte: such a message is no start of ours. A later
      // start always says something: a connection closed without a word is none.
      if (pending.text.empty() || pending.text.find('\0') != std::string::npos) return false;
      const char ack = kAck;
      (void)::send(pending.fd, &ack, 1, MSG_NOSIGNAL);
      heard(std::move(pending.text));
      return false;
    }
    pending.text.append(buf, static_cast<std::size_t>(n));
    if (pending.text.size() > kMaxMessage) return false;
  }
}

// Takes every connection waiting on the socket at once, each with its own deadline: connections
// that say nothing hold up no one, however many there are, so a real later start is always
// heard. No more than `held_at_most` are held: the oldest is cut for the newest, as it is when
// descriptors run out.
void handovers_accept(int listen_fd, std::deque<PendingHandover>& pending, std::chrono::steady_clock::time_point now,
                      std::chrono::milliseconds deadline, const std::function<void(std::string)>& heard) {
  const std::size_t held_at_most = handovers_held_at_most();
  for (;;) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0 && errno == EINTR) continue;
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && !pending.empty()) {
      ::close(pending.front().fd);
      pending.pop_front();
      continue;
    }
    if (fd < 0) {
      // Out of descriptors with none of ours to give back, say: the waiting start stays queued;
      // do not spin on it.
      if (errno != EAGAIN && errno != EWOULDBLOCK) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return;
    }
    if (!peer_is_us(fd)) {
      ::close(fd);
      continue;
    }
    while (pending.size() >= held_at_most) {
      ::close(pending.front().fd);
      pending.pop_front();
    }
    // A later start writes its message right after connecting: it is often whole already.
    PendingHandover handover{fd, {}, now + deadline};
    if (handover_read(handover, heard)) {
      pending.push_back(std::move(handover));
    } else {
      ::close(fd);
    }
  }
}

// The reading thread: accepts later starts and reads each against its deadline, all at once, so a
// slow or silent sender delays no one else. Ends when `wake_fd` is written.
void handovers_serve(int listen_fd, int wake_fd, std::chrono::milliseconds deadline,
                     std::function<void(std::string)> heard) {
  pthread_setname_np(pthread_self(), "quorel-handover");
  std::deque<PendingHandover> pending;  // oldest first: deadlines in order
  std::vector<pollfd> fds;
  for (;;) {
    int timeout_ms = -1;
    if (!pending.empty()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(pending.front().deadline -
                                                                      std::chrono::steady_clock::now()).count();
      timeout_ms = static_cast<int>(std::max<decltype(left)>(left, 0));
    }
    fds.assign({pollfd{wake_fd, POLLIN, 0}, pollfd{listen_fd, POLLIN, 0}});
    for (const auto& p : pending) fds.push_back(pollfd{p.fd, POLLIN, 0});
    const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
    if (ready < 0 && errno != EINTR) break;
    if (ready < 0) continue;
    if ((fds[0].revents & POLLIN) != 0) break;

    for (std::size_t i = 0; i < pending.size(); ++i) {
      if (fds[i + 2].revents != 0 && !handover_read(pending[i], heard)) {
        ::close(pending[i].fd);
        pending[i].fd = -1;
      }
    }
    const auto now = std::chrono::steady_clock::now();
    for (auto& p : pending) {
      if (p.fd >= 0 && now >= p.deadline) {
        ::close(p.fd);
        p.fd = -1;
      }
    }
    std::erase_if(pending, [](const PendingHandover& p) { return p.fd < 0; });

    if ((fds[1].revents & POLLIN) != 0) handovers_accept(listen_fd, pending, now, deadline, heard);
  }
  for (const auto& p : pending) ::close(p.fd);
}

}  // namespace

InstanceListener::InstanceListener(InstanceListener&& other) noexcept
    : lock_fd_(std::exchange(other.lock_fd_, -1)),
      listen_fd_(std::exchange(other.listen_fd_, -1)),
      wake_fd_(std::exchange(other.wake_fd_, -1)),
      deadline_(other.deadline_),
      socket_path_(std::move(other.socket_path_)),
      reader_(std::move(other.reader_)) {}

InstanceListener::~InstanceListener() {
  if (reader_.joinable()) {
    const std::uint64_t one = 1;
    const ssize_t woke = ::write(wake_fd_, &one, sizeof(one));  // an eventfd this far from its maximum takes it
    (void)woke;
    reader_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (listen_fd_ >= 0) {
    ::unlink(socket_path_.c_str());
    ::close(listen_fd_);
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);  // the lock goes with the descriptor
}

void InstanceListener::handovers_watch(std::function<void(std::string)> heard) {
  if (reader_.joinable() || listen_fd_ < 0) return;
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) return;
  reader_ = std::thread(handovers_serve, listen_fd_, wake_fd_, deadline_, std::move(heard));
}

std::expected<std::variant<InstanceListener, HandedOver>, std::string> instance_claim(const fs::path& folder,
                                                                                      std::string_view name,
                                                                                      std::string_view message,
                                                                                      InstanceOptions options) {
  std::error_code ec;
  if (fs::create_directories(folder, ec)) fs::permissions(folder, fs::perms::owner_all, ec);
  if (ec) return std::unexpected("cartella dell'istanza: " + ec.message());
  const fs::path lock_path = folder / (std::string(name) + ".lock");
  const fs::path socket_path = folder / (std::string(name) + ".sock");

  const int lock_fd = lock_open(lock_path);
  if (lock_fd < 0) return std::unexpected(errno_text("file di blocco", errno));

  const auto deadline = std::chrono::steady_clock::now() + options.retry_for;
  for (;;) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) {
      auto listener = listener_start(lock_fd, socket_path, options.handover_deadline);
      if (!listener) return std::unexpected(listener.error());
      return std::variant<InstanceListener, HandedOver>(std::in_place_index<0>, std::move(*listener));
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      const int err = errno;
      ::close(lock_fd);
      return std::unexpected(errno_text("file di blocco", err));
    }
    if (deliver(socket_path, message) == Delivery::Delivered) {
      ::close(lock_fd);
      return std::variant<InstanceListener, HandedOver>(std::in_place_index<1>);
    }
    // The holder is starting (locked, not yet listening) or stuck: try again, for a while.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(lock_fd);
      return std::unexpected("un'altra istanza di Quorel è in esecuzione ma non risponde");
    }
    std::this_thread::sleep_for(options.retry_every);
  }
}

std::string handover_message(const fs::path& cwd, std::span<const std::string_view> args) {
  // Never empty, even where the folder could not be known: an empty one is a silent connection.
  std::string out = cwd.empty() ? std::string(".") : cwd.native();
  for (const auto arg : args) {
    out.push_back('|');
    out.append(arg);
  }
  return out;
}

std::size_t handovers_held_at_most() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kHeldMax;
  return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur / 8), kHeldMin, kHeldMax);
}

bool descriptor_limit_raise() noexcept {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

fs::path instance_folder(const fs::path& fallback) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    fs::path dir(runtime);
    if (dir.is_absolute()) return dir;
  }
  return fallback;
}

}  // namespace quorel::shell
