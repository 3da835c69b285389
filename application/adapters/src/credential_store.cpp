/*
 * Credential requests from the service are carried to the Secret Service store. Each call converts
 * the entry to the platform's form, makes one store call, and maps a failure through
 * service_error_from_platform.
 */
#include "quorel/adapters/credential_store.hpp"

#include "quorel/adapters/platform_error.hpp"

namespace quorel::adapters {

platform::CredentialEntry platform_entry(const service::CredentialEntry& entry) {
  using S = service::CredentialKind;
  using P = platform::CredentialKind;
  // The initial value stands only for a kind outside the cases below. A new service kind needs its
  // own case here, or its entries would be filed as SyncDevice.
  P kind = P::SyncDevice;
  switch (entry.kind) {
    case S::SecretKey: kind = P::SecretKey; break;
    case S::Counter: kind = P::Counter; break;
    case S::HardwareKey: kind = P::HardwareKey; break;
    case S::QuickUnlock: kind = P::QuickUnlock; break;
    case S::SyncDevice: kind = P::SyncDevice; break;
    case S::SecretKeyPending: kind = P::SecretKeyPending; break;
  }
  return {kind, entry.vault_id};
}

service::PlatformResult<void> SecretServiceCredentialStore::write(const service::CredentialEntry& entry,
                                                                 std::span<const std::uint8_t> value) {
  auto done = store_.write(platform_entry(entry), value);
  if (!done) return std::unexpected(service_error_from_platform(done.error()));
  return {};
}

service::PlatformResult<std::optional<core::SecretBytes>> SecretServiceCredentialStore::read(
    const service::CredentialEntry& entry) {
  auto read = store_.read(platform_entry(entry));
  if (!read) return std::unexpected(service_error_from_platform(read.error()));
  // The result has two layers: a failed lookup was returned above, while an absent entry passes
  // through here as a successful nullopt. An entry stored with zero bytes is different again:
  // present, but empty.
  return std::move(*read);
}

service::PlatformResult<void> SecretServiceCredentialStore::remove(const service::CredentialEntry& entry) {
  auto done = store_.remove(platform_entry(entry));
  if (!done) return std::unexpected(service_error_from_platform(done.error()));
  return {};
}

}  // namespace quorel::adapters
