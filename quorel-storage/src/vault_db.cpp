#include "quorel/storage/vault_db.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include "quorel/core/integrity.hpp"
#include "quorel/storage/connection.hpp"
#include "quorel/storage/rows.hpp"

namespace quorel::storage {

StorageResult<IntegrityRow> read_integrity_row(Connection& connection) {
  auto stmt = connection.prepare_kept("SELECT counter, mac FROM integrity WHERE id = 1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(StorageError::corrupt("contatore di integrità mancante"));
  auto counter = stmt->column_int64(0);
  if (!counter) return std::unexpected(std::move(counter.error()));
  auto mac = stmt->column_bytes(1);
  if (!mac) return std::unexpected(std::move(mac.error()));
  if (*counter < 0) return std::unexpected(StorageError::corrupt("contatore"));
  return IntegrityRow{static_cast<std::uint64_t>(*counter), std::move(*mac)};
}

StorageResult<std::uint64_t> read_integrity(Connection& connection, const core::Key& vault_master_key,
                                            const core::Id& vault_id) {
  auto row = read_integrity_row(connection);
  if (!row) return std::unexpected(std::move(row.error()));
  auto entries = list_record_revisions(connection);
  if (!entries) return std::unexpected(std::move(entries.error()));
  if (auto ok = core::integrity_verify(vault_master_key, vault_id, row->counter, *entries, row->mac); !ok) {
    return std::unexpected(StorageError(ok.error()));
  }
  return row->counter;
}

StorageResult<void> write_integrity(Connection& connection, const core::Key& vault_master_key,
                                    const core::Id& vault_id, std::uint64_t counter) {
  auto entries = list_record_revisions(connection);
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto tag = core::integrity_tag(vault_master_key, vault_id, counter, *entries);
  if (!tag) return std::unexpected(StorageError(tag.error()));
  if (counter > kMaxStoredInteger) return std::unexpected(StorageError::corrupt("contatore"));
  auto stmt = connection.prepare_kept(
      "INSERT INTO integrity (id, counter, mac) VALUES (1, ?1, ?2) "
      "ON CONFLICT (id) DO UPDATE SET counter = excluded.counter, mac = excluded.mac");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->bind_int64(1, static_cast<std::int64_t>(counter)); !r) return r;
  if (auto r = stmt->bind_blob(2, *tag); !r) return r;
  return stmt->run();
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) noexcept {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

StorageResult<void> counted_write_run(VaultDb& db, StorageResult<void> (*operation)(void*, Connection&),
                                      void* context, core::Key* new_key) {
  if (!db.writable()) return std::unexpected(StorageError::newer_format(db.format_version_, FORMAT_VERSION));
  if (!db.cache_raised_) {
    // A hint only: a vault whose cache stays small is slower to write, not wrong.
    db.cache_raised_ = static_cast<bool>(set_pragma(db.connection_, "cache_size", kVaultCacheSize));
  }
  auto tx = Transaction::begin_immediate(db.connection_);
  if (!tx) return std::unexpected(std::move(tx.error()));
  // Every return before the commit abandons the transaction (ROLLBACK), so the file stays as it was.
  // Checked under the write lock: a copy moved over the path now would have to wait for the lock
  // of the file it replaces, which no longer guards it.
  const auto now = file_identity(db.path_);
  if (!db.identity_ || !now || *now != *db.identity_) return std::unexpected(StorageError::modified_elsewhere());
  auto counter = read_integrity(db.connection_, db.vault_master_key_, db.vault_id_);
  if (!counter) return std::unexpected(std::move(counter.error()));
  if (*counter != db.last_counter_) return std::unexpected(StorageError::modified_elsewhere());
  if (auto r = operation(context, db.connection_); !r) return r;
  if (*counter == UINT64_MAX) return std::unexpected(StorageError::corrupt("contatore"));
  const std::uint64_t next = *counter + 1;
  const core::Key& tag_key = new_key != nullptr ? *new_key : db.vault_master_key_;
  if (auto r = write_integrity(db.connection_, tag_key, db.vault_id_, next); !r) return r;
  if (auto r = tx->commit(); !r) return r;
  db.last_counter_ = next;
  if (new_key != nullptr) db.vault_master_key_ = std::move(*new_key);
  return {};
}

StorageResult<Transaction> vault_check_unchanged(VaultDb& db) {
  auto tx = Transaction::begin_deferred(db.connection());
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto counter = read_integrity(db.connection(), db.vault_master_key(), db.vault_id());
  if (!counter) return std::unexpected(std::move(counter.error()));
  if (*counter != db.last_counter()) return std::unexpected(StorageError::modified_elsewhere());
  return std::move(*tx);
}

StorageResult<std::vector<core::KeySlot>> vault_key_slots_list(VaultDb& db) { return list_key_slots(db.connection()); }

}  // namespace quorel::storage
