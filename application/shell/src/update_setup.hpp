#pragma once
// The updater's part of start-up: the configuration's public key and the running program, handed
// to the commands before the first call.

#include "quorel/commands/updates.hpp"

namespace quorel::shell {

void app_facilities_prepare(commands::AppFacilities& facilities);

}  // namespace quorel::shell
