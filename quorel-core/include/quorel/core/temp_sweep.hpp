#pragma once
// Leftovers of killed or failed writes. A writer holds its temporary file locked (flock) for as long
// as it lies under its temporary name, so a sweep takes only what nobody holds.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace quorel::core {

// Whether two stats name the same file.
bool same_file(const struct stat& a, const struct stat& b) noexcept;

// Removes from `folder` the regular files of this user whose names `ours` accepts and that no writer
// holds locked. Links are never followed and names are removed relative to the folder. Answers how
// many were removed; an unreadable folder removes none.
std::size_t held_temp_files_sweep(const std::filesystem::path& folder, const std::function<bool(std::string_view)>& ours);

}  // namespace quorel::core
