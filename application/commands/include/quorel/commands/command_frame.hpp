#pragma once
// The life of one command call, the same for every command: read the arguments in declared order,
// take a counted reference to the service, run the command's job, put its outcome into the reply
// envelope, and answer the call once on the main loop. The whole of it runs on a thread of the
// blocking pool, so the main thread only looks the name up and queues the call.
//
// A command is a pair of plain functions, bound to its name in the command table:
//
//   std::expected<Args, std::string> read(const CallArgs&);   // the call's rejection text on failure
//   Result job(service::AppService&, Args&);                   // or (const std::shared_ptr<AppService>&, Args&);
//                                                              // a command without arguments (NoArgs)
//                                                              // may also omit the Args parameter
//
// `Result` is std::expected<D, E> (D void for "data": null), or a plain D for a job that cannot fail,
// or void. E is records::ErrorReply, or any error type with
// `records::ErrorReply error_reply_from(const E&)` found beside it (the service's error, copied
// unchanged: its kind as "code", its text as "message"). The job may move out of the arguments
// it gives away; whatever is left is released (secrets wiped) right after the job returns, then
// the job's service reference.

#include <concepts>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quorel/commands/app_state.hpp"
#include "quorel/commands/blocking_pool.hpp"
#include "quorel/commands/call_args.hpp"
#include "quorel/commands/reply.hpp"
#include "quorel/commands/transport.hpp"
#include "quorel/commands/updates.hpp"
#include "quorel/records/error_codes.hpp"

namespace quorel::commands {

// What every command task can reach: the pool its jobs run on, the main loop its answers go to,
// the registered state, the pending update and the facilities set at start-up.
struct CommandRuntime {
  BlockingPool& pool;
  MainLoopPoster& main_loop;
  const AppStateSlot& state;
  PendingUpdate& pending_update;
  const AppFacilities& facilities;
};

// Gives one call its one answer, on the main loop. A call dropped unanswered (its task never ran,
// or failed outside its job) answers the "operazione interrotta" envelope.
class Responder {
 public:
  Responder(MainLoopPoster& main_loop, std::unique_ptr<CallResolver> resolver) noexcept
      : main_loop_(&main_loop), resolver_(std::move(resolver)) {}
  Responder(Responder&& other) noexcept = default;
  Responder& operator=(Responder&&) = delete;
  Responder(const Responder&) = delete;
  ~Responder();

  void resolve(core::SecretString reply);
  void reject(std::string text);
  // The written envelope, or the writer's failure as the rejection "JSON error: {message}".
  void answer(std::expected<core::SecretString, std::string> written);

