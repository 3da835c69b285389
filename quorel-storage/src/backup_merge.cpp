/*
 * Folds the entries of a backup file into a vault that is already open. The backup is opened and
 * decrypted in full first; then one counted write on the vault goes through the entries by id and
 * adds, replaces, keeps or skips them. Both sides are compared as decrypted items, and the version
 * that loses stays in the entry's history.
 */
#include "backup_files.hpp"
#include "quorel/core/record.hpp"
#include "quorel/storage/backup.hpp"
#include "quorel/storage/items.hpp"
#include "quorel/storage/rows.hpp"
#include "quorel/storage/schema.hpp"

namespace quorel::storage {

namespace {

using Entries = core::WipedList<std::pair<core::Id, core::Item>>;

// Every current entry of the backup, in id order, decrypted with the backup's key.
StorageResult<Entries> entries_decrypt_all(OpenedBackup& opened) {
  // Only the current rows are read, so the backup's own history is not merged.
  auto rows = list_record_rows(opened.snapshot, RecordTable::records);
  if (!rows) return std::unexpected(std::move(rows.error()));
  Entries entries;
  entries.reserve(rows->size());
  for (const RecordRow& row : *rows) {
    auto item = core::decrypt_item_record(opened.vault_master_key, opened.identity.vault_id, row);
    if (!item) return std::unexpected(StorageError(item.error()));
    entries.emplace_back(row.id, std::move(*item));
  }
  return entries;
}

// Whether one of the entry's earlier revisions equals `item`; newest first, one at a time.
StorageResult<bool> history_has_equal_entry(Connection& c, VaultKeyRef keys, const core::Id& id,
                                            const core::Item& item) {
  auto history = list_record_history(c, id);
  if (!history) return std::unexpected(std::move(history.error()));
  for (const RecordRow& row : *history) {
    auto old = core::decrypt_item_record(keys.vault_master_key, keys.vault_id, row);
    if (!old) return std::unexpected(StorageError(old.error()));
    if (*old == item) return true;
  }
  return false;
}

}  // namespace

StorageResult<MergeCounts> merge_backup(VaultDb& db, const std::filesystem::path& backup_path,
                                        const BackupCredentials* credentials) {
  // Any format other than FORMAT_VERSION, older or newer, stops the merge on either side before a
  // row is compared.
  if (db.format_version() != FORMAT_VERSION) {
    return std::unexpected(StorageError::newer_format(db.format_version(), FORMAT_VERSION));
  }
  Entries entries;
  {
    // The inner scope drops the snapshot and its key before the write starts; only the decrypted
    // entries outlive it. With null credentials the key comes from the open vault.
    auto opened = open_backup_snapshot(backup_path, credentials, &db);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (opened->header.format_version != FORMAT_VERSION) {
      return std::unexpected(StorageError::newer_format(opened->header.format_version, FORMAT_VERSION));
    }
    auto decrypted = entries_decrypt_all(*opened);
    if (!decrypted) return std::unexpected(std::move(decrypted.error()));
    entries = std::move(*decrypted);
  }

  const VaultKeyRef keys{db.vault_master_key(), db.vault_id()};
  return vault_counted_write(db, [&](Connection& c) -> StorageResult<MergeCounts> {
    MergeCounts counts;
    for (const auto& [id, theirs] : entries) {
      auto row = get_record_row(c, id);
      if (!row) return std::unexpected(std::move(row.error()));
      if (!row->has_value()) {
        // An id without a current row is added without a look at its history. The last argument is
        // true only in this case.
        if (auto r = bump_record_revision(c, keys, id, theirs, true); !r) return std::unexpected(std::move(r.error()));
        ++counts.added;
        continue;
      }
      auto ours = core::decrypt_item_record(keys.vault_master_key, keys.vault_id, **row);
      if (!ours) return std::unexpected(StorageError(ours.error()));
      if (*ours == theirs) {
        ++counts.unchanged;
        continue;
      }
      // An item the local entry has already moved past counts as unchanged, so merging the same
      // backup again adds no further revisions.
      auto seen = history_has_equal_entry(c, keys, id, theirs);
      if (!seen) return std::unexpected(std::move(seen.error()));
      if (*seen) {
        ++counts.unchanged;
        continue;
      }
      // The backup's version is written first in both cases. With local modified_at 200, a backup
      // at 250 stays current and counts as updated; one at 150 or 200 is followed by the local
      // item again and counts as kept.
      if (auto r = bump_record_revision(c, keys, id, theirs, false); !r) return std::unexpected(std::move(r.error()));
      if (ours->modified_at < theirs.modified_at) {
        ++counts.updated;
        continue;
      }
      // Ties keep the local version current; the backup's goes into the history.
      if (auto r = bump_record_revision(c, keys, id, *ours, false); !r) return std::unexpected(std::move(r.error()));
      ++counts.kept;
    }
    // Runs after the last row, so a simulated failure arrives when all the changes have been made
    // inside the write.
    if (const int injected = detail::backup_fault(detail::BackupFileStep::write, db.path()); injected != 0) {
      return std::unexpected(detail::io_errno(injected));
    }
    return counts;
  });
}

}  // namespace quorel::storage
