#include "quorel/platform/clipboard_gtk.hpp"

#include <gtk/gtk.h>
#include <sodium.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include "main_loop_call.hpp"

namespace quorel::platform {

namespace {

constexpr guint kInfoText = 1;
constexpr guint kInfoHint = 2;
constexpr const char* kHintTarget = "x-kde-passwordManagerHint";
constexpr const char* kHintValue = "secret";

// What the clipboard serves while we own it. X11 keeps no copy of its own: the owner answers
// every request, so the text lives here, in wiping memory, until ownership ends.
struct Holder {
  core::SecretString text;
};

void serve(GtkClipboard*, GtkSelectionData* data, guint info, gpointer user_data) {
  auto* holder = static_cast<Holder*>(user_data);
  if (info == kInfoHint) {
    gtk_selection_data_set(data, gdk_atom_intern_static_string(kHintTarget), 8,
                           reinterpret_cast<const guchar*>(kHintValue), static_cast<gint>(std::strlen(kHintValue)));
    return;
  }
  const auto text = holder->text.view();
  gtk_selection_data_set_text(data, text.data(), static_cast<gint>(text.size()));
}

void release(GtkClipboard*, gpointer user_data) {
  delete static_cast<Holder*>(user_data);
}

PlatformError busy() { return PlatformError::of(PlatformErrorKind::ClipboardBusy); }

ClipboardResult<GtkClipboard*> clipboard() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::unexpected(PlatformError::os("gdk_display_get_default", 0));
  return gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
}

// Takes the clipboard with the given holder; on failure the holder is freed here.
bool take(GtkClipboard* clip, Holder* holder) {
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, kInfoText);
  gtk_target_list_add(list, gdk_atom_intern_static_string(kHintTarget), 0, kInfoHint);
  gint n = 0;
  GtkTargetEntry* entries = gtk_target_table_new_from_list(list, &n);
  const gboolean ok = gtk_clipboard_set_with_data(clip, entries, static_cast<guint>(n), serve, release, holder);
  gtk_target_table_free(entries, n);
  gtk_target_list_unref(list);
  if (!ok) delete holder;
  return ok != FALSE;
}

class GtkBackend final : public ClipboardBackend {
 public:
  explicit GtkBackend(GtkClipboardOptions options) : options_(options), gtk_thread_(std::this_thread::get_id()) {}

  // The GTK thread, also outside its loop (before it runs, or at exit when the clipboard is
  // cleared once more): posting to a loop that nobody turns would only time out.
  bool on_clipboard_thread() const override {
    return std::this_thread::get_id() == gtk_thread_ || g_main_context_is_owner(g_main_context_default()) != FALSE;
  }

  ClipboardResult<void> set_text(std::string_view text) override {
    ClipboardResult<void> result = std::unexpected(busy());
    if (!on_main([&] {
          auto clip = clipboard();
          if (!clip) {
            result = std::unexpected(clip.error());
            return;
          }
          if (!take(*clip, new Holder{core::SecretString(text)})) {
            result = std::unexpected(busy());
            return;
          }
          result = {};
        }))
      return std::unexpected(busy());
    return result;
  }

  ClipboardResult<std::optional<core::SecretString>> read_text() override {
    ClipboardResult<std::optional<core::SecretString>> result = std::nullopt;
    if (!on_main([&] {
          auto clip = clipboard();
          if (!clip) {
            result = std::unexpected(clip.error());
            return;
          }
          gchar* text = gtk_clipboard_wait_for_text(*clip);
          if (text == nullptr) return;
          result = core::SecretString(std::string_view(text));
          sodium_memzero(text, std::strlen(text));
          g_free(text);
        }))
      return std::unexpected(busy());
    return result;
  }

  ClipboardResult<void> clear() override {
    ClipboardResult<void> result = {};
    if (!on_main([&] {
          auto clip = clipboard();
          if (!clip) {
            result = std::unexpected(clip.error());
            return;
          }
          // Gives up the selection whoever serves it now: also a clipboard manager that took
          // our text over.
          gtk_clipboard_clear(*clip);
        }))
      return std::unexpected(busy());
    return result;
  }

 private:
  // Runs `body` on the main loop's thread: inline there, else posted and waited for. False when
  // the loop did not reach it in time (it will then never run).
  bool on_main(const std::function<void()>& body) {
    if (on_clipboard_thread()) {
      body();
      return true;
    }
    return main_loop_call(body, options_.main_loop_wait);
  }

  GtkClipboardOptions options_;
  std::thread::id gtk_thread_;
};

}  // namespace

std::shared_ptr<ClipboardBackend> gtk_clipboard_backend(GtkClipboardOptions options) {
  return std::make_shared<GtkBackend>(options);
}

}  // namespace quorel::platform
