#pragma once

#include <webkit2/webkit2.h>

namespace quorel::shell {

// The web context for the one local page: nothing kept on disk, the smallest caches. A test run
// (`console_messages`) keeps its website data in its private profile instead: WebKit reports no
// console message of an ephemeral session, and the window tests check the page for errors.
WebKitWebContext* webkit_context_new(bool console_messages = false);

// Switches off what the page never uses (WebGL, media, the page cache), and the toolkit's
// settings below.
void webkit_settings_tune(WebKitSettings* settings);

// The toolkit's settings the web view reads: a caret that turns only every half hour.
void gtk_settings_tune(GtkSettings* settings);

}  // namespace quorel::shell
