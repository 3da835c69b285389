#include "quorel/storage/connection.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorel::storage {

namespace {

StorageError to_not_a_vault(StorageError e) {
  if (e.kind == StorageErrorKind::Sqlite && e.sqlite_primary_code() == SQLITE_NOTADB) return StorageError::not_a_vault();
  return e;
}

StorageResult<void> set_busy_timeout(Connection& connection) {
  const int rc = sqlite3_busy_timeout(connection.handle(), kBusyTimeoutMs);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(connection.handle(), rc));
  return {};
}

bool plain_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

StorageResult<std::string> pragma_text(std::string_view name, std::string_view value) {
  if (!plain_name(name)) return std::unexpected(sqlite_error(nullptr, SQLITE_MISUSE));
  std::string sql = "PRAGMA ";
  sql += name;
  sql += "='";
  for (char c : value) {
    if (c == '\'') sql += '\'';
    sql += c;
  }
  sql += '\'';
  return sql;
}

// The vault file is created by us with owner-only permissions: SQLite gives its -wal and -shm
// files the database file's mode.
StorageResult<void> create_private_file(const std::filesystem::path& path) {
  // O_EXCL makes the existence test and the creation one step. A file that is already there is
  // accepted with its mode unchanged.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return std::unexpected(StorageError::io_error(std::error_code(errno, std::generic_category())));
  }
  const bool chmod_ok = ::fchmod(fd, 0600) == 0;  // the umask may have taken bits away, never added
  // Saved before close, which may overwrite errno.
  const int saved = errno;
  ::close(fd);
  if (!chmod_ok) return std::unexpected(StorageError::io_error(std::error_code(saved, std::generic_category())));
  return {};
}

StorageResult<Connection> open_path(const std::filesystem::path& path, OpenMode mode) {
  return Connection::open(path.c_str(), open_mode_flags(mode));
}

}  // namespace

// NOMUTEX turns off SQLite's per-connection lock, so one connection must not be used by two
// threads at once. Only create and snapshot may bring a new database into being.
int open_mode_flags(OpenMode mode) noexcept {
  switch (mode) {
    case OpenMode::read_only:
      return SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
    case OpenMode::read_write:
      return SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
    case OpenMode::create:
      return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    case OpenMode::snapshot:
      return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  }
  return 0;
}

StorageResult<Connection> open_read_only(const std::filesystem::path& path) {
  auto connection = open_path(path, OpenMode::read_only);
  if (!connection) return std::unexpected(to_not_a_vault(std::move(connection.error())));
  auto settings = set_busy_timeout(*connection);
  // Each setting is tried only if the one before it succeeded, so settings keeps the first error.
  if (settings) settings = set_pragma(*connection, "foreign_keys", "ON");
  if (settings) settings = set_pragma(*connection, "trusted_schema", "OFF");
  if (!settings) return std::unexpected(to_not_a_vault(std::move(settings.error())));
  return connection;
}

// immutable=1 tells SQLite that the file cannot change, so it takes no locks and does not look for
// changes. The file must stay unmodified while the connection is open.
StorageResult<Connection> open_read_only_immutable(const std::filesystem::path& path) {
  // A URI, every byte but the plainest escaped, so no name can add a parameter.
  std::string uri = "file:";
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char c : path.native()) {
    // Converted because char may be signed, and a negative value would give a wrong table index
    // below.
    const auto b = static_cast<unsigned char>(c);
    const bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '/' ||
                       b == '.' || b == '-' || b == '_';
    if (plain) {
      uri += c;
    } else {
      uri += '%';
      // High half first: a question mark is 0x3F, so indexes 3 and 15 pick '3' and 'F', and the
      // name a?b becomes a%3Fb.
      uri += kHex[b >> 4];
      uri += kHex[b & 0x0F];
    }
  }
  uri += "?mode=ro&immutable=1";
  auto connection = Connection::open(uri.c_str(), open_mode_flags(OpenMode::read_only) | SQLITE_OPEN_URI);
  if (!connection) return std::unexpected(to_not_a_vault(std::move(connection.error())));
  auto settings = set_busy_timeout(*connection);
  if (settings) settings = set_pragma(*connection, "foreign_keys", "ON");
  if (settings) settings = set_pragma(*connection, "trusted_schema", "OFF");
  if (!settings) return std::unexpected(to_not_a_vault(std::move(settings.error())));
  return connection;
}

StorageResult<Connection> open_read_write(const std::filesystem::path& path) {
  auto connection = open_path(path, OpenMode::read_write);
  if (!connection) return std::unexpected(to_not_a_vault(std::move(connection.error())));
  if (auto r = apply_write_pragmas(*connection); !r) return std::unexpected(to_not_a_vault(std::move(r.error())));
  return connection;
}

