#pragma once
// The command layer's public face: the transport seam, the state slot, the pool, the frame, the
// table and the dispatcher.

#include "quorel/commands/app_state.hpp"
#include "quorel/commands/blocking_pool.hpp"
#include "quorel/commands/call_args.hpp"
#include "quorel/commands/command_frame.hpp"
#include "quorel/commands/command_table.hpp"
#include "quorel/commands/dispatcher.hpp"
#include "quorel/commands/reply.hpp"
#include "quorel/commands/transport.hpp"
