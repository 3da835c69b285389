#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quorel::shell {

// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// Whether WebKit should paint on the processor: where the only GL is a software rasteriser (no
// render node, or Mesa told to use llvmpipe or softpipe), GL painting costs several times the
// processor time and memory of Skia's CPU painting for the same pixels.
bool cpu_painting_wanted(const EnvLookup& env, bool render_node_present);

// Sets WebKit's painting variables before WebKit starts, never over the user's own setting.
void webkit_environment_tune();

}  // namespace quorel::shell
