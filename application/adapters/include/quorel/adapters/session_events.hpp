#pragma once
// From the platform's session monitor to the service's lock: the listener that holds the service
// weakly, and the shell's start of the monitor with that one listener.

#include <memory>
#include <optional>

#include "quorel/platform/session_monitor.hpp"
#include "quorel/service/locking.hpp"

namespace quorel::adapters {

service::SessionEvent service_session_event(platform::SessionEvent event);

// For each event, while the service still exists: session_event_lock, on the monitor thread.
platform::SessionListener session_event_listener(std::weak_ptr<service::AppService> service);

// Starts the monitor with that listener. None when it cannot start: the program then runs
// without session events, and nothing is reported. Keep the monitor for the rest of the run;
// releasing it stops the monitor (never from inside a listener).
std::optional<platform::SessionMonitor> start_session_monitor(std::weak_ptr<service::AppService> service,
                                                              platform::SessionMonitorOptions options = {});

}  // namespace quorel::adapters
