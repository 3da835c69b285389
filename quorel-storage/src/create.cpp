#include "quorel/storage/create.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "quorel/storage/connection.hpp"
#include "quorel/storage/rows.hpp"
#include "quorel/storage/schema.hpp"
#include "quorel/storage/temp_files.hpp"
#include "quorel/storage/unlock.hpp"

namespace quorel::storage {

namespace {

ByteView text_bytes(std::string_view text) {
  return ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Builds the complete database at `path`: schema, identity, primary slot, integrity row at 0.
StorageResult<void> build_database(const std::filesystem::path& path, const core::VaultKeys& keys) {
  auto connection = open_create(path);
  if (!connection) return std::unexpected(std::move(connection.error()));
  if (auto r = migrate(*connection, 0, FORMAT_VERSION, MIGRATIONS); !r) return r;
  {
    auto tx = Transaction::begin_immediate(*connection);
    if (!tx) return std::unexpected(std::move(tx.error()));
    if (auto r = meta_put(*connection, kMetaVaultId, keys.vault_id); !r) return r;
    if (auto r = meta_put(*connection, kMetaCreatedWith, text_bytes(kCreatedWith)); !r) return r;
    if (auto r = insert_key_slot(*connection, keys.primary_slot); !r) return r;
    if (auto r = write_integrity(*connection, keys.vmk, keys.vault_id, 0); !r) return r;
    if (auto r = tx->commit(); !r) return r;
  }
  return connection->close();
}

// Removes the file this creation put at `target`, if it is still that file, with the companion
// files an attempt to open it may have left.
void remove_created(const std::filesystem::path& target, dev_t dev, ino_t ino) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) return;
  (void)::unlink(target.c_str());
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::string companion = target.string() + suffix;
    if (::lstat(companion.c_str(), &st) == 0 && S_ISREG(st.st_mode)) (void)::unlink(companion.c_str());
  }
}

}  // namespace

StorageResult<CreatedVault> create_vault(const std::filesystem::path& target, std::string_view master_password,
                                         const core::KdfParams& kdf,
                                         const std::optional<core::BoundHardwareKey>& hardware_key) {
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) return std::unexpected(StorageError::file_exists(target));

  auto keys = core::vault_keys_new(master_password, kdf, hardware_key);
  if (!keys) return std::unexpected(StorageError(keys.error()));

  auto dir = temp_dir_create(target);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::filesystem::path temp_db = dir->path() / kVaultFileName;
  if (auto r = build_database(temp_db, *keys); !r) return std::unexpected(std::move(r.error()));
  if (wal_file_exists(temp_db)) return std::unexpected(StorageError::in_use());

  // The identity of the finished file, so that a failure later removes this file and no other.
  if (::lstat(temp_db.c_str(), &st) != 0) {
    return std::unexpected(StorageError::io_error(std::error_code(errno, std::generic_category())));
  }
  const dev_t dev = st.st_dev;
  const ino_t ino = st.st_ino;
  if (auto r = temp_file_persist(temp_db, target); !r) return std::unexpected(std::move(r.error()));
  dir->release();

  // From here the file is at the target; if it cannot be opened with its key, it goes, since the
  // Secret Key that opens it is wiped with this call's failure.
  auto file = open_vault(target);
  if (!file) {
    remove_created(target, dev, ino);
    return std::unexpected(std::move(file.error()));
  }
  auto db = vault_open_with_key(*file, std::move(keys->vmk));
  if (!db) {
    remove_created(target, dev, ino);
    return std::unexpected(std::move(db.error()));
  }
  return CreatedVault{std::move(*db), keys->secret_key};
}

}  // namespace quorel::storage
