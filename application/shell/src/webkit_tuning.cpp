#include "quorel/shell/webkit_tuning.hpp"

#include "webkit_tuning.hpp"

#include <dirent.h>

#include <cstdlib>
#include <cstring>

namespace quorel::shell {
namespace {

constexpr int kCaretBlinkMs = 60 * 60 * 1000;

bool dri_render_node_present() {
  DIR* dir = ::opendir("/dev/dri");
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strncmp(entry->d_name, "renderD", 7) == 0) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

}  // namespace

bool software_gl_only(const EnvLookup& env, bool render_node_present) {
  if (!render_node_present) return true;
  if (auto soft = env("LIBGL_ALWAYS_SOFTWARE"); soft && !soft->empty() && *soft != "0" && *soft != "false") return true;
  if (auto driver = env("GALLIUM_DRIVER"); driver && (*driver == "llvmpipe" || *driver == "softpipe")) return true;
  return false;
}

std::vector<std::pair<std::string, std::string>> webkit_environment_plan(const EnvLookup& env, bool render_node_present) {
  std::vector<std::pair<std::string, std::string>> plan;
  if (!software_gl_only(env, render_node_present)) return plan;
  // Without compositing a still window costs nothing and a change repaints only its own pixels; with
  // no GPU to share buffers with, the DMA-BUF renderer's set-up is work for nothing at each start.
  for (const char* name : {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER"})
    if (!env(name)) plan.emplace_back(name, "1");
  return plan;
}

void webkit_environment_tune() {
  const EnvLookup lookup = [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  for (const auto& [name, value] : webkit_environment_plan(lookup, dri_render_node_present()))
    ::setenv(name.c_str(), value.c_str(), 0);
}

WebKitWebContext* webkit_context_new(bool console_messages) {
  // Nothing of the page is kept on disk.
  WebKitWebContext* context = console_messages ? webkit_web_context_new() : webkit_web_context_new_ephemeral();
  if (context == nullptr) return nullptr;
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_spell_checking_enabled(context, FALSE);
  return context;
}

void gtk_settings_tune(GtkSettings* settings) {
  // WebKit blinks the caret at GTK's rate for as long as a field has the focus, and the search field
  // has it whenever the list is shown: each blink is a repaint, twice a second for ever. A caret
  // that turns only every half hour (and shows again at each key) lets a still window sleep; with
  // blinking switched off instead WebKit's caret timer fires without pause.
  g_object_set(settings, "gtk-cursor-blink", TRUE, "gtk-cursor-blink-time", kCaretBlinkMs, nullptr);
}

void webkit_settings_tune(WebKitSettings* settings) {
  if (GtkSettings* toolkit = gtk_settings_get_default()) gtk_settings_tune(toolkit);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_media_capabilities(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_site_specific_quirks(settings, FALSE);
}

}  // namespace quorel::shell
