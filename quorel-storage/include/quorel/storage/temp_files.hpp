#pragma once
// Private temporary folders beside a target file, the move of a finished file into place that never
// replaces anything, the start-up sweep of folders left by a crash, and small helpers the backup side
// shares with vault creation.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/core/slot.hpp"
#include "quorel/storage/error.hpp"
#include "quorel/storage/sqlite.hpp"

namespace quorel::storage {

// Every temporary folder is named this prefix followed by six letters or digits.
inline constexpr std::string_view kTempPrefix = ".quorel-tmp-";
// The name of the database inside a temporary folder, whatever the target's name.
inline constexpr std::string_view kVaultFileName = "cassaforte.quorel";
// Age (seconds) from which the start-up sweep removes a temporary folder.
inline constexpr std::int64_t kTempMaxAgeSeconds = 86400;

// A temporary folder owned by this process: releasing it removes it with everything inside
// (failures ignored; symbolic links inside are removed, never followed).
class TemporaryDir {
 public:
  TemporaryDir() noexcept = default;
  explicit TemporaryDir(std::filesystem::path path) noexcept : path_(std::move(path)) {}
  TemporaryDir(const TemporaryDir&) = delete;
  TemporaryDir& operator=(const TemporaryDir&) = delete;
  TemporaryDir(TemporaryDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TemporaryDir& operator=(TemporaryDir&& other) noexcept;
  ~TemporaryDir() { release(); }

  const std::filesystem::path& path() const noexcept { return path_; }
  // Removes the folder now (failures ignored); later calls do nothing.
  void release() noexcept;

 private:
  std::filesystem::path path_;
};

// Creates ".quorel-tmp-" plus six random characters (A-Z, a-z, 0-9), mode 0700, in the target's
// folder ("." when the target has none). Taken names are retried, up to 65,536 tries; then Io of
// the already-exists kind. Any other failure is Io at once.
StorageResult<TemporaryDir> temp_dir_create(const std::filesystem::path& target);

// Moves a finished file to `target` without ever replacing an existing one: a hard link, or, where
// links are refused for another reason than an existing target, an exclusively created placeholder
// renamed over by the source. FileExists(target) when the target exists. Once the link is made the
// file is in place: a source that cannot be removed afterwards is left to its temporary folder.
StorageResult<void> temp_file_persist(const std::filesystem::path& source, const std::filesystem::path& target);

// True when "<database>-wal" exists and is not empty; false otherwise, also when it cannot be read.
bool wal_file_exists(const std::filesystem::path& database);

// The names a sweep takes: the prefix with anything after it (the program's own folders), or
// exactly the prefix and six letters or digits as `temp_dir_create` makes them (a folder the user
// chose, which may hold anything else).
enum class TempNames { Prefixed, Exact };

// Removes the ".quorel-tmp-" folders of `folder` that belong to this user and whose last change is
// at least `max_age_seconds` old, with their contents, and returns how many it removed. Never
// fails, never follows a symbolic link and never enters another mounted file system; regular
// files with the prefix are kept.
std::size_t sweep_temp_files(const std::filesystem::path& folder, std::int64_t max_age_seconds,
                             TempNames names = TempNames::Prefixed);
// The same with the current time given (Unix seconds).
std::size_t sweep_temp_files_at(const std::filesystem::path& folder, std::int64_t max_age_seconds,
                                std::int64_t now, TempNames names = TempNames::Prefixed);

// The file-name-safe stem of backup file names: at most 64 characters of the name, characters
// that no file name may hold replaced by "_", white space and dots trimmed, at most 200 bytes
// (cut between characters); "Cassaforte" when nothing is left.
std::string backup_file_stem(std::string_view name);

// Keeps, in place and in order, only the primary slots.
void primary_slots_retain(std::vector<core::KeySlot>& slots);

// "DELETE FROM key_slots"; returns the number of rows removed.
StorageResult<std::uint64_t> key_slots_delete_all(Connection& connection);

namespace detail {
// Test seam: replaces the hard-link call (same contract as link(2)); nullptr restores it.
using LinkFunction = int (*)(const char* from, const char* to);
void set_link_function(LinkFunction function) noexcept;
}  // namespace detail

}  // namespace quorel::storage
