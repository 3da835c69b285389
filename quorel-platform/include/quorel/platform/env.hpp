#pragma once
// How the platform layers read the environment.

#include <cstdlib>
#include <functional>

namespace quorel::platform {

// Reads one environment variable (nullptr when unset). Tests pass their own, so that no test
// changes the process's environment while another thread (GLib's workers among them) reads it.
using EnvLookup = std::function<const char*(const char*)>;

}  // namespace quorel::platform
