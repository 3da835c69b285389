#pragma once
// What keeps the window's processes and page closed to the rest of the machine: the inspector
// environment, the web-process extension, the page's frozen object prototype and the signals a
// session sends at log-out.

#include <webkit2/webkit2.h>

namespace quorel::shell {

class Shell;

// Removes every WEBKIT_INSPECTOR* variable from the environment, so WebKit opens no inspector
// server. Call first thing in main, before any thread exists (unsetenv is not thread-safe).
void inspector_environment_clear() noexcept;

// Points the context at the web-process extension beside the program, which makes each web
// process non-dumpable before it loads a page. Call before the first view is made.
void web_extensions_attach(WebKitWebContext* context);

// Freezes Object.prototype in the page's own world before any of the page's scripts run.
void prototype_freeze_add(WebKitUserContentManager* content);

// A page of ours loaded in a frame stops before it is parsed: the policy's frame-ancestors does not
// reach loads of our own scheme.
void framing_refuse_add(WebKitUserContentManager* content);

// SIGTERM, SIGINT and SIGHUP close the window as the user would: the loop ends, the exit lock
// runs, the program ends with status 0.
void quit_signals_watch(Shell& shell);

}  // namespace quorel::shell
