#pragma once
// The error of every vault-database operation, with its Italian display text.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "quorel/core/error.hpp"

namespace quorel::storage {

enum class StorageErrorKind : std::uint8_t {
  Core = 0,
  Sqlite = 1,
  Io = 2,
  NotAVault = 3,
  Corrupt = 4,
  NewerFormat = 5,
  FileExists = 6,
  NotFound = 7,
  Rollback = 8,
  ModifiedElsewhere = 9,
  InUse = 10,
  Invalid = 11,
  UnlockMethodInactive = 12,
  LastPrimarySlot = 13,
  NewPasswordNeeded = 14,
  BackupTooLarge = 15,
  BackupVerify = 16,
};

// One kind plus the payload that kind carries; the other payload fields stay at their defaults.
// Holds no secret: details are static literals, messages come from SQLite or the OS.
struct StorageError {
  StorageErrorKind kind = StorageErrorKind::Sqlite;
  core::CoreError core{};             // Core
  int sqlite_code = 0;                // Sqlite: SQLite's extended result code
  std::string message;                // Sqlite: the library's text; Io: the OS message
  std::error_code io{};               // Io
  const char* detail = nullptr;       // Corrupt, Invalid, BackupVerify
  std::uint32_t found = 0;            // NewerFormat
  std::uint32_t supported = 0;        // NewerFormat
  std::uint64_t counter = 0;          // Rollback
  std::uint64_t last_seen = 0;        // Rollback
  std::filesystem::path path;         // FileExists

  StorageError() = default;
  StorageError(core::CoreError e) : kind(StorageErrorKind::Core), core(e) {}  // NOLINT: implicit on purpose

  static StorageError sqlite(int code, std::string message);
  // An OS error; `message` replaces the system's text when given.
  static StorageError io_error(std::error_code code, std::string message = {});
  static StorageError not_a_vault() { return of(StorageErrorKind::NotAVault); }
  static StorageError corrupt(const char* what) { return with_detail(StorageErrorKind::Corrupt, what); }
  static StorageError newer_format(std::uint32_t found, std::uint32_t supported);
  static StorageError file_exists(std::filesystem::path path);
  static StorageError not_found() { return of(StorageErrorKind::NotFound); }
  static StorageError rollback(std::uint64_t counter, std::uint64_t last_seen);
  static StorageError modified_elsewhere() { return of(StorageErrorKind::ModifiedElsewhere); }
  static StorageError in_use() { return of(StorageErrorKind::InUse); }
  static StorageError invalid(const char* what) { return with_detail(StorageErrorKind::Invalid, what); }
  static StorageError unlock_method_inactive() { return of(StorageErrorKind::UnlockMethodInactive); }
  static StorageError last_primary_slot() { return of(StorageErrorKind::LastPrimarySlot); }
  static StorageError new_password_needed() { return of(StorageErrorKind::NewPasswordNeeded); }
  static StorageError backup_too_large() { return of(StorageErrorKind::BackupTooLarge); }
  static StorageError backup_verify(const char* step) { return with_detail(StorageErrorKind::BackupVerify, step); }

  // SQLite's primary result code (the low byte of the extended code).
  int sqlite_primary_code() const noexcept { return sqlite_code & 0xff; }

  friend bool operator==(const StorageError& a, const StorageError& b);

 private:
  static StorageError of(StorageErrorKind k) {
    StorageError e;
    e.kind = k;
    return e;
  }
  static StorageError with_detail(StorageErrorKind k, const char* d) {
    StorageError e = of(k);
    e.detail = d;
    return e;
  }
};

template <class T>
using StorageResult = std::expected<T, StorageError>;

// Appends the display text of the error to the sink.
void storage_error_text(const StorageError& error, std::string& sink);
std::string storage_error_text(const StorageError& error);

}  // namespace quorel::storage
