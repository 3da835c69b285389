#pragma once
// Temporary files: the writing side and the sweeping side in one place.
//
// Whatever the program writes before it is complete lies in a temporary folder of its own beside
// the target: ".quorel-tmp-" and six letters or digits, mode 0700. The folder holds a marker file,
// ".quorel-temp", whose content is a keyed digest of the folder's inode number under a key kept in
// the application folder; the maker holds the marker locked (flock) for as long as the folder is in
// use. A sweep removes a folder only when its marker proves it ours and nobody holds it: a folder
// of someone else's renamed to our name is never taken, whatever its owner or age. Removal goes
// through descriptors opened without following links, each level checked to be the folder that was
// judged (device, inode, owner) before anything in it goes, and never enters another mount.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace quorel::core {

inline constexpr std::string_view kTempPrefix = ".quorel-tmp-";
// The marker inside each temporary folder.
inline constexpr std::string_view kTempMarkerName = ".quorel-temp";
// In the application folder: the marking key (0600) and the record of folders to sweep at start.
inline constexpr std::string_view kTempKeyFileName = "temp-files.key";
inline constexpr std::string_view kTempPlacesFolderName = "temp-places";
// Held (flock) by a start that finds the key file missing or unusable, while it mends it.
inline constexpr std::string_view kTempKeyLockName = "temp-files.lock";

template <class T>
using TempResult = std::expected<T, std::error_code>;

// Takes the marking key from `app_folder`, making it there (0600) when it is missing, and keeps the
// folder for the record of places to sweep. A key file that cannot be used (empty, of another
// length, a link, not a regular file, another user's, unreadable) is set aside under a name of its
// own, never used to mark again, and replaced, with a log line; a set-aside file that still reads
// as a key of ours only proves leftovers. Until then, or when the folder itself cannot be used, the
// process marks with a key of its own: its leftovers can then be swept by itself only, never wrongly.
std::error_code temp_key_load(const std::filesystem::path& app_folder);

// Whether the folder the temporary lies in is noted in the application folder, so that the next
// start sweeps it (for folders no start would otherwise visit, such as an export's). The temporary
// folder itself is noted too, with its birth time, so that the next start removes it even if the
// key that marked it was lost meanwhile: for whatever holds a secret. A later folder given the same
// name and inode is told apart by its birth; where the file system keeps no birth times, the
// record alone proves nothing and the marker must.
enum class TempRemember : bool { No, Yes };

// A marked temporary folder, held by this process: releasing it removes it with everything inside.
class TempDir {
 public:
  // Creates it in `folder` ("." when empty). Taken names are retried.
  static TempResult<TempDir> create(const std::filesystem::path& folder, TempRemember remember = TempRemember::No);

  TempDir() noexcept = default;
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&& other) noexcept;
  TempDir& operator=(TempDir&& other) noexcept;
  ~TempDir() { release(); }

  const std::filesystem::path& path() const noexcept { return path_; }
  // The folder itself, open; -1 once released.
  int fd() const noexcept { return dir_fd_; }
  // Removes the folder now (failures ignored); later calls do nothing.
  void release() noexcept;

 private:
  friend void temp_dir_abandon(TempDir& dir) noexcept;
  friend class TempFile;
  void close_all() noexcept;

  std::filesystem::path path_;
  int parent_fd_ = -1;
  int dir_fd_ = -1;
  int marker_fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  std::string noted_;  // its own record entry, for TempRemember::Yes
  std::filesystem::path app_;
};

// Closes the folder as a killed process would: it stays, marked and no longer held. For tests and
// fault injection only.
void temp_dir_abandon(TempDir& dir) noexcept;

// A file being written in a temporary folder of its own beside its target, then put in place whole.
class TempFile {
 public:
  TempFile() noexcept = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  ~TempFile();

  // The file (0600) in a new temporary folder in the target's folder.
  static TempResult<TempFile> create(const std::filesystem::path& target, TempRemember remember = TempRemember::No);

  int fd() const noexcept { return fd_; }
  // Where the file lies until it is put in place.
  std::filesystem::path path() const { return dir_.path() / name_; }
  // Writes all of `bytes`, retrying interrupted writes.
  TempResult<void> write(std::span<const std::uint8_t> bytes);
  TempResult<void> write(std::string_view bytes);

  // Flushes the file (through `sync`, fsync(2) when null), renames it over the target, flushes the
  // target's folder (a failure there is not the write's: the file is in place) and removes the
  // temporary folder. A crash at any point leaves the old target or the new one, whole.
  using SyncFunction = int (*)(int fd);
  TempResult<void> commit(SyncFunction sync = nullptr);
  // The same without ever replacing: an existing target (a dangling link included) is EEXIST.
  TempResult<void> commit_new(SyncFunction sync = nullptr);

  TempDir& dir() noexcept { return dir_; }

 private:
  TempResult<void> place(SyncFunction sync, bool replace);

  TempDir dir_;
  std::string name_;
  std::filesystem::path target_;
  int fd_ = -1;
};

// Removes from `folder` the temporary folders that are ours (marked by us, of this user), held by
// nobody and unchanged for at least `min_age_seconds`, with everything inside. The folder is
// listed once; a folder that cannot be opened or read removes nothing. Never fails. Answers how
// many were removed.
std::size_t temp_sweep(const std::filesystem::path& folder, std::int64_t min_age_seconds = 0);
// The same with the current time given (Unix seconds).
std::size_t temp_sweep_at(const std::filesystem::path& folder, std::int64_t min_age_seconds, std::int64_t now);

struct TempSweepPlace {
  std::filesystem::path folder;
  std::int64_t min_age_seconds = 0;
};
// Sweeps each place in order, then the places recorded by `TempRemember::Yes` (each record dropped
// once its folder holds nothing of ours in use).
void temp_places_sweep(std::span<const TempSweepPlace> places);

namespace detail {
// Test seam: called by a sweep (or a release) after it judged a folder by its name in the open
// folder `parent` and before it opens that name: at the top level and at every level inside.
using SweepJudgedHook = void (*)(int parent, std::string_view name);
void set_sweep_judged_hook(SweepJudgedHook hook) noexcept;
// Test seam: the unlinkat(2) with which a removal takes files (null: the system's).
using UnlinkFunction = int (*)(int dir, const char* name, int flags);
void set_unlink_function(UnlinkFunction function) noexcept;
// Test seam: called by a start that judged the key file unusable, under the key lock where there
// is one, before it sets the file aside.
using KeyJudgedHook = void (*)();
void set_key_judged_hook(KeyJudgedHook hook) noexcept;
// Test seam: the openat(2) with which a start opens the key file to read it (null: the system's).
using KeyOpenFunction = int (*)(int dir, const char* name, int flags);
void set_key_open_function(KeyOpenFunction function) noexcept;
// Where log lines go (null: standard error, after "quorel: ").
using TempLogFunction = void (*)(const std::string& line);
void set_log_function(TempLogFunction function) noexcept;
}  // namespace detail

}  // namespace quorel::core
