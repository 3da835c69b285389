#pragma once
// The service's credential store on this computer's Secret Service (the user's keyring).

#include "quorel/platform/credential_store.hpp"
#include "quorel/service/adapters.hpp"

namespace quorel::adapters {

// Stateless: the setup hook builds it once and hands it to the service; any thread may call it.
class SecretServiceCredentialStore final : public service::CredentialStore {
 public:
  explicit SecretServiceCredentialStore(platform::SecretServiceOptions options = {}) : store_(std::move(options)) {}

  service::PlatformResult<void> write(const service::CredentialEntry& entry,
                                      std::span<const std::uint8_t> value) override;
  service::PlatformResult<std::optional<core::SecretBytes>> read(const service::CredentialEntry& entry) override;
  service::PlatformResult<void> remove(const service::CredentialEntry& entry) override;

 private:
  platform::SecretServiceStore store_;
};

platform::CredentialEntry platform_entry(const service::CredentialEntry& entry);

}  // namespace quorel::adapters
