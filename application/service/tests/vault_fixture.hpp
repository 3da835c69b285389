/*
 * Free functions turn plain values into core::Item records, and the fixture carries those through
 * storage into the service's session. open_vault has to run before put, which needs the session it
 * sets. Writing and counting take session_lock, so a count never falls between the stored rows of
 * a put and their index entries.
 */
#pragma once
// A service with a real vault file open (made without key derivation) and items written through
// the vault database, for the tool and import operations.

#include <initializer_list>
#include <string>
#include <utility>

#include "quorel/core/item.hpp"
#include "item_index.hpp"
#include "quorel/storage/connection.hpp"
#include "quorel/storage/items.hpp"
#include "service_fixture.hpp"

namespace quorel::service::test {

// An empty text means the item gets no such field at all, except for the title, which is assigned
// even when empty.
struct LoginFields {
  std::string title;
  std::string url;
  std::string username;
  std::string password;
  std::string totp;
  std::int64_t created_at = 1'700'000'000;
  bool trashed = false;
};

inline core::Item login_item(const LoginFields& s) {
  core::Item item;
  item.type = core::ItemKind::Login;
  item.title.assign(s.title);
  if (!s.url.empty()) item.urls.emplace_back(s.url);
  if (!s.username.empty()) item.username.emplace(s.username);
  if (!s.password.empty()) item.password.emplace(s.password);
  if (!s.totp.empty()) item.totp.emplace(s.totp);
  item.created_at = s.created_at;
  item.modified_at = s.created_at;
  // One second after creation, so the default gives 1'700'000'001; kind_item instead trashes at
  // the creation time itself.
  if (s.trashed) item.trashed_at = s.created_at + 1;
  return item;
}

inline core::Item kind_item(core::ItemKind kind, std::string_view title, bool trashed = false) {
  core::Item item;
  item.type = kind;
  item.title.assign(title);
  item.created_at = 1'700'000'000;
  item.modified_at = item.created_at;
  if (trashed) item.trashed_at = item.created_at;
  return item;
}

// An id whose first byte orders it among the others.
inline core::Id ordered_id(std::uint8_t n) {
  core::Id id{};
  id[0] = n;
  // The fixed last byte keeps ordered_id(0) from being the all-zero id.
  id[15] = 0x5a;
  return id;
}

class VaultTest : public ServiceTest {
 protected:
  core::Id vault_id{};
  std::filesystem::path vault_path;

  // Opens a new vault file as the session; starts the service first when needed.
  void open_vault(std::string_view name = "Prova") {
    if (!service) start();
    std::filesystem::create_directories(vaults);
    vault_path = vaults / (std::string(name) + ".quorel");
    auto made = vault_file_make(vault_path);
    vault_id = made.id;
    auto connection = storage::open_read_write(vault_path);
    ASSERT_TRUE(connection.has_value());
    storage::VaultDb db(vault_path, std::move(*connection), std::move(made.vmk), made.id, 0, storage::FORMAT_VERSION);
    // The index is built while db is still local, since both are moved into the session below.
    auto index = item_index_build(db);
    ASSERT_TRUE(index.has_value());
    records::VaultInfo info;
    info.id = core::id_to_hex(made.id);
    info.name = std::string(name);
    ASSERT_TRUE(session_set(*service, VaultSession{vault_path, std::move(db), info, std::nullopt, std::move(*index)}));
  }

  // Writes items into the open vault in one write and indexes them.
  void put(std::vector<std::pair<core::Id, core::Item>> items) {
    // Held across the insert and the indexing; the helpers that count take the same lock, so they
    // cannot be called from inside.
    std::lock_guard lock(service->session_lock);
    ASSERT_TRUE(service->session.has_value());
    auto r = storage::insert_record(service->session->db, items);
    ASSERT_TRUE(r.has_value()) << storage::storage_error_text(r.error());
    for (const auto& [id, item] : items) item_summary_build(service->session->index, id, item);
  }

  // A failed assertion in put ends only put, so the id comes back even when nothing was stored.
  core::Id put_one(core::Item item) {
    auto id = core::id_new();
    put({{*id, std::move(item)}});
    return *id;
  }

  // Call after open_vault, as the session is used directly; 0 can also mean that the count failed.
  std::uint64_t stored_count() {
    std::lock_guard lock(service->session_lock);
    auto n = storage::count_records(service->session->db.connection());
    return n ? *n : 0;
  }

  // Without a session this gives 0, the same as an empty index.
  std::size_t index_size() {
    std::lock_guard lock(service->session_lock);
    return service->session ? service->session->index.size() : 0;
  }

  void breach_check_enable() {
    std::lock_guard lock(service->settings_lock);
    service->settings.settings.breach_check = true;
  }
};

}  // namespace quorel::service::test
