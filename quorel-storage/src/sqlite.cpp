#include "quorel/storage/sqlite.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

namespace quorel::storage {

namespace {

// SQLite binds a null pointer as NULL even with length 0; an empty blob needs a real address.
const std::uint8_t kEmpty = 0;

StorageError mismatch() { return StorageError::sqlite(SQLITE_MISMATCH, sqlite3_errstr(SQLITE_MISMATCH)); }

StorageResult<void> check_bind(sqlite3* db, int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(sqlite_error(db, rc));
}

// Whether the main file of the handle is no longer the one its path names (renamed, replaced or
// unlinked). Unknown counts as not moved.
bool main_file_moved(sqlite3* db) noexcept {
  int moved = 0;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved != 0;
}

// Closes a handle after folding its log into the file it holds open. SQLite skips its own
// checkpoint at close when that file has been renamed or unlinked, which would leave acknowledged
// writes only in a log beside a path that now names another file, or none: the next open of that
// path would either miss them or replay them onto a file they were not written for.
int close_handle(sqlite3* db) noexcept {
  int no_checkpoint = 0;  // set where a leftover log is wanted on purpose
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, -1, &no_checkpoint);
  bool writable = no_checkpoint == 0 && sqlite3_db_readonly(db, "main") == 0 && sqlite3_get_autocommit(db) != 0;
  // A statement still reading holds the snapshot a full checkpoint would wait for.
  for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr && writable; s = sqlite3_next_stmt(db, s)) {
    if (sqlite3_stmt_busy(s) != 0) writable = false;
  }
  const bool moved = main_file_moved(db);
  std::string path;
  if (const char* name = sqlite3_db_filename(db, "main"); name != nullptr) path = name;
  bool folded = true;
  if (writable) {
    // While the path still names the file, whatever a reader keeps in the log stays beside the
    // right file: no waiting. A moved file must get every frame, so the busy timeout applies.
    if (!moved) sqlite3_busy_timeout(db, 0);
    folded = sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) == SQLITE_OK;
  }
  const int rc = sqlite3_close(db);
  if (rc != SQLITE_OK || !moved || path.empty()) return rc;
  // The log and index beside the old path belong to a file no longer there. Emptied, they are
  // harmless and may be shared with a handle on the file now at the path; otherwise they go, so
  // that they are never replayed onto it.
  if (!folded || ::access(path.c_str(), F_OK) != 0) {
    ::unlink((path + "-wal").c_str());
    ::unlink((path + "-shm").c_str());
  }
  return rc;
}

// After a failed COMMIT the frames it wrote can lie in the log past the last good commit, where the
// next open after a crash would find them whole and replay them: the error would then stand for a
// write that comes back. A full checkpoint restarts the log at zero length without them, and a sync
// of the log file makes the truncation last. Whether that holds now.
bool drop_failed_commit(sqlite3* db) noexcept {
  if (sqlite3_db_readonly(db, "main") != 0 || sqlite3_get_autocommit(db) == 0) return false;
  const char* name = sqlite3_db_filename(db, "main");
  if (name == nullptr || *name == '\0') return true;  // in memory: nothing outlives the process
  if (sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK) return false;
  const int fd = ::open((std::string(name) + "-wal").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  return synced;
}

}  // namespace

StorageError sqlite_error(sqlite3* db, int code) {
  if (db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (code & 0xff)) {
    return StorageError::sqlite(sqlite3_extended_errcode(db), sqlite3_errmsg(db));
  }
  return StorageError::sqlite(code, sqlite3_errstr(code));
}

// Connection

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    finalize_kept();
    if (db_ != nullptr && close_handle(db_) != SQLITE_OK) sqlite3_close_v2(db_);
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  finalize_kept();
  if (db_ != nullptr && close_handle(db_) != SQLITE_OK) sqlite3_close_v2(db_);
}

void Connection::finalize_kept() noexcept {
  for (auto& kept : cache_) {
    if (kept->state == KeptStatement::State::lent) {
      kept->state = KeptStatement::State::orphaned;
      (void)kept.release();  // the handle out there finalises and frees it
    } else {
      sqlite3_finalize(kept->stmt);
    }
  }
  cache_.clear();
}

StorageResult<Connection> Connection::open(const char* filename, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(filename, &db, flags, nullptr);
  Connection connection(db);  // closes a half-opened handle on failure
  if (rc != SQLITE_OK) {
    if (db == nullptr) return std::unexpected(StorageError::sqlite(rc, sqlite3_errstr(rc)));
    return std::unexpected(sqlite_error(db, rc));
  }
  sqlite3_extended_result_codes(db, 1);
  return connection;
}

StorageResult<void> Connection::execute_script(const char* sql) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  return {};
}

StorageResult<Statement> Connection::prepare(std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(sqlite_error(nullptr, SQLITE_TOOBIG));
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(sqlite_error(db_, rc));
  }
  if (stmt == nullptr) return std::unexpected(StorageError::sqlite(SQLITE_MISUSE, sqlite3_errstr(SQLITE_MISUSE)));
  return Statement(db_, stmt);
}

