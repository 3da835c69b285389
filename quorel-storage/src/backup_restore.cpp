/*
 * Turns a backup file into a usable vault, either at a free path or in place of an existing one.
 * The backup is opened and checked in memory, given a new primary slot if its mode is Password,
 * and written to a temporary folder. When a vault is being replaced, a safety copy of it is made
 * next, and only then is the finished file renamed over the target. The result is opened once more
 * as a vault before the outcome is returned.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "backup_files.hpp"
#include "quorel/core/slot.hpp"
#include "quorel/storage/backup.hpp"
#include "quorel/storage/connection.hpp"
#include "quorel/storage/rows.hpp"
#include "quorel/storage/schema.hpp"
#include "quorel/storage/temp_files.hpp"

namespace quorel::storage {

namespace {

// Anything at the path, or an answer other than "nothing there", counts as taken.
bool path_taken(const std::filesystem::path& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling symlink also counts as taken. A denied lookup
  // (EACCES) does too, since only ENOENT shows the path to be free.
  if (::lstat(path.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

// One primary slot for the new master password and Secret Key, in place of the snapshot's.
StorageResult<core::SecretArray<16>> install_new_primary(OpenedBackup& opened, const RestoreRekey& rekey) {
  core::SecretArray<16> secret_key;
  // A Secret Key given by the caller is used as it is; otherwise a random one is drawn. The one
  // used is returned in both cases.
  if (rekey.secret_key) {
    std::copy(rekey.secret_key->begin(), rekey.secret_key->end(), secret_key.span().begin());
  } else if (auto r = core::random_bytes(secret_key.span()); !r) {
    return std::unexpected(StorageError(r.error()));
  }
  auto slot = core::primary_slot_create(opened.vault_master_key, opened.identity.vault_id, rekey.new_master_password,
                                        secret_key.span(), rekey.kdf, std::nullopt);
  if (!slot) return std::unexpected(StorageError(slot.error()));
  // Deleting the old primary slots and inserting the new one are committed together, so the
  // snapshot is not left without a primary slot in between.
  auto tx = Transaction::begin_deferred(opened.snapshot);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto r = delete_key_slots_of_kind(opened.snapshot, core::SlotKind::Primary); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = insert_key_slot(opened.snapshot, *slot); !r) return std::unexpected(std::move(r.error()));
  if (auto r = tx->commit(); !r) return std::unexpected(std::move(r.error()));
  return secret_key;
}

}  // namespace

StorageResult<void> vault_safety_copy_write(const std::filesystem::path& vault_path,
                                            const std::filesystem::path& copy_path) {
  auto folder = temp_dir_create(copy_path);
  if (!folder) return std::unexpected(std::move(folder.error()));
  const auto work = folder->path() / kVaultFileName;
  {
    auto live = open_read_write(vault_path);
    if (!live) return std::unexpected(std::move(live.error()));
    // Read through the live connection, so pages still in the write-ahead log are copied too.
    if (auto r = snapshot_write_file(*live, work); !r) return r;
    // The log is folded back into the vault and emptied before the close, because restore_backup
    // refuses to go on if a -wal file remains.
    checkpoint_wal(*live);
    if (auto r = live->close(); !r) return r;
  }
  if (const int injected = detail::backup_fault(detail::BackupFileStep::rename, copy_path); injected != 0) {
    return std::unexpected(detail::io_errno(injected));
  }
  return temp_file_persist(work, copy_path);
}

StorageResult<RestoreOutcome> restore_backup(const std::filesystem::path& backup_path,
                                             const BackupCredentials& credentials, const RestoreTarget& target,
                                             const RestoreRekey* rekey) {
  const bool replace = target.kind == RestoreTarget::Kind::replace;
  if (!replace) {
    if (path_taken(target.path)) return std::unexpected(StorageError::file_exists(target.path));
  } else {
    // The target must open as a vault before it may be replaced. The object lives only for this
    // statement, so it is gone before the -wal check below.
    if (auto vault = open_vault(target.path); !vault) return std::unexpected(std::move(vault.error()));
    if (path_taken(target.copy_path)) return std::unexpected(StorageError::file_exists(target.copy_path));
    if (wal_file_exists(target.path)) return std::unexpected(StorageError::in_use());
  }

  auto opened = open_backup_snapshot(backup_path, &credentials, nullptr);
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (opened->header.format_version != FORMAT_VERSION) {
    return std::unexpected(StorageError::newer_format(opened->header.format_version, FORMAT_VERSION));
  }
  std::optional<core::SecretArray<16>> new_secret_key;
  // A Password backup needs rekey for its new master password, and any other mode refuses one. So
  // new_secret_key is filled only in the first case.
  if (opened->header.mode == core::BackupMode::Password) {
    if (rekey == nullptr) return std::unexpected(StorageError::new_password_needed());
    auto sk = install_new_primary(*opened, *rekey);
    if (!sk) return std::unexpected(std::move(sk.error()));
    new_secret_key = std::move(*sk);
  } else if (rekey != nullptr) {
    return std::unexpected(StorageError::invalid("questo backup si ripristina con le credenziali della cassaforte"));
  }

  {
    auto folder = temp_dir_create(target.path);
    if (!folder) return std::unexpected(std::move(folder.error()));
    const auto work = folder->path() / kVaultFileName;
    // The new vault is completely on disk before the old one is copied or replaced, so a failed
    // write here leaves the target as it was.
    if (auto r = snapshot_write_file(opened->snapshot, work); !r) return std::unexpected(std::move(r.error()));
    (void)opened->snapshot.close();
    if (replace) {
      if (auto r = vault_safety_copy_write(target.path, target.copy_path); !r) {
        return std::unexpected(std::move(r.error()));
      }
      // Checked again after the copy: a -wal file left beside the target would belong to the old
      // database and not to the one about to take its name.
      if (wal_file_exists(target.path)) return std::unexpected(StorageError::in_use());
    }
    if (const int injected = detail::backup_fault(detail::BackupFileStep::rename, target.path); injected != 0) {
      return std::unexpected(detail::io_errno(injected));
    }
    // std::rename replaces an existing file in one step, which is wanted only in replace mode.
    if (!replace) {
      if (auto r = temp_file_persist(work, target.path); !r) return std::unexpected(std::move(r.error()));
    } else if (std::rename(work.c_str(), target.path.c_str()) != 0) {
      return std::unexpected(detail::io_errno(errno));
    }
  }

  auto vault = open_vault(target.path);
  if (!vault) return std::unexpected(std::move(vault.error()));
  RestoreOutcome outcome;
  outcome.vault = std::move(*vault);
  if (replace) outcome.safety_copy = target.copy_path;
  outcome.entry_count = opened->identity.entry_count;
  outcome.integrity_counter = opened->identity.integrity_counter;
  outcome.new_secret_key = std::move(new_secret_key);
  return outcome;
}

}  // namespace quorel::storage
