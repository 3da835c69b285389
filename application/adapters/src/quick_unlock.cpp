/*
 * Quick-unlock calls are forwarded to the polkit provider, with secrets moved out of its results
 * and faults turned into the service's error. Most of the work is in fitting result shapes: the
 * platform reports availability as an optional reason, and an unreadable blob as an empty
 * optional, while the service expects a plain result for both.
 */
#include "quorel/adapters/quick_unlock.hpp"

namespace quorel::adapters {

namespace {

constexpr std::uint8_t kMethodSystem = 0;  // the system's own user verification

}  // namespace

service::QuickUnlockError service_error_from_quick_unlock(const platform::QuickUnlockFault& fault) {
  using P = platform::QuickUnlockFailure;
  using S = service::QuickUnlockErrorKind;
  service::QuickUnlockError e;
  // An unlisted kind matches no case and leaves e.kind as QuickUnlockError's own default. A new
  // platform failure therefore needs a case here to be told apart.
  switch (fault.kind) {
    case P::Unavailable: e.kind = S::Unavailable; break;
    case P::Cancelled: e.kind = S::Cancelled; break;
    case P::KeyMissing: e.kind = S::KeyMissing; break;
    case P::LockedOut: e.kind = S::LockedOut; break;
    case P::Failed: e.kind = S::Failed; break;
    case P::InvalidResponse: e.kind = S::InvalidResponse; break;
    case P::Os: e.kind = S::Os; break;
    case P::Random: e.kind = S::Random; break;
  }
  // The reason crosses as a bare byte, by the same cast availability() uses, so the service can
  // read both the same way. Renumbering the platform's reasons would change what the service sees.
  e.reason = static_cast<std::uint8_t>(fault.reason);
  e.text = fault.text;
  e.operation = fault.operation;
  e.code = fault.code;
  return e;
}

std::expected<std::uint8_t, std::uint8_t> PolkitQuickUnlockProvider::availability() {
  // The sense is turned round here: the platform returns a reason when quick unlock cannot be used
  // and nothing when it can. Both sides of the result are bytes and the success value is 0, so
  // callers must test has_value() and not the number.
  if (const auto reason = provider_.availability()) return std::unexpected(static_cast<std::uint8_t>(*reason));
  return kMethodSystem;
}

std::expected<void, service::QuickUnlockError> PolkitQuickUnlockProvider::enroll(std::string_view key_name) {
  auto done = provider_.enroll(key_name);
  if (!done) return std::unexpected(service_error_from_quick_unlock(done.error()));
  return {};
}

std::expected<core::SecretBytes, service::QuickUnlockError> PolkitQuickUnlockProvider::sign(
    std::string_view key_name, std::span<const std::uint8_t> challenge) {
  auto signature = provider_.sign(key_name, challenge);
  if (!signature) return std::unexpected(service_error_from_quick_unlock(signature.error()));
  return std::move(*signature);
}

std::expected<void, service::QuickUnlockError> PolkitQuickUnlockProvider::remove(std::string_view key_name) {
  auto done = provider_.remove(key_name);
  if (!done) return std::unexpected(service_error_from_quick_unlock(done.error()));
  return {};
}

std::expected<core::SecretBytes, service::QuickUnlockError> PolkitQuickUnlockProvider::protect(
    std::span<const std::uint8_t> secret) {
  auto blob = provider_.protect(secret);
  if (!blob) return std::unexpected(service_error_from_quick_unlock(blob.error()));
  return std::move(*blob);
}

std::expected<core::SecretBytes, service::QuickUnlockError> PolkitQuickUnlockProvider::unprotect(
    std::span<const std::uint8_t> blob) {
  auto secret = provider_.unprotect(blob);
  if (!secret) return std::unexpected(service_error_from_quick_unlock(secret.error()));
  // Three outcomes become two: a fault is an error, but a missing secret and a recovered one both
  // count as success. A caller that tests only has_value() may be holding zero bytes.
  if (!*secret) return core::SecretBytes{};
  return std::move(**secret);
}

}  // namespace quorel::adapters
