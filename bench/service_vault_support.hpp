#pragma once
// An open vault of many items for the service benchmarks, made once per size and process: the items
// inserted in one batch, the vault opened with its key (no Argon2id) and indexed as an unlock does.

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "quorel/core/item.hpp"
#include "quorel/service/locking.hpp"
#include "quorel/service/search.hpp"
#include "quorel/service/service.hpp"
#include "quorel/service/testing/doubles.hpp"
#include "quorel/service/unlock.hpp"
#include "quorel/storage/items.hpp"
#include "quorel/storage/unlock.hpp"

namespace quorel::bench {

struct ServiceVault {
  service::testing::TempFolder tmp;
  service::testing::Doubles doubles;
  std::shared_ptr<service::AppService> service;
  std::string second_id;  // the hexadecimal id of item 1
};

// `make(i)` gives item i; `file` names the vault file. Null when a step fails.
template <class Make>
ServiceVault* service_vault(int items, const char* file, Make make) {
  static std::map<std::pair<std::string, int>, std::unique_ptr<ServiceVault>> made;
  const auto key = std::make_pair(std::string(file), items);
  if (auto it = made.find(key); it != made.end()) return it->second.get();
  auto f = std::make_unique<ServiceVault>();
  const auto vaults = f->tmp / "vaults";
  std::filesystem::create_directories(vaults);
  const auto path = vaults / file;
  auto vault = service::testing::vault_file_make(path);
  auto header = storage::open_vault(path);
  if (!header) return nullptr;
  auto db = storage::vault_open_with_key(*header, vault.vmk);
  if (!db) return nullptr;
  std::vector<std::pair<core::Id, core::Item>> batch;
  batch.reserve(static_cast<std::size_t>(items));
  for (int i = 0; i < items; ++i) batch.emplace_back(*core::id_new(), make(i));
  if (!storage::insert_record(*db, batch)) return nullptr;
  if (batch.size() > 1) f->second_id = core::id_to_hex(batch[1].first);
  batch.clear();
  auto index = service::item_index_build(*db);
  if (!index) return nullptr;
  service::ServiceFolders folders;
  folders.vaults = vaults;
  f->service = service::service_new(std::move(folders), f->doubles.adapters());
  if (!service::session_set(*f->service,
                            service::VaultSession{path, std::move(*db), {}, std::nullopt, std::move(*index)}))
    return nullptr;
  return made.emplace(key, std::move(f)).first->second.get();
}

}  // namespace quorel::bench
