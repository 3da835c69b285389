#pragma once
// What the service keeps per vault in the credential store, byte for byte: the Secret Key
// (1, then 16 bytes), the change counter (1, then 8 bytes big-endian), the hardware-key marker
// (1, 1) and the quick-unlock record. A stored value of any other form reads as CorruptEntry.

#include <cstdint>
#include <optional>
#include <span>

#include "quorel/core/secret.hpp"
#include "quorel/core/secret_key.hpp"
#include "quorel/core/values.hpp"
#include "quorel/service/adapters.hpp"
#include "quorel/service/error.hpp"

namespace quorel::service {

// The quick-unlock record: 1, enabled_at (u64 BE), failures (u8), length (u16 BE, at most
// 1,024), the protected session secret.
struct QuickUnlockRecord {
  std::uint64_t enabled_at = 0;
  std::uint8_t failures = 0;
  core::SecretBytes protected_secret;
  friend bool operator==(const QuickUnlockRecord&, const QuickUnlockRecord&) = default;
};

inline constexpr std::size_t kQuickUnlockSecretMax = 1024;

core::SecretBytes quick_unlock_record_encode(const QuickUnlockRecord& record);
// None for anything but the layout above (wrong version, length, or trailing bytes).
std::optional<QuickUnlockRecord> quick_unlock_record_decode(std::span<const std::uint8_t> bytes);

PlatformResult<std::optional<core::SecretKeyBytes>> secret_key_store_read(CredentialStore& store, const core::Id& vault);
PlatformResult<void> secret_key_store_write(CredentialStore& store, const core::Id& vault,
                                            std::span<const std::uint8_t, 16> secret_key);
// The pending Secret Key: same layout, its own entry. A re-key to a new Secret Key writes it
// first, so that a crash at any point leaves the vault's key somewhere on this computer.
PlatformResult<std::optional<core::SecretKeyBytes>> secret_key_pending_read(CredentialStore& store,
                                                                            const core::Id& vault);
PlatformResult<void> secret_key_pending_write(CredentialStore& store, const core::Id& vault,
                                              std::span<const std::uint8_t, 16> secret_key);
PlatformResult<void> secret_key_pending_remove(CredentialStore& store, const core::Id& vault);
// The pending key becomes the kept one: written as the Secret Key, then the pending entry goes.
PlatformResult<void> secret_key_pending_promote(CredentialStore& store, const core::Id& vault,
                                                std::span<const std::uint8_t, 16> secret_key);
PlatformResult<std::optional<std::uint64_t>> rollback_counter_read(CredentialStore& store, const core::Id& vault);
PlatformResult<void> rollback_counter_write(CredentialStore& store, const core::Id& vault, std::uint64_t counter);
// Absent or lower: writes `counter`; equal: nothing; higher: Rollback {seen: stored, found: counter}.
PlatformResult<void> rollback_counter_raise(CredentialStore& store, const core::Id& vault, std::uint64_t counter);
// An absent entry reads as false.
PlatformResult<bool> hardware_key_marker_read(CredentialStore& store, const core::Id& vault);
// False removes the entry.
PlatformResult<void> hardware_key_marker_set(CredentialStore& store, const core::Id& vault, bool required);
PlatformResult<std::optional<QuickUnlockRecord>> quick_unlock_record_read(CredentialStore& store, const core::Id& vault);
PlatformResult<void> quick_unlock_record_write(CredentialStore& store, const core::Id& vault,
                                               const QuickUnlockRecord& record);
// Secret Key, pending Secret Key, counter, marker, quick-unlock record, in this order; the first
// error stops.
PlatformResult<void> vault_store_entries_delete(CredentialStore& store, const core::Id& vault);

}  // namespace quorel::service
