#pragma once
// Backups on the database side: a verified backup file made from an in-memory copy of the open
// vault, the reading of backup files into in-memory copies, restores into vault files, and the
// merge of a backup into the open vault.
//
// Files are written into a private ".quorel-tmp-" folder beside their destination, owner-only, and
// moved into place without replacing anything (only a restore by replacement renames over a vault
// file, once its content is saved as a safety copy). The temporary folder goes on every path.
// Secrets handed in stay the caller's; key material made here is wiped when released.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "quorel/core/backup.hpp"
#include "quorel/core/kdf.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/core/values.hpp"
#include "quorel/storage/error.hpp"
#include "quorel/storage/sqlite.hpp"
#include "quorel/storage/unlock.hpp"
#include "quorel/storage/vault_db.hpp"

namespace quorel::storage {

inline constexpr std::string_view kBackupExtension = ".quorel-backup";
inline constexpr std::string_view kBackupWorkFileName = "backup.quorel-backup";

// The caller's local date and time, for file names.
struct BackupLocalTime {
  std::uint16_t year = 0;
  std::uint8_t month = 0;
  std::uint8_t day = 0;
  std::uint8_t hour = 0;
  std::uint8_t minute = 0;
};

// What a backup is made from.
struct BackupRequest {
  core::BackupMode mode = core::BackupMode::SlotCopies;
  core::KdfParams kdf;                 // separate password only
  std::string_view backup_password;    // separate password only
  std::filesystem::path destination;   // an existing folder
  std::string_view vault_name;         // file name and header
  std::string_view app_version;
  std::int64_t created_at = 0;
  BackupLocalTime local_time;
};

// What a snapshot is: its vault id, integrity counter and number of current entries.
struct SnapshotIdentity {
  core::Id vault_id{};
  std::uint64_t integrity_counter = 0;
  std::uint64_t entry_count = 0;
};

// What a verification (and a new backup) answers.
struct BackupReport {
  std::filesystem::path path;
  core::BackupHeader header;
  std::uint64_t entry_count = 0;
  std::uint64_t integrity_counter = 0;
  std::uint64_t snapshot_len = 0;
  std::array<std::uint8_t, 32> snapshot_digest{};
};

// Credentials that open a backup's vault master key; the texts and keys stay the caller's.
struct BackupPrimaryCredentials {
  std::string_view master_password;
  std::span<const std::uint8_t, 16> secret_key;
  std::optional<std::span<const std::uint8_t, 32>> hardware_secret;
};
struct BackupPasswordCredentials {
  std::string_view password;
};
using BackupCredentials = std::variant<BackupPrimaryCredentials, BackupPasswordCredentials>;

// A backup decrypted into an in-memory database, checked against its header.
struct OpenedBackup {
  Connection snapshot;
  core::BackupHeader header;
  SnapshotIdentity identity;
  core::SnapshotFingerprint fingerprint;
  core::Key vault_master_key;  // the key the snapshot's records open with
};

// A database image in memory that SQLite allocated; wiped before it is freed.
class SnapshotImage {
 public:
  SnapshotImage() noexcept = default;
  SnapshotImage(std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}
  SnapshotImage(const SnapshotImage&) = delete;
  SnapshotImage& operator=(const SnapshotImage&) = delete;
  SnapshotImage(SnapshotImage&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  SnapshotImage& operator=(SnapshotImage&& other) noexcept;
  ~SnapshotImage() { release(); }

  ByteView bytes() const noexcept { return {data_, size_}; }
  std::span<std::uint8_t> mutable_bytes() noexcept { return {data_, size_}; }
  // Wipes and frees the image now.
  void release() noexcept;

 private:
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// File names.
// "YYYY-MM-DD-HHMM"; Invalid "data del backup" outside 1970-9999, 1-12, 1-31, 0-23, 0-59.
StorageResult<std::string> backup_date_format(const BackupLocalTime& time);
// "Quorel-" stem "-" date ".quorel-backup".
StorageResult<std::string> backup_file_name(std::string_view vault_name, const BackupLocalTime& time);
// The date text and clash counter when the name is one of this vault's backup names.
std::optional<std::pair<std::string, std::uint32_t>> backup_file_name_matches(std::string_view file_name,
                                                                              std::string_view vault_name);
// Moves the finished file to the target, or to "-1" ... "-99" before the extension when taken,
// always past the highest counter of the target's names already there (none left: FileExists).
StorageResult<std::filesystem::path> backup_persist_no_clobber(const std::filesystem::path& file,
                                                               const std::filesystem::path& target);

// In-memory copies.
struct SnapshotRekeyed {
  core::Key vault_master_key;
  core::Id vault_id{};
};
// A new master key and vault id: every record and history row sealed again, every key slot and
// the hardware-key names dropped, the counter kept with a new tag. One transaction.
StorageResult<SnapshotRekeyed> snapshot_rekey(Connection& snapshot, const core::Key& vault_master_key,
                                              const core::Id& vault_id);
// The image of the snapshot's "main" database, marked as a rollback-journal database.
StorageResult<SnapshotImage> serialize_snapshot(Connection& snapshot);
// A private in-memory database holding a copy of the image.
StorageResult<Connection> open_snapshot(ByteView image);
// Structure, format version, vault id, integrity tag and every record and history row opened.
StorageResult<SnapshotIdentity> check_snapshot_identity(Connection& snapshot, const core::Id& vault_id,
                                                        std::uint32_t format_version, const core::Key& vault_master_key);
// Writes the snapshot into a new owner-only vault file through the online backup.
StorageResult<void> snapshot_write_file(Connection& snapshot, const std::filesystem::path& destination);

// Writing.
StorageResult<BackupReport> create_backup(VaultDb& db, const BackupRequest& request);
// An existing primary-mode backup of the open vault, checked with the vault's own key.
StorageResult<BackupReport> inspect_backup(VaultDb& db, const std::filesystem::path& path);

// Reading.
StorageResult<core::BackupHeader> backup_header_read_file(const std::filesystem::path& path);
// With credentials any backup; without, only a primary-mode backup of `open_vault`.
StorageResult<OpenedBackup> open_backup_snapshot(const std::filesystem::path& path,
                                                 const BackupCredentials* credentials, VaultDb* open_vault);
StorageResult<OpenedBackup> open_backup_snapshot_own_key(const std::filesystem::path& path, VaultDb& open_vault);
StorageResult<BackupReport> verify_backup_with_credentials(const std::filesystem::path& path,
                                                           const BackupCredentials& credentials);
// The read-back of a file just written: BackupVerify "header" when its header differs.
StorageResult<OpenedBackup> verify_written_backup(const std::filesystem::path& path, const core::BackupHeader& header,
                                                  const core::Key& vault_master_key);
BackupReport backup_report_build(const core::BackupHeader& header, const SnapshotIdentity& identity,
                                 const core::SnapshotFingerprint& fingerprint, const std::filesystem::path& path);

// Restoring.
// A complete copy of the vault, changes still in its write-ahead log included, at a new path.
StorageResult<void> vault_safety_copy_write(const std::filesystem::path& vault_path,
                                            const std::filesystem::path& copy_path);

struct RestoreTarget {
  enum class Kind : std::uint8_t { new_file, replace };
  Kind kind = Kind::new_file;
  std::filesystem::path path;       // the new file, or the vault file to replace
  std::filesystem::path copy_path;  // replace only: where the current content is saved
};

// A new master password for a backup with a separate password (never with a hardware key).
struct RestoreRekey {
  std::string_view new_master_password;
  core::KdfParams kdf;
  // The new Secret Key, when the caller keeps it somewhere before the file lands; else one is made.
  std::optional<std::span<const std::uint8_t, 16>> secret_key;
};

struct RestoreOutcome {
  VaultFile vault;
  std::optional<std::filesystem::path> safety_copy;
  std::uint64_t entry_count = 0;
  std::uint64_t integrity_counter = 0;
  std::optional<core::SecretArray<16>> new_secret_key;
};

StorageResult<RestoreOutcome> restore_backup(const std::filesystem::path& backup_path,
                                             const BackupCredentials& credentials, const RestoreTarget& target,
                                             const RestoreRekey* rekey);

// Merging.
struct MergeCounts {
  std::uint64_t added = 0;
  std::uint64_t updated = 0;
  std::uint64_t kept = 0;
  std::uint64_t unchanged = 0;
  friend bool operator==(const MergeCounts&, const MergeCounts&) = default;
};

// One counted write on the open vault: the backup's entries added or reconciled by modification
// time, no version lost. Without credentials only a primary-mode backup of this vault.
StorageResult<MergeCounts> merge_backup(VaultDb& db, const std::filesystem::path& backup_path,
                                        const BackupCredentials* credentials);

namespace detail {
// Test seam for the file steps of backups, restores and merges: asked at each step with the file
// concerned; a non-zero answer is the errno that step fails with. nullptr (the default) fails none.
// write: a chunk of a backup file, a restored or safety-copy database once copied, a merge before
// it commits. rename: a finished file about to be moved to its name (the path is that name).
enum class BackupFileStep : std::uint8_t { write, rename };
using BackupFaultFunction = int (*)(BackupFileStep step, const std::filesystem::path& path);
void set_backup_fault_function(BackupFaultFunction function) noexcept;
}  // namespace detail

}  // namespace quorel::storage
