#pragma once
// The parts of quorel/service/credentials.hpp used only inside the service.

#include "quorel/service/credentials.hpp"

#include <cstdint>
#include <optional>
#include <span>

#include "quorel/core/secret.hpp"
#include "quorel/core/secret_key.hpp"
#include "quorel/core/values.hpp"
#include "quorel/service/adapters.hpp"
#include "error_internal.hpp"

namespace quorel::service {

core::SecretBytes quick_unlock_record_encode(const QuickUnlockRecord& record);
// None for anything but the layout above (wrong version, length, or trailing bytes).
std::optional<QuickUnlockRecord> quick_unlock_record_decode(std::span<const std::uint8_t> bytes);
// The pending Secret Key entry: see pending_key.hpp.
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

}  // namespace quorel::service
