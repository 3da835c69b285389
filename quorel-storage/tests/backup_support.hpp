/*
 * Builds the fixed inputs of the backup tests and reads vaults back in a form that can be
 * compared. Requests and items have constant times and names, so file names and contents are
 * predictable. Two vaults with different keys can be compared through their decrypted content,
 * where their ciphertexts could not be.
 */
#pragma once
// Helpers of the backup tests: requests, items, and the whole content of a vault decrypted.

#include <map>
#include <tuple>
#include <utility>

#include "quorel/core/record.hpp"
#include "quorel/storage/backup.hpp"
#include "quorel/storage/items.hpp"
#include "quorel/storage/rows.hpp"
#include "vault_cache.hpp"
#include "vault_support.hpp"

namespace quorel::storage::test {

inline constexpr std::string_view kBackupPassword = "Girasole-Pianoforte-Nebbia-Autunno-77";

// The password is filled in for both modes, so a test switches mode with one argument.
inline BackupRequest backup_request(const std::filesystem::path& destination,
                                    core::BackupMode mode = core::BackupMode::SlotCopies) {
  BackupRequest r;
  r.mode = mode;
  r.kdf = test_kdf();
  r.backup_password = kBackupPassword;
  r.destination = destination;
  r.vault_name = "Casa";
  r.app_version = "0.1.0";
  r.created_at = 1'760'000'000;
  // The same minute as created_at read in UTC, 2025-10-09 08:53:20, which gives the name part
  // 2025-10-09-0853.
  r.local_time = {2025, 10, 9, 8, 53};
  return r;
}

inline core::Item item_titled(std::string_view title, std::int64_t modified_at = 1'700'000'000) {
  core::Item item;
  item.title.assign(title);
  // Derived from the title, so items with different titles differ in their password too.
  item.password = core::SecretString("pw-" + std::string(title));
  item.created_at = 1'700'000'000;
  item.modified_at = modified_at;
  return item;
}

// Every revision of every item, decrypted, by (table, id, revision).
using VaultContent = std::map<std::tuple<RecordTable, core::Id, std::uint64_t>, core::Item>;

inline VaultContent vault_content(Connection& c, const core::Key& key, const core::Id& vault_id,
                                  bool with_history = true) {
  VaultContent out;
  for (RecordTable table : {RecordTable::records, RecordTable::history}) {
    if (table == RecordTable::history && !with_history) continue;
    auto rows = must(list_record_rows(c, table), "rows");
    for (const auto& row : rows) {
      auto item = core::decrypt_item_record(key, vault_id, row);
      // A throw rather than an ASSERT, because gtest's fatal assertions need a function that
      // returns void.
      if (!item) throw std::runtime_error("decrypt");
      out.emplace(std::tuple{table, row.id, row.revision}, std::move(*item));
    }
  }
  return out;
}

// The names in a folder, sorted, without the companion files SQLite keeps beside an opened database.
inline std::vector<std::string> folder_names(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (!name.ends_with("-wal") && !name.ends_with("-shm")) names.push_back(name);
  }
  // Directory iteration has no defined order, so the list is sorted before tests compare it with
  // fixed names.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace quorel::storage::test
