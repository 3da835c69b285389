/*
 * Gives the item tests a running service with a fresh vault already open in its session. open()
 * has to come before the helpers that read or write items, because they work on that session.
 * Saving and searching go through the service, while stored() and vault_counter() look at the
 * database underneath, so a test can compare the two.
 */
#pragma once
// An open vault made without key derivation, and short ways to save, find and search its items.

#include "item_index.hpp"
#include "item_writes_internal.hpp"
#include "items_internal.hpp"
#include "search_internal.hpp"
#include "quorel/storage/items.hpp"
#include "quorel/storage/unlock.hpp"
#include "service_fixture.hpp"
#include "credentials_internal.hpp"

namespace quorel::service::test {

class ItemsTest : public ServiceTest {
 protected:
  std::filesystem::path vault_path;
  core::Id vault_id{};

  AppService& open() {
    // Reuses a service the test has already started, so a test can check the locked state first
    // and open the vault afterwards.
    auto& s = service ? *service : start();
    std::filesystem::create_directories(vaults);
    vault_path = vaults / "Voci.quorel";
    auto made = vault_file_make(vault_path);
    // Kept because remembered_counter() looks the vault up by its id.
    vault_id = made.id;
    auto header = storage::open_vault(vault_path);
    if (!header) throw std::runtime_error("open_vault");
    // Opens with the key handed back by vault_file_make, so no password is involved.
    auto db = storage::vault_open_with_key(*header, made.vmk);
    if (!db) throw std::runtime_error("vault_open_with_key");
    // Built while db is still held here; the next step moves both into the session.
    auto index = item_index_build(*db);
    if (!index) throw std::runtime_error("index");
    if (!session_set(s, VaultSession{vault_path, std::move(*db), {}, std::nullopt, std::move(*index)}))
      throw std::runtime_error("session_set");
    return s;
  }

  static records::ItemInput input(records::ItemKind kind, std::string_view title) {
    records::ItemInput in;
    in.kind = kind;
    in.title.assign(title);
    return in;
  }

  // Saves and answers the new id text; fails the test on an error.
  std::string save(records::ItemInput in) {
    auto r = item_save_run(*service, std::move(in));
    // EXPECT lets the test go on after a failure, with an empty text as the id.
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return r ? r->id : std::string();
  }

  std::string save_login(std::string_view title, std::string_view username = {}, std::string_view url = {}) {
    auto in = input(records::ItemKind::Login, title);
    // An empty argument leaves the field unset instead of storing an empty text.
    if (!username.empty()) in.username.emplace(username);
    if (!url.empty()) in.urls.emplace_back(url);
    return save(std::move(in));
  }

  // The stored item, read straight from the file.
  core::Item stored(const std::string& id_text) {
    // Takes the session lock itself, so the tests call it without holding that lock.
    std::lock_guard lock(service->session_lock);
    auto r = storage::record_read(service->session->db, id_of(id_text));
    if (!r) throw std::runtime_error("record_read");
    return std::move(r->item);
  }

  std::uint64_t vault_counter() {
    std::lock_guard lock(service->session_lock);
    return service->session->db.last_counter();
  }

  std::optional<std::uint64_t> remembered_counter() {
    // Read from the store and not from the vault file; a failed read is answered as no value.
    auto r = rollback_counter_read(*d.store, vault_id);
    return r ? *r : std::optional<std::uint64_t>{};
  }

  std::vector<std::string> titles(std::string_view query, records::SearchFilters filters = {},
                                  records::SearchSort sort = records::SearchSort::Title) {
    auto r = items_search_run(*service, query, filters, sort);
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    std::vector<std::string> out;
    if (r)
      for (const auto& s : *r) out.push_back(s.title);
    return out;
  }
};

}  // namespace quorel::service::test
