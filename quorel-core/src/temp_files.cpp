#include "quorel/core/temp_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "quorel/core/hmac.hpp"
#include "quorel/core/secret.hpp"

namespace quorel::core {

namespace fs = std::filesystem;

namespace detail {
namespace {
std::atomic<SweepJudgedHook> g_sweep_judged{nullptr};
std::atomic<UnlinkFunction> g_unlink{nullptr};
std::atomic<TempLogFunction> g_log{nullptr};
std::atomic<KeyJudgedHook> g_key_judged{nullptr};
std::atomic<KeyOpenFunction> g_key_open{nullptr};
}  // namespace
void set_sweep_judged_hook(SweepJudgedHook hook) noexcept { g_sweep_judged.store(hook); }
void set_unlink_function(UnlinkFunction function) noexcept { g_unlink.store(function); }
void set_log_function(TempLogFunction function) noexcept { g_log.store(function); }
void set_key_judged_hook(KeyJudgedHook hook) noexcept { g_key_judged.store(hook); }
void set_key_open_function(KeyOpenFunction function) noexcept { g_key_open.store(function); }
}  // namespace detail

namespace {
namespace tempfiles {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kSuffixLength = 6;
constexpr std::size_t kDigestSize = 32;

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

void close_fd(int& fd) noexcept {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

int unlink_at(int dir, const char* name, int flags) {
  if (auto f = detail::g_unlink.load()) return f(dir, name, flags);
  return ::unlinkat(dir, name, flags);
}

int key_open(int dir, const char* name, int flags) {
  if (auto f = detail::g_key_open.load()) return f(dir, name, flags);
  return ::openat(dir, name, flags);
}

void log_line(const std::string& line) {
  if (auto f = detail::g_log.load()) {
    f(line);
    return;
  }
  const std::string out = "quorel: " + line + "\n";
  (void)std::fwrite(out.data(), 1, out.size(), stderr);
}

// ---- The marking key ----

struct KeyState {
  std::mutex lock;
  std::optional<Key> key;
  // Keys of key files set aside that could still be read: they prove leftovers, never mark.
  std::vector<Key> older;
  std::optional<fs::path> app;
};

// Never destroyed: a sweep on a detached thread may still run while the process ends.
KeyState& key_state() {
  static KeyState& state = *new KeyState;
  return state;
}

Key key_current(std::optional<fs::path>* app = nullptr) {
  KeyState& s = key_state();
  std::lock_guard guard(s.lock);
  if (!s.key) {
    std::array<std::uint8_t, Key::kSize> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    s.key.emplace(std::span<const std::uint8_t, Key::kSize>(bytes));
    secure_wipe(bytes.data(), bytes.size());
  }
  if (app != nullptr) *app = s.app;
  return s.key->clone();
}

// Every key that may prove a marker: the one in use first.
std::vector<Key> keys_for_proof() {
  std::vector<Key> keys;
  keys.push_back(key_current());
  KeyState& s = key_state();
  std::lock_guard guard(s.lock);
  for (const auto& k : s.older) keys.push_back(k.clone());
  return keys;
}

// The marker's content: a keyed digest of the folder's inode number, so that a marker copied into
// another folder proves nothing.
Digest marker_digest(const Key& key, ino_t ino) {
  constexpr std::string_view kLabel = "quorel temp folder 1";
  std::array<std::uint8_t, kLabel.size() + 8> message{};
  std::copy(kLabel.begin(), kLabel.end(), message.begin());
  const auto number = static_cast<std::uint64_t>(ino);
  for (std::size_t i = 0; i < 8; ++i) message[kLabel.size() + i] = static_cast<std::uint8_t>(number >> (56 - 8 * i));
  return hmac_sha256_digest(key, message);
}

bool read_exact(int fd, std::uint8_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const auto got = ::pread(fd, out + done, n - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  std::uint8_t extra = 0;
  return ::pread(fd, &extra, 1, static_cast<off_t>(n)) == 0;
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// ---- Folders, checked ----

bool same_id(const struct stat& a, const struct stat& b) noexcept { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Which file system and which mount a folder belongs to. The mount id tells a bind mount of the
// same file system apart; it is compared only where the kernel reports it.
struct Mount {
  dev_t dev = 0;
  std::optional<std::uint64_t> id;
  bool same(const Mount& o) const {
    if (dev != o.dev) return false;
    if (id && o.id) return *id == *o.id;
    return true;
  }
};

std::optional<Mount> mount_of(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_MNT_ID, &sx) != 0) return std::nullopt;
  Mount m;
  m.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  if (sx.stx_mask & STATX_MNT_ID) m.id = sx.stx_mnt_id;
  return m;
}

// When a folder was made, where its file system keeps that. Inode numbers come back at once (ext4
// hands a freed one to the next folder made), so the number alone does not tell a folder we noted
// from a later one of the same name; its birth does. A time of 0 is one the file system never kept.
struct Birth {
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;
  auto operator<=>(const Birth&) const = default;
};

std::optional<Birth> birth_of(int fd) {
  struct statx sx {};
  if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0 || (sx.stx_mask & STATX_BTIME) == 0 ||
      (sx.stx_btime.tv_sec == 0 && sx.stx_btime.tv_nsec == 0))
    return std::nullopt;
  return Birth{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
}

// One listing of the open folder `fd`, read to its end before anything is removed: the names
// other than "." and ".." that `keep` accepts.
template <class Keep>
std::optional<std::vector<std::string>> names_of(int fd, Keep keep) {
  const int own = ::dup(fd);
  if (own < 0) return std::nullopt;
  DIR* dir = ::fdopendir(own);
  if (dir == nullptr) {
    ::close(own);
    return std::nullopt;
  }
  // Read from the start, whoever read this descriptor before.
  ::rewinddir(dir);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view n = entry->d_name;
    if (n != "." && n != ".." && keep(n)) names.emplace_back(n);
    errno = 0;
  }
  const bool complete = errno == 0;
  ::closedir(dir);
  if (!complete) return std::nullopt;
  return names;
}

// ---- The marking key's file ----

// What lies at the key file's name.
struct KeyFile {
  enum class State { Missing, Usable, Unusable, Unknown } state = State::Unknown;
  std::optional<Key> key;
  const char* why = "";  // for Unusable, in the log line
  struct stat id {};     // what was judged (for Unusable)
};

// Reads the key file: a regular file of this user holding exactly the key. Unusable is said only
// of what no retry could mend; a failure that may pass (no descriptors, no memory) is Unknown.
KeyFile key_file_read(int folder) {
  KeyFile out;
  const std::string name(kTempKeyFileName);
  if (::fstatat(folder, name.c_str(), &out.id, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) out.state = KeyFile::State::Missing;
    return out;
  }
  out.state = KeyFile::State::Unusable;
  if (S_ISLNK(out.id.st_mode)) {
    out.why = "è un collegamento";
    return out;
  }
  if (!S_ISREG(out.id.st_mode)) {
    out.why = S_ISDIR(out.id.st_mode) ? "è una cartella" : "non è un file normale";
    return out;
  }
  if (out.id.st_uid != ::geteuid()) {
    out.why = "è di un altro utente";
    return out;
  }
  const int fd = key_open(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == EACCES || errno == EPERM) {
      out.why = "non si può leggere";
    } else if (errno == ENOENT) {
      out.state = KeyFile::State::Missing;
    } else {
      out.state = KeyFile::State::Unknown;
    }
    return out;
  }
  struct stat st {};
  std::array<std::uint8_t, Key::kSize> bytes{};
  if (::fstat(fd, &st) != 0 || !same_id(st, out.id)) {
    out.state = KeyFile::State::Unknown;  // replaced meanwhile: judged again by the caller
  } else if (st.st_size != static_cast<off_t>(Key::kSize)) {
    out.why = st.st_size == 0 ? "è vuota" : st.st_size < static_cast<off_t>(Key::kSize) ? "è troppo corta" : "è troppo lunga";
  } else if (read_exact(fd, bytes.data(), bytes.size())) {
    out.state = KeyFile::State::Usable;
    out.key.emplace(std::span<const std::uint8_t, Key::kSize>(bytes));
  } else {
    out.state = KeyFile::State::Unknown;
  }
  secure_wipe(bytes.data(), bytes.size());
  ::close(fd);
  return out;
}

constexpr std::string_view kAsideInfix = ".aside-";
constexpr std::string_view kNewInfix = ".new-";

std::string random_suffix() {
  std::string out;
  std::uint8_t pool[16];
  while (out.size() < kSuffixLength) {
    randombytes_buf(pool, sizeof pool);
    for (const std::uint8_t b : pool) {
      // 248 = 4 * 62: rejecting the rest keeps every character equally likely.
      if (b < 248 && out.size() < kSuffixLength) out += kAlphabet[b % kAlphabet.size()];
    }
  }
  return out;
}

// Renames without replacing; where the file system has no such rename, a plain one, the name
// having been found free (the caller holds the key lock where there is one).
int rename_new(int folder, const char* from, const char* to) {
  if (::renameat2(folder, from, folder, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  struct stat st {};
  if (::fstatat(folder, to, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(folder, from, folder, to);
}

// Moves the unusable key file judged as `judged` out of the way, under a name never read as the
// key again. Answers the new name, or empty when it could not be moved.
std::string key_file_set_aside(int folder, const struct stat& judged) {
  const std::string name(kTempKeyFileName);
  char stamp[32] = "0";
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  if (::gmtime_r(&t, &tm) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string aside = name + std::string(kAsideInfix) + stamp + "-" + random_suffix();
  if (rename_new(folder, name.c_str(), aside.c_str()) != 0) return {};
  struct stat moved {};
  if (::fstatat(folder, aside.c_str(), &moved, AT_SYMLINK_NOFOLLOW) == 0 && !same_id(moved, judged)) {
    // Another start replaced it between our judging and our rename: put its file back.
    (void)rename_new(folder, aside.c_str(), name.c_str());
    return {};
  }
  return aside;
}

// Writes a new key file whole before it takes the name, so that no crash can leave a short one
// there: an unnamed file linked once complete, else a named one beside it linked or renamed into
// place. A key already there (another start's) is kept.
std::error_code key_file_make(int folder) {
  std::array<std::uint8_t, Key::kSize> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  const std::string name(kTempKeyFileName);
  std::error_code failed;
  const auto written = [&](int fd) { return ::fchmod(fd, 0600) == 0 && write_all(fd, bytes) && ::fsync(fd) == 0; };
  int fd = ::openat(folder, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (!written(fd)) {
      failed = errno_code(errno);
    } else {
      const std::string proc = "/proc/self/fd/" + std::to_string(fd);
      if (::linkat(AT_FDCWD, proc.c_str(), folder, name.c_str(), AT_SYMLINK_FOLLOW) != 0 &&
          ::linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) != 0 && errno != EEXIST)
        failed = errno_code(errno);
    }
  } else {
    const std::string part = name + std::string(kNewInfix) + random_suffix();
    fd = ::openat(folder, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      failed = errno_code(errno);
    } else {
      if (!written(fd)) {
        failed = errno_code(errno);
      } else if (::linkat(folder, part.c_str(), folder, name.c_str(), 0) != 0 && errno != EEXIST &&
                 rename_new(folder, part.c_str(), name.c_str()) != 0 && errno != EEXIST) {
        failed = errno_code(errno);
      }
      (void)::unlinkat(folder, part.c_str(), 0);
    }
  }
  secure_wipe(bytes.data(), bytes.size());
  close_fd(fd);
  if (!failed) (void)::fsync(folder);
  return failed;
}

// The keys of the key files set aside that still read as keys (a link to a key file of ours, as
// a dotfile manager makes), newest first, a few at most.
std::vector<Key> key_files_aside_read(int folder) {
  constexpr std::size_t kMostAside = 8;
  std::vector<Key> keys;
  const std::string prefix = std::string(kTempKeyFileName) + std::string(kAsideInfix);
  const int own = ::dup(folder);
  DIR* dir = own >= 0 ? ::fdopendir(own) : nullptr;
  if (dir == nullptr) {
    if (own >= 0) ::close(own);
    return keys;
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::string_view(entry->d_name).starts_with(prefix)) names.emplace_back(entry->d_name);
  }
  ::closedir(dir);
  std::sort(names.rbegin(), names.rend());
  for (const auto& n : names) {
    if (keys.size() == kMostAside) break;
    struct stat st {};
    if (::fstatat(folder, n.c_str(), &st, 0) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        st.st_size != static_cast<off_t>(Key::kSize))
      continue;
    const int fd = ::openat(folder, n.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {};
    std::array<std::uint8_t, Key::kSize> bytes{};
    if (::fstat(fd, &opened) == 0 && same_id(opened, st) && read_exact(fd, bytes.data(), bytes.size()))
      keys.emplace_back(std::span<const std::uint8_t, Key::kSize>(bytes));
    secure_wipe(bytes.data(), bytes.size());
    ::close(fd);
  }
  return keys;
}

// Removes the halves of key files that a crash left before their link (only under the key lock:
// no other start is writing one then).
void key_file_parts_remove(int folder) {
  const std::string prefix = std::string(kTempKeyFileName) + std::string(kNewInfix);
  auto parts = names_of(folder, [&](std::string_view n) { return n.starts_with(prefix); });
  for (const auto& n : parts ? *parts : std::vector<std::string>{}) (void)::unlinkat(folder, n.c_str(), 0);
}

bool temp_name(std::string_view name) {
  if (name.size() != kTempPrefix.size() + kSuffixLength || !name.starts_with(kTempPrefix)) return false;
  const auto rest = name.substr(kTempPrefix.size());
  return std::all_of(rest.begin(), rest.end(), [](char c) { return kAlphabet.find(c) != std::string_view::npos; });
}

// Opens `name` of `parent` as a folder without following a link, provided it is the folder that
// was judged (same device and inode), of this user, on `mount`.
int open_judged(int parent, const char* name, const struct stat& judged, const Mount& mount) {
  int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  const auto m = mount_of(fd);
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode) || !same_id(st, judged) || st.st_uid != ::geteuid() || !m ||
      !m->same(mount))
    close_fd(fd);
  return fd;
}

// Empties the open folder `top` (identity `top_id`) at any depth, the top level's marker excepted.
// Each folder is listed once; a subfolder is entered only after it was opened without following a
// link and found to be the one the listing showed, of this user, on `mount`. One descriptor is held
// at a time: the walk climbs back through "..", checked against the identity noted on the way down.
// Answers whether everything went.
bool tree_empty(int top, const struct stat& top_id, const Mount& mount) {
  struct Frame {
    struct stat id;
    std::string name;  // in the folder above
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  int cur = ::dup(top);
  if (cur < 0) return false;
  auto first = names_of(cur, [](std::string_view) { return true; });
  if (!first) {
    ::close(cur);
    return false;
  }
  std::vector<Frame> stack;
  stack.push_back({top_id, {}, std::move(*first), 0});
  bool ok = true;
  for (;;) {
    Frame& here = stack.back();
    if (here.next < here.names.size()) {
      const std::string& n = here.names[here.next++];
      if (stack.size() == 1 && n == kTempMarkerName) continue;  // the marker goes last
      if (unlink_at(cur, n.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR && errno != EPERM) {
        ok = false;
        continue;
      }
      struct stat judged {};
      if (::fstatat(cur, n.c_str(), &judged, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(judged.st_mode)) {
        ok = false;
        continue;
      }
      if (auto hook = detail::g_sweep_judged.load()) hook(cur, n);
      const int sub = open_judged(cur, n.c_str(), judged, mount);
      auto names = sub >= 0 ? names_of(sub, [](std::string_view) { return true; }) : std::nullopt;
      if (!names) {
        if (sub >= 0) ::close(sub);
        ok = false;
        continue;
      }
      std::string name = n;  // `here` may move with the stack
      ::close(cur);
      cur = sub;
      stack.push_back({judged, std::move(name), std::move(*names), 0});
      continue;
    }
    if (stack.size() == 1) break;
    // This level is done: climb, and remove it from the level above.
    const int up = ::openat(cur, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(cur);
    cur = up;
    struct stat up_id {};
    if (up < 0 || ::fstat(up, &up_id) != 0 || !same_id(up_id, stack[stack.size() - 2].id)) {
      if (up >= 0) ::close(up);
      return false;  // moved meanwhile: the way back is lost
    }
    const Frame done = std::move(stack.back());
    stack.pop_back();
    struct stat named {};
    if (::fstatat(up, done.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_id(named, done.id) ||
        ::unlinkat(up, done.name.c_str(), AT_REMOVEDIR) != 0)
      ok = false;
  }
  ::close(cur);
  return ok;
}

// Writes the marker of the folder `dir` (inode `ino`) anew, unheld: for a folder that could not be
// removed whole, so that a later sweep still finds it ours.
void temp_folder_remark(int dir, ino_t ino) {
  int marker = ::openat(dir, std::string(kTempMarkerName).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (marker < 0) return;
  if (!write_all(marker, marker_digest(key_current(), ino))) (void)unlink_at(dir, std::string(kTempMarkerName).c_str(), 0);
  ::close(marker);
}

// Removes the temporary folder `name` of `parent`, open as `dir` and checked already, its marker
// open and locked as `marker`: its contents, then its marker, then the folder, provided the name
// still holds it. (Between that last check and the removal only an empty folder could take the
// name, and rmdir removes nothing else.)
bool temp_folder_remove(int parent, const std::string& name, int dir, const struct stat& id, const Mount& mount,
                        int& marker) {
  if (!tree_empty(dir, id, mount)) return false;
  // Closed before it is unlinked: FUSE and NFS keep a file still open under a hidden name
  // (".fuse_hidden…", ".nfs…"), which would keep the folder from going.
  close_fd(marker);
  (void)unlink_at(dir, std::string(kTempMarkerName).c_str(), 0);
  const auto remove_named = [&] {
    struct stat named {};
    if (::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !same_id(named, id)) return false;
    return ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
  };
  if (remove_named()) return true;
  // Such a hidden file also stays while anyone else has it open (a sweep looking at the marker), or
  // until the file system has seen our close: it goes by itself then, or is taken like any file.
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds && (errno == ENOTEMPTY || errno == EEXIST); ++round) {
    const timespec pause{0, (1L << round) * 1'000'000L};
    ::nanosleep(&pause, nullptr);
    if (!tree_empty(dir, id, mount)) break;
    if (remove_named()) return true;
  }
  // Still there: marked again, so the next sweep of this place takes it once the file is let go.
  temp_folder_remark(dir, id.st_ino);
  return false;
}

std::int64_t unix_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec);
}

// ---- The record of places to sweep ----

std::string place_entry_name(const std::string& folder) {
  std::array<unsigned char, 16> hash{};
  crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(folder.data()), folder.size(),
                     nullptr, 0);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const auto b : hash) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

int places_open(const fs::path& app, bool make) {
  const fs::path places = app / kTempPlacesFolderName;
  if (make && ::mkdir(places.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  int fd = ::open(places.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid())) close_fd(fd);
  return fd;
}

// Notes `folder` (absolute) in the record; best effort.
void place_note(const fs::path& app, const std::string& folder) {
  int places = places_open(app, true);
  if (places < 0) return;
  const std::string entry = place_entry_name(folder);
  int fd = ::openat(places, entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    (void)write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(folder.data()), folder.size()));
    ::close(fd);
  }
  ::close(places);
}

// A temporary folder made to hold a secret (a copy of an export, an Emergency Kit) is noted one by
// one too: "<place entry>-<its six letters>", holding "<device> <inode>", then " <seconds>
// <nanoseconds>" of its birth where the file system keeps it, a line feed and its place. The record
// proves it ours at the next start even when the key that marked it was lost since (a key file
// truncated or replaced): the record lies in the application folder as the key does, and binds the
// folder's identity as the marker does. Records of earlier versions hold no birth.
constexpr std::size_t kPlaceEntrySize = 32;
constexpr std::size_t kFolderEntrySize = kPlaceEntrySize + 1 + kSuffixLength;

std::string folder_entry_name(const std::string& place, std::string_view temp_name) {
  return place_entry_name(place) + "-" + std::string(temp_name.substr(kTempPrefix.size()));
}

std::string folder_note(const fs::path& app, const std::string& place, std::string_view temp_name, const struct stat& id,
                        const std::optional<Birth>& birth) {
  int places = places_open(app, true);
  if (places < 0) return {};
  const std::string entry = folder_entry_name(place, temp_name);
  std::string text = std::to_string(static_cast<std::uint64_t>(id.st_dev));
  text.append(" ").append(std::to_string(static_cast<std::uint64_t>(id.st_ino)));
  if (birth) text.append(" ").append(std::to_string(birth->sec)).append(" ").append(std::to_string(birth->nsec));
  text.append("\n").append(place);
  int fd = ::openat(places, entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  const bool written = fd >= 0 && write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  close_fd(fd);
  ::close(places);
  return written ? entry : std::string();
}

void folder_note_drop(const fs::path& app, const std::string& entry) {
  const int places = places_open(app, false);
  if (places < 0) return;
  (void)::unlinkat(places, entry.c_str(), 0);
  ::close(places);
}

std::string absolute_text(const fs::path& folder) {
  std::error_code ec;
  auto abs = fs::absolute(folder.empty() ? fs::path(".") : folder, ec);
  return ec ? std::string() : abs.lexically_normal().string();
}

struct SweepCount {
  std::size_t removed = 0;
  std::size_t held = 0;  // ours, but in use
};

// Whether the open marker `marker` of the folder with inode `ino` was written under one of `keys`.
bool marker_proves(int marker, ino_t ino, std::span<const Key> keys) {
  struct stat mst {};
  std::array<std::uint8_t, kDigestSize> seen{};
  const bool readable = marker >= 0 && ::fstat(marker, &mst) == 0 && S_ISREG(mst.st_mode) && mst.st_uid == ::geteuid() &&
                        mst.st_nlink == 1 && mst.st_size == static_cast<off_t>(kDigestSize) &&
                        read_exact(marker, seen.data(), seen.size());
  return readable && std::any_of(keys.begin(), keys.end(), [&](const Key& key) {
           return ct_equal(std::span<const std::uint8_t>(seen), marker_digest(key, ino));
         });
}

SweepCount sweep_folder(const fs::path& folder, std::int64_t min_age_seconds, std::int64_t now) {
  SweepCount count;
  const int parent = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (parent < 0) return count;
  const auto mount = mount_of(parent);
  auto names = mount ? names_of(parent, temp_name) : std::nullopt;
  if (!names || names->empty()) {
    ::close(parent);
    return count;
  }
  const std::vector<Key> keys = keys_for_proof();
  const uid_t me = ::geteuid();
  for (const auto& name : *names) {
    struct stat judged {};
    if (::fstatat(parent, name.c_str(), &judged, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(judged.st_mode) || judged.st_uid != me) continue;
    const std::int64_t age = std::max<std::int64_t>(0, now - static_cast<std::int64_t>(judged.st_mtim.tv_sec));
    if (age < min_age_seconds) continue;
    if (auto hook = detail::g_sweep_judged.load()) hook(parent, name);
    int dir = open_judged(parent, name.c_str(), judged, *mount);
    if (dir < 0) continue;
    int marker = ::openat(dir, std::string(kTempMarkerName).c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (marker_proves(marker, judged.st_ino, keys)) {
      if (::flock(marker, LOCK_EX | LOCK_NB) == 0) {
        if (temp_folder_remove(parent, name, dir, judged, *mount, marker)) ++count.removed;
      } else {
        ++count.held;  // in use, or on a file system without locks: left alone either way
      }
    }
    close_fd(marker);
    close_fd(dir);
  }
  ::close(parent);
  return count;
}

// Reads a record entry of `records`: a regular file of this user, not empty, 64 KiB at most. `id`
// receives what the entry is (its last change tells when it was written).
std::string record_read(int records, const std::string& entry, struct stat* id = nullptr) {
  std::string text;
  const int fd = ::openat(records, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_size > 0 && st.st_size <= 65536) {
    text.resize(static_cast<std::size_t>(st.st_size));
    if (!read_exact(fd, reinterpret_cast<std::uint8_t*>(text.data()), text.size())) text.clear();
    if (id != nullptr) *id = st;
  }
  ::close(fd);
  return text;
}

// What a record entry of a folder says of it.
struct NotedFolder {
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::optional<Birth> birth;  // absent in records of earlier versions and where no birth is kept
  struct stat entry {};        // the entry itself
};

// The entry's first line: "<device> <inode>" or "<device> <inode> <seconds> <nanoseconds>", decimal.
bool noted_parse(std::string_view line, NotedFolder& out) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const auto end = line.find(' ');
    fields.push_back(line.substr(0, end));
    line = end == std::string_view::npos ? std::string_view() : line.substr(end + 1);
  }
  if (fields.size() != 2 && fields.size() != 4) return false;
  const auto number = [](std::string_view f, auto& value) {
    const auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), value);
    return !f.empty() && ec == std::errc() && end == f.data() + f.size();
  };
  if (!number(fields[0], out.dev) || !number(fields[1], out.ino)) return false;
  if (fields.size() == 4) {
    Birth b;
    if (!number(fields[2], b.sec) || !number(fields[3], b.nsec) || b.nsec >= 1'000'000'000u) return false;
    out.birth = b;
  }
  return true;
}

enum class ByRecord { Gone, Removed, Held, Kept };

// Whether the folder open as `dir`, with the device and inode noted, is the very folder noted.
enum class Noted { Same, Other, Unknown };
Noted noted_same(int dir, const NotedFolder& noted) {
  const auto birth = birth_of(dir);
  if (!birth) return Noted::Unknown;
  if (noted.birth) return *birth == *noted.birth ? Noted::Same : Noted::Other;
  // A record without a birth: the folder noted was made before its entry was written. The two
  // times are compared only on one file system, so under one clock.
  const struct stat& e = noted.entry;
  if (e.st_dev != static_cast<dev_t>(noted.dev)) return Noted::Unknown;
  const Birth written{static_cast<std::int64_t>(e.st_mtim.tv_sec), static_cast<std::uint32_t>(e.st_mtim.tv_nsec)};
  return *birth <= written ? Noted::Same : Noted::Other;
}

// Removes the temporary folder `name` of `place` that a record entry notes, whatever key marked
// it: only if the name still holds that very folder (device, inode and birth), of this user, and
// nobody holds its marker. Where its birth cannot tell, the folder goes only if its marker proves
// it ours, as in any sweep: a later folder given the same inode must never go for our record.
ByRecord folder_remove_by_record(const std::string& place, const std::string& name, const NotedFolder& noted) {
  const int parent = ::open(place.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (parent < 0) return errno == ENOENT || errno == ENOTDIR ? ByRecord::Gone : ByRecord::Kept;
  ByRecord result = ByRecord::Kept;
  struct stat judged {};
  const auto mount = mount_of(parent);
  if (::fstatat(parent, name.c_str(), &judged, AT_SYMLINK_NOFOLLOW) != 0) {
    result = errno == ENOENT ? ByRecord::Gone : ByRecord::Kept;
  } else if (!S_ISDIR(judged.st_mode) || judged.st_uid != ::geteuid() ||
             static_cast<std::uint64_t>(judged.st_dev) != noted.dev || static_cast<std::uint64_t>(judged.st_ino) != noted.ino) {
    result = ByRecord::Gone;  // not the folder noted: never ours to touch
  } else if (mount) {
    if (auto hook = detail::g_sweep_judged.load()) hook(parent, name);
    int dir = open_judged(parent, name.c_str(), judged, *mount);
    // Held open from here on, the inode cannot pass to another folder before the removal.
    const Noted same = dir >= 0 ? noted_same(dir, noted) : Noted::Unknown;
    if (same == Noted::Other) {
      result = ByRecord::Gone;  // the inode came back to a later folder: ours went
    } else if (dir >= 0) {
      int marker = ::openat(dir, std::string(kTempMarkerName).c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      struct stat mst {};
      if (marker >= 0 && (::fstat(marker, &mst) != 0 || !S_ISREG(mst.st_mode))) close_fd(marker);
      if (same == Noted::Unknown && !marker_proves(marker, judged.st_ino, keys_for_proof())) {
        result = ByRecord::Kept;
      } else if (marker >= 0 && ::flock(marker, LOCK_EX | LOCK_NB) != 0) {
        result = ByRecord::Held;
      } else {
        result = temp_folder_remove(parent, name, dir, judged, *mount, marker) ? ByRecord::Removed : ByRecord::Kept;
      }
      close_fd(marker);
    }
    close_fd(dir);
  }
  ::close(parent);
  return result;
}

// The folders noted one by one: each entry dropped once its folder is gone or no longer the one noted.
void folders_by_record_sweep(int records) {
  auto entries = names_of(records, [](std::string_view n) { return n.size() == kFolderEntrySize && n[kPlaceEntrySize] == '-'; });
  for (const auto& entry : entries ? *entries : std::vector<std::string>{}) {
    NotedFolder noted;
    const std::string text = record_read(records, entry, &noted.entry);
    const auto line_end = text.find('\n');
    std::string place;
    bool parsed = false;
    if (line_end != std::string::npos) {
      place = text.substr(line_end + 1);
      parsed = noted_parse(std::string_view(text).substr(0, line_end), noted);
    }
    const std::string name = std::string(kTempPrefix) + entry.substr(kPlaceEntrySize + 1);
    if (!parsed || place.empty() || !temp_name(name) || folder_entry_name(place, name) != entry) {
      (void)::unlinkat(records, entry.c_str(), 0);
      continue;
    }
    const ByRecord result = folder_remove_by_record(place, name, noted);
    if (result == ByRecord::Gone || result == ByRecord::Removed) (void)::unlinkat(records, entry.c_str(), 0);
  }
}

}  // namespace tempfiles
}  // namespace

using namespace tempfiles;

// ---- The key ----

std::error_code temp_key_load(const fs::path& app_folder) {
  int folder = ::open(app_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return errno_code(errno);
  KeyFile found = key_file_read(folder);
  std::error_code failed;
  if (found.state != KeyFile::State::Usable) {
    // Starts that find no usable key take turns, so that they all end with the same new one. Where
    // the file system has no locks they go on without: the set-aside check below still keeps one
    // start from moving another's new key away unseen.
    int lock = ::openat(folder, std::string(kTempKeyLockName).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    const bool locked = lock >= 0 && ::flock(lock, LOCK_EX) == 0;
    if (locked) key_file_parts_remove(folder);
    for (int round = 0; round < 4 && found.state != KeyFile::State::Usable; ++round) {
      found = key_file_read(folder);
      if (found.state == KeyFile::State::Unusable) {
        if (auto hook = detail::g_key_judged.load()) hook();
        const std::string aside = key_file_set_aside(folder, found.id);
        if (aside.empty()) {
          failed = errno_code(errno != 0 ? errno : EIO);
          log_line("la chiave dei file temporanei " + std::string(kTempKeyFileName) + " " + found.why +
                   " e non si può mettere da parte");
          continue;
        }
        log_line("la chiave dei file temporanei " + std::string(kTempKeyFileName) + " " + found.why +
                 ": messa da parte come " + aside + " e sostituita");
        found.state = KeyFile::State::Missing;
      }
      if (found.state == KeyFile::State::Missing) {
        failed = key_file_make(folder);
        if (!failed) found = key_file_read(folder);
      }
    }
    close_fd(lock);
    if (found.state == KeyFile::State::Usable) failed = {};
    else if (!failed) failed = errno_code(EINVAL);
  }
  std::vector<Key> older = key_files_aside_read(folder);
  ::close(folder);
  KeyState& s = key_state();
  std::lock_guard guard(s.lock);
  s.app = app_folder;
  s.older = std::move(older);
  if (found.key) s.key = std::move(found.key);
  return failed;
}

// ---- TempDir ----

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::move(other.path_)),
      parent_fd_(std::exchange(other.parent_fd_, -1)),
      dir_fd_(std::exchange(other.dir_fd_, -1)),
      marker_fd_(std::exchange(other.marker_fd_, -1)),
      dev_(other.dev_),
      ino_(other.ino_),
      noted_(std::move(other.noted_)),
      app_(std::move(other.app_)) {
  other.path_.clear();
  other.noted_.clear();
  other.app_.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    other.path_.clear();
    parent_fd_ = std::exchange(other.parent_fd_, -1);
    dir_fd_ = std::exchange(other.dir_fd_, -1);
    marker_fd_ = std::exchange(other.marker_fd_, -1);
    dev_ = other.dev_;
    ino_ = other.ino_;
    noted_ = std::move(other.noted_);
    app_ = std::move(other.app_);
    other.noted_.clear();
    other.app_.clear();
  }
  return *this;
}

void TempDir::close_all() noexcept {
  close_fd(marker_fd_);  // the lock goes with it
  close_fd(dir_fd_);
  close_fd(parent_fd_);
  path_.clear();
  noted_.clear();
  app_.clear();
}

void TempDir::release() noexcept {
  if (dir_fd_ >= 0 && parent_fd_ >= 0) {
    try {
      struct stat id {};
      id.st_dev = dev_;
      id.st_ino = ino_;
      const auto mount = mount_of(dir_fd_);
      if (mount && temp_folder_remove(parent_fd_, path_.filename().string(), dir_fd_, id, *mount, marker_fd_) &&
          !noted_.empty())
        folder_note_drop(app_, noted_);
    } catch (...) {
    }
  }
  close_all();
}

void temp_dir_abandon(TempDir& dir) noexcept { dir.close_all(); }

TempResult<TempDir> TempDir::create(const fs::path& folder, TempRemember remember) {
  const fs::path where = folder.empty() ? fs::path(".") : folder;
  TempDir made;
  made.parent_fd_ = ::open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (made.parent_fd_ < 0) return std::unexpected(errno_code(errno));
  std::optional<fs::path> app;
  const Key key = key_current(&app);
  for (std::uint32_t attempt = 0; attempt < 65536; ++attempt) {
    std::string name(kTempPrefix);
    std::uint8_t pool[16];
    while (name.size() < kTempPrefix.size() + kSuffixLength) {
      randombytes_buf(pool, sizeof pool);
      for (const std::uint8_t b : pool) {
        // 248 = 4 * 62: rejecting the rest keeps every character equally likely.
        if (b < 248 && name.size() < kTempPrefix.size() + kSuffixLength) name += kAlphabet[b % kAlphabet.size()];
      }
    }
    if (::mkdirat(made.parent_fd_, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(errno_code(errno));
    }
    made.path_ = where / name;
    made.dir_fd_ = ::openat(made.parent_fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (made.dir_fd_ < 0 || ::fstat(made.dir_fd_, &st) != 0 || st.st_uid != ::geteuid()) {
      const int e = errno != 0 ? errno : EIO;
      (void)::unlinkat(made.parent_fd_, name.c_str(), AT_REMOVEDIR);
      made.close_all();
      return std::unexpected(errno_code(e));
    }
    made.dev_ = st.st_dev;
    made.ino_ = st.st_ino;
    // The umask must not take our own bits away.
    (void)::fchmod(made.dir_fd_, 0700);
    made.marker_fd_ = ::openat(made.dir_fd_, std::string(kTempMarkerName).c_str(),
                               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Held before it is marked: a sweep finds it either unmarked or held, never free and ours.
    // Where the file system has no locks the folder is still made; sweeps then leave it alone.
    if (made.marker_fd_ >= 0) (void)::flock(made.marker_fd_, LOCK_EX);
    if (made.marker_fd_ < 0 || !write_all(made.marker_fd_, marker_digest(key, st.st_ino))) {
      const int e = errno != 0 ? errno : EIO;
      made.release();
      return std::unexpected(errno_code(e));
    }
    // Noted once it is marked and held, so a start sweeping that place meanwhile sees it in use.
    if (remember == TempRemember::Yes && app) {
      if (const auto text = absolute_text(where); !text.empty()) {
        place_note(*app, text);
        made.noted_ = folder_note(*app, text, name, st, birth_of(made.dir_fd_));
        if (!made.noted_.empty()) made.app_ = *app;
      }
    }
    return made;
  }
  return std::unexpected(errno_code(EEXIST));
}

// ---- TempFile ----

TempFile::TempFile(TempFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      name_(std::move(other.name_)),
      target_(std::move(other.target_)),
      fd_(std::exchange(other.fd_, -1)) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    close_fd(fd_);
    dir_ = std::move(other.dir_);
    name_ = std::move(other.name_);
    target_ = std::move(other.target_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TempFile::~TempFile() { close_fd(fd_); }

TempResult<TempFile> TempFile::create(const fs::path& target, TempRemember remember) {
  TempFile file;
  file.name_ = target.filename().string();
  if (file.name_.empty() || file.name_ == "." || file.name_ == "..") return std::unexpected(errno_code(EINVAL));
  auto dir = TempDir::create(target.parent_path(), remember);
  if (!dir) return std::unexpected(dir.error());
  file.dir_ = std::move(*dir);
  file.target_ = target;
  // A fresh name in a fresh folder of ours: nothing (a FIFO, a link) can lie there before us.
  file.fd_ = ::openat(file.dir_.fd(), file.name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file.fd_ < 0 || ::fchmod(file.fd_, 0600) != 0) return std::unexpected(errno_code(errno));
  return file;
}

TempResult<void> TempFile::write(std::span<const std::uint8_t> bytes) {
  if (fd_ < 0) return std::unexpected(errno_code(EBADF));
  if (!write_all(fd_, bytes)) return std::unexpected(errno_code(errno));
  return {};
}

TempResult<void> TempFile::write(std::string_view bytes) {
  return write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

TempResult<void> TempFile::commit(SyncFunction sync) { return place(sync, true); }
TempResult<void> TempFile::commit_new(SyncFunction sync) { return place(sync, false); }

TempResult<void> TempFile::place(SyncFunction sync, bool replace) {
  if (fd_ < 0) return std::unexpected(errno_code(EBADF));
  const auto flush = [sync](int fd) { return sync != nullptr ? sync(fd) : ::fsync(fd); };
  // On the disk before the rename, so a crash never leaves a renamed but empty file.
  if (flush(fd_) != 0) return std::unexpected(errno_code(errno));
  if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(errno_code(errno));
  const std::string target_name = target_.filename().string();
  const int from = dir_.fd();
  const int to = dir_.parent_fd_;
  if (replace) {
    if (::renameat(from, name_.c_str(), to, target_name.c_str()) != 0) return std::unexpected(errno_code(errno));
  } else if (::renameat2(from, name_.c_str(), to, target_name.c_str(), RENAME_NOREPLACE) != 0) {
    // A file system without the no-replace rename: a hard link is refused just as atomically.
    const int e = errno;
    if (e != EINVAL && e != ENOSYS) return std::unexpected(errno_code(e));
    if (::linkat(from, name_.c_str(), to, target_name.c_str(), 0) != 0) return std::unexpected(errno_code(errno));
    (void)::unlinkat(from, name_.c_str(), 0);
  }
  // The new name on the disk too; the file is in place already, so a failure here is not the write's.
  (void)flush(to);
  dir_.release();
  return {};
}

// ---- Sweeps ----

std::size_t temp_sweep(const fs::path& folder, std::int64_t min_age_seconds) {
  return temp_sweep_at(folder, min_age_seconds, unix_now());
}

std::size_t temp_sweep_at(const fs::path& folder, std::int64_t min_age_seconds, std::int64_t now) {
  try {
    return sweep_folder(folder, min_age_seconds, now).removed;
  } catch (...) {
    return 0;
  }
}

void temp_places_sweep(std::span<const TempSweepPlace> places) {
  try {
    const std::int64_t now = unix_now();
    for (const auto& place : places) (void)sweep_folder(place.folder, place.min_age_seconds, now);
    std::optional<fs::path> app;
    (void)key_current(&app);
    if (!app) return;
    const int records = places_open(*app, false);
    if (records < 0) return;
    folders_by_record_sweep(records);
    auto entries = names_of(records, [](std::string_view n) { return n.size() == kPlaceEntrySize; });
    for (const auto& entry : entries ? *entries : std::vector<std::string>{}) {
      std::string folder;
      if (const int fd = ::openat(records, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC); fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= 65536) {
          folder.resize(static_cast<std::size_t>(st.st_size));
          if (!read_exact(fd, reinterpret_cast<std::uint8_t*>(folder.data()), folder.size())) folder.clear();
        }
        ::close(fd);
      }
      // Dropped first: a temporary made there from now on notes the place again itself.
      (void)::unlinkat(records, entry.c_str(), 0);
      if (folder.empty() || place_entry_name(folder) != entry) continue;
      if (sweep_folder(folder, 0, now).held > 0) place_note(*app, folder);
    }
    ::close(records);
  } catch (...) {
  }
}

}  // namespace quorel::core
