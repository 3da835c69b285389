#pragma once
// Opening a vault file without a key (identity, format version, key slots), and unlocking it by
// one method into an open-vault handle whose integrity row has been verified.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/core/secret.hpp"
#include "quorel/core/secret_key.hpp"
#include "quorel/core/slot.hpp"
#include "quorel/core/values.hpp"
#include "quorel/storage/error.hpp"
#include "quorel/storage/rows.hpp"
#include "quorel/storage/vault_db.hpp"

namespace quorel::storage {

// A vault file read without any key: a snapshot taken at open_vault, holding no connection.
struct VaultFile {
  std::filesystem::path path;
  std::vector<core::KeySlot> slots;         // every key slot, by id
  std::optional<std::string> created_with;  // UTF-8, invalid sequences as U+FFFD
  core::Id vault_id{};
  std::uint32_t format_version = 0;         // never 0
};

// Io "cassaforte non trovata" when nothing exists at the path; NotAVault for a file that is not a
// vault; Core UnsupportedVersion(0); Corrupt "identificativo della cassaforte" or "nessuno slot
// primario"; InUse for a file that kept changing while it was read. Reads in one read transaction
// on a read-only connection it closes again, creating nothing beside the file.
StorageResult<VaultFile> open_vault(const std::filesystem::path& path);

namespace detail {
// Test seam: called by open_vault after each read of a file with no log beside it, before it checks
// that the file did not change meanwhile; nullptr removes it.
using HeaderReadHook = void (*)(const std::filesystem::path& path);
void set_header_read_hook(HeaderReadHook hook) noexcept;
}  // namespace detail

// Each unlock opens its own connection (read-write up to format 1, read-only above), reads
// version, vault id and slots again in one read transaction, recovers the vault master key by its
// method and verifies the integrity row with it. The VaultFile is not consumed.

// Tries the primary slots that match the presence of a hardware-key secret (the vault service
// passes none). See primary_slots_open for the error chosen when none opens.
StorageResult<VaultDb> vault_open_password(const VaultFile& file, std::string_view master_password,
                                           std::span<const std::uint8_t, 16> secret_key,
                                           std::optional<std::span<const std::uint8_t, 32>> hardware_secret);
// The primary slot with this id; UnlockMethodInactive when there is none.
StorageResult<VaultDb> vault_open_hardware_key(const VaultFile& file, const core::Id& slot_id,
                                               std::string_view master_password,
                                               std::span<const std::uint8_t, 16> secret_key,
                                               std::span<const std::uint8_t, 32> hardware_secret);
// Several Secret Keys against one master password, tried in order as the two calls above would try
// them one key after the other, on one connection: each primary slot's password key is derived at
// most once and combined with each key (the cheap step), and wiped when the call ends. `used`: the
// index of the key that opened the vault. When none opens: the error of the last key tried, or the
// first error that is not a wrong credential. No key at all: UnlockMethodInactive.
struct VaultOpenedWith {
  VaultDb db;
  std::size_t used = 0;
};
StorageResult<VaultOpenedWith> vault_open_password_keys(const VaultFile& file, std::string_view master_password,
                                                        std::span<const core::SecretKeyBytes> secret_keys,
                                                        std::optional<std::span<const std::uint8_t, 32>> hardware_secret);
StorageResult<VaultOpenedWith> vault_open_hardware_key_keys(const VaultFile& file, const core::Id& slot_id,
                                                            std::string_view master_password,
                                                            std::span<const core::SecretKeyBytes> secret_keys,
                                                            std::span<const std::uint8_t, 32> hardware_secret);
// The quick-unlock slots in order; an expired one fails with QuickUnlockExpired.
StorageResult<VaultDb> vault_open_quick_unlock(const VaultFile& file, const core::Key& quick_unlock_key,
                                               std::int64_t now);
StorageResult<VaultDb> vault_open_recovery(const VaultFile& file, std::span<const std::uint8_t, 32> recovery_secret);
// A vault master key already known; the integrity check proves it.
StorageResult<VaultDb> vault_open_with_key(const VaultFile& file, const core::Key& vault_master_key);
StorageResult<VaultDb> vault_open_with_key(const VaultFile& file, core::Key&& vault_master_key);

// Questions on the loaded slots (no file access).
bool slots_hardware_key_required(const VaultFile& file);
// True when there is a primary slot and every primary slot's params decode and name a hardware key.
bool slot_has_hardware_key_all(std::span<const core::KeySlot> slots);
std::vector<HardwareKeyCredential> hardware_key_credentials_of(const VaultFile& file);
// The latest expiry among the quick-unlock slots whose params decode and carry one.
std::optional<std::int64_t> quick_unlock_expiry_latest(const VaultFile& file);
// The first slot of that kind, in slot order.
const core::KeySlot* slot_find_kind(const VaultFile& file, core::SlotKind kind);
// The last component of the path as text (invalid UTF-8 as U+FFFD); "" when there is none.
std::string path_file_name_string(const VaultFile& file);

}  // namespace quorel::storage
