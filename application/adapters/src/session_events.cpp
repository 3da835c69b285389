/*
 * Session events travel from the platform monitor through a listener list to one listener, which
 * translates the event and asks the service to lock. The listener holds the service weakly, so the
 * monitor does not keep it alive.
 */
#include "quorel/adapters/session_events.hpp"

namespace quorel::adapters {

service::SessionEvent service_session_event(platform::SessionEvent event) {
  using P = platform::SessionEvent;
  using S = service::SessionEvent;
  switch (event) {
    case P::Locked: return S::Locked;
    case P::Unlocked: return S::Unlocked;
    case P::Suspended: return S::Suspended;
    case P::Disconnected: return S::Disconnected;
    case P::LoggedOff: return S::LoggedOff;
  }
  // Reached only by a value outside the enum's listed events.
  return S::Unlocked;
}

platform::SessionListener session_event_listener(std::weak_ptr<service::AppService> service) {
  return [weak = std::move(service)](platform::SessionEvent event) {
    // The strong pointer keeps the service alive until session_event_lock returns, even if its
    // last other owner lets go meanwhile. Once the service is gone, events are ignored.
    if (auto strong = weak.lock()) (void)service::session_event_lock(*strong, service_session_event(event));
  };
}

std::optional<platform::SessionMonitor> start_session_monitor(std::weak_ptr<service::AppService> service,
                                                              platform::SessionMonitorOptions options) {
  // The listener is added before the monitor starts, so the very first event already finds it.
  auto listeners = platform::session_listeners_new();
  (void)platform::session_listener_add(*listeners, session_event_listener(std::move(service)));
  auto monitor = platform::start_session_monitor(platform::session_event_callback_new(listeners), std::move(options));
  if (!monitor) return std::nullopt;
  return std::move(*monitor);
}

}  // namespace quorel::adapters
