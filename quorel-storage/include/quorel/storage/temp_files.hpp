#pragma once
// Private temporary folders beside a target file, the move of a finished file into place that never
// replaces anything, and small helpers the backup side shares with vault creation.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/core/slot.hpp"
#include "quorel/core/temp_files.hpp"
#include "quorel/storage/error.hpp"
#include "quorel/storage/sqlite.hpp"

namespace quorel::storage {

// Temporary folders are the marked ones of quorel/core/temp_files.hpp.
using core::kTempPrefix;
using TemporaryDir = core::TempDir;
// The name of the database inside a temporary folder, whatever the target's name.
inline constexpr std::string_view kVaultFileName = "cassaforte.quorel";
// Age (seconds) from which the start-up sweep removes a temporary folder beside vaults and backups:
// on a shared folder whose locks another computer does not see, a younger one may be in use there.
inline constexpr std::int64_t kTempMaxAgeSeconds = 86400;

// A marked temporary folder in the target's folder ("." when the target has none): Io on failure.
StorageResult<TemporaryDir> temp_dir_create(const std::filesystem::path& target);

// Removes from `folder` the temporary folders of earlier runs that are ours (marked), held by
// nobody and at least `max_age_seconds` old, and answers how many went; never fails
// (core::temp_sweep).
std::size_t sweep_temp_files(const std::filesystem::path& folder, std::int64_t max_age_seconds);

// Moves a finished file to `target` without ever replacing an existing one: a hard link, or, where
// links are refused for another reason than an existing target, an exclusively created placeholder
// renamed over by the source. FileExists(target) when the target exists. Once the link is made the
// file is in place: a source that cannot be removed afterwards is left to its temporary folder.
StorageResult<void> temp_file_persist(const std::filesystem::path& source, const std::filesystem::path& target);

// True when "<database>-wal" exists and is not empty; false otherwise, also when it cannot be read.
bool wal_file_exists(const std::filesystem::path& database);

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
