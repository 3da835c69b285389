// Loaded by WebKit into every web process of the program, before that process loads a page: the
// web process holds what the user types and every revealed value, so it is made as closed to other
// processes of the same user as the program itself (no ptrace attach, no core file). It then tells
// the program so for each page, which shows nothing of its own until it has heard it, and names
// every object the process has mapped from the extension's folder: WebKit loads whatever module it
// finds there, so one put there after the program last looked runs here beside this one.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstdint>
#include <string>
#include <vector>

#include "hardening.hpp"

namespace {

gchar* token = nullptr;  // the program's, handed at start; kept for the life of the process
bool hardened = false;
bool console_to_output = false;

const char* level_name(WebKitConsoleMessageLevel level) {
  switch (level) {
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_INFO: return "INFO";
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_LOG: return "LOG";
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_WARNING: return "WARNING";
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_ERROR: return "ERROR";
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_DEBUG: return "DEBUG";
  }
  return "OTHER";
}

// Test build only: each console message of the page as one line on the output, where the window
// tests look for errors; one write a line, so lines of the program's processes never mix.
G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void console_message(WebKitWebPage*, WebKitConsoleMessage* message, gpointer) {
  const char* text = webkit_console_message_get_text(message);
  const char* source = webkit_console_message_get_source_id(message);
  std::string line = "CONSOLE ";
  line += level_name(webkit_console_message_get_level(message));
  line += ' ';
  line += text != nullptr ? text : "";
  line += " (";
  line += source != nullptr ? source : "";
  line += ':';
  line += std::to_string(webkit_console_message_get_line(message));
  line += ")\n";
  const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());  // a lost line costs nothing
  (void)written;
}
G_GNUC_END_IGNORE_DEPRECATIONS

// The objects mapped from this module's folder, this module among them; none when the map cannot
// be read (the program then refuses the page).
GVariant* loaded_from_folder() {
  std::vector<std::string> names;
  gchar* maps = nullptr;
  gsize size = 0;
  if (g_file_get_contents("/proc/self/maps", &maps, &size, nullptr)) {
    names = quorel::shell::hardening::folder_objects(std::string_view(maps, size),
                                                     reinterpret_cast<std::uintptr_t>(&loaded_from_folder));
    g_free(maps);
  }
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE_STRING_ARRAY);
  for (const auto& name : names) g_variant_builder_add(&list, "s", name.c_str());
  return g_variant_builder_end(&list);
}

void page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  using namespace quorel::shell::hardening;
  if (console_to_output) g_signal_connect(page, "console-message-sent", G_CALLBACK(console_message), nullptr);
  WebKitUserMessage* report =
      webkit_user_message_new(kReportName, g_variant_new("(sb@as)", token, hardened, loaded_from_folder()));
  webkit_web_page_send_message_to_view(page, report, nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                              const GVariant* data) {
  const rlimit none{0, 0};
  rlimit now{1, 1};
  const bool core = ::setrlimit(RLIMIT_CORE, &none) == 0 && ::getrlimit(RLIMIT_CORE, &now) == 0 && now.rlim_cur == 0;
  const bool closed = ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0 && ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
  hardened = core && closed;
  auto* given = const_cast<GVariant*>(data);
  gboolean console = FALSE;
  if (given != nullptr && g_variant_is_of_type(given, G_VARIANT_TYPE(quorel::shell::hardening::kStartType))) {
    g_variant_get(given, "(sb)", &token, &console);
  } else {
    token = g_strdup("");
  }
  console_to_output = console != FALSE;
  g_signal_connect(extension, "page-created", G_CALLBACK(page_created), nullptr);
}
