#pragma once
// The parts of quorel/service/backup_helpers.hpp used only inside the service.

#include "quorel/service/backup_helpers.hpp"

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
#include "error_internal.hpp"
#include "quorel/storage/backup.hpp"
#include "quorel/storage/error.hpp"

namespace quorel::service {

// Whole seconds since 1970 from a clock reading; 0 before 1970.
std::int64_t unix_seconds_from(std::int64_t seconds) noexcept;
// The system clock's Unix seconds; 0 before 1970.
std::int64_t now_unix_seconds() noexcept;
// The instant in local time by the system's time-zone rules (TZ honoured); UTC with offset 0 when
// the conversion fails or the offset lies beyond ±25:59:59.
LocalDateTime local_datetime_at(std::int64_t unix_seconds, std::uint32_t nanosecond = 0) noexcept;
// The fields a backup file name takes; a year outside 0..65535 becomes 1970.
storage::BackupLocalTime backup_local_time(const LocalDateTime& time) noexcept;
// ---- Folders ----
// Makes the folder and any missing folder above it, each owner-only (0700); an existing folder is
// left as it is. Answers the failure, or nothing.
std::error_code private_folders_create(const std::filesystem::path& folder);
// A free display name for a vault restored from a backup whose header carries `stored_name`.
AppResult<std::string> restore_vault_name(const std::filesystem::path& vaults_folder, std::string_view stored_name);
// The path of a free safety copy "<stem>-YYYY-MM-DD-HHMM[-N].quorel" in `folder`.
AppResult<std::filesystem::path> backup_copy_name(const std::filesystem::path& folder, std::string_view vault_name,
                                                  const LocalDateTime& now);
AppResult<std::filesystem::path> backup_copy_name(const std::filesystem::path& folder, std::string_view vault_name);
// "Quorel-esportazione-<stem>-YYYY-MM-DD.<extension>" with the given (or today's) local date.
std::string export_file_name(std::string_view vault_name, std::string_view extension, const LocalDateTime& today);
std::string export_file_name(std::string_view vault_name, std::string_view extension);
// Empty: `missing` (invalid_input); more than 1,024 characters: "password troppo lunga".
AppResult<std::string_view> check_password_length(std::string_view text, std::string_view missing);
AppResult<std::string_view> restore_password_length_check(const std::optional<core::SecretString>& text,
                                                          std::string_view missing);
// A copy, or none for an absent or empty value.
std::optional<core::SecretBytes> optional_bytes_copy(const std::optional<std::span<const std::uint8_t>>& bytes);
// Appends when the sink stays within 4,096 bytes; otherwise appends nothing and answers
// "QR troppo lungo".
std::expected<void, std::string> qr_text_write(core::SecretBytes& sink, std::span<const std::uint8_t> bytes);
void hex_lower(std::span<const std::uint8_t> bytes, std::string& text);
std::string hex_lower_digest(std::span<const std::uint8_t> bytes);
// ---- Backup files ----
// A backup file that cannot be opened or read: not_found "file di backup inesistente" for a
// missing file, io for other input/output failures, backup_invalid with the text otherwise.
AppError backup_missing_error(const storage::StorageError& error);
// The regular files of `folder` named like backups of `vault_name` whose header carries
// `vault_id`, in listing order. Folders, links, names that are not valid text, files of other
// vaults and files that are no backup are passed over; a listing failure gives nothing.
std::vector<BackupFileEntry> backup_files_collect(const std::filesystem::path& folder, std::string_view vault_name,
                                                  const core::Id& vault_id);
std::vector<BackupFileEntry> backup_files_collect(const std::filesystem::path& folder, const BackupFileSelect& select);
// One file of the listing: its entry when its name is one of `vault_name`'s backup names (valid
// text only) and its header, read without decrypting, carries `vault_id`; none otherwise.
std::optional<BackupFileEntry> backup_file_select(const std::filesystem::path& path, std::string_view vault_name,
                                                  const core::Id& vault_id);

}  // namespace quorel::service
