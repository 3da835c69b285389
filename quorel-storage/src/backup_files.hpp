#pragma once
// File descriptors for backup files: an owner-only file created exclusively, and the reader and
// writer the container is streamed through.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <system_error>

#include "quorel/core/backup.hpp"
#include "quorel/storage/backup.hpp"
#include "quorel/storage/error.hpp"
#include "quorel/storage/rows.hpp"

namespace quorel::storage::detail {

inline StorageError io_errno(int err) { return StorageError::io_error(std::error_code(err, std::generic_category())); }

// The errno the test seam injects at this step, 0 when none.
int backup_fault(BackupFileStep step, const std::filesystem::path& path) noexcept;

// Opens every record and history row of a snapshot under its key, in that order, and hands each
// row with its entry to `each` (which may change the snapshot: the rows are listed first).
StorageResult<void> snapshot_rows_open_each(
    Connection& snapshot, const core::Key& vault_master_key, const core::Id& vault_id,
    const std::function<StorageResult<void>(RecordTable, const RecordRow&, const core::Item&)>& each);

class FileDescriptor {
 public:
  FileDescriptor() noexcept = default;
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const noexcept { return fd_; }
  // Closes now and reports a failure.
  StorageResult<void> close() {
    const int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return std::unexpected(io_errno(errno));
    return {};
  }

 private:
  int fd_ = -1;
};

inline StorageResult<FileDescriptor> open_for_reading(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_errno(errno));
  return FileDescriptor(fd);
}

// A new file, mode 0600 whatever the umask; FileExists when something is already there.
inline StorageResult<FileDescriptor> create_private(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return std::unexpected(StorageError::file_exists(path));
    return std::unexpected(io_errno(errno));
  }
  FileDescriptor file(fd);
  if (::fchmod(fd, 0600) != 0) return std::unexpected(io_errno(errno));
  return file;
}

class FdBackupReader final : public core::BackupReader {
 public:
  explicit FdBackupReader(int fd) noexcept : fd_(fd) {}
  std::ptrdiff_t read(std::span<std::uint8_t> out) override { return ::read(fd_, out.data(), out.size()); }

 private:
  int fd_;
};

// Keeps the errno of a failed write, so a full disk is reported as such.
class FdBackupWriter final : public core::BackupWriter {
 public:
  FdBackupWriter(int fd, const std::filesystem::path& path) noexcept : fd_(fd), path_(path) {}
  bool write(std::span<const std::uint8_t> bytes) override {
    if (const int injected = backup_fault(BackupFileStep::write, path_); injected != 0) {
      error_ = injected;
      return false;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        error_ = errno;
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  bool flush() override { return true; }
  // The errno of the failed write, 0 when none failed.
  int error() const noexcept { return error_; }

 private:
  int fd_;
  const std::filesystem::path& path_;
  int error_ = 0;
};

}  // namespace quorel::storage::detail
