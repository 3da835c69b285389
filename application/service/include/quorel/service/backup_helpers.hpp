#pragma once
// Small helpers of the backup, restore, import and export operations: Unix and local time, file
// name stems, free names for restored vaults and safety copies, export file names, password and
// QR text limits, the error of an unreadable backup file, and the scan of a folder for one
// vault's backup files.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "quorel/core/secret.hpp"
#include "quorel/core/values.hpp"
#include "quorel/service/error.hpp"
#include "quorel/storage/backup.hpp"
#include "quorel/storage/error.hpp"

namespace quorel::service {

// ---- Time ----
// An instant expressed in local time: calendar fields and the offset from UTC in seconds.
struct LocalDateTime {
  std::int64_t year = 1970;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
  std::uint8_t second = 0;
  std::uint32_t nanosecond = 0;
  std::int32_t offset_seconds = 0;

  friend bool operator==(const LocalDateTime&, const LocalDateTime&) = default;
};

LocalDateTime local_datetime_now() noexcept;

// ---- Names ----
// The most bytes of a file-name stem: the dates, counters and extensions added to it must still
// fit a Linux file name (255 bytes).
inline constexpr std::size_t kFileStemMaxBytes = 200;
// A file-name part from a vault name: its first 64 characters, refused characters as "_", cut to
// 200 bytes between characters, white space then full stops trimmed at both ends; "cassaforte"
// when nothing is left.
std::string file_stem_from_name(std::string_view name);

// ---- Limits ----
inline constexpr std::size_t kQrTextMaxBytes = 4096;

// One backup file of a vault found in a folder: its date-time text, clash counter and path.
struct BackupFileEntry {
  std::string time_text;
  std::uint32_t counter = 0;
  std::filesystem::path path;
};
// The same listing with the choice of each remaining entry given (tests hand one that reads no header).
using BackupFileSelect = std::function<std::optional<BackupFileEntry>(const std::filesystem::path&)>;

}  // namespace quorel::service
