#pragma once
// The clipboard backend over GTK 3: the CLIPBOARD selection of the default display. Every GTK
// call runs on the GTK thread: a call made there runs inline; a call from another thread is
// posted to the main loop and waited for, at most `main_loop_wait`, after which the clipboard
// counts as busy and the posted call is dropped. The copy offers the text targets and
// "x-kde-passwordManagerHint" = "secret", so clipboard managers keep it out of their history; it
// is never handed to a clipboard manager for storing at exit.

#include <chrono>
#include <memory>

#include "quorel/platform/clipboard.hpp"

namespace quorel::platform {

struct GtkClipboardOptions {
  std::chrono::milliseconds main_loop_wait{3000};
};

// Build it on the GTK thread (the one that called gtk_init and turns the main loop); GTK must be
// initialised before the first call reaches the backend.
std::shared_ptr<ClipboardBackend> gtk_clipboard_backend(GtkClipboardOptions options = {});

}  // namespace quorel::platform
