#pragma once
// The service's hardware-key provider on libfido2 (the keys plugged into this computer).

#include <memory>

#include "quorel/platform/fido.hpp"
#include "quorel/service/adapters.hpp"

namespace quorel::adapters {

class FidoKeyProvider final : public service::HardwareKeyProvider {
 public:
  // libfido2 is part of the program, so keys can always be tried; a key that cannot serve is
  // refused when it is presented.
  std::optional<records::HardwareKeyUnsupportedReason> availability() override { return std::nullopt; }
  std::expected<service::HardwareKeyRegistration, service::HardwareKeyError> register_key(
      const service::HardwareKeyRegisterRequest& request) override;
  std::expected<service::HardwareKeyAssertion, service::HardwareKeyError> assert_key(
      const service::HardwareKeyAssertRequest& request) override;
  void cancel() override { keys_.cancel(); }

 private:
  platform::FidoKeys keys_;
};

service::HardwareKeyError hardware_key_error_from(const platform::FidoError& error);

}  // namespace quorel::adapters