 private:
  MainLoopPoster* main_loop_;
  std::unique_ptr<CallResolver> resolver_;
};

// A call between the dispatcher and its task.
struct PendingCall {
  std::string name;
  CallPayload payload;
  Responder responder;
};

using CommandRun = void (*)(const CommandRuntime& runtime, PendingCall& call);

// One line of the command table.
struct CommandEntry {
  std::string_view name;
  CommandRun run = nullptr;
};

// The arguments of a command that takes none.
struct NoArgs {};
inline std::expected<NoArgs, std::string> no_args(const CallArgs&) { return NoArgs{}; }

namespace detail {

template <class T>
struct IsExpected : std::false_type {};
template <class T, class E>
struct IsExpected<std::expected<T, E>> : std::true_type {};

template <class E>
records::ErrorReply to_error_reply(const E& error) {
  if constexpr (std::is_same_v<E, records::ErrorReply>) {
    return error;
  } else {
    static_assert(requires { { error_reply_from(error) } -> std::same_as<records::ErrorReply>; },
                  "a job's error type needs records::ErrorReply error_reply_from(const E&)");
    return error_reply_from(error);
  }
}

// The "data" type of a job's result type.
template <class R>
struct DataOf {
  using type = std::conditional_t<std::is_void_v<R>, Unit, R>;
};
template <class T, class E>
struct DataOf<std::expected<T, E>> {
  using type = std::conditional_t<std::is_void_v<T>, Unit, T>;
};

template <auto Read>
using ArgsOf = typename std::invoke_result_t<decltype(Read), const CallArgs&>::value_type;

using ServiceRef = std::shared_ptr<service::AppService>;

template <auto Job, class A>
decltype(auto) job_invoke(const ServiceRef& service, A& args) {
  using F = decltype(Job);
  using S = service::AppService;
  if constexpr (std::is_invocable_v<F, S&, A&>) {
    return std::invoke(Job, *service.get(), args);
  } else if constexpr (std::is_invocable_v<F, const ServiceRef&, A&>) {
    return std::invoke(Job, service, args);
  } else if constexpr (std::is_same_v<A, NoArgs> && std::is_invocable_v<F, S&>) {
    return std::invoke(Job, *service.get());
  } else {
    static_assert(std::is_same_v<A, NoArgs> && std::is_invocable_v<F, const ServiceRef&>,
                  "a job takes (AppService&, Args&) or (const std::shared_ptr<AppService>&, Args&)");
    return std::invoke(Job, service);
  }
}

template <class D, class Body>
CommandReply<D> reply_of(Body&& body) {
  using R = std::invoke_result_t<Body>;
  if constexpr (std::is_void_v<R>) {
    std::forward<Body>(body)();
    return CommandReply<D>::success(Unit{});
  } else if constexpr (IsExpected<R>::value) {
    R result = std::forward<Body>(body)();
    if (!result) return CommandReply<D>::failure(to_error_reply(result.error()));
    if constexpr (std::is_void_v<typename R::value_type>) {
      return CommandReply<D>::success(Unit{});
    } else {
      return CommandReply<D>::success(std::move(*result));
    }
  } else {
    return CommandReply<D>::success(std::forward<Body>(body)());
  }
}

// Runs the body; an exception leaving it is the job ending without a result.
template <class D, class Body>
CommandReply<D> guarded(Body&& body) {
  std::optional<CommandReply<D>> reply;
  try {
    reply.emplace(reply_of<D>(std::forward<Body>(body)));
  } catch (...) {
  }
  if (!reply) return CommandReply<D>::internal(kInterrupted);
  return std::move(*reply);
}

// Step one: the arguments, or the call is rejected and nothing else happens.
template <auto Read>
std::optional<ArgsOf<Read>> args_take(PendingCall& call) {
  std::optional<ArgsOf<Read>> args;
  {
    const CallArgs source(call.name, call.payload);
    auto read = std::invoke(Read, source);
    if (!read) {
      call.responder.reject(std::move(read.error()));
      return std::nullopt;
    }
    args.emplace(std::move(*read));
  }
  call.payload = CallPayload{};  // the raw text, wiped: from here the arguments live in their read form
  return args;
}

template <auto Read, auto Job>
void job_command_run(const CommandRuntime& runtime, PendingCall& call) {
  using A = ArgsOf<Read>;
  using R = decltype(job_invoke<Job>(std::declval<const ServiceRef&>(), std::declval<A&>()));
  using D = typename DataOf<R>::type;
  auto args = args_take<Read>(call);
  if (!args) return;
  ServiceRef service = runtime.state.app_state_lookup();
  if (!service) {
    args.reset();
    return call.responder.answer(reply_write(CommandReply<D>::internal(kNotInitialized)));
  }
  CommandReply<D> reply = guarded<D>([&]() -> R { return job_invoke<Job>(service, *args); });
  args.reset();     // what the job did not take, secrets wiped
  service.reset();  // the job's reference; the last one takes the service with it
  call.responder.answer(reply_write(std::move(reply)));
}

// A command whose body needs no service (it looks nothing up).
template <auto Read, auto Body>
void task_command_run(const CommandRuntime&, PendingCall& call) {
  using A = ArgsOf<Read>;
  using R = std::invoke_result_t<decltype(Body), A&>;
  using D = typename DataOf<R>::type;
  auto args = args_take<Read>(call);
  if (!args) return;
  CommandReply<D> reply = guarded<D>([&]() -> R { return std::invoke(Body, *args); });
  args.reset();
  call.responder.answer(reply_write(std::move(reply)));
}

// A command whose body works in its task with the runtime (the pending update, the facilities).
template <auto Read, auto Body>
void runtime_command_run(const CommandRuntime& runtime, PendingCall& call) {
  using A = ArgsOf<Read>;
  using R = std::invoke_result_t<decltype(Body), const CommandRuntime&, A&>;
  using D = typename DataOf<R>::type;
  auto args = args_take<Read>(call);
  if (!args) return;
  CommandReply<D> reply = guarded<D>([&]() -> R { return std::invoke(Body, runtime, *args); });
  args.reset();
  call.responder.answer(reply_write(std::move(reply)));
}

}  // namespace detail

// The table line of a command whose body is a job on the service.
template <auto Read, auto Job>
constexpr CommandEntry job_command(std::string_view name) {
  return {name, &detail::job_command_run<Read, Job>};
}

// The table line of a command that does its work in the task: `body(const CommandRuntime&, Args&)`
// answers like a job.
template <auto Read, auto Body>
constexpr CommandEntry runtime_command(std::string_view name) {
  return {name, &detail::runtime_command_run<Read, Body>};
}

// The table line of a command that needs no service: `body(Args&)` answers like a job.
template <auto Read, auto Body>
constexpr CommandEntry task_command(std::string_view name) {
  return {name, &detail::task_command_run<Read, Body>};
}

}  // namespace quorel::commands
