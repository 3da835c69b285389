/*
 * Carries a call from the bridge to a pool thread and its answer back to the main loop. The
 * dispatcher finds the entry, bundles name, payload and responder into a pending call and submits
 * it; the responder then answers once, or sends the interrupted envelope if it is destroyed
 * unanswered.
 */
#include "quorel/commands/dispatcher.hpp"

#include <utility>

namespace quorel::commands {

Responder::~Responder() {
  if (!resolver_) return;
  try {
    resolve(core::SecretString(interrupted_envelope()));
  } catch (...) {
    // Nothing is left to answer with.
  }
}

void Responder::resolve(core::SecretString reply) {
  if (!resolver_) return;
  // Moving the resolver into the closure empties the member, so a later answer, the destructor's
  // included, returns at once.
  main_loop_->post([resolver = std::move(resolver_), text = std::move(reply)]() mutable {
    resolver->resolve(std::move(text));
  });
}

void Responder::reject(std::string text) {
  if (!resolver_) return;
  main_loop_->post([resolver = std::move(resolver_), text = std::move(text)]() mutable {
    resolver->reject(std::move(text));
  });
}

void Responder::answer(std::expected<core::SecretString, std::string> written) {
  if (written) return resolve(std::move(*written));
  reject("JSON error: " + written.error());
}

bool Dispatcher::invoke_handler(Call& call) {
  const CommandEntry* entry = table_.find(call.name);
  // Nothing may be moved out of the call before this return, because the bridge still needs its
  // name and resolver for the rejection.
  if (entry == nullptr) return false;
  PendingCall pending{std::move(call.name), std::move(call.payload),
                      Responder(runtime_.main_loop, std::move(call.resolver))};
  // A task the pool cannot take is dropped, and its responder answers for it.
  runtime_.pool.submit([runtime = runtime_, run = entry->run, pending = std::move(pending)]() mutable {
    run(runtime, pending);
  });
  return true;
}

void CommandBridge::call(Call call) {
  if (dispatcher_.invoke_handler(call)) return;
  std::string text = "Command ";
  text.append(call.name).append(" not found");
  if (call.resolver) call.resolver->reject(std::move(text));
}

CommandHost::CommandHost(CommandTableView table, MainLoopPoster& main_loop, BlockingPool::Options pool)
    : pool_(std::move(pool)),
      dispatcher_(table, CommandRuntime{pool_, main_loop, state_, pending_update_, facilities_}),
      bridge_(dispatcher_) {}

}  // namespace quorel::commands
