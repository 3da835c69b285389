#pragma once
// Hiding the main window from screen capture. Linux desktops offer no such switch to an
// application, so the layer reports it unsupported and its callers go on without it.

#include <cstdint>

#include "quorel/platform/platform_error.hpp"

namespace quorel::platform {

// Always Unsupported ("funzione non disponibile su questo sistema operativo"); the window is
// left as it is.
PlatformResult<void> set_capture_protection(std::uintptr_t window, bool enabled);

}  // namespace quorel::platform
