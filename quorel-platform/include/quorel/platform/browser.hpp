#pragma once
// Opening an address in the user's browser: the system's URL handler ("xdg-open") started with an
// argument vector, never through a shell, with its standard streams on /dev/null, the program's
// environment and working folder. Nobody waits for it: a thread of its own reaps the process.

#include <string>
#include <string_view>

namespace quorel::platform {

inline constexpr std::string_view kUrlHandler = "xdg-open";

// False when the handler could not be started. `handler` is looked up on PATH unless it holds a
// slash.
bool url_handler_start(std::string_view url, std::string_view handler = kUrlHandler);

}  // namespace quorel::platform
