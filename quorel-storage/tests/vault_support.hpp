#pragma once
// Test vaults: a vault file with its schema, identity and integrity row, made with a known key and
// without key slots, and the handle on it.

#include <stdexcept>

#include "quorel/core/values.hpp"
#include "quorel/storage/connection.hpp"
#include "quorel/storage/rows.hpp"
#include "quorel/storage/schema.hpp"
#include "quorel/storage/vault_db.hpp"
#include "test_support.hpp"

namespace quorel::storage::test {

inline core::Key test_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes;
  bytes.fill(fill);
  return core::Key(bytes);
}

inline core::Id test_id(std::uint8_t first, std::uint8_t fill = 0) {
  core::Id id;
  id.fill(fill);
  id[0] = first;
  return id;
}

template <class T>
T must(StorageResult<T> r, const char* what) {
  if (!r) throw std::runtime_error(std::string(what) + ": " + storage_error_text(r.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// The outcome of a call without its value.
template <class T>
StorageResult<void> as_void(StorageResult<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// A sealed-looking record: the bytes are not a real seal, the storage layer never opens them.
inline RecordRow test_row(const core::Id& id, std::uint64_t revision, std::size_t ciphertext_size = 64,
                          std::uint8_t fill = 0x11) {
  RecordRow row;
  row.id = id;
  row.revision = revision;
  row.key_nonce.fill(static_cast<std::uint8_t>(fill + 1));
  row.wrapped_item_key.assign(48, static_cast<std::uint8_t>(fill + 2));
  row.nonce.fill(static_cast<std::uint8_t>(fill + 3));
  row.ciphertext.assign(ciphertext_size, fill);
  return row;
}

// Creates the file at `path` with counter 0 and returns its handle.
inline VaultDb create_test_vault(const std::filesystem::path& path, const core::Key& key, const core::Id& vault_id) {
  auto c = must(open_create(path), "open_create");
  must(migrate(c, 0, FORMAT_VERSION, MIGRATIONS), "migrate");
  auto tx = must(Transaction::begin_immediate(c), "begin");
  must(meta_put(c, kMetaVaultId, vault_id), "vault_id");
  const std::string_view created = kCreatedWith;
  must(meta_put(c, kMetaCreatedWith, ByteView(reinterpret_cast<const std::uint8_t*>(created.data()), created.size())),
       "created_with");
  must(write_integrity(c, key, vault_id, 0), "integrity");
  must(tx.commit(), "commit");
  return VaultDb(path, std::move(c), key.clone(), vault_id, 0, FORMAT_VERSION);
}

// Opens the file again as an unlock would: read-write, verified under the key.
inline StorageResult<VaultDb> reopen_test_vault(const std::filesystem::path& path, const core::Key& key) {
  auto c = open_read_write(path);
  if (!c) return std::unexpected(std::move(c.error()));
  auto tx = Transaction::begin_deferred(*c);
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto version = read_format_version(*c);
  if (!version) return std::unexpected(std::move(version.error()));
  auto id = meta_get(*c, kMetaVaultId);
  if (!id) return std::unexpected(std::move(id.error()));
  if (!id->has_value() || (*id)->size() != 16) return std::unexpected(StorageError::corrupt("identificativo"));
  core::Id vault_id;
  std::copy((*id)->begin(), (*id)->end(), vault_id.begin());
  auto counter = read_integrity(*c, key, vault_id);
  if (!counter) return std::unexpected(std::move(counter.error()));
  if (auto r = tx->end(); !r) return std::unexpected(std::move(r.error()));
  return VaultDb(path, std::move(*c), key.clone(), vault_id, *counter, *version);
}

// Everything the file holds, as text, read through a connection of its own.
inline std::string dump_vault(const std::filesystem::path& path) {
  auto c = must(open_read_only(path), "open");
  std::string out;
  for (const char* sql : {"SELECT group_concat(key || '=' || hex(value), ',') FROM (SELECT * FROM meta ORDER BY key)",
                          "SELECT group_concat(hex(id) || kind || hex(params) || hex(nonce) || hex(wrapped_vmk), ',') "
                          "FROM (SELECT * FROM key_slots ORDER BY id)",
                          "SELECT group_concat(hex(id) || ':' || revision || ':' || hex(key_nonce) || "
                          "hex(wrapped_item_key) || hex(nonce) || hex(ciphertext), ',') "
                          "FROM (SELECT * FROM records ORDER BY id)",
                          "SELECT group_concat(hex(id) || ':' || revision || ':' || hex(ciphertext), ',') "
                          "FROM (SELECT * FROM record_history ORDER BY id, revision)",
                          "SELECT group_concat(counter || ':' || hex(mac), ',') FROM integrity"}) {
    out += query_text(c, sql);
    out += '\n';
  }
  return out;
}

}  // namespace quorel::storage::test
