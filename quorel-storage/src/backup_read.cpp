/*
 * Opens backup files and checks their contents before they are used. The container head is read, a
 * key is unwrapped from it or supplied by the caller, the body is decrypted into a memory sink,
 * and the bytes become an in-memory SQLite database that must match the header and decrypt row by
 * row. Opening with credentials, with an open vault's key and with a key already at hand share
 * this path and differ in where the key comes from. Writing a database out to a fresh private file
 * is done here too.
 */
#include <sqlite3.h>

#include "backup_files.hpp"
#include "quorel/core/record.hpp"
#include "quorel/storage/backup.hpp"
#include "quorel/storage/connection.hpp"
#include "quorel/storage/rows.hpp"
#include "quorel/storage/schema.hpp"
#include "quorel/storage/temp_files.hpp"

namespace quorel::storage {

namespace {

const char kNotThisVault[] = "il backup non è di questa cassaforte: servono le credenziali";

// The type held in the variant decides which unwrap is tried. std::get throws on an alternative
// that is neither of the two, so a new kind of credentials needs its own branch here.
StorageResult<core::Key> unwrap_with(const core::BackupHeader& header, const BackupCredentials& credentials) {
  if (const auto* primary = std::get_if<BackupPrimaryCredentials>(&credentials)) {
    auto key = core::backup_primary_unwrap(header, primary->master_password, primary->secret_key,
                                           primary->hardware_secret);
    if (!key) return std::unexpected(StorageError(key.error()));
    return std::move(*key);
  }
  const auto& password = std::get<BackupPasswordCredentials>(credentials);
  auto key = core::backup_password_unwrap(header, password.password);
  if (!key) return std::unexpected(StorageError(key.error()));
  return std::move(*key);
}

// The body decrypted under `key` into a checked in-memory database.
StorageResult<OpenedBackup> decrypt_and_check(core::BackupReader& reader, core::BackupContainerHead&& head,
                                              core::Key&& key) {
  // The sink caps the decrypted size at kSnapshotSinkLimit. On failure overflow() is asked first,
  // so that hitting the cap is reported as too large and not as a read error.
  core::SnapshotSink sink(core::kSnapshotSinkLimit);
  auto fingerprint = core::read_backup_blocks(head.header, head.prefix_and_header, key, reader, sink);
  if (!fingerprint) {
    if (sink.overflow()) return std::unexpected(StorageError::backup_too_large());
    return std::unexpected(StorageError(fingerprint.error()));
  }
  auto snapshot = open_snapshot(sink.bytes());
  // The database holds its own copy of the image by now, so the plaintext buffer is cleared before
  // the result is looked at, on success and failure alike.
  sink.clear();
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));
  auto identity = check_snapshot_identity(*snapshot, head.header.vault_id, head.header.format_version, key);
  if (!identity) return std::unexpected(std::move(identity.error()));
  return OpenedBackup{std::move(*snapshot), std::move(head.header), *identity, *fingerprint, std::move(key)};
}

StorageResult<core::BackupContainerHead> read_head(core::BackupReader& reader) {
  auto head = core::read_backup_container(reader);
  if (!head) return std::unexpected(StorageError(head.error()));
  return std::move(*head);
}

}  // namespace

// Goes through the current rows first, then the history, and stops at the first row that does not
// decrypt or that the callback rejects. The item handed to the callback lives only for that call.
StorageResult<void> detail::snapshot_rows_open_each(
    Connection& snapshot, const core::Key& vault_master_key, const core::Id& vault_id,
    const std::function<StorageResult<void>(RecordTable, const RecordRow&, const core::Item&)>& each) {
  for (RecordTable table : {RecordTable::records, RecordTable::history}) {
    auto rows = list_record_rows(snapshot, table);
    if (!rows) return std::unexpected(std::move(rows.error()));
    for (const RecordRow& row : *rows) {
      auto item = core::decrypt_item_record(vault_master_key, vault_id, row);
      if (!item) return std::unexpected(StorageError(item.error()));
      if (auto r = each(table, row, *item); !r) return r;
    }
  }
  return {};
}

// Needs no credentials, because the container head is read and the body is left alone.
StorageResult<core::BackupHeader> backup_header_read_file(const std::filesystem::path& path) {
  auto file = detail::open_for_reading(path);
  if (!file) return std::unexpected(std::move(file.error()));
  detail::FdBackupReader reader(file->get());
  auto head = read_head(reader);
  if (!head) return std::unexpected(std::move(head.error()));
  return std::move(head->header);
}

StorageResult<Connection> open_snapshot(ByteView image) {
  auto connection = Connection::open(":memory:", open_mode_flags(OpenMode::snapshot));
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (auto r = snapshot_deserialize(*connection, "main", image, false); !r) {
    return std::unexpected(StorageError::corrupt("istantanea"));
  }
  if (auto r = apply_snapshot_pragmas(*connection); !r) return std::unexpected(std::move(r.error()));
  return connection;
}

