#pragma once
// Whole-file reads of the small state files.

#include <cerrno>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace quorel::service::detail {

// errno as an error code, read right after the call that failed.
inline std::error_code last_error() { return {errno, std::generic_category()}; }

// The file's bytes; none only when nothing lies at the path. Any other failure is its error, never
// "none": a file that cannot be opened or read, a folder or a FIFO in its place. Never blocks on
// what lies there.
std::expected<std::optional<std::string>, std::error_code> file_read(const std::filesystem::path& path);

}  // namespace quorel::service::detail
