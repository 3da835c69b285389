// The screen and clipboard pictures for real, on an X server of the test's own (Xvfb). GTK reads
// its display from the environment at start, so the cases run in a child process of this binary
// whose environment names that server (the "OnDisplay" cases, skipped when run directly).

#include "quorel/platform/image_source_gtk.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <qrencode.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <future>

#include "dbusmock_bus.hpp"
#include "private_keyring.hpp"
#include "quorel/core/qr.hpp"

namespace quorel::platform {
namespace {

using namespace std::chrono_literals;

constexpr const char* kChildFlag = "QUOREL_IMAGE_SOURCE_CHILD";
constexpr const char* kUri = "otpauth://totp/Quorel:prova@example.com?secret=JBSWY3DPEHPK3PXP&issuer=Quorel";

// Black modules on white, `scale` pixels a module, with the standard four-module quiet zone.
GdkPixbuf* qr_pixbuf(const char* text, int scale) {
  QRcode* code = QRcode_encodeString(text, 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  const int side = (code->width + 8) * scale;
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, side, side);
  gdk_pixbuf_fill(pb, 0xffffffff);
  guint8* px = gdk_pixbuf_get_pixels(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      const int mx = x / scale - 4, my = y / scale - 4;
      const bool dark = mx >= 0 && my >= 0 && mx < code->width && my < code->width &&
                        (code->data[my * code->width + mx] & 1) != 0;
      if (dark) std::fill_n(px + y * stride + x * 3, 3, 0);
    }
  QRcode_free(code);
  return pb;
}

// Runs `f` on another thread while this one turns the main loop, as the program's loop does.
template <class F>
auto from_worker(F f) {
  auto result = std::async(std::launch::async, f);
  while (result.wait_for(0s) != std::future_status::ready) g_main_context_iteration(nullptr, FALSE);
  return result.get();
}

// The scan the service makes of a picture (alpha over white, then the QR search).
std::string scanned(const RgbaPicture& picture) {
  core::SecretBytes grey(picture.pixels.size() / 4);
  for (std::size_t i = 0; i < grey.size(); ++i) {
    const std::uint8_t* p = &picture.pixels[4 * i];
    const std::uint32_t y = core::qr::luma_of(p[0], p[1], p[2]);
    grey[i] = static_cast<std::uint8_t>((p[3] * y + (255u - p[3]) * 255u) / 255u);
  }
  auto luma = core::qr::luma_image_new(picture.width, picture.height, std::move(grey));
  if (!luma) return "refused";
  auto found = core::qr::qr_scan_image(std::move(*luma));
  if (!found) return found.error().message;
  return std::string(found->text.view());
}

TEST(ImagesOnDisplay, QrCodesOnTheScreenAndTheClipboardAreFound) {
  if (std::getenv(kChildFlag) == nullptr) GTEST_SKIP() << "runs in a child on a display of its own";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  g_main_context_acquire(g_main_context_default());
  const GtkImageSource source;

  // Nothing drawn yet: a plain screen has no code.
  auto empty = from_worker([&] { return source.screen_image(); });
  ASSERT_TRUE(empty.has_value()) << platform_error_text(empty.error());
  EXPECT_EQ(empty->width, 1280u);
  EXPECT_EQ(empty->height, 900u);
  EXPECT_EQ(scanned(*empty), "nessun codice QR nell'immagine");

  GdkPixbuf* code = qr_pixbuf(kUri, 4);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), gtk_image_new_from_pixbuf(code));
  gtk_window_move(GTK_WINDOW(window), 300, 200);
  gtk_widget_show_all(window);
  const auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) g_main_context_iteration(nullptr, FALSE);
  auto screen = from_worker([&] { return source.screen_image(); });
  ASSERT_TRUE(screen.has_value()) << platform_error_text(screen.error());
  EXPECT_EQ(scanned(*screen), kUri);

  // Another program's clipboard: text only, then a picture.
  GdkDisplay* other = gdk_display_open(std::getenv("DISPLAY"));
  ASSERT_NE(other, nullptr);
  GtkClipboard* theirs = gtk_clipboard_get_for_display(other, GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(theirs, "solo testo", -1);
  auto text_only = from_worker([&] { return source.clipboard_image(); });
  ASSERT_TRUE(text_only.has_value()) << platform_error_text(text_only.error());
  EXPECT_FALSE(text_only->has_value());

  gtk_clipboard_set_image(theirs, code);
  auto pasted = from_worker([&] { return source.clipboard_image(); });
  ASSERT_TRUE(pasted.has_value()) << platform_error_text(pasted.error());
  ASSERT_TRUE(pasted->has_value());
  EXPECT_EQ(scanned(**pasted), kUri);
  g_object_unref(code);
}

TEST(ImageSourceGtk, ScreenAndClipboardOnAnXServer) {
  if (std::getenv(kChildFlag) != nullptr) GTEST_SKIP();
  dbusmock_testing::MockChild xvfb;
  int out = -1;
  ASSERT_TRUE(xvfb.start({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x900x24", "-nolisten", "tcp"}, {},
                         &out));
  const std::string display = ":" + dbusmock_testing::mock_read_line(out);
  ::close(out);
  ASSERT_NE(display, ":");

  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  char tmp[] = "/tmp/quorel-images-XXXXXX";
  ASSERT_NE(::mkdtemp(tmp), nullptr);
  // Fontconfig keeps its caches for the life of the process; LeakSanitizer still sees ours.
  const std::string suppressions = std::string(tmp) + "/lsan.supp";
  std::ofstream(suppressions) << "leak:libfontconfig.so\n";
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin",
                                        "LSAN_OPTIONS=suppressions=" + suppressions,
                                        "LANG=C.UTF-8",
                                        std::string("HOME=") + tmp,
                                        std::string("XDG_RUNTIME_DIR=") + tmp,
                                        "DISPLAY=" + display,
                                        "GDK_BACKEND=x11",
                                        "NO_AT_BRIDGE=1",
                                        "GSETTINGS_BACKEND=memory",
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/quorel-test",
                                        std::string(kChildFlag) + "=1",
                                        std::string(keyring_testing::kOwnEnvironment) + "=1"};
  keyring_testing::ChildProcess child;
  int child_out = -1;
  child.start({self, "--gtest_filter=ImagesOnDisplay.*", "--gtest_brief=1"}, env, nullptr, &child_out);
  std::string text;
  char chunk[512];
  for (ssize_t n; (n = ::read(child_out, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  ::close(child_out);
  EXPECT_EQ(child.wait(), 0) << text;
  EXPECT_EQ(text.find("SKIPPED"), std::string::npos) << text;
  std::error_code ignored;
  std::filesystem::remove_all(tmp, ignored);
}

}  // namespace
}  // namespace quorel::platform
