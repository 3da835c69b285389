#pragma once
// Real vaults for tests without paying Argon2id in every test: each kind of vault is built once
// per test binary (ctest runs every test in a process of its own, so the built vault and its test
// keys are kept in a folder beside the binary, named after the binary's build) and every test
// works on a copy of it.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <utility>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorel/core/kdf.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/storage/create.hpp"
#include "quorel/storage/key_slots.hpp"
#include "quorel/storage/rekey.hpp"
#include "quorel/storage/unlock.hpp"
#include "test_support.hpp"
#include "vault_support.hpp"

namespace quorel::storage::test {

// Test-only credentials; they protect nothing.
inline constexpr std::string_view kPassword = "Quercia-Ombrello-Vento-Lontano-1987";
inline constexpr std::string_view kOtherPassword = "Tramonto-Violetto-Sulla-Laguna-2024";

inline core::SecretArray<32> filled32(std::uint8_t fill) {
  std::array<std::uint8_t, 32> b;
  b.fill(fill);
  return core::SecretArray<32>(b);
}

inline NewHardwareKey hardware_key(std::uint8_t n, std::optional<std::string> name = std::nullopt,
                                   std::int64_t at = 1'700'000'000) {
  NewHardwareKey key;
  key.params.credential_id = {'c', 'r', 'e', 'd', static_cast<std::uint8_t>('0' + n)};
  key.params.salt.fill(static_cast<std::uint8_t>(0x40 + n));
  key.secret = filled32(static_cast<std::uint8_t>(0x80 + n));
  key.name = std::move(name);
  key.at = at;
  return key;
}

inline core::KdfParams test_kdf() {
  auto kdf = core::kdf_params_default();
  if (!kdf) throw std::runtime_error("kdf");
  return *kdf;
}

// The keys a built vault opens with, kept beside the cached file.
struct VaultKeysOnDisk {
  core::Key vmk;
  core::SecretArray<16> secret_key;
  core::SecretArray<32> recovery;  // zero when the vault has no recovery slot
  core::Id bound_slot{};           // the hardware-key slot of the "one key" vault
};

struct VaultTemplate {
  std::filesystem::path file;
  VaultKeysOnDisk keys;
};

namespace cache_detail {

inline std::filesystem::path cache_root() {
  const auto exe = std::filesystem::read_symlink("/proc/self/exe");
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) throw std::runtime_error("stat exe");
  return exe.parent_path() / ("vault-cache-" + std::to_string(st.st_mtim.tv_sec) + "-" +
                              std::to_string(st.st_mtim.tv_nsec) + "-" + std::to_string(st.st_size));
}

inline void write_keys(const std::filesystem::path& p, const VaultKeysOnDisk& k) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(k.vmk.data()), 32);
  out.write(reinterpret_cast<const char*>(k.secret_key.data()), 16);
  out.write(reinterpret_cast<const char*>(k.recovery.data()), 32);
  out.write(reinterpret_cast<const char*>(k.bound_slot.data()), 16);
}

inline VaultKeysOnDisk read_keys(const std::filesystem::path& p) {
  const auto bytes = read_file(p);
  if (bytes.size() != 96) throw std::runtime_error("cached keys");
  VaultKeysOnDisk k;
  std::copy(bytes.begin(), bytes.begin() + 32, k.vmk.data());
  std::copy(bytes.begin() + 32, bytes.begin() + 48, k.secret_key.data());
  std::copy(bytes.begin() + 48, bytes.begin() + 80, k.recovery.data());
  std::copy(bytes.begin() + 80, bytes.end(), k.bound_slot.begin());
  return k;
}

}  // namespace cache_detail