StorageResult<SnapshotIdentity> check_snapshot_identity(Connection& snapshot, const core::Id& vault_id,
                                                        std::uint32_t format_version,
                                                        const core::Key& vault_master_key) {
  // The checks go from structure to contents: the database itself, format version, vault id, the
  // integrity record under the key, then the rows. The first failure ends them.
  if (auto r = check_database(snapshot); !r) return std::unexpected(std::move(r.error()));
  auto version = read_format_version(snapshot);
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version != format_version) return std::unexpected(StorageError::backup_verify("versione del formato"));
  auto stored_id = meta_get(snapshot, kMetaVaultId);
  if (!stored_id) return std::unexpected(std::move(stored_id.error()));
  // The length test must come before the comparison: std::equal reads as many bytes from the
  // stored value as vault_id holds, and would run past the end of a shorter one.
  if (!stored_id->has_value() || (*stored_id)->size() != 16) {
    return std::unexpected(StorageError::corrupt("identificativo della cassaforte"));
  }
  if (!std::equal(vault_id.begin(), vault_id.end(), (*stored_id)->begin())) {
    return std::unexpected(StorageError::backup_verify("identificativo della cassaforte"));
  }
  auto counter = read_integrity(snapshot, vault_master_key, vault_id);
  if (!counter) return std::unexpected(std::move(counter.error()));
  // An empty callback is enough, as the walk itself fails on a row of either table that does not
  // decrypt.
  auto opened = detail::snapshot_rows_open_each(snapshot, vault_master_key, vault_id,
                                                [](RecordTable, const RecordRow&, const core::Item&) {
                                                  return StorageResult<void>{};
                                                });
  if (!opened) return std::unexpected(std::move(opened.error()));
  auto count = count_records(snapshot);
  if (!count) return std::unexpected(std::move(count.error()));
  return SnapshotIdentity{vault_id, *counter, *count};
}

// Credentials win when given, even if a vault is passed too. Without them the open vault's key
// serves, but only for a SlotCopies backup with the same vault id; anything else is refused before
// the body is read.
StorageResult<OpenedBackup> open_backup_snapshot(const std::filesystem::path& path,
                                                 const BackupCredentials* credentials, VaultDb* open_vault) {
  auto file = detail::open_for_reading(path);
  if (!file) return std::unexpected(std::move(file.error()));
  detail::FdBackupReader reader(file->get());
  auto head = read_head(reader);
  if (!head) return std::unexpected(std::move(head.error()));
  core::Key key;
  if (credentials != nullptr) {
    auto unwrapped = unwrap_with(head->header, *credentials);
    if (!unwrapped) return std::unexpected(std::move(unwrapped.error()));
    key = std::move(*unwrapped);
  } else {
    if (open_vault == nullptr || head->header.mode != core::BackupMode::SlotCopies ||
        head->header.vault_id != open_vault->vault_id()) {
      return std::unexpected(StorageError::invalid(kNotThisVault));
    }
    key = open_vault->vault_master_key().clone();
  }
  return decrypt_and_check(reader, std::move(*head), std::move(key));
}

StorageResult<OpenedBackup> open_backup_snapshot_own_key(const std::filesystem::path& path, VaultDb& open_vault) {
  return open_backup_snapshot(path, nullptr, &open_vault);
}

BackupReport backup_report_build(const core::BackupHeader& header, const SnapshotIdentity& identity,
                                 const core::SnapshotFingerprint& fingerprint, const std::filesystem::path& path) {
  return BackupReport{path, header, identity.entry_count, identity.integrity_counter, fingerprint.length,
                      fingerprint.digest};
}

StorageResult<BackupReport> verify_backup_with_credentials(const std::filesystem::path& path,
                                                           const BackupCredentials& credentials) {
  // Opening already runs the checks, so the report only gathers their results. No vault is passed,
  // which leaves the credentials as the one source of the key.
  auto opened = open_backup_snapshot(path, &credentials, nullptr);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return backup_report_build(opened->header, opened->identity, opened->fingerprint, path);
}

// Reads a backup back with the key already at hand. The header must equal the expected one, and a
// difference is reported before the body is decrypted.
StorageResult<OpenedBackup> verify_written_backup(const std::filesystem::path& path, const core::BackupHeader& header,
                                                  const core::Key& vault_master_key) {
  auto file = detail::open_for_reading(path);
  if (!file) return std::unexpected(std::move(file.error()));
  detail::FdBackupReader reader(file->get());
  auto head = read_head(reader);
  if (!head) return std::unexpected(std::move(head.error()));
  if (!(head->header == header)) return std::unexpected(StorageError::backup_verify("header"));
  return decrypt_and_check(reader, std::move(*head), vault_master_key.clone());
}

// Copies through SQLite's online backup, so the source may be an in-memory snapshot or a live
// vault. The backup handle is released before the target is switched to WAL and closed.
StorageResult<void> snapshot_write_file(Connection& snapshot, const std::filesystem::path& destination) {
  {
    // Owner-only from the start: SQLite gives the -wal and -shm files the database's mode.
    auto placeholder = detail::create_private(destination);
    if (!placeholder) return std::unexpected(std::move(placeholder.error()));
    if (auto r = placeholder->close(); !r) return r;
  }
  auto target = Connection::open(destination.c_str(), open_mode_flags(OpenMode::create));
  if (!target) return std::unexpected(std::move(target.error()));
  if (auto r = apply_snapshot_pragmas(*target); !r) return r;
  {
    auto copy = snapshot_backup_begin(snapshot, "main", *target, "main");
    if (!copy) return std::unexpected(std::move(copy.error()));
    if (auto r = copy->run_to_completion(256); !r) return r;
  }
  if (const int injected = detail::backup_fault(detail::BackupFileStep::write, destination); injected != 0) {
    return std::unexpected(detail::io_errno(injected));
  }
  // WAL mode is set only after the copy, because SQLite refuses a backup into a WAL database whose
  // page size differs from the source's.
  if (auto r = apply_write_pragmas(*target); !r) return r;
  if (auto r = target->close(); !r) return r;
  // Closing the last connection normally removes the -wal file, so one that is still there is
  // taken as a sign that the database is in use.
  if (wal_file_exists(destination)) return std::unexpected(StorageError::in_use());
  return {};
}

}  // namespace quorel::storage
