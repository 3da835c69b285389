#pragma once

#include "quorel/service/adapters.hpp"
#include "shell.hpp"

#include <expected>
#include <string>

namespace quorel::shell {

// Refused when the clipboard cannot be reached (the program would copy nothing).
std::expected<service::Adapters, std::string> adapters_build(Shell& shell);

}  // namespace quorel::shell
