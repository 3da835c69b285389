#include "quorel/import/source.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "quorel/import/dispatch.hpp"

namespace quorel::import {

namespace {

class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

std::unexpected<SourceReadError> io_error(int err) {
  return std::unexpected(SourceReadError{SourceReadFault::Io, std::error_code(err, std::generic_category())});
}

}  // namespace

std::expected<core::SecretBytes, SourceReadError> import_source_read(const std::filesystem::path& path) {
  // Non-blocking, so that a pipe or a device is refused by its type instead of waited on.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return io_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return io_error(errno);
  if (!S_ISREG(st.st_mode)) return std::unexpected(SourceReadError{SourceReadFault::NotAFile, {}});
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > kMaxImportBytes)
    return std::unexpected(SourceReadError{SourceReadFault::TooLarge, {}});

  core::SecretBytes out;
  // One byte beyond the limit tells a file that grew too large; a file that grew within it
  // reallocates, and the wiping allocator clears the block it leaves.
  out.reserve(static_cast<std::size_t>(st.st_size) + 1);
  std::uint8_t chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      core::secure_wipe(chunk, sizeof chunk);
      return io_error(err);
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > kMaxImportBytes) {
      core::secure_wipe(chunk, sizeof chunk);
      return std::unexpected(SourceReadError{SourceReadFault::TooLarge, {}});
    }
    out.insert(out.end(), chunk, chunk + n);
  }
  core::secure_wipe(chunk, sizeof chunk);
  return out;
}

}  // namespace quorel::import
