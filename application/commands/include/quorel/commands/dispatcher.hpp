#pragma once
// The one entry through which calls reach the commands, and the front door around it that stands
// where the window's framework stands: it rejects a name the table does not hold with
// "Command {name} not found".

#include <memory>

#include "quorel/commands/app_state.hpp"
#include "quorel/commands/blocking_pool.hpp"
#include "quorel/commands/command_table.hpp"
#include "quorel/commands/transport.hpp"

namespace quorel::commands {

class Dispatcher {
 public:
  Dispatcher(CommandTableView table, CommandRuntime runtime) noexcept : table_(table), runtime_(runtime) {}

  // On the main thread; never waits. A known name moves the whole call into a new task on the
  // pool and answers true; the answer comes later through the call's resolver. Any other name
  // leaves `call` as it was and answers false.
  bool invoke_handler(Call& call);

 private:
  CommandTableView table_;
  CommandRuntime runtime_;
};

class CommandBridge final : public CallSink {
 public:
  explicit CommandBridge(Dispatcher& dispatcher) noexcept : dispatcher_(dispatcher) {}
  void call(Call call) override;

 private:
  Dispatcher& dispatcher_;
};

// Everything a window or a tool needs to take calls: the registered state, the pool, the
// dispatcher and the front door. `main_loop` must outlive it. Destroying it waits for the jobs in
// flight; their answers are still posted to the main loop.
class CommandHost {
 public:
  CommandHost(CommandTableView table, MainLoopPoster& main_loop, BlockingPool::Options pool = {});
  CommandHost(const CommandHost&) = delete;
  CommandHost& operator=(const CommandHost&) = delete;

  AppStateSlot& state() noexcept { return state_; }
  PendingUpdate& pending_update() noexcept { return pending_update_; }
  // Set before the first call.
  AppFacilities& facilities() noexcept { return facilities_; }
  BlockingPool& pool() noexcept { return pool_; }
  CallSink& sink() noexcept { return bridge_; }

 private:
  AppStateSlot state_;
  PendingUpdate pending_update_;
  AppFacilities facilities_;
  BlockingPool pool_;  // after the state: its jobs use the state until the pool is gone
  Dispatcher dispatcher_;
  CommandBridge bridge_;
};

}  // namespace quorel::commands
