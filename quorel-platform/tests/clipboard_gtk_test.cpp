// The GTK clipboard for real, on an X server of the test's own (Xvfb). A second connection to
// that server plays the other programs: it reads what we offer and copies text of its own.

#include "quorel/platform/clipboard_gtk.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <future>

#include "dbusmock_bus.hpp"
#include "private_keyring.hpp"

namespace quorel::platform {
namespace {

using namespace std::chrono_literals;

class GtkClipboardReal : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static dbusmock_testing::MockChild xvfb;  // lives to the end of the process
    int out = -1;
    ASSERT_TRUE(xvfb.start({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"},
                           {}, &out));
    const std::string display = ":" + dbusmock_testing::mock_read_line(out);
    close(out);
    ASSERT_NE(display, ":");
    // The private display is named to GTK directly: the environment, set before the first test
    // (private_keyring.hpp), names no display and only the private session bus.
    std::string program = "quorel-platform-tests", option = "--display", name = display;
    char* args[] = {program.data(), option.data(), name.data(), nullptr};
    int count = 3;
    char** argv = args;
    ASSERT_TRUE(gtk_init_check(&count, &argv));
    // As under the GTK main loop: this thread owns the default context.
    g_main_context_acquire(g_main_context_default());
    other_display = gdk_display_open(display.c_str());
    ASSERT_NE(other_display, nullptr);
  }

  void SetUp() override {
    if (other_display == nullptr) GTEST_SKIP() << "no X server";
    theirs = gtk_clipboard_get_for_display(other_display, GDK_SELECTION_CLIPBOARD);
  }

  void start(GtkClipboardOptions options = {}) {
    auto m = start_clipboard_worker(gtk_clipboard_backend(options), 30s, [this](bool emptied) {
      std::lock_guard lock(mutex);
      notices.push_back(emptied);
    });
    ASSERT_TRUE(m.has_value());
    manager = std::move(*m);
  }

  // Runs `f` on another thread while this one turns the main loop, as the program's loop does.
  template <class F>
  auto from_worker(F f) {
    auto result = std::async(std::launch::async, f);
    guint tick = g_timeout_add(5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (result.wait_for(0s) != std::future_status::ready) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return result.get();
  }

  // Lets both connections see what the X server told them.
  void settle_x() {
    gdk_display_sync(other_display);
    gdk_display_sync(gdk_display_get_default());
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
  }

  // What another program reads: the text, or none.
  std::optional<std::string> their_text() {
    gchar* text = gtk_clipboard_wait_for_text(theirs);
    if (text == nullptr) return std::nullopt;
    std::string out = text;
    g_free(text);
    return out;
  }

  std::vector<std::string> their_targets() {
    GdkAtom* atoms = nullptr;
    gint n = 0;
    std::vector<std::string> names;
    if (!gtk_clipboard_wait_for_targets(theirs, &atoms, &n)) return names;
    for (gint i = 0; i < n; ++i) {
      gchar* name = gdk_atom_name(atoms[i]);
      names.emplace_back(name);
      g_free(name);
    }
    g_free(atoms);
    return names;
  }

  std::vector<bool> seen_notices() {
    std::lock_guard lock(mutex);
    return notices;
  }

  static inline GdkDisplay* other_display = nullptr;
  GtkClipboard* theirs = nullptr;
  std::mutex mutex;
  std::vector<bool> notices;
  std::unique_ptr<ClipboardManager> manager;
};

TEST_F(GtkClipboardReal, OffersTheTextWithThePasswordHintAndClearsItWhenUnchanged) {
  start();
  ASSERT_TRUE(from_worker([&] { return manager->copy_secret("correct horse battery").has_value(); }));
  EXPECT_EQ(their_text(), "correct horse battery");

  const auto targets = their_targets();
  for (const char* expected : {"x-kde-passwordManagerHint", "UTF8_STRING", "text/plain;charset=utf-8"})
    EXPECT_NE(std::find(targets.begin(), targets.end(), expected), targets.end()) << expected;
  GtkSelectionData* hint = gtk_clipboard_wait_for_contents(theirs, gdk_atom_intern_static_string("x-kde-passwordManagerHint"));
  ASSERT_NE(hint, nullptr);
  gint length = 0;
  const guchar* data = gtk_selection_data_get_data_with_length(hint, &length);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length)), "secret");
  gtk_selection_data_free(hint);

  auto cleared = from_worker([&] { return manager->clear_now(); });
  ASSERT_TRUE(cleared.has_value());
  EXPECT_TRUE(*cleared);
  EXPECT_EQ(their_text(), std::nullopt);
  EXPECT_TRUE(their_targets().empty());
  EXPECT_EQ(seen_notices(), std::vector<bool>{true});
}

TEST_F(GtkClipboardReal, TextAnotherProgramCopiedIsLeftAlone) {
  start();
  ASSERT_TRUE(manager->copy_secret("correct horse battery").has_value());  // inline: this is the loop's thread
  gtk_clipboard_set_text(theirs, "someone else's text", -1);
  auto cleared = manager->clear_now();
  ASSERT_TRUE(cleared.has_value());
  EXPECT_FALSE(*cleared);
  EXPECT_EQ(their_text(), "someone else's text");
  EXPECT_EQ(seen_notices(), std::vector<bool>{false});
}

TEST_F(GtkClipboardReal, OurTextServedByAnotherProgramIsStillCleared) {
  // A clipboard manager that took the copy over serves the same text: it is emptied all the same.
  start();
  ASSERT_TRUE(manager->copy_secret("correct horse battery").has_value());
  gtk_clipboard_set_text(theirs, "correct horse battery", -1);
  settle_x();  // we have seen that we no longer own the clipboard
  auto cleared = from_worker([&] { return manager->clear_now(); });
  ASSERT_TRUE(cleared.has_value());
  EXPECT_TRUE(*cleared);
  EXPECT_EQ(their_text(), std::nullopt);
}

TEST_F(GtkClipboardReal, ACallTheLoopNeverReachesIsBusyAndNeverRunsLater) {
  GtkClipboardOptions options;
  options.main_loop_wait = 100ms;
  start(options);
  gtk_clipboard_set_text(theirs, "before", -1);
  // This thread does not turn the loop while the other waits.
  auto copied = std::async(std::launch::async, [&] { return manager->copy_secret("correct horse battery"); }).get();
  ASSERT_FALSE(copied.has_value());
  EXPECT_EQ(copied.error().kind, PlatformErrorKind::ClipboardBusy);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  EXPECT_EQ(their_text(), "before");
}

}  // namespace
}  // namespace quorel::platform
