#pragma once
// Connections to vault files in four fixed modes, their settings, the WAL checkpoint, and the
// in-memory snapshot facilities (serialise, deserialise, online backup).

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "quorel/storage/error.hpp"
#include "quorel/storage/sqlite.hpp"

struct sqlite3_backup;

namespace quorel::storage {

enum class OpenMode : std::uint8_t {
  read_only,   // an existing vault file
  read_write,  // an existing vault file, write settings
  create,      // the new file of a vault being created, write settings
  snapshot,    // a private in-memory database
};

// SQLite's open flags for the mode (0x8001, 0x8002, 0x8006, 0x8046).
int open_mode_flags(OpenMode mode) noexcept;

inline constexpr int kBusyTimeoutMs = 5000;
// The page cache of an open vault that has been written to, in KiB when negative (SQLite's
// default is 2 MiB). Every counted write reads the (id, revision) list of every item twice; a
// cache that holds the vault keeps those reads in memory. It is raised at a handle's first write,
// not at the unlock: a single pass over the file (unlocking, reading every item) is no faster
// with it, and filling it would cost the unlock memory it does not need.
inline constexpr const char* kVaultCacheSize = "-131072";

// Busy timeout, foreign_keys ON, trusted_schema OFF. A file that is not a database gives
// NotAVault here or at its first read.
StorageResult<Connection> open_read_only(const std::filesystem::path& path);
// The same for a file that no log lies beside, opened as unchanging: SQLite then creates nothing
// beside it (no -wal, no -shm) and takes no lock, so it reads in a folder it cannot write. The
// caller checks that the file did not change while it read.
StorageResult<Connection> open_read_only_immutable(const std::filesystem::path& path);
// Opens an existing file and applies the write settings; a file that is not a database gives NotAVault.
StorageResult<Connection> open_read_write(const std::filesystem::path& path);
// Creates the file (mode 0600, so that its -wal and -shm companions are 0600 too) when it does
// not exist yet, opens it in mode create and applies the write settings. No schema is created.
StorageResult<Connection> open_create(const std::filesystem::path& path);
// A new in-memory database ":memory:" with the snapshot settings.
StorageResult<Connection> open_snapshot();

// Busy timeout 5 s, foreign_keys ON, secure_delete ON, trusted_schema OFF, synchronous FULL,
// journal_mode WAL (read back; any other answer is Corrupt "modalità WAL non disponibile").
StorageResult<void> apply_write_pragmas(Connection& connection);
// foreign_keys ON, secure_delete ON, trusted_schema OFF.
StorageResult<void> apply_snapshot_pragmas(Connection& connection);

// PRAGMA name='value', run as a script.
StorageResult<void> set_pragma(Connection& connection, std::string_view name, std::string_view value);
// The same statement run as a query: the first column of the first row as text.
StorageResult<std::string> set_pragma_and_read(Connection& connection, std::string_view name,
                                               std::string_view value);
// The journal-mode answer is "wal" in any letter case.
bool journal_mode_is_wal(std::string_view answer) noexcept;

// PRAGMA wal_checkpoint(TRUNCATE); every failure is dropped.
void checkpoint_wal(Connection& connection) noexcept;

// A database image: either a view into SQLite's own memory (valid while the connection is neither
// used nor changed) or a copy owned by this object.
class SerializedImage {
 public:
  SerializedImage() noexcept = default;
  SerializedImage(const std::uint8_t* data, std::size_t size, bool owned) noexcept
      : data_(data), size_(size), owned_(owned) {}
  SerializedImage(const SerializedImage&) = delete;
  SerializedImage& operator=(const SerializedImage&) = delete;
  SerializedImage(SerializedImage&& other) noexcept;
  SerializedImage& operator=(SerializedImage&& other) noexcept;
  ~SerializedImage();

  ByteView bytes() const noexcept { return {data_, size_}; }
  bool owned() const noexcept { return owned_; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  bool owned_ = false;
};

StorageResult<SerializedImage> snapshot_serialize_raw(Connection& connection, const char* schema);
// Replaces the schema's content with a copy of the image; writable and growable unless read_only.
StorageResult<void> snapshot_deserialize(Connection& connection, const char* schema, ByteView image,
                                         bool read_only);

// A running online backup bound to both connections; it must not outlive either. Releasing it
// finishes the backup.
class OnlineBackup {
 public:
  explicit OnlineBackup(sqlite3_backup* backup, sqlite3* destination) noexcept
      : backup_(backup), destination_(destination) {}
  OnlineBackup(const OnlineBackup&) = delete;
  OnlineBackup& operator=(const OnlineBackup&) = delete;
  OnlineBackup(OnlineBackup&& other) noexcept;
  OnlineBackup& operator=(OnlineBackup&& other) noexcept;
  ~OnlineBackup();

  // Copies up to `pages` pages; true once every page has been copied.
  StorageResult<bool> step(int pages);
  // Steps `pages_per_step` at a time, without pause, until done; then finishes the backup.
  StorageResult<void> run_to_completion(int pages_per_step = 256);

 private:
  StorageResult<void> finish();
  sqlite3_backup* backup_ = nullptr;
  sqlite3* destination_ = nullptr;
};

StorageResult<OnlineBackup> snapshot_backup_begin(Connection& source, const char* source_schema,
                                                  Connection& destination, const char* destination_schema);

}  // namespace quorel::storage
