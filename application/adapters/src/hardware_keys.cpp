/*
 * Registration and assertion requests are unpacked into the arguments libfido2's wrapper takes,
 * and its answers are moved back into the service's types. Both paths send their failures through
 * the same error conversion. One FidoKeys object serves them and also receives the cancel call, so
 * a cancel reaches the same object that runs the request.
 */
#include "quorel/adapters/hardware_keys.hpp"

namespace quorel::adapters {

service::HardwareKeyError hardware_key_error_from(const platform::FidoError& e) {
  using F = platform::FidoErrorKind;
  using H = service::HardwareKeyErrorKind;
  // Os is the fallback for a value outside the listed kinds, so the caller still gets an error it
  // can report.
  H kind = H::Os;
  switch (e.kind) {
    case F::Unsupported: kind = H::Unsupported; break;
    case F::Cancelled: kind = H::Cancelled; break;
    case F::Timeout: kind = H::Timeout; break;
    case F::NoDevice: kind = H::NoDevice; break;
    case F::MultipleDevices: kind = H::MultipleDevices; break;
    case F::NotRegistered: kind = H::NotRegistered; break;
    case F::AlreadyRegistered: kind = H::AlreadyRegistered; break;
    case F::PinRequired: kind = H::PinRequired; break;
    case F::PinInvalid: kind = H::PinInvalid; break;
    case F::PinBlocked: kind = H::PinBlocked; break;
    case F::PinNotSet: kind = H::PinNotSet; break;
    case F::Protocol: kind = H::Protocol; break;
    case F::InvalidRequest: kind = H::InvalidRequest; break;
    case F::Os: kind = H::Os; break;
    case F::Random: kind = H::Random; break;
  }
  service::HardwareKeyError out(kind, e.detail);
  out.code = e.code;
  out.retries = e.retries;
  // The number is carried over unchanged, so adding or moving a variant in only one of the enums
  // would silently change the reason; change both together.
  out.reason = static_cast<records::HardwareKeyUnsupportedReason>(e.reason);  // same variants, same order
  return out;
}

std::expected<service::HardwareKeyRegistration, service::HardwareKeyError> FidoKeyProvider::register_key(
    const service::HardwareKeyRegisterRequest& request) {
  auto id = keys_.register_key(request.exclude, request.pin);
  if (!id) return std::unexpected(hardware_key_error_from(id.error()));
  return service::HardwareKeyRegistration{std::move(*id)};
}

std::expected<service::HardwareKeyAssertion, service::HardwareKeyError> FidoKeyProvider::assert_key(
    const service::HardwareKeyAssertRequest& request) {
  std::vector<platform::FidoCredential> offered;
  offered.reserve(request.allowed.size());
  // Each credential stays paired with its own salt, and the order of the allowed list is kept. An
  // empty list is passed on as it is.
  for (const auto& a : request.allowed) offered.push_back({a.credential_id, a.salt});
  auto answer = keys_.assert_key(offered, request.pin);
  if (!answer) return std::unexpected(hardware_key_error_from(answer.error()));
  return service::HardwareKeyAssertion{std::move(answer->credential_id), std::move(answer->output)};
}

}  // namespace quorel::adapters
