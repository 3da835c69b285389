#pragma once
// The script of the bridge's own world: it marks the page, takes the page's "quorel:invoke"
// events through the page-side name filter to the C++ handler, and hands the answers back as
// "quorel:reply" events. Page scripts cannot reach the handler; they only see the events.

#include <string>

namespace quorel::shell {

// With `test_calls`, names beginning "test:" pass the page-side filter (test build only).
std::string world_script(bool test_calls);

}  // namespace quorel::shell
