/*
 * A platform error is rebuilt as a service error in three steps: the kind is chosen, the error is
 * made from kind and text, and the remaining fields are copied onto it. The other adapters rely on
 * this for their failures.
 */
#include "quorel/adapters/platform_error.hpp"

namespace quorel::adapters {

service::PlatformError service_error_from_platform(const platform::PlatformError& error) {
  using P = platform::PlatformErrorKind;
  using S = service::PlatformErrorKind;
  // The kinds are matched by name because the enums are not numbered alike: the mapping test
  // expects a service kind to be one less than its platform kind, so a plain cast would pick the
  // wrong one. Os covers values outside the list.
  S kind = S::Os;
  switch (error.kind) {
    case P::HardwareKey: kind = S::HardwareKey; break;
    case P::Os: kind = S::Os; break;
    case P::Keychain: kind = S::Keychain; break;
    case P::CorruptEntry: kind = S::CorruptEntry; break;
    case P::Rollback: kind = S::Rollback; break;
    case P::ClipboardBusy: kind = S::ClipboardBusy; break;
    case P::ClearDelay: kind = S::ClearDelay; break;
    case P::UnsupportedWindow: kind = S::UnsupportedWindow; break;
    case P::NotMainThread: kind = S::NotMainThread; break;
    case P::Unsupported: kind = S::Unsupported; break;
    case P::NoDataDir: kind = S::NoDataDir; break;
    case P::InvalidVaultName: kind = S::InvalidVaultName; break;
    case P::Io: kind = S::Io; break;
    case P::Random: kind = S::Random; break;
    case P::InvalidImage: kind = S::InvalidImage; break;
  }
  service::PlatformError out = service::PlatformError::of(kind, error.text);
  out.code = error.code;
  out.seen = error.seen;
  out.found = error.found;
  if (kind == S::HardwareKey) {
    // The platform has no hardware-key provider yet: keep the wrapped text as the device's detail.
    out.hardware_key.kind = service::HardwareKeyErrorKind::Os;
    out.hardware_key.detail = error.text;
  }
  return out;
}

}  // namespace quorel::adapters
