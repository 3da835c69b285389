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

PlatformResult<std::optional<core::SecretKeyBytes>> secret_key_store_read(CredentialStore& store, const core::Id& vault);
PlatformResult<void> secret_key_store_write(CredentialStore& store, const core::Id& vault,
                                            std::span<const std::uint8_t, 16> secret_key);
// Secret Key, pending Secret Key, counter, marker, quick-unlock record, in this order; the first
// error stops.
PlatformResult<void> vault_store_entries_delete(CredentialStore& store, const core::Id& vault);

}  // namespace quorel::service
