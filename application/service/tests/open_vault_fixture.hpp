#pragma once
// A service with an open vault installed without key derivation: one real vault (password slot at
// the smallest admitted Argon2id cost) is made once per test binary and copied for each test.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <stdexcept>

#include "quorel/core/kdf.hpp"
#include "registry_internal.hpp"
#include "quorel/storage/connection.hpp"
#include "quorel/storage/create.hpp"
#include "quorel/storage/unlock.hpp"
#include "service_fixture.hpp"

namespace quorel::service::test {

struct SharedVault {
  TempFolder folder;
  std::filesystem::path file;
  core::Id id{};
  core::Key vmk;
  core::SecretArray<16> secret_key;
};

// Made on first use, kept for the whole binary.
inline const SharedVault& shared_vault() {
  static const std::unique_ptr<SharedVault> made = [] {
    auto v = std::make_unique<SharedVault>();
    v->file = v->folder / "modello.quorel";
    auto kdf = core::kdf_params_default();
    if (!kdf) throw std::runtime_error("kdf");
    auto created = storage::create_vault(v->file, kPassword, *kdf);
    if (!created) throw std::runtime_error("create_vault");
    v->id = created->db.vault_id();
    v->vmk = created->db.vault_master_key().clone();
    v->secret_key = created->secret_key;
    return v;
  }();
  return *made;
}

class OpenVaultTest : public ServiceTest {
 protected:
  core::Id vault{};
  std::filesystem::path file;
  // Stands in for the hardware-key double when set before the service starts.
  std::shared_ptr<HardwareKeyProvider> hardware_keys;

  AppService& start() {
    auto adapters = d.adapters();
    if (hardware_keys) adapters.hardware_keys = hardware_keys;
    return start_with(std::move(adapters));
  }

  // Starts the service (when not yet started) and installs the shared vault's copy as the session;
  // its Secret Key is kept in the credential store as after a first unlock.
  VaultSession& open_shared(std::string_view name = "Prova") {
    if (!service) start();
    const auto& shared = shared_vault();
    std::filesystem::create_directories(vaults);
    file = vaults / (std::string(name) + ".quorel");
    if (!std::filesystem::exists(file)) std::filesystem::copy_file(shared.file, file);
    vault = shared.id;
    EXPECT_TRUE(secret_key_store_write(*d.store, vault, shared.secret_key.span()));
    auto header = must_open(file);
    auto db = storage::vault_open_with_key(header, shared.vmk);
    if (!db) throw std::runtime_error("vault_open_with_key");
    return install(header, std::move(*db));
  }

  // Another vault (other id), opened by its key.
  VaultSession& open_other(std::string_view name = "Altra") {
    if (!service) start();
    std::filesystem::create_directories(vaults);
    const auto path = vaults / (std::string(name) + std::to_string(++others_) + ".quorel");
    auto made = vault_file_make(path);
    auto header = must_open(path);
    auto db = storage::vault_open_with_key(header, made.vmk);
    if (!db) throw std::runtime_error("vault_open_with_key");
    return install(header, std::move(*db));
  }

  // The shared vault's copy as a vault of a newer format: open read-only.
  VaultSession& open_read_only() {
    open_shared();
    const auto& shared = shared_vault();
    auto connection = storage::open_read_only(file);
    if (!connection) throw std::runtime_error("open_read_only");
    auto header = must_open(file);
    storage::VaultDb db(file, std::move(*connection), shared.vmk.clone(), shared.id, session_counter(),
                        storage::FORMAT_VERSION + 1);
    return install(header, std::move(db));
  }

  std::uint64_t session_counter() {
    std::lock_guard lock(service->session_lock);
    return service->session ? service->session->db.last_counter() : 0;
  }

  std::chrono::nanoseconds last_activity() {
    std::lock_guard lock(service->activity_lock);
    return service->last_activity;
  }

  static storage::VaultFile must_open(const std::filesystem::path& path) {
    auto header = storage::open_vault(path);
    if (!header) throw std::runtime_error("open_vault");
    return std::move(*header);
  }

  VaultSession& install(const storage::VaultFile& header, storage::VaultDb db) {
    auto info = vault_info_build(*service, header);
    VaultSession session{header.path, std::move(db), std::move(info), std::nullopt, {}};
    if (!session_set(*service, std::move(session))) throw std::runtime_error("session_set");
    return *service->session;
  }

 private:
  int others_ = 0;
};

}  // namespace quorel::service::test
