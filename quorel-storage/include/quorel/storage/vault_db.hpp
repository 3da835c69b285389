#pragma once
// The handle of an unlocked vault, its integrity row, and the counted-write protocol every change
// to a vault file follows: verify the row under the vault master key, check that nobody else has
// written, make the change, advance the counter with a fresh tag, all in one transaction.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "quorel/core/integrity.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/core/slot.hpp"
#include "quorel/core/values.hpp"
#include "quorel/storage/error.hpp"
#include "quorel/storage/schema.hpp"
#include "quorel/storage/sqlite.hpp"

namespace quorel::storage {

// The single row of the `integrity` table, as stored (id is always 1).
struct IntegrityRow {
  std::uint64_t counter = 0;
  ByteVec mac;
};

// Reads the row without verifying it: Corrupt "contatore di integrità mancante" when there is
// none, Corrupt "contatore" for a negative counter.
StorageResult<IntegrityRow> read_integrity_row(Connection& connection);
// Reads the row and verifies its tag over the current records; returns the counter.
StorageResult<std::uint64_t> read_integrity(Connection& connection, const core::Key& vault_master_key,
                                            const core::Id& vault_id);
// Stores `counter` with a fresh tag over the records as they are now (inside the caller's
// transaction). A counter above the largest signed 64-bit value is Corrupt "contatore".
StorageResult<void> write_integrity(Connection& connection, const core::Key& vault_master_key,
                                    const core::Id& vault_id, std::uint64_t counter);

// The (id, revision) list of the records as one connection last verified or wrote it, by id, with
// what would show a change made since: the connection's data version (moved by any other
// connection's commit) and its own count of changed rows (moved by any statement of its own).
// Nothing in it is secret. While both are as recorded, the list in the file is this one.
struct IntegrityListCache {
  std::vector<core::IntegrityEntry> entries;
  std::int64_t data_version = 0;
  std::int64_t own_changes = 0;
  bool valid = false;
};

// read_integrity with the list taken from `cache` when the cache is still valid for the
// connection, read afresh (and kept in the cache) otherwise. Inside the caller's transaction.
StorageResult<std::uint64_t> read_integrity_cached(Connection& connection, const core::Key& vault_master_key,
                                                   const core::Id& vault_id, IntegrityListCache& cache);

// Which file a path named when it was opened (device and inode).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The file the path names now, links followed; none when it cannot be examined.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path) noexcept;

class VaultDb {
 public:
  // Made by the unlock operations once they have verified the integrity row with this key; the
  // handle takes the connection and the key. The key is wiped when the handle is released.
  // `identity` is the file the connection opened, taken right after the open; without one, the
  // file the path names now.
  VaultDb(std::filesystem::path path, Connection connection, core::Key vault_master_key, const core::Id& vault_id,
          std::uint64_t last_counter, std::uint32_t format_version,
          std::optional<FileIdentity> identity = std::nullopt, IntegrityListCache integrity_list = {}) noexcept
      : path_(std::move(path)),
        connection_(std::move(connection)),
        vault_master_key_(std::move(vault_master_key)),
        vault_id_(vault_id),
        last_counter_(last_counter),
        format_version_(format_version),
        identity_(identity ? identity : storage::file_identity(path_)),
        integrity_list_(std::move(integrity_list)) {}
  VaultDb(const VaultDb&) = delete;
  VaultDb& operator=(const VaultDb&) = delete;
  VaultDb(VaultDb&&) noexcept = default;
  VaultDb& operator=(VaultDb&&) noexcept = default;
  ~VaultDb() = default;

  const std::filesystem::path& path() const noexcept { return path_; }
  Connection& connection() noexcept { return connection_; }
  const core::Key& vault_master_key() const noexcept { return vault_master_key_; }
  const core::Id& vault_id() const noexcept { return vault_id_; }
  std::uint64_t last_counter() const noexcept { return last_counter_; }
  std::uint32_t format_version() const noexcept { return format_version_; }
  // Only the format this system writes can be written.
  bool writable() const noexcept { return format_version_ == FORMAT_VERSION; }

