#include "quorel/storage/temp_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quorel/core/utf8.hpp"
#include "quorel/core/values.hpp"

namespace quorel::storage {

namespace detail {
namespace {
std::atomic<LinkFunction> g_link{nullptr};
}  // namespace
void set_link_function(LinkFunction function) noexcept { g_link.store(function); }
}  // namespace detail

namespace {

StorageError io_from_errno(int err) { return StorageError::io_error(std::error_code(err, std::generic_category())); }

int do_link(const char* from, const char* to) {
  if (auto f = detail::g_link.load()) return f(from, to);
  return ::link(from, to);
}

// Which file system and which mount a directory belongs to. The mount id tells a bind mount of
// the same file system apart; it is compared only where the kernel reports it.
struct MountIdentity {
  dev_t dev = 0;
  std::optional<std::uint64_t> mount_id;
  bool same(const MountIdentity& o) const {
    if (dev != o.dev) return false;
    if (mount_id && o.mount_id) return *mount_id == *o.mount_id;
    return true;
  }
};

std::optional<MountIdentity> identity_of(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) {
    return std::nullopt;
  }
  MountIdentity id;
  id.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  if (sx.stx_mask & STATX_MNT_ID) id.mount_id = sx.stx_mnt_id;
  return id;
}

struct DirId {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const DirId&) const = default;
  bool operator<(const DirId& o) const { return dev != o.dev ? dev < o.dev : ino < o.ino; }
};

std::optional<DirId> dir_id_of(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return DirId{st.st_dev, st.st_ino};
}

// The entries of the open directory `fd` other than "." and "..". The listing is read to its end
// before anything is removed, so it is never read while it changes.
std::optional<std::vector<std::string>> list_names(int fd) {
  const int own = ::dup(fd);
  if (own < 0) return std::nullopt;
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    ::close(own);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view n = entry->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  ::closedir(dir);
  return names;
}

// Opens the subdirectory `name` of `parent` without following a link, provided it lies on `mount`.
int open_subdir(int parent, const char* name, const MountIdentity& mount) {
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  const auto id = identity_of(fd);
  if (!id || !id->same(mount)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Removes the entry `name` of the open directory `parent`: a non-directory (a symbolic link
// included) is unlinked; a directory is emptied and removed, at any depth, provided each level
// lies on the same mount as `mount`. The walk holds one directory open at a time and no
// recursion: it climbs back through "..", checked against the identity it noted on the way down,
// and stops when a level has been moved meanwhile. Returns true when the entry is gone.
bool remove_entry_at(int parent, const char* name, const MountIdentity& mount) {
  if (::unlinkat(parent, name, 0) == 0) return true;
  if (errno != EISDIR && errno != EPERM) return false;
  int cur = open_subdir(parent, name, mount);
  if (cur < 0) return false;
  struct Level {
    DirId id;          // the directory above the current one
    std::string name;  // the current one's name in it
  };
  std::vector<Level> above;  // from the top directory down
  std::set<DirId> stuck;     // directories that could not be emptied: never entered again
  bool ok = true;
  for (;;) {
    const auto here = dir_id_of(cur);
    if (!here) break;
    auto names = list_names(cur);
    if (!names) break;
    int child = -1;
    std::string child_name;
    for (const auto& n : *names) {
      if (::unlinkat(cur, n.c_str(), 0) == 0) continue;
      if (errno != EISDIR && errno != EPERM) {
        ok = false;
        continue;
      }
      const int fd = open_subdir(cur, n.c_str(), mount);
      if (fd < 0) {
        ok = false;
        continue;
      }
      const auto id = dir_id_of(fd);
      if (!id || stuck.contains(*id)) {
        ::close(fd);
        ok = false;
        continue;
      }
      child = fd;
      child_name = n;
      break;
    }
    if (child >= 0) {
      above.push_back({*here, std::move(child_name)});
      ::close(cur);
      cur = child;
      continue;
    }
    // Nothing left to enter here: climb, removing this level on the way.
    if (above.empty()) {
      ::close(cur);
      return ok && ::unlinkat(parent, name, AT_REMOVEDIR) == 0;
    }
    const int up = ::openat(cur, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(cur);
    cur = -1;
    if (up < 0) return false;
    const auto up_id = dir_id_of(up);
    if (!up_id || !(*up_id == above.back().id)) {
      ::close(up);
      return false;
    }
    struct stat st {};
    const bool same = ::fstatat(up, above.back().name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISDIR(st.st_mode) && DirId{st.st_dev, st.st_ino} == *here;
    if (!same || ::unlinkat(up, above.back().name.c_str(), AT_REMOVEDIR) != 0) {
      stuck.insert(*here);
      ok = false;
    }
    above.pop_back();
    cur = up;
  }
  if (cur >= 0) ::close(cur);
  return false;
}

// Removes a path and everything under it, without following links or leaving its parent's mount.
bool remove_tree(const std::filesystem::path& path) {
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") return false;
  const int pfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (pfd < 0) return false;
  const auto mount = identity_of(pfd);
  const bool ok = mount && remove_entry_at(pfd, name.c_str(), *mount);
  ::close(pfd);
  return ok;
}

void sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

constexpr std::string_view kNameAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

StorageResult<std::string> random_suffix() {
  std::string out;
  std::uint8_t pool[16];
  while (out.size() < 6) {
    if (auto r = core::random_bytes(pool); !r) return std::unexpected(StorageError(r.error()));
    for (std::uint8_t b : pool) {
      // 248 = 4 * 62: rejecting the rest keeps every character equally likely.
      if (b < 248 && out.size() < 6) out += kNameAlphabet[b % kNameAlphabet.size()];
    }
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto n = static_cast<std::int32_t>(s.size());
  std::int32_t i = 0;
  while (i < n) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) return false;
  }
  return true;
}

bool exact_temp_name(std::string_view name) {
  if (name.size() != kTempPrefix.size() + 6) return false;
  const auto rest = name.substr(kTempPrefix.size());
  return std::all_of(rest.begin(), rest.end(), [](char c) { return kNameAlphabet.find(c) != std::string_view::npos; });
}

std::int64_t unix_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec);
}

}  // namespace

TemporaryDir& TemporaryDir::operator=(TemporaryDir&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    other.path_.clear();
  }
  return *this;
}

