#pragma once
// Handing one call to the GTK main loop from another thread and waiting for it.

#include <chrono>
#include <functional>

namespace quorel::platform {

// Posts `body` to the default main context and waits for it. False when the loop did not start it
// within `wait`: it then never runs. Once started it is waited for to the end.
bool main_loop_call(const std::function<void()>& body, std::chrono::milliseconds wait);

}  // namespace quorel::platform
