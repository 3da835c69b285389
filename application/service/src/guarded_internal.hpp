#pragma once
// The parts of quorel/service/guarded.hpp used only inside the service.

#include "quorel/service/guarded.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/core/json/value.hpp"
#include "quorel/core/kdf.hpp"
#include "quorel/core/secret.hpp"
#include "quorel/core/values.hpp"
#include "quorel/import/export.hpp"
#include "quorel/records/app_replies.hpp"
#include "quorel/records/enums.hpp"
#include "quorel/records/state_files.hpp"
#include "error_internal.hpp"
#include "locking_internal.hpp"
#include "quorel/service/service.hpp"
#include "quorel/storage/items.hpp"
#include "quorel/storage/key_slots.hpp"
#include "quorel/storage/rekey.hpp"

namespace quorel::service {

// ---- The guard ----
// Takes the session lock and checks: a session (else locked, activity untouched), the activity
// refreshed, the expected vault (when given; else locked), writable (when asked; else unsupported).
// Runs `work(session)` under the lock and answers its result.
template <class F>
auto session_guarded(AppService& service, const core::Id* expected, bool write, F&& work)
    -> std::invoke_result_t<F&, VaultSession&>;
AppError read_only_error();
// ---- Guarded writes ----
// Rotate: a new vault master key and recovery code (the secret is answered); else only the
// primary slots are rewritten under the new password.
AppResult<std::optional<core::SecretArray<32>>> password_change_guarded(AppService& service, const core::Id& expected,
                                                                         bool rotate, std::string_view new_password,
                                                                         std::span<const std::uint8_t, 16> secret_key,
                                                                         const core::KdfParams& kdf);
// The same, keeping the listed hardware keys (the list is taken over and wiped).
AppResult<std::optional<core::SecretArray<32>>> password_change_keys_guarded(
    AppService& service, const core::Id& expected, bool rotate, std::string_view new_password,
    std::span<const std::uint8_t, 16> secret_key, const core::KdfParams& kdf,
    std::vector<storage::KeptHardwareKey> kept);
// One more hardware key (its registration time is set here). Once the key is stored the step
// succeeds: a status that cannot be read afterwards is answered from what is known.
AppResult<records::HardwareKeyStatus> hardware_key_add_guarded(AppService& service, const core::Id& expected,
                                                               std::string_view master_password,
                                                               std::span<const std::uint8_t, 16> secret_key,
                                                               const core::KdfParams& kdf, storage::NewHardwareKey key);
// Re-keys the vault with its first hardware key and a new recovery code; the session then
// requires the key. Once re-keyed the step succeeds and always hands back the new recovery
// secret (the old code no longer opens the vault).
AppResult<HardwareKeyEnabled> hardware_key_enable_guarded(AppService& service, const core::Id& expected,
                                                          std::string_view master_password,
                                                          std::span<const std::uint8_t, 16> secret_key,
                                                          const core::KdfParams& kdf, storage::NewHardwareKey key);
AppResult<void> quick_unlock_slot_replace_guarded(AppService& service, const core::Id& expected,
                                                  const core::Key& slot_key, std::int64_t expires_at);
// Answers how many slots were removed.
AppResult<std::size_t> quick_unlock_slots_remove_guarded(AppService& service, const core::Id& expected);
// Reads every entry of the expected vault and runs the format's writer; works on read-only vaults.
AppResult<ExportOutput> export_write_guarded(AppService& service, const core::Id& expected,
                                             records::ExportFormatDto format, const ExportWriters& writers);
// ---- Session flags ----
// Set the session's quickUnlockEnabled to true / false, when the expected vault is the open one.
AppResult<void> session_quick_unlock_on(AppService& service, const core::Id& expected);
AppResult<void> session_open_check(AppService& service, const core::Id& expected);
// The open vault's hardware-key state (called with the session lock held).
AppResult<records::HardwareKeyStatus> hardware_key_state_read(HardwareKeyProvider& provider, storage::VaultDb& vault);
// ---- Texts of state files and request bodies ----
// "auto-backup.json" / "cloud-backup.json": {"vaults": ...}, pretty, no line feed at the end.
std::string auto_backup_state_json(const records::BackupStateFile& state);
std::string cloud_backup_state_json(const records::CloudStateFile& state);
// Compact JSON, members in ascending byte order of their keys: the exact bytes that are signed.
std::string sync_body_json(const core::json::JsonValue& value);
template <class F>
auto session_guarded(AppService& service, const core::Id* expected, bool write, F&& work)
    -> std::invoke_result_t<F&, VaultSession&> {
  using Result = std::invoke_result_t<F&, VaultSession&>;
  std::lock_guard lock(service.session_lock);
  auto open = open_session_step(service, expected);
  if (!open) return Result(std::unexpect, std::move(open.error()));
  VaultSession& session = **open;
  if (write && session.read_only()) return Result(std::unexpect, read_only_error());
  return work(session);
}

}  // namespace quorel::service
