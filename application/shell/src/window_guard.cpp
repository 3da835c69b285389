#include "window_guard.hpp"

#include <glib-unix.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "shell.hpp"

extern char** environ;

namespace quorel::shell {

namespace {

constexpr std::string_view kInspectorPrefix = "WEBKIT_INSPECTOR";
constexpr const char* kExtensionFolder = "webkit-extensions";
constexpr const char* kFreezeScript = "Object.freeze(Object.prototype);";
// WebKit enforces frame-ancestors only for loads that pass its network process, and our scheme is
// served by the program itself: a page of ours in a frame stops before anything of it is parsed.
constexpr const char* kFramedStopScript =
    "if (window.top !== window.self) { window.stop(); }";

gboolean quit_signal(gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (GtkWindow* window = shell->main_window(); window != nullptr) gtk_widget_destroy(GTK_WIDGET(window));
  return G_SOURCE_CONTINUE;
}

void document_start_script_add(WebKitUserContentManager* content, const char* source) {
  WebKitUserScript* script = webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

}  // namespace

void inspector_environment_clear() noexcept {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.starts_with(kInspectorPrefix)) names.emplace_back(text.substr(0, text.find('=')));
  }
  for (const auto& name : names) ::unsetenv(name.c_str());
}

void web_extensions_attach(WebKitWebContext* context) {
  std::error_code ec;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return;
  const std::string folder = (program.parent_path() / kExtensionFolder).native();
  webkit_web_context_set_web_extensions_directory(context, folder.c_str());
}

void prototype_freeze_add(WebKitUserContentManager* content) { document_start_script_add(content, kFreezeScript); }

void framing_refuse_add(WebKitUserContentManager* content) { document_start_script_add(content, kFramedStopScript); }

void quit_signals_watch(Shell& shell) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(signal, quit_signal, &shell);
}

}  // namespace quorel::shell
