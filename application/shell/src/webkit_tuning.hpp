#pragma once

#include <webkit2/webkit2.h>

namespace quorel::shell {

// The web context for the one local page: nothing kept on disk, the smallest caches.
WebKitWebContext* webkit_context_new();

// Switches off what the page never uses (WebGL, media, the page cache).
void webkit_settings_tune(WebKitSettings* settings);

}  // namespace quorel::shell
