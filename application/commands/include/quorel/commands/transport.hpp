#pragma once
// The seam between the command layer and whatever carries calls in and answers out: the window's
// script bridge in the program, a plain queue in tests and tools. Nothing here knows GTK or WebKit.
//
// One call comes in on the main thread through a CallSink; it is answered exactly once, later and
// on the main loop, through its CallResolver: with the reply text, or with a rejection text.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quorel/core/secret.hpp"

namespace quorel::commands {

// The receiving end of one call's answer. Called once, on the main loop's thread.
class CallResolver {
 public:
  virtual ~CallResolver() = default;
  // The call succeeded with this reply text (the envelope); the text may carry revealed secrets.
  virtual void resolve(core::SecretString reply) = 0;
  // The call failed with this text (no envelope).
  virtual void reject(std::string text) = 0;
};

// Runs work on the main loop. `post` may be called from any thread and never waits for `work`.
class MainLoopPoster {
 public:
  virtual ~MainLoopPoster() = default;
  virtual void post(std::move_only_function<void()> work) = 0;
};

// The argument payload as the page sent it: JSON text, or raw bytes (which no command takes).
// Held in wiping storage: it may carry a password, a PIN or a Secret Key.
struct CallPayload {
  enum class Form : std::uint8_t { Json, Bytes };

  Form form = Form::Json;
  core::SecretString data;

  static CallPayload json(std::string_view text) { return {Form::Json, core::SecretString(text)}; }
  static CallPayload bytes(std::string_view raw) { return {Form::Bytes, core::SecretString(raw)}; }
};

// One call from the page.
struct Call {
  std::string name;  // exactly as sent
  CallPayload payload;
  std::unique_ptr<CallResolver> resolver;
};

// Where calls enter the back end. `call` runs on the main thread and returns at once.
class CallSink {
 public:
  virtual ~CallSink() = default;
  virtual void call(Call call) = 0;
};

}  // namespace quorel::commands
