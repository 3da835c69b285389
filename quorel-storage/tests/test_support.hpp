#pragma once
// Shared test helpers: a private temporary folder and small SQL helpers.

#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quorel/storage/sqlite.hpp"
#include "quorel/storage/temp_files.hpp"

namespace quorel::storage::test {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quorel-storage-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = pattern;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const char* name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

inline std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs a script and fails the test when it fails.
inline void exec(Connection& c, const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(c.handle(), sql, nullptr, nullptr, &message);
  std::string text = message ? message : "";
  sqlite3_free(message);
  if (rc != SQLITE_OK) throw std::runtime_error("sql failed: " + text);
}

// The first column of the first row as text ("" when there is no row or it is NULL).
inline std::string query_text(Connection& c, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(c.handle(), sql, -1, &stmt, nullptr) != SQLITE_OK) {
    throw std::runtime_error(std::string("prepare failed: ") + sqlite3_errmsg(c.handle()));
  }
  std::string out;
  if (sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  return out;
}

inline std::int64_t query_int(Connection& c, const char* sql) { return std::stoll(query_text(c, sql)); }

// Puts a stand-in for the hard-link call in place; the real call is back when the test ends.
struct LinkSeam {
  explicit LinkSeam(detail::LinkFunction f) { detail::set_link_function(f); }
  ~LinkSeam() { detail::set_link_function(nullptr); }
};

// A file system that refuses hard links.
inline int link_refused(const char*, const char*) {
  errno = EPERM;
  return -1;
}

// Collects every statement SQLite starts on the connection.
class StatementLog {
 public:
  explicit StatementLog(Connection& c) : db_(c.handle()) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &StatementLog::on_trace, this);
  }
  ~StatementLog() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  const std::vector<std::string>& statements() const { return statements_; }

 private:
  static int on_trace(unsigned, void* ctx, void*, void* x) {
    static_cast<StatementLog*>(ctx)->statements_.emplace_back(static_cast<const char*>(x));
    return 0;
  }
  sqlite3* db_;
  std::vector<std::string> statements_;
};

}  // namespace quorel::storage::test
