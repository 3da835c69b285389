#pragma once

#include <sodium.h>

namespace quorel::core::detail {

// libsodium started once for the process; false when it cannot start (no random source).
inline bool sodium_ready() noexcept {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace quorel::core::detail
