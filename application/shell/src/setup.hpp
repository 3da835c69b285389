#pragma once

#include <expected>
#include <string>

#include "shell.hpp"

namespace quorel::shell {

// Once the main loop runs and the window exists: folders, the sweep, the adapters, the service
// (registered for the commands), the background threads. An error ends the start.
std::expected<void, std::string> setup_app(Shell& shell);

}  // namespace quorel::shell
