#pragma once
// Reading one value back from a query, shared by the row and schema code.

#include <sqlite3.h>

#include <cstdint>
#include <utility>

#include "quorel/storage/error.hpp"
#include "quorel/storage/sqlite.hpp"

namespace quorel::storage::detail {

// The first column of the first row as an integer; a query that yields no row is an SQLite fault.
inline StorageResult<std::int64_t> single_int(Connection& connection, const char* sql) {
  auto stmt = connection.prepare(sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(StorageError::sqlite(SQLITE_DONE, sqlite3_errstr(SQLITE_DONE)));
  return stmt->column_int64(0);
}

}  // namespace quorel::storage::detail
