#pragma once

#include "quorel/service/adapters.hpp"
#include "shell.hpp"

namespace quorel::shell {

service::Adapters adapters_build(Shell& shell);

}  // namespace quorel::shell