// Builds the vault `name` with `build(folder) -> keys` (the vault file must be
// folder/"cassaforte.quorel", closed) unless this binary already has it.
inline VaultTemplate cached_vault(const std::string& name,
                                  const std::function<VaultKeysOnDisk(const std::filesystem::path&)>& build) {
  const auto root = cache_detail::cache_root();
  const auto final_dir = root / name;
  if (!std::filesystem::exists(final_dir / "keys")) {
    if (!std::filesystem::exists(root)) {
      // Caches of earlier builds of this binary are of no further use.
      std::error_code ec;
      for (const auto& e : std::filesystem::directory_iterator(root.parent_path(), ec)) {
        const auto n = e.path().filename();
        if (n != root.filename() && n.string().starts_with("vault-cache-")) std::filesystem::remove_all(e.path(), ec);
      }
      std::filesystem::create_directories(root);
    }
    // One process builds while the others wait for it.
    const int lock = ::open((root / (name + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cache lock");
    if (!std::filesystem::exists(final_dir / "keys")) {
      const auto work = root / (".build-" + name);
      std::filesystem::remove_all(work);
      std::filesystem::create_directories(work);
      cache_detail::write_keys(work / "keys", build(work));
      std::filesystem::rename(work, final_dir);
    }
    ::close(lock);
  }
  return {final_dir / "cassaforte.quorel", cache_detail::read_keys(final_dir / "keys")};
}

// A vault with one plain primary slot under kPassword.
inline VaultTemplate plain_vault() {
  return cached_vault("plain", [](const std::filesystem::path& dir) {
    auto made = create_vault(dir / "cassaforte.quorel", kPassword, test_kdf());
    if (!made) throw std::runtime_error("create_vault: " + storage_error_text(made.error()));
    return VaultKeysOnDisk{made->db.vault_master_key().clone(), made->secret_key, {}, {}};
  });
}

// A vault whose one primary slot is bound to hardware_key(1, "Chiave blu"), with a recovery slot.
inline VaultTemplate one_key_vault() {
  return cached_vault("one-key", [](const std::filesystem::path& dir) {
    auto made = create_vault(dir / "cassaforte.quorel", kPassword, test_kdf());
    if (!made) throw std::runtime_error("create_vault: " + storage_error_text(made.error()));
    const auto key = hardware_key(1, "Chiave blu");
    auto rekeyed = vault_rekey(made->db, RekeyRequest{&key, kPassword, made->secret_key.span(), test_kdf()});
    if (!rekeyed) throw std::runtime_error("vault_rekey: " + storage_error_text(rekeyed.error()));
    return VaultKeysOnDisk{made->db.vault_master_key().clone(), made->secret_key, rekeyed->recovery_secret,
                           rekeyed->primary_slot};
  });
}

// A private copy of a template, with its handle opened by the known key (no key derivation).
struct VaultCopy {
  TempDir dir;
  std::filesystem::path path;
  VaultKeysOnDisk keys;
  std::optional<VaultDb> db;

  explicit VaultCopy(const VaultTemplate& t) : path(dir / "cassaforte.quorel") {
    std::filesystem::copy_file(t.file, path);
    keys.vmk = t.keys.vmk.clone();
    keys.secret_key = t.keys.secret_key;
    keys.recovery = t.keys.recovery;
    keys.bound_slot = t.keys.bound_slot;
    reopen();
  }
  VaultFile file() const {
    auto f = open_vault(path);
    if (!f) throw std::runtime_error("open_vault: " + storage_error_text(f.error()));
    return std::move(*f);
  }
  // A fresh handle, as after locking and unlocking again (with the handle's current key).
  VaultDb& reopen() {
    if (db) keys.vmk = db->vault_master_key().clone();
    db.reset();
    auto opened = vault_open_with_key(file(), keys.vmk);
    if (!opened) throw std::runtime_error("vault_open_with_key: " + storage_error_text(opened.error()));
    db.emplace(std::move(*opened));
    return *db;
  }
};

// The ways into a vault that should work now; every other one is expected to be refused.
struct ExpectedUnlocks {
  std::string_view password = kPassword;
  std::vector<std::pair<core::Id, std::uint8_t>> keys;  // bound slots and hardware_key(n) that opens each
  std::vector<std::uint8_t> gone_keys;                  // hardware_key(n) that no longer opens
  std::optional<core::Id> gone_slot;                    // a slot id that no longer exists
  const core::SecretArray<32>* recovery = nullptr;      // the current recovery secret, if any
  const core::SecretArray<32>* old_recovery = nullptr;  // one that no longer opens
  bool quick_unlock = false;                            // a quick-unlock slot under test_key(1), expiring at 1000
  std::string_view old_password;                        // a master password that no longer opens
};

// Unlocks a fresh read of the file every way listed, each to the handle's vault master key, and
// sees the other ways refused. Every slot opened costs one key derivation.
inline void expect_unlocks(const VaultCopy& v, const ExpectedUnlocks& e) {
  const VaultFile file = v.file();
  const core::Key& vmk = v.db->vault_master_key();
  const auto sk = v.keys.secret_key.span();
  const StorageError decrypt{core::CoreError(core::CoreErrorKind::Decrypt)};
  auto opens = [&](const StorageResult<VaultDb>& r, const char* how) {
    EXPECT_TRUE(r.has_value()) << how << ": " << (r ? std::string() : storage_error_text(r.error()));
    if (r) {
      EXPECT_TRUE(r->vault_master_key() == vmk) << how;
    }
  };
  if (e.keys.empty()) {
    opens(vault_open_password(file, e.password, sk, std::nullopt), "password");
    auto with_key = vault_open_password(file, e.password, sk, hardware_key(1).secret.span());
    ASSERT_FALSE(with_key.has_value());
    EXPECT_EQ(with_key.error(), StorageError::unlock_method_inactive());
  } else {
    auto plain = vault_open_password(file, e.password, sk, std::nullopt);
    ASSERT_FALSE(plain.has_value());
    EXPECT_EQ(plain.error(), StorageError(core::CoreError(core::CoreErrorKind::HardwareKeyRequired)));
    for (const auto& [slot, n] : e.keys) {
      opens(vault_open_hardware_key(file, slot, e.password, sk, hardware_key(n).secret.span()), "hardware key");
    }
    const auto& [last_slot, last_n] = e.keys.back();
    opens(vault_open_password(file, e.password, sk, hardware_key(last_n).secret.span()), "password and key");
    for (std::uint8_t gone : e.gone_keys) {
      auto r = vault_open_hardware_key(file, last_slot, e.password, sk, hardware_key(gone).secret.span());
      ASSERT_FALSE(r.has_value()) << "removed key " << int(gone);
      EXPECT_EQ(r.error(), decrypt);
    }
  }
  if (e.gone_slot) {
    auto r = vault_open_hardware_key(file, *e.gone_slot, e.password, sk, hardware_key(1).secret.span());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), StorageError::unlock_method_inactive());
  }
  if (!e.old_password.empty()) {
    auto r = e.keys.empty() ? vault_open_password(file, e.old_password, sk, std::nullopt)
                            : vault_open_hardware_key(file, e.keys[0].first, e.old_password, sk,
                                                      hardware_key(e.keys[0].second).secret.span());
    ASSERT_FALSE(r.has_value()) << "old password";
    EXPECT_EQ(r.error(), decrypt);
  }
  if (e.recovery != nullptr) opens(vault_open_recovery(file, e.recovery->span()), "recovery");
  if (e.old_recovery != nullptr) {
    auto r = vault_open_recovery(file, e.old_recovery->span());
    ASSERT_FALSE(r.has_value()) << "old recovery";
  }
  auto quick = vault_open_quick_unlock(file, test_key(1), 0);
  if (e.quick_unlock) {
    opens(quick, "quick unlock");
  } else {
    ASSERT_FALSE(quick.has_value()) << "quick unlock";
    EXPECT_EQ(quick.error(), StorageError::unlock_method_inactive());
  }
}

}  // namespace quorel::storage::test
