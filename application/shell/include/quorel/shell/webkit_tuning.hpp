#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorel::shell {

// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// Whether the only GL is a software rasteriser: no render node, or Mesa told to use llvmpipe or
// softpipe. There WebKit's GL painting and compositing cost several times the processor time and
// memory of painting on the processor: every composited frame is the whole window rasterised
// again by llvmpipe on every core.
bool software_gl_only(const EnvLookup& env, bool render_node_present);

// WebKit's painting variables for this machine where the GL is a software rasteriser (Skia's
// processor painting, no compositing, no DMA-BUF renderer), leaving out any the user has set.
std::vector<std::pair<std::string, std::string>> webkit_environment_plan(const EnvLookup& env, bool render_node_present);

// Sets WebKit's painting variables before WebKit starts, never over the user's own setting.
void webkit_environment_tune();

}  // namespace quorel::shell
