#include "quorel/storage/sqlite.hpp"

#include <sqlite3.h>

#include <climits>

namespace quorel::storage {

namespace {

// SQLite binds a null pointer as NULL even with length 0; an empty blob needs a real address.
const std::uint8_t kEmpty = 0;

StorageError mismatch() { return StorageError::sqlite(SQLITE_MISMATCH, sqlite3_errstr(SQLITE_MISMATCH)); }

StorageResult<void> check_bind(sqlite3* db, int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(sqlite_error(db, rc));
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
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    other.db_ = nullptr;
  }
  return *this;
}

Connection::~Connection() {
  finalize_kept();
  if (db_ != nullptr) sqlite3_close_v2(db_);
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
  const int rc = sqlite3_close(db_);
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
  // A failed COMMIT can leave the transaction open; never leave it half-done.
  if (sqlite3_get_autocommit(db) == 0) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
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
