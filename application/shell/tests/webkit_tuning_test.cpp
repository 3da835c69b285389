#include "quorel/shell/webkit_tuning.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorel::shell {
namespace {

struct PaintingCase {
  std::map<std::string, std::string, std::less<>> env;
  bool render_node;
  bool cpu;
};

TEST(WebKitTuning, CpuPaintingOnlyWhereTheGlIsASoftwareRasteriser) {
  const std::vector<PaintingCase> cases = {
      {{}, false, true},                                    // no GPU driver: Mesa would rasterise in software
      {{}, true, false},                                    // a GPU: WebKit keeps its GL painting
      {{{"LIBGL_ALWAYS_SOFTWARE", "1"}}, true, true},       // Mesa told to use its software rasteriser
      {{{"LIBGL_ALWAYS_SOFTWARE", "true"}}, true, true},
      {{{"LIBGL_ALWAYS_SOFTWARE", "0"}}, true, false},
      {{{"LIBGL_ALWAYS_SOFTWARE", "false"}}, true, false},
      {{{"LIBGL_ALWAYS_SOFTWARE", ""}}, true, false},
      {{{"GALLIUM_DRIVER", "llvmpipe"}}, true, true},
      {{{"GALLIUM_DRIVER", "softpipe"}}, true, true},
      {{{"GALLIUM_DRIVER", "radeonsi"}}, true, false},
  };
  for (const auto& c : cases) {
    const EnvLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    const std::string label = (c.env.empty() ? std::string("(none)") : c.env.begin()->first + "=" + c.env.begin()->second) +
                              (c.render_node ? " with render node" : " without render node");
    EXPECT_EQ(cpu_painting_wanted(lookup, c.render_node), c.cpu) << label;
  }
}

}  // namespace
}  // namespace quorel::shell
