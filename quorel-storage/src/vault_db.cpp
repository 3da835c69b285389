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

namespace {

StorageResult<std::int64_t> data_version(Connection& connection) {
  auto stmt = connection.prepare_kept("PRAGMA data_version");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(StorageError::sqlite(SQLITE_DONE, sqlite3_errstr(SQLITE_DONE)));
  return stmt->column_int64(0);
}

// Whether the cache still shows the file's list; when not, it is marked invalid.
StorageResult<bool> cache_current(Connection& connection, IntegrityListCache& cache) {
  if (!cache.valid) return false;
  auto version = data_version(connection);
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version != cache.data_version || sqlite3_total_changes64(connection.handle()) != cache.own_changes) {
    cache.valid = false;
  }
  return cache.valid;
}

// Reads the list into the cache, recording what would show a later change. Valid on success.
StorageResult<void> cache_fill(Connection& connection, IntegrityListCache& cache) {
  cache.valid = false;
  auto version = data_version(connection);
  if (!version) return std::unexpected(std::move(version.error()));
  auto entries = list_record_revisions(connection);
  if (!entries) return std::unexpected(std::move(entries.error()));
  cache.entries = std::move(*entries);
  cache.data_version = *version;
  cache.own_changes = sqlite3_total_changes64(connection.handle());
  cache.valid = true;
  return {};
}

StorageResult<void> write_integrity_row(Connection& connection, const core::Key& vault_master_key,
                                        const core::Id& vault_id, std::uint64_t counter,
                                        std::span<const core::IntegrityEntry> entries) {
  auto tag = core::integrity_tag(vault_master_key, vault_id, counter, entries);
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

}  // namespace

StorageResult<std::uint64_t> read_integrity_cached(Connection& connection, const core::Key& vault_master_key,
                                                   const core::Id& vault_id, IntegrityListCache& cache) {
  auto row = read_integrity_row(connection);
  if (!row) return std::unexpected(std::move(row.error()));
  auto current = cache_current(connection, cache);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!*current) {
    if (auto r = cache_fill(connection, cache); !r) return std::unexpected(std::move(r.error()));
  }
  if (auto ok = core::integrity_verify(vault_master_key, vault_id, row->counter, cache.entries, row->mac); !ok) {
    return std::unexpected(StorageError(ok.error()));
  }
  return row->counter;
}

StorageResult<void> write_integrity(Connection& connection, const core::Key& vault_master_key,
                                    const core::Id& vault_id, std::uint64_t counter) {
  auto entries = list_record_revisions(connection);
  if (!entries) return std::unexpected(std::move(entries.error()));
  return write_integrity_row(connection, vault_master_key, vault_id, counter, *entries);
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
  if (!db.identity_ || !now || *now != *db.identity_) {
    // The log sits beside the path, where a handle on the file now there would read this handle's
    // frames as its own: they go into the file this handle opened at once.
    tx->abandon();
    checkpoint_wal(db.connection_);
    return std::unexpected(StorageError::modified_elsewhere());
  }
  auto counter = read_integrity_cached(db.connection_, db.vault_master_key_, db.vault_id_, db.integrity_list_);
  if (!counter) return std::unexpected(std::move(counter.error()));
  if (*counter != db.last_counter_) return std::unexpected(StorageError::modified_elsewhere());
  // From here the list is the one this write leaves, known only once the commit has succeeded.
  db.integrity_list_.valid = false;
  if (auto r = operation(context, db.connection_); !r) return r;
  if (*counter == UINT64_MAX) return std::unexpected(StorageError::corrupt("contatore"));
  const std::uint64_t next = *counter + 1;
  const core::Key& tag_key = new_key != nullptr ? *new_key : db.vault_master_key_;
  IntegrityListCache written;
  if (auto r = cache_fill(db.connection_, written); !r) return r;
  if (auto r = write_integrity_row(db.connection_, tag_key, db.vault_id_, next, written.entries); !r) return r;
  if (auto r = tx->commit(); !r) return r;
  // The row just written counts among the connection's own changes, and the commit of its own
  // leaves the data version as it was.
  written.own_changes = sqlite3_total_changes64(db.connection_.handle());
  db.integrity_list_ = std::move(written);
  db.last_counter_ = next;
  if (new_key != nullptr) db.vault_master_key_ = std::move(*new_key);
  return {};
}

StorageResult<std::uint64_t> vault_refresh(VaultDb& db) {
  auto tx = Transaction::begin_deferred(db.connection_);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto counter = read_integrity_cached(db.connection_, db.vault_master_key_, db.vault_id_, db.integrity_list_);
  if (!counter) {
    // The handle's key verified the file before: a tag that no longer verifies under it is a
    // change made since (another program re-keyed or replaced the content).
    const auto& e = counter.error();
    if (e.kind == StorageErrorKind::Core && e.core.kind == core::CoreErrorKind::Integrity)
      return std::unexpected(StorageError::modified_elsewhere());
    return std::unexpected(std::move(counter.error()));
  }
  tx->abandon();
  // Within one file the counter only rises.
  if (*counter < db.last_counter_) return std::unexpected(StorageError::modified_elsewhere());
  db.last_counter_ = *counter;
  return *counter;
}

StorageResult<Transaction> vault_check_unchanged(VaultDb& db) {
  auto tx = Transaction::begin_deferred(db.connection());
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto counter = read_integrity_cached(db.connection_, db.vault_master_key_, db.vault_id_, db.integrity_list_);
  if (!counter) return std::unexpected(std::move(counter.error()));
  if (*counter != db.last_counter()) return std::unexpected(StorageError::modified_elsewhere());
  return std::move(*tx);
}

StorageResult<std::vector<core::KeySlot>> vault_key_slots_list(VaultDb& db) { return list_key_slots(db.connection()); }

}  // namespace quorel::storage
