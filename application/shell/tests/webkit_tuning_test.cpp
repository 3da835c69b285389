/*
 * Checks, with plain data in place of the real machine, how WebKit's painting is chosen and how
 * the caret is slowed. Each painting case pairs a set of environment variables and a render-node
 * flag with the expected answer, and a lookup built over that set stands in for the process
 * environment. The last test works on a GtkSettings object instead, reading its properties back
 * after tuning.
 */
#include "quorel/shell/webkit_tuning.hpp"

#include "webkit_tuning.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorel::shell {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;
using Plan = std::vector<std::pair<std::string, std::string>>;

EnvLookup lookup_in(const Env& env) {
  // The map is held by reference, so it must outlive the returned lookup; the callers pass a case
  // that lives through the whole check.
  return [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    // Unset and set-but-empty stay distinct: an empty value comes back as an empty string, not as
    // nullopt, and the plan cases below rely on it.
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

struct PaintingCase {
  Env env;
  bool render_node;
  bool software;
};

TEST(WebKitTuning, SoftwareGlIsToldFromTheRenderNodeAndMesasVariables) {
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
    const std::string label = (c.env.empty() ? std::string("(none)") : c.env.begin()->first + "=" + c.env.begin()->second) +
                              (c.render_node ? " with render node" : " without render node");
    EXPECT_EQ(software_gl_only(lookup_in(c.env), c.render_node), c.software) << label;
  }
}

TEST(WebKitTuning, ProcessorPaintingWithoutCompositingOnSoftwareGlNeverOverTheUsersSetting) {
  // Plans are compared as vectors, so the order counts too. A variable the user has set, even to
  // "0" or to nothing, drops out of the plan: with compositing set to "0", only the first and
  // third entries remain.
  const Plan all = {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}};
  const struct {
    Env env;
    bool render_node;
    Plan plan;
  } cases[] = {
      {{}, false, all},
      {{}, true, {}},
      {{{"GALLIUM_DRIVER", "llvmpipe"}}, true, all},
      {{{"WEBKIT_DISABLE_COMPOSITING_MODE", "0"}}, false, {{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}},
      {{{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "0"}}, false, {{"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}}},
      {{{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "0"}, {"WEBKIT_DISABLE_COMPOSITING_MODE", ""}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}}, false, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(webkit_environment_plan(lookup_in(c.env), c.render_node), c.plan) << c.env.size() << c.render_node;
}

TEST(WebKitTuning, TheCaretTurnsNoMoreThanTwiceAnHour) {
  // A blinking caret repaints the window at each turn while the list's search field has the focus.
  GtkSettings* settings = GTK_SETTINGS(g_object_new(GTK_TYPE_SETTINGS, nullptr));
  // Both properties start at values the tuning must change, so the checks below cannot pass on
  // what was there before.
  g_object_set(settings, "gtk-cursor-blink", FALSE, "gtk-cursor-blink-time", 1200, nullptr);
  gtk_settings_tune(settings);
  gboolean blink = FALSE;
  int period_ms = 0;
  g_object_get(settings, "gtk-cursor-blink", &blink, "gtk-cursor-blink-time", &period_ms, nullptr);
  // Blinking off would be worse: WebKit's caret timer then fires without pause.
  EXPECT_TRUE(blink);
  // One period holds two turns, on and off, so 3,600,000 ms gives at most two an hour.
  EXPECT_GE(period_ms, 60 * 60 * 1000);
  g_object_unref(settings);
}

}  // namespace
}  // namespace quorel::shell
