#pragma once
// The session monitor: watches logind (over D-Bus, on its own thread "quorel-session-monitor")
// for this session being locked, unlocked, switched away from or ended, and for the computer
// about to sleep, and hands each of these as a `SessionEvent` to the registered listeners, one
// event at a time, on the monitor thread.
//
// Sources: the session's Lock and Unlock signals and its LockedHint property (Locked/Unlocked),
// the session's Active property turning false (Disconnected), the manager's SessionRemoved for
// this session (LoggedOff) and the manager's PrepareForSleep(true) (Suspended). A "sleep" delay
// inhibitor is held while running so the lock can finish before the computer sleeps; it is let
// go once the Suspended listeners have returned and taken again after the resume.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quorel/platform/env.hpp"
#include "quorel/platform/platform_error.hpp"

namespace quorel::platform {

enum class SessionEvent : std::uint8_t { Locked, Unlocked, Suspended, Disconnected, LoggedOff };

using SessionListener = std::function<void(SessionEvent)>;

// A registry of listeners: ids are handed out in order and never reused; there is no removal.
struct SessionListeners {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<const SessionListener>>> listeners;
  std::uint64_t next_id = 0;
};

std::shared_ptr<SessionListeners> session_listeners_new();
std::uint64_t session_listener_add(SessionListeners& listeners, SessionListener callback);
// Calls every listener registered when the call began, in order, without holding the registry's
// lock: a listener may add listeners, which are first called for the next event.
void session_listeners_notify(SessionListeners& listeners, SessionEvent event);

// What the monitor thread calls for every event.
class SessionEventCallback {
 public:
  virtual ~SessionEventCallback() = default;
  virtual void notify(SessionEvent event) = 0;
};

// The callback over a registry: notify is session_listeners_notify.
std::shared_ptr<SessionEventCallback> session_event_callback_new(std::shared_ptr<SessionListeners> listeners);

struct SessionMonitorOptions {
  // The D-Bus address of the bus logind is on; empty: the system bus.
  std::string bus_address;
  // The logind session to watch; empty: $XDG_SESSION_ID, else the session of this process.
  std::string session_id;
  // Bound of the connection and of every D-Bus call, so a silent bus can never hang the start.
  std::chrono::milliseconds call_timeout{5000};
  // Where $XDG_SESSION_ID is read; tests pass their own environment.
  EnvLookup env = std::getenv;
};

// A running monitor. Destroying it (or `stop`) ends the monitor thread and waits for it; never
// from inside a listener.
class SessionMonitor {
 public:
  struct Running;
  explicit SessionMonitor(std::shared_ptr<Running> running, std::thread thread);
  SessionMonitor(SessionMonitor&&) noexcept;
  SessionMonitor& operator=(SessionMonitor&&) noexcept;
  ~SessionMonitor();
  void stop();

 private:
  std::shared_ptr<Running> running_;
  std::thread thread_;
};

// Starts the monitor thread and waits until it has connected and subscribed (or failed). A failure
// leaves nothing running; the program then goes on without session events.
PlatformResult<SessionMonitor> start_session_monitor(
    std::shared_ptr<SessionEventCallback> callback, SessionMonitorOptions options = {});

}  // namespace quorel::platform
