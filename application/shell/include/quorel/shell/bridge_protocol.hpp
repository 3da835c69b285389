#pragma once
// The texts that cross the window's command bridge, without GTK or WebKit: what the page's script
// world hands over for one call, the answers that go back, the event deliveries, and the page's
// event listeners. Every detail travels as JSON text.
//
// A call: {"id": N, "cmd": NAME, "args": {...}}. Its answer: {"id": N, "ok": true, "value": V}
// (V: the command's reply envelope, or the listener id of an event listen), or
// {"id": N, "ok": false, "error": TEXT} when the call was refused before it ran. A delivery:
// {"handler": H, "event": NAME, "payload": P}.

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "quorel/core/secret.hpp"

namespace quorel::shell {

// Ids the page makes are counters: whole numbers a script can hold exactly.
inline constexpr std::uint64_t kMaxCallId = (std::uint64_t{1} << 53) - 1;

struct BridgeCall {
  std::uint64_t id = 0;
  std::string cmd;
  core::SecretString args;  // the raw JSON text of "args" ("{}" when absent); may hold a password
};

// Reads one call. The error text never repeats the arguments.
std::expected<BridgeCall, std::string> bridge_call_parse(std::string_view detail);

// The answers. The success text may carry a revealed secret, so it is wiping storage.
core::SecretString bridge_reply_ok(std::uint64_t id, std::string_view value_json);
std::string bridge_reply_refused(std::uint64_t id, std::string_view text);
core::SecretString bridge_delivery(std::uint64_t handler, std::string_view event, std::string_view payload_json);

// Event names the page may listen to: not empty, only ASCII letters, digits and "-", "/", ":", "_".
bool event_name_valid(std::string_view name) noexcept;

struct ListenArgs {
  std::string event;
  std::uint64_t handler = 0;
};
struct UnlistenArgs {
  std::string event;
  std::uint64_t listener = 0;
};
std::expected<ListenArgs, std::string> listen_args_parse(std::string_view args);
std::expected<UnlistenArgs, std::string> unlisten_args_parse(std::string_view args);

// The page's listeners: which page callback gets which event. Ids start at 1 and are never reused
// within one registry. Safe from any thread.
class ListenerRegistry {
 public:
  std::uint64_t add(std::string event, std::uint64_t handler);
  // Removes the listener when it listens to `event`; false when there was none.
  bool remove(std::string_view event, std::uint64_t listener);
  // The page callbacks to call for one event, in the order they were added.
  std::vector<std::uint64_t> handlers_for(std::string_view event) const;
  // A new page replaces the old one: its callbacks are gone.
  void clear();

 private:
  struct Listener {
    std::string event;
    std::uint64_t handler = 0;
  };
  mutable std::mutex mutex_;
  std::uint64_t next_ = 1;
  std::map<std::uint64_t, Listener> listeners_;
};

}  // namespace quorel::shell