  // The file the handle opened; none when it could not be examined.
  const std::optional<FileIdentity>& file_identity() const noexcept { return identity_; }

 private:
  friend StorageResult<void> counted_write_run(VaultDb&, StorageResult<void> (*)(void*, Connection&), void*,
                                               core::Key*);
  friend StorageResult<Transaction> vault_check_unchanged(VaultDb&);
  friend StorageResult<std::uint64_t> vault_refresh(VaultDb&);

  std::filesystem::path path_;
  Connection connection_;
  core::Key vault_master_key_;
  core::Id vault_id_{};
  std::uint64_t last_counter_ = 0;
  std::uint32_t format_version_ = 0;
  std::optional<FileIdentity> identity_;
  bool cache_raised_ = false;
  // The integrity list as this handle last verified or wrote it: a counted write then reads the
  // list once (after its change) instead of twice, and a verified read not at all.
  IntegrityListCache integrity_list_;
};

// The protocol with a type-erased operation; use vault_counted_write. With `new_key`, the new
// integrity tag is made under that key, and the handle takes it once the commit has succeeded.
StorageResult<void> counted_write_run(VaultDb& db, StorageResult<void> (*operation)(void*, Connection&),
                                      void* context, core::Key* new_key = nullptr);

// Runs `operation(Connection&)` -> StorageResult<T> as one counted write. On any failure the
// transaction is rolled back and the file and the handle's counter are exactly as before; the
// counter advances only after the commit succeeded. ModifiedElsewhere when another writer has
// moved the counter, or when the path no longer names the file the handle opened (another copy
// was moved over it: a write through the handle would be lost).
template <class F>
auto vault_counted_write(VaultDb& db, F&& operation) -> std::invoke_result_t<F&, Connection&> {
  using Result = std::invoke_result_t<F&, Connection&>;
  using Value = typename Result::value_type;
  if constexpr (std::is_void_v<Value>) {
    auto call = [](void* ctx, Connection& c) -> StorageResult<void> { return (*static_cast<F*>(ctx))(c); };
    return counted_write_run(db, call, static_cast<void*>(std::addressof(operation)));
  } else {
    struct Context {
      F* op;
      std::optional<Value> out;
    } ctx{std::addressof(operation), std::nullopt};
    auto call = [](void* p, Connection& c) -> StorageResult<void> {
      auto* context = static_cast<Context*>(p);
      auto value = (*context->op)(c);
      if (!value) return std::unexpected(std::move(value.error()));
      context->out.emplace(std::move(*value));
      return {};
    };
    auto r = counted_write_run(db, call, &ctx);
    if (!r) return std::unexpected(std::move(r.error()));
    return Result(std::move(*ctx.out));
  }
}

// As vault_counted_write for an operation that replaces the vault master key: the integrity row
// is verified under the handle's key and written under `new_key`, which the handle takes once the
// commit has succeeded (on failure it stays with the caller's variable, unchanged).
template <class F>
StorageResult<void> vault_counted_write_rekeyed(VaultDb& db, core::Key& new_key, F&& operation) {
  auto call = [](void* ctx, Connection& c) -> StorageResult<void> { return (*static_cast<F*>(ctx))(c); };
  return counted_write_run(db, call, static_cast<void*>(std::addressof(operation)), &new_key);
}

// Reads the integrity row afresh, verifies it under the handle's key, and makes its counter the
// handle's: for an open that overlapped another program's commits. ModifiedElsewhere when the row
// no longer verifies under the key or the counter went back.
StorageResult<std::uint64_t> vault_refresh(VaultDb& db);

// Begins a read transaction, verifies the integrity row and compares its counter with the
// handle's; returns the open transaction, inside which the caller reads. ModifiedElsewhere when
// another writer has moved the counter.
StorageResult<Transaction> vault_check_unchanged(VaultDb& db);

// Every key slot of the open vault, by id; no transaction and no integrity check.
StorageResult<std::vector<core::KeySlot>> vault_key_slots_list(VaultDb& db);

}  // namespace quorel::storage