StorageResult<Statement> Connection::prepare_kept(std::string_view sql) {
  // A handful of texts are kept; past that, statements are prepared afresh each time.
  constexpr std::size_t kMaxKept = 32;
  for (auto& kept : cache_) {
    if (kept->sql != sql) continue;
    if (kept->state == KeptStatement::State::lent) return prepare(sql);
    kept->state = KeptStatement::State::lent;
    return Statement(db_, kept.get());
  }
  auto fresh = prepare(sql);
  if (!fresh || cache_.size() >= kMaxKept) return fresh;
  auto kept = std::make_unique<KeptStatement>();
  kept->sql.assign(sql);
  kept->stmt = fresh->stmt_;
  kept->state = KeptStatement::State::lent;
  fresh->stmt_ = nullptr;
  cache_.push_back(std::move(kept));
  return Statement(db_, cache_.back().get());
}

bool Connection::in_transaction() const noexcept { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

StorageResult<void> Connection::close() {
  if (db_ == nullptr) return {};
  finalize_kept();
  const int rc = close_handle(db_);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
  db_ = nullptr;
  return {};
}

// Statement

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    release();
    db_ = other.db_;
    stmt_ = other.stmt_;
    kept_ = other.kept_;
    other.stmt_ = nullptr;
    other.kept_ = nullptr;
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  if (kept_ != nullptr && kept_->state == KeptStatement::State::orphaned) {
    sqlite3_finalize(stmt_);
    delete kept_;
  } else if (kept_ != nullptr) {
    // Reset and unbound: a kept statement holds no read lock and no pointer into released memory.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    kept_->state = KeptStatement::State::idle;
  } else {
    sqlite3_finalize(stmt_);
  }
  stmt_ = nullptr;
  kept_ = nullptr;
}

StorageResult<void> Statement::bind_blob(int index, ByteView bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(sqlite_error(nullptr, SQLITE_TOOBIG));
  const void* data = bytes.empty() ? &kEmpty : bytes.data();
  return check_bind(db_, sqlite3_bind_blob(stmt_, index, data, static_cast<int>(bytes.size()), SQLITE_STATIC));
}

StorageResult<void> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(db_, sqlite3_bind_int64(stmt_, index, value));
}

StorageResult<void> Statement::bind_text(int index, std::string_view text) {
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(sqlite_error(nullptr, SQLITE_TOOBIG));
  const char* data = text.empty() ? "" : text.data();
  return check_bind(db_, sqlite3_bind_text(stmt_, index, data, static_cast<int>(text.size()), SQLITE_STATIC));
}

StorageResult<bool> Statement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(sqlite_error(db_, rc));
}

StorageResult<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return {};
  }
}

StorageResult<ByteView> Statement::column_blob(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_BLOB) return std::unexpected(mismatch());
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr && n > 0) return std::unexpected(sqlite_error(nullptr, SQLITE_NOMEM));
  if (p == nullptr) return ByteView{};
  return ByteView(p, static_cast<std::size_t>(n));
}

StorageResult<ByteVec> Statement::column_bytes(int column) const {
  auto view = column_blob(column);
  if (!view) return std::unexpected(std::move(view.error()));
  return ByteVec(view->begin(), view->end());
}

StorageResult<std::int64_t> Statement::column_int64(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::unexpected(mismatch());
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, column));
}

StorageResult<std::string> Statement::column_text(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::unexpected(mismatch());
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  const int n = sqlite3_column_bytes(stmt_, column);
  if (p == nullptr && n > 0) return std::unexpected(sqlite_error(nullptr, SQLITE_NOMEM));
  if (p == nullptr) return std::string{};
  return std::string(p, static_cast<std::size_t>(n));
}

// Transaction

namespace {
StorageResult<void> exec_plain(sqlite3* db, const char* sql) {
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db, rc));
  return {};
}
}  // namespace

StorageResult<Transaction> Transaction::begin_immediate(Connection& connection) {
  if (auto r = exec_plain(connection.handle(), "BEGIN IMMEDIATE"); !r) return std::unexpected(std::move(r.error()));
  return Transaction(connection.handle());
}

StorageResult<Transaction> Transaction::begin_deferred(Connection& connection) {
  if (auto r = exec_plain(connection.handle(), "BEGIN DEFERRED"); !r) return std::unexpected(std::move(r.error()));
  return Transaction(connection.handle());
}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    abandon();
    db_ = other.db_;
    other.db_ = nullptr;
  }
  return *this;
}

StorageResult<void> Transaction::commit() {
  if (db_ == nullptr) return std::unexpected(sqlite_error(nullptr, SQLITE_MISUSE));
  sqlite3* db = db_;
  db_ = nullptr;
  auto r = exec_plain(db, "COMMIT");
  if (r) return r;
  // A failed COMMIT can leave the transaction open; never leave it half-done.
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  // Refused before anything was written (a constraint, a lock): nothing to drop.
  const int primary = r.error().sqlite_primary_code();
  if (primary != SQLITE_CONSTRAINT && primary != SQLITE_BUSY && primary != SQLITE_LOCKED) (void)drop_failed_commit(db);
  return r;
}

StorageResult<void> Transaction::end() {
  if (db_ == nullptr) return std::unexpected(sqlite_error(nullptr, SQLITE_MISUSE));
  sqlite3* db = db_;
  db_ = nullptr;
  if (sqlite3_get_autocommit(db) != 0) return {};
  return exec_plain(db, "ROLLBACK");
}

void Transaction::abandon() noexcept {
  if (db_ == nullptr) return;
  if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  db_ = nullptr;
}

}  // namespace quorel::storage
