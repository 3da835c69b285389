/*
 * Capture protection is unsupported here: the call ignores its arguments and fails.
 */
#include "quorel/platform/capture.hpp"

namespace quorel::platform {

PlatformResult<void> set_capture_protection(std::uintptr_t, bool) {
  return std::unexpected(PlatformError::of(PlatformErrorKind::Unsupported));
}

}  // namespace quorel::platform