StorageResult<Connection> open_create(const std::filesystem::path& path) {
  if (auto r = create_private_file(path); !r) return std::unexpected(std::move(r.error()));
  auto connection = open_path(path, OpenMode::create);
  if (!connection) return std::unexpected(to_not_a_vault(std::move(connection.error())));
  if (auto r = apply_write_pragmas(*connection); !r) return std::unexpected(to_not_a_vault(std::move(r.error())));
  return connection;
}

// Gives an empty in-memory database; the overload that takes bytes loads an image instead.
StorageResult<Connection> open_snapshot() {
  auto connection = Connection::open(":memory:", open_mode_flags(OpenMode::snapshot));
  if (!connection) return connection;
  if (auto r = apply_snapshot_pragmas(*connection); !r) return std::unexpected(std::move(r.error()));
  return connection;
}

StorageResult<void> apply_write_pragmas(Connection& connection) {
  if (auto r = set_busy_timeout(connection); !r) return r;
  // secure_delete overwrites deleted content with zeros, trusted_schema OFF limits which functions
  // a schema may call, and synchronous FULL syncs the log at each commit.
  static constexpr std::pair<const char*, const char*> kSettings[] = {
      {"foreign_keys", "ON"}, {"secure_delete", "ON"}, {"trusted_schema", "OFF"}, {"synchronous", "FULL"}};
  for (const auto& [name, value] : kSettings) {
    if (auto r = set_pragma(connection, name, value); !r) return r;
  }
  // SQLite answers with the mode in force and need not report an error when it cannot switch, so
  // the answer has to be read.
  auto mode = set_pragma_and_read(connection, "journal_mode", "WAL");
  if (!mode) return std::unexpected(std::move(mode.error()));
  if (!journal_mode_is_wal(*mode)) return std::unexpected(StorageError::corrupt("modalità WAL non disponibile"));
  return {};
}

// Leaves journal_mode alone, since an in-memory database cannot use WAL. snapshot_write_file also
// applies this set to its target before the copy.
StorageResult<void> apply_snapshot_pragmas(Connection& connection) {
  static constexpr std::pair<const char*, const char*> kSettings[] = {
      {"foreign_keys", "ON"}, {"secure_delete", "ON"}, {"trusted_schema", "OFF"}};
  for (const auto& [name, value] : kSettings) {
    if (auto r = set_pragma(connection, name, value); !r) return r;
  }
  return {};
}

StorageResult<void> set_pragma(Connection& connection, std::string_view name, std::string_view value) {
  auto sql = pragma_text(name, value);
  if (!sql) return std::unexpected(std::move(sql.error()));
  return connection.execute_script(sql->c_str());
}

StorageResult<std::string> set_pragma_and_read(Connection& connection, std::string_view name,
                                               std::string_view value) {
  auto sql = pragma_text(name, value);
  if (!sql) return std::unexpected(std::move(sql.error()));
  auto stmt = connection.prepare(*sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::string{};
  return stmt->column_text(0);
}

// Case is ignored. The length test keeps the three lookups in range and rejects the empty string
// that set_pragma_and_read gives when no row came back.
bool journal_mode_is_wal(std::string_view answer) noexcept {
  if (answer.size() != 3) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return lower(answer[0]) == 'w' && lower(answer[1]) == 'a' && lower(answer[2]) == 'l';
}

// Errors are dropped, so a caller that needs the log gone must check for the file itself.
// Finalizing a null statement does nothing, which covers a failed prepare.
void checkpoint_wal(Connection& connection) noexcept {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(connection.handle(), "PRAGMA wal_checkpoint(TRUNCATE)", -1, &stmt, nullptr) == SQLITE_OK) {
    sqlite3_step(stmt);
  }
  sqlite3_finalize(stmt);
}

// Snapshots

SerializedImage::SerializedImage(SerializedImage&& other) noexcept
    : data_(other.data_), size_(other.size_), owned_(other.owned_) {
  // The source gives up ownership; otherwise both destructors would free the same buffer.
  other.data_ = nullptr;
  other.size_ = 0;
  other.owned_ = false;
}

SerializedImage& SerializedImage::operator=(SerializedImage&& other) noexcept {
  if (this != &other) {
    // The buffer owned so far is freed before it is replaced. Without the self-assignment test
    // this would free the very data about to be taken.
    if (owned_) sqlite3_free(const_cast<std::uint8_t*>(data_));
    data_ = other.data_;
    size_ = other.size_;
    owned_ = other.owned_;
    other.data_ = nullptr;
    other.size_ = 0;
    other.owned_ = false;
  }
  return *this;
}

SerializedImage::~SerializedImage() {
  if (owned_) sqlite3_free(const_cast<std::uint8_t*>(data_));
}

