#pragma once
// A thin RAII layer over the SQLite C API: connections, statements and transactions.
// A connection is opened without SQLite's mutex; one thread at a time uses it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/storage/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace quorel::storage {

using ByteView = std::span<const std::uint8_t>;
using ByteVec = std::vector<std::uint8_t>;

// The Sqlite error for a result code, with the connection's message when it describes that code.
StorageError sqlite_error(sqlite3* db, int code);

class Statement;

// A statement a connection keeps prepared. One that is lent out when its connection goes is left
// to the handle, which finalises it.
struct KeptStatement {
  enum class State : std::uint8_t { idle, lent, orphaned };
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  State state = State::idle;
};

class Connection {
 public:
  Connection() noexcept = default;
  explicit Connection(sqlite3* db) noexcept : db_(db) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  Connection(Connection&& other) noexcept : db_(other.db_), cache_(std::move(other.cache_)) { other.db_ = nullptr; }
  Connection& operator=(Connection&& other) noexcept;
  // Finalises the kept statements, then closes.
  ~Connection();

  // Opens with the given SQLite flags and nothing else applied.
  static StorageResult<Connection> open(const char* filename, int flags);

  sqlite3* handle() const noexcept { return db_; }
  explicit operator bool() const noexcept { return db_ != nullptr; }

  // Runs every statement of the script; result rows are ignored.
  StorageResult<void> execute_script(const char* sql);
  StorageResult<Statement> prepare(std::string_view sql);
  // The statement for `sql`, prepared once and kept by the connection until it closes. The handle
  // returned resets it and clears its bindings when released. While one handle of a text is out,
  // the same text is prepared afresh.
  StorageResult<Statement> prepare_kept(std::string_view sql);
  // True while a transaction is open (SQLite's autocommit flag is off).
  bool in_transaction() const noexcept;
  // Closing, now or by the destructor (silently), first folds the log into the file the
  // connection holds open, so that no acknowledged write is left only in a log beside a path that
  // may name another file by now. When the file was renamed or replaced, a log left beside the old
  // path that still holds frames (or that no file there could use) is removed.
  // Closes now and reports a failure.
  StorageResult<void> close();

 private:
  void finalize_kept() noexcept;

  sqlite3* db_ = nullptr;
  // Separate allocations: a lent handle points at its entry.
  std::vector<std::unique_ptr<KeptStatement>> cache_;
};

// A prepared statement. Bound byte and text values are not copied: they must stay alive until
// the statement has been stepped for the last time.
class Statement {
 public:
  Statement() noexcept = default;
  Statement(sqlite3* db, sqlite3_stmt* stmt) noexcept : db_(db), stmt_(stmt) {}
  // A kept statement lent out: released by reset, not finalised.
  Statement(sqlite3* db, KeptStatement* kept) noexcept : db_(db), stmt_(kept->stmt), kept_(kept) {}
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement(Statement&& other) noexcept : db_(other.db_), stmt_(other.stmt_), kept_(other.kept_) {
    other.stmt_ = nullptr;
    other.kept_ = nullptr;
  }
  Statement& operator=(Statement&& other) noexcept;
  ~Statement();

  StorageResult<void> bind_blob(int index, ByteView bytes);
  StorageResult<void> bind_int64(int index, std::int64_t value);
  StorageResult<void> bind_text(int index, std::string_view text);

  // True when a row is available, false when the statement has finished.
  StorageResult<bool> step();
  // Steps to the end, discarding rows.
  StorageResult<void> run();

  // Column readers refuse a stored value of another storage class (SQLITE_MISMATCH).
  StorageResult<ByteVec> column_bytes(int column) const;
  // A view of a BLOB column, valid until the statement is stepped, reset or released.
  StorageResult<ByteView> column_blob(int column) const;
  StorageResult<std::int64_t> column_int64(int column) const;
  StorageResult<std::string> column_text(int column) const;

 private:
  friend class Connection;
  void release() noexcept;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  KeptStatement* kept_ = nullptr;
};

// A transaction on one connection. Leaving it open abandons it: ROLLBACK when the connection is
// still inside a transaction, its outcome ignored.
class Transaction {
 public:
  // "BEGIN IMMEDIATE": takes the write lock at once.
  static StorageResult<Transaction> begin_immediate(Connection& connection);
  // "BEGIN DEFERRED": a read transaction, always ended by ROLLBACK.
  static StorageResult<Transaction> begin_deferred(Connection& connection);

  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&& other) noexcept;
  ~Transaction() { abandon(); }

  // COMMIT; when the connection is still inside a transaction afterwards, ROLLBACK (outcome
  // ignored) and report the commit's failure. A failure is made to mean "not written": whatever
  // the failed commit left in the log past the last good commit is cut off durably before the
  // answer, so that no later open replays it.
  StorageResult<void> commit();
  // ROLLBACK, reporting its failure (the end of a read transaction).
  StorageResult<void> end();
  // ROLLBACK when inside a transaction, outcome ignored.
  void abandon() noexcept;
  bool active() const noexcept { return db_ != nullptr; }

 private:
  explicit Transaction(sqlite3* db) noexcept : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace quorel::storage
