#include "create_internal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "quorel/core/health/strength.hpp"
#include "quorel/core/secret_key.hpp"
#include "backup_helpers_internal.hpp"
#include "credentials_internal.hpp"
#include "locking_internal.hpp"
#include "registry_internal.hpp"
#include "text_internal.hpp"
#include "unlock_internal.hpp"
#include "quorel/storage/create.hpp"
#include "quorel/storage/temp_files.hpp"
#include "quorel/storage/unlock.hpp"
#include "error_internal.hpp"

namespace quorel::service {

namespace fs = std::filesystem;

namespace {

PlatformError name_error(std::string text) { return PlatformError::of(PlatformErrorKind::InvalidVaultName, std::move(text)); }

bool reserved_device_name(std::string_view stem) {
  std::string upper(stem);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
  static constexpr std::array<std::string_view, 4> kPlain{"CON", "PRN", "AUX", "NUL"};
  if (std::find(kPlain.begin(), kPlain.end(), upper) != kPlain.end()) return true;
  return upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
         upper[3] <= '9';
}

// Removes what a failed creation left: the open vault first, then the entries and, when given, the
// file at the target.
void creation_undo(AppService& service, std::optional<storage::VaultDb>& vault, const core::Id& vault_id,
                   const fs::path* target) {
  vault.reset();
  (void)vault_store_entries_delete(*service.credential_store, vault_id);
  if (target) vault_file_delete(*target);
}

// Closes the staged vault, moves its file to `target` (never replacing anything) and opens it there
// with the key it was open with. When it fails after the move, the file it moved is taken away
// again, and nothing else.
storage::StorageResult<storage::VaultDb> vault_staged_place(std::optional<storage::VaultDb>& vault,
                                                            const fs::path& staged, const fs::path& target) {
  core::Key key = vault->vault_master_key().clone();
  auto closed = vault->connection().close();
  vault.reset();
  if (!closed) return std::unexpected(std::move(closed.error()));
  if (storage::wal_file_exists(staged)) return std::unexpected(storage::StorageError::in_use());
  const auto moved = storage::file_identity(staged);
  if (!moved) return std::unexpected(storage::StorageError::not_found());
  if (auto r = storage::temp_file_persist(staged, target); !r) return std::unexpected(std::move(r.error()));
  auto file = storage::open_vault(target);
  auto db = file ? storage::vault_open_with_key(*file, std::move(key))
                 : storage::StorageResult<storage::VaultDb>(std::unexpected(std::move(file.error())));
  if (!db && storage::file_identity(target) == moved) vault_file_delete(target);
  return db;
}

}  // namespace

PlatformResult<std::string> validate_vault_name(std::string_view name) {
  const std::string_view trimmed = trim_white_space(name);
  if (trimmed.empty()) return std::unexpected(name_error("il nome è vuoto"));
  if (scalar_count(trimmed) > 64) return std::unexpected(name_error("il nome supera i 64 caratteri"));
  // Linux allows 255 bytes in a file name: 64 characters of four bytes each would not fit.
  if (trimmed.size() + kVaultFileExtension.size() > kFileNameMaxBytes)
    return std::unexpected(name_error("il nome è troppo lungo per un nome di file"));
  const bool forbidden = has_control_character(trimmed) ||
                         trimmed.find_first_of("<>:\"/\\|?*") != std::string_view::npos;
  if (forbidden)
    return std::unexpected(
        name_error("il nome contiene caratteri non ammessi (< > : \" / \\ | ? * o di controllo)"));
  if (trimmed.front() == '.' || trimmed.back() == '.')
    return std::unexpected(name_error("il nome non può iniziare o finire con un punto"));
  // "aux .backup" is as reserved as "aux": the part before the first full stop, trimmed at its end.
  if (reserved_device_name(trim_white_space(trimmed.substr(0, trimmed.find('.')))))
    return std::unexpected(name_error("il nome è riservato dal sistema operativo"));
  std::string file(trimmed);
  file.append(kVaultFileExtension);
  return file;
}

void vault_file_delete(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  fs::remove(fs::path(path.native() + "-wal"), ec);
  fs::remove(fs::path(path.native() + "-shm"), ec);
}

AppResult<core::KdfParams> kdf_params_choose(AppService& service) {
  auto params = core::kdf_params_default();
  if (!params) return std::unexpected(app_error_from_core(params.error()));
  if (!service.folders.kdf_calibration_target) return *params;
  std::uint32_t iterations = service.calibrated_iterations.load();
  if (iterations == 0) {
    auto calibrated = service.calibrate(*service.folders.kdf_calibration_target);
    if (!calibrated) return std::unexpected(app_error_from_core(calibrated.error()));
    std::uint32_t expected = 0;
    const std::uint32_t value = std::clamp<std::uint32_t>(*calibrated, core::kKdfIterationsMin, core::kKdfIterationsMax);
    // The first value stored wins; a later caller uses it.
    if (service.calibrated_iterations.compare_exchange_strong(expected, value)) iterations = value;
    else iterations = expected;
  }
  params->iterations = std::max(params->iterations, iterations);
  return *params;
}

AppResult<records::VaultCreated> vault_create_run(AppService& service, std::string_view name,
                                                  const core::SecretString& master_password) {
  if (scalar_count(master_password.view()) > kPasswordMaxChars)
    return app_fail("password troppo lunga", ErrorKind::InvalidInput);
  auto file_name = validate_vault_name(name);
  if (!file_name) return std::unexpected(app_error_from_platform(file_name.error()));

  const fs::path& folder = service.folders.vaults;
  if (const auto made = private_folders_create(folder)) return std::unexpected(app_error_from_io(made));
  std::error_code ec;
  const fs::path target = folder / *file_name;
  if (fs::exists(fs::symlink_status(target, ec)))
    return app_fail("esiste già una cassaforte con questo nome", ErrorKind::AlreadyExists);
  auto taken = vault_name_taken(service, name, std::nullopt);
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (*taken) return app_fail("esiste già una cassaforte con questo nome", ErrorKind::AlreadyExists);
  if (auto r = core::health::master_password_check(master_password.view()); !r)
    return std::unexpected(app_error_from_core(r.error()));
  auto kdf = kdf_params_choose(service);
  if (!kdf) return std::unexpected(std::move(kdf.error()));

  // The vault is built in a private folder beside the target and moves into the vaults folder only
  // once this computer keeps its Secret Key and counter: a stop at any point leaves either nothing
  // listed or a vault the master password opens here.
  auto staging = storage::temp_dir_create(target);
  if (!staging) return std::unexpected(app_error_from_storage(staging.error()));
  const fs::path staged = staging->path() / storage::kVaultFileName;
  auto created = storage::create_vault(staged, master_password.view(), *kdf);
  if (!created) return std::unexpected(app_error_from_storage(created.error()));
  const core::SecretKeyBytes secret_key = created->secret_key;
  std::optional<storage::VaultDb> vault(std::move(created->db));
  const core::Id vault_id = vault->vault_id();

  auto stored = secret_key_store_write(*service.credential_store, vault_id, secret_key.span());
  if (stored) stored = rollback_counter_raise(*service.credential_store, vault_id, vault->last_counter());
  if (!stored) {
    // Nothing is at the target yet; the staging folder goes with this call.
    creation_undo(service, vault, vault_id, nullptr);
    return std::unexpected(app_error_from_platform(stored.error()));
  }
  auto placed = vault_staged_place(vault, staged, target);
  if (!placed) {
    creation_undo(service, vault, vault_id, nullptr);
    return std::unexpected(app_error_from_storage(placed.error()));
  }
  vault.emplace(std::move(*placed));
  staging->release();

  // Read back before the vault is listed, so a failure here can still take everything back.
  auto header = storage::open_vault(target);
  if (!header) {
    creation_undo(service, vault, vault_id, &target);
    return std::unexpected(app_error_from_storage(header.error()));
  }
  if (auto listed = registry_vault_add(service, target); !listed) {
    creation_undo(service, vault, vault_id, &target);
    return std::unexpected(std::move(listed.error()));
  }
  auto info = vault_info_build(service, *header);
  (void)service.clipboard->clear_now();
  records::VaultCreated reply;
  reply.vault = info;
  (void)session_set(service, VaultSession{target, std::move(*vault), std::move(info), std::nullopt, {}});
  reply.secret_key = core::format_secret_key(secret_key.span());
  return reply;
}

}  // namespace quorel::service
