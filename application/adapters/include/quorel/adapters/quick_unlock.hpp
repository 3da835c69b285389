#pragma once
// The service's quick-unlock provider on polkit and the Secret Service.

#include "quorel/platform/quick_unlock.hpp"
#include "quorel/service/adapters.hpp"

namespace quorel::adapters {

class PolkitQuickUnlockProvider final : public service::QuickUnlockProvider {
 public:
  explicit PolkitQuickUnlockProvider(platform::PolkitQuickUnlockOptions options = {}) : provider_(std::move(options)) {}

  std::expected<std::uint8_t, std::uint8_t> availability() override;
  std::expected<void, service::QuickUnlockError> enroll(std::string_view key_name) override;
  std::expected<core::SecretBytes, service::QuickUnlockError> sign(std::string_view key_name,
                                                                   std::span<const std::uint8_t> challenge) override;
  std::expected<void, service::QuickUnlockError> remove(std::string_view key_name) override;
  std::expected<core::SecretBytes, service::QuickUnlockError> protect(std::span<const std::uint8_t> secret) override;
  // A blob that no longer opens comes back empty: the service's check value refuses it.
  std::expected<core::SecretBytes, service::QuickUnlockError> unprotect(std::span<const std::uint8_t> blob) override;

 private:
  platform::PolkitQuickUnlock provider_;
};

service::QuickUnlockError service_error_from_quick_unlock(const platform::QuickUnlockFault& fault);

}  // namespace quorel::adapters