// Asks for a view first, which SQLite gives only when the database already lies in one contiguous
// block of memory; otherwise the second call makes an owned copy. A view belongs to the connection
// and must not be used after the database changes or closes.
StorageResult<SerializedImage> snapshot_serialize_raw(Connection& connection, const char* schema) {
  sqlite3_int64 size = 0;
  if (unsigned char* view = sqlite3_serialize(connection.handle(), schema, &size, SQLITE_SERIALIZE_NOCOPY)) {
    return SerializedImage(view, static_cast<std::size_t>(size), false);
  }
  size = 0;
  if (unsigned char* copy = sqlite3_serialize(connection.handle(), schema, &size, 0)) {
    return SerializedImage(copy, static_cast<std::size_t>(size), true);
  }
  return std::unexpected(StorageError::sqlite(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM)));
}

StorageResult<void> snapshot_deserialize(Connection& connection, const char* schema, ByteView image,
                                         bool read_only) {
  // At least one byte, so that an empty image (an empty database) is not taken for a failed allocation.
  auto* buffer = static_cast<unsigned char*>(sqlite3_malloc64(image.empty() ? 1 : image.size()));
  if (buffer == nullptr) return std::unexpected(StorageError::sqlite(SQLITE_NOMEM, sqlite3_errstr(SQLITE_NOMEM)));
  if (!image.empty()) std::memcpy(buffer, image.data(), image.size());
  // An image taken from a file in WAL mode says so in its header (bytes 18 and 19 = 2), and an
  // in-memory database cannot open such an image. Mark the copy as a rollback-journal database;
  // the pages themselves are complete.
  static constexpr char kMagic[] = "SQLite format 3";
  // sizeof kMagic counts the closing NUL, so 16 bytes are compared, and the size test for the
  // 100-byte header keeps the indexes in range. Only the copy is changed, not the caller's image.
  if (image.size() >= 100 && std::memcmp(buffer, kMagic, sizeof kMagic) == 0 && buffer[18] == 2 && buffer[19] == 2) {
    buffer[18] = 1;
    buffer[19] = 1;
  }
  const auto size = static_cast<sqlite3_int64>(image.size());
  // RESIZEABLE lets SQLite grow the buffer when a writable snapshot gains pages; FREEONCLOSE
  // leaves freeing it to the connection.
  const unsigned flags = read_only ? (SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_READONLY)
                                   : (SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
  // SQLite owns the buffer from here on, and frees it itself when it refuses it.
  const int rc = sqlite3_deserialize(connection.handle(), schema, buffer, size, size, flags);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(connection.handle(), rc));
  return {};
}

OnlineBackup::OnlineBackup(OnlineBackup&& other) noexcept : backup_(other.backup_), destination_(other.destination_) {
  other.backup_ = nullptr;
}

OnlineBackup& OnlineBackup::operator=(OnlineBackup&& other) noexcept {
  if (this != &other) {
    if (backup_ != nullptr) sqlite3_backup_finish(backup_);
    backup_ = other.backup_;
    destination_ = other.destination_;
    other.backup_ = nullptr;
  }
  return *this;
}

OnlineBackup::~OnlineBackup() {
  if (backup_ != nullptr) sqlite3_backup_finish(backup_);
}

// True means that the last page has been copied, false that more steps are needed. A busy or
// locked database comes back as an error, with no retry here.
StorageResult<bool> OnlineBackup::step(int pages) {
  if (backup_ == nullptr) return std::unexpected(sqlite_error(nullptr, SQLITE_MISUSE));
  const int rc = sqlite3_backup_step(backup_, pages);
  if (rc == SQLITE_DONE) return true;
  if (rc == SQLITE_OK) return false;
  return std::unexpected(sqlite_error(nullptr, rc));
}

StorageResult<void> OnlineBackup::finish() {
  if (backup_ == nullptr) return {};
  const int rc = sqlite3_backup_finish(backup_);
  // SQLite releases the handle whatever code it returns, so the pointer is cleared before rc is
  // checked and the destructor does not finish it again.
  backup_ = nullptr;
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(destination_, rc));
  return {};
}

// With 256 pages per step, a 600-page database takes three steps of 256, 256 and 88 pages; the
// last reports done and finish() gives the final result. After a failed step the handle is left to
// the destructor.
StorageResult<void> OnlineBackup::run_to_completion(int pages_per_step) {
  for (;;) {
    auto done = step(pages_per_step);
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) return finish();
  }
}

StorageResult<OnlineBackup> snapshot_backup_begin(Connection& source, const char* source_schema,
                                                  Connection& destination, const char* destination_schema) {
  // SQLite takes the destination first, the reverse of this function's parameters, and leaves its
  // error on the destination connection. Both connections must stay open until the backup is
  // finished.
  sqlite3_backup* backup =
      sqlite3_backup_init(destination.handle(), destination_schema, source.handle(), source_schema);
  if (backup == nullptr) {
    return std::unexpected(sqlite_error(destination.handle(), sqlite3_errcode(destination.handle())));
  }
  return OnlineBackup(backup, destination.handle());
}

}  // namespace quorel::storage