void TemporaryDir::release() noexcept {
  if (path_.empty()) return;
  try {
    (void)remove_tree(path_);
  } catch (...) {
  }
  path_.clear();
}

StorageResult<TemporaryDir> temp_dir_create(const std::filesystem::path& target) {
  std::filesystem::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  for (std::uint32_t attempt = 0; attempt < 65536; ++attempt) {
    auto suffix = random_suffix();
    if (!suffix) return std::unexpected(std::move(suffix.error()));
    std::filesystem::path dir = folder / (std::string(kTempPrefix) + *suffix);
    if (::mkdir(dir.c_str(), 0700) == 0) return TemporaryDir(std::move(dir));
    if (errno != EEXIST) return std::unexpected(io_from_errno(errno));
  }
  return std::unexpected(io_from_errno(EEXIST));
}

StorageResult<void> temp_file_persist(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (do_link(source.c_str(), target.c_str()) == 0) {
    // The complete file is in place. A source that cannot be unlinked stays inside its temporary
    // folder, which is removed with it, so this is not a failure of the move.
    (void)::unlink(source.c_str());
    sync_directory(target.parent_path());
    return {};
  }
  if (errno == EEXIST) return std::unexpected(StorageError::file_exists(target));

  // No hard links here: claim the name exclusively, then rename the file over the placeholder.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return std::unexpected(StorageError::file_exists(target));
    return std::unexpected(io_from_errno(errno));
  }
  ::close(fd);
  if (::rename(source.c_str(), target.c_str()) != 0) {
    const int err = errno;
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0) (void)::unlink(target.c_str());
    return std::unexpected(io_from_errno(err));
  }
  sync_directory(target.parent_path());
  return {};
}

bool wal_file_exists(const std::filesystem::path& database) {
  std::string wal = database.string();
  wal += "-wal";
  struct stat st {};
  if (::stat(wal.c_str(), &st) != 0) return false;
  return st.st_size > 0;
}

std::size_t sweep_temp_files(const std::filesystem::path& folder, std::int64_t max_age_seconds, TempNames names) {
  return sweep_temp_files_at(folder, max_age_seconds, unix_now(), names);
}

std::size_t sweep_temp_files_at(const std::filesystem::path& folder, std::int64_t max_age_seconds,
                                std::int64_t now, TempNames names) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  const auto mount = identity_of(fd);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return 0;
  }
  std::vector<std::string> stale;
  if (mount) {
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name.size() < kTempPrefix.size() || !name.starts_with(kTempPrefix) || !valid_utf8(name)) continue;
      if (names == TempNames::Exact && !exact_temp_name(name)) continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
      std::int64_t age = now - static_cast<std::int64_t>(st.st_mtim.tv_sec);
      if (age < 0) age = 0;
      if (age >= max_age_seconds) stale.emplace_back(name);
    }
  }
  std::size_t removed = 0;
  for (const auto& name : stale) {
    if (remove_entry_at(::dirfd(dir), name.c_str(), *mount)) ++removed;
  }
  ::closedir(dir);
  return removed;
}

std::string backup_file_stem(std::string_view name) {
  constexpr std::size_t kMaxChars = 64;
  std::vector<UChar32> chars;
  const auto* p = reinterpret_cast<const std::uint8_t*>(name.data());
  const auto n = static_cast<std::int32_t>(std::min<std::size_t>(name.size(), 0x7FFFFFFF));
  std::int32_t i = 0;
  while (i < n && chars.size() < kMaxChars) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) c = 0xFFFD;
    switch (c) {
      case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
        c = U'_';
        break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = U'_';
    }
    chars.push_back(c);
  }
  auto trimmed = [](UChar32 c) { return c == U'.' || u_isUWhiteSpace(c); };
  auto first = std::find_if_not(chars.begin(), chars.end(), trimmed);
  auto last = std::find_if_not(chars.rbegin(), std::make_reverse_iterator(first), trimmed).base();
  if (first >= last) return "Cassaforte";
  // The date, counter and extension added to the stem must still fit a 255-byte file name.
  constexpr std::size_t kMaxBytes = 200;
  std::string out;
  for (auto it = first; it != last; ++it) {
    char buf[4];
    const std::size_t len = core::utf8_encode(static_cast<char32_t>(*it), buf);  // scalars only, see above
    if (out.size() + len > kMaxBytes) break;
    out.append(buf, len);
  }
  // A cut may leave white space or a full stop at the end.
  while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
  if (out.empty()) return "Cassaforte";
  return out;
}

void primary_slots_retain(std::vector<core::KeySlot>& slots) {
  std::erase_if(slots, [](const core::KeySlot& s) { return s.kind != core::SlotKind::Primary; });
}

StorageResult<std::uint64_t> key_slots_delete_all(Connection& connection) {
  auto stmt = connection.prepare("DELETE FROM key_slots");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->run(); !r) return std::unexpected(std::move(r.error()));
  return static_cast<std::uint64_t>(sqlite3_changes64(connection.handle()));
}

}  // namespace quorel::storage
