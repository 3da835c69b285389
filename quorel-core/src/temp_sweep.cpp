/*
 * Deletes leftover temporary files from one folder and returns how many went. Matching names are
 * gathered first, then each is examined and unlinked relative to one open directory descriptor, so
 * renaming the folder midway cannot redirect the work. A lock held by another holder marks a file
 * as in use.
 */
#include "quorel/core/temp_sweep.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace quorel::core {

bool same_file(const struct stat& a, const struct stat& b) noexcept { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

std::size_t held_temp_files_sweep(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& ours) {
  const int dir = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  std::vector<std::string> names;
  // closedir also closes the descriptor given to fdopendir, so the listing uses a duplicate and
  // `dir` stays open for the later calls.
  if (const int own = ::dup(dir); own >= 0) {
    if (DIR* list = ::fdopendir(own)) {
      while (const dirent* entry = ::readdir(list)) {
        if (ours(entry->d_name)) names.emplace_back(entry->d_name);
      }
      ::closedir(list);
    } else {
      ::close(own);
    }
  }
  std::size_t removed = 0;
  for (const auto& name : names) {
    struct stat named {};
    if (::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(named.st_mode) || named.st_uid != ::geteuid()) continue;
    // O_NONBLOCK stops the open from waiting for a writer if the name has become a FIFO since
    // fstatat.
    const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {};
    // One we can lock, still under the name we looked at, is a leftover.
    const bool leftover = ::fstat(fd, &held) == 0 && same_file(held, named) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                          ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named);
    if (leftover && ::unlinkat(dir, name.c_str(), 0) == 0) ++removed;
    ::close(fd);
  }
  ::close(dir);
  return removed;
}

}  // namespace quorel::core
