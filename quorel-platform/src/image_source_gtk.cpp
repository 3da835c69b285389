/*
 * Captures the X11 screen or the clipboard's image and returns it as RGBA pixels. GTK and GDK are
 * touched only inside a body given to on_gtk_thread; the calling thread waits, then reads what the
 * body left in its local variables. The screen path checks the area before it captures and
 * converts the pixbuf on the GTK thread. The clipboard path copies only the encoded bytes there
 * and decodes them afterwards. A clipboard without a listed image type gives an empty optional,
 * not an error.
 */
#include "quorel/platform/image_source_gtk.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "quorel/core/qr.hpp"
#include "quorel/core/secret.hpp"
#include "main_loop_call.hpp"

namespace quorel::platform {

namespace {

// Preferred first: PNG is what desktops put there; BMP and JPEG as some programs offer them.
constexpr const char* kImageTargets[] = {"image/png", "image/bmp", "image/x-bmp", "image/jpeg"};

// Runs `body` on the GTK thread; false when the loop did not reach it in time (it then never runs).
bool on_gtk_thread(const std::function<void()>& body, std::chrono::milliseconds wait) {
  // When the caller already owns the default context, posting and waiting would block the very
  // loop that has to run the body. The body is called directly instead, and `wait` plays no part.
  if (g_main_context_is_owner(g_main_context_default()) != FALSE) {
    body();
    return true;
  }
  return main_loop_call(body, wait);
}

PlatformError invalid(std::string text) { return PlatformError::of(PlatformErrorKind::InvalidImage, std::move(text)); }

PlatformError loop_unreached() { return PlatformError::os("main loop", 0); }

// The pixbuf's pixels as RGBA, then the pixbuf's own memory wiped.
RgbaPicture rgba_from_pixbuf(GdkPixbuf* pixbuf) {
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf) != FALSE;
  guint8* src = gdk_pixbuf_get_pixels(pixbuf);
  RgbaPicture out;
  out.width = static_cast<std::uint32_t>(width);
  out.height = static_cast<std::uint32_t>(height);
  // Widened to size_t before multiplying, so a large picture does not overflow int. A 1920 x 1080
  // screen needs 8294400 bytes.
  out.pixels.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
  std::uint8_t* dst = out.pixels.data();
  for (int y = 0; y < height; ++y) {
    // Rows are found by stride, not by width times channels, because a pixbuf may pad its rows:
    // three RGB pixels take 9 bytes while the stride may be 12.
    const guint8* row = src + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x, dst += 4) {
      const guint8* p = row + static_cast<std::ptrdiff_t>(x) * channels;
      dst[0] = p[0];
      dst[1] = p[1];
      dst[2] = p[2];
      // Without an alpha channel p[3] would be the next pixel's red or lie past the row, so the
      // pixel is made opaque instead.
      dst[3] = alpha ? p[3] : 255;
    }
  }
  // Must stay after the copy loop, since it destroys the pixels just read. The reference still
  // belongs to the caller, which drops it.
  core::secure_wipe(src, gdk_pixbuf_get_byte_length(pixbuf));
  return out;
}

}  // namespace

PlatformResult<RgbaPicture> GtkImageSource::screen_image() const {
  // The body writes here by reference. That holds because on_gtk_thread returns only when the body
  // has finished or can no longer start.
  PlatformResult<RgbaPicture> result = std::unexpected(loop_unreached());
  const bool ran = on_gtk_thread(
      [&] {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) {
          result = std::unexpected(PlatformError::os("gdk_display_get_default", 0));
          return;
        }
        // Wayland lets no program read the screen without asking the user through the portal.
        if (!GDK_IS_X11_DISPLAY(display)) {
          result = std::unexpected(PlatformError::of(PlatformErrorKind::Unsupported));
          return;
        }
        GdkWindow* root = gdk_get_default_root_window();
        const int width = gdk_window_get_width(root);
        const int height = gdk_window_get_height(root);
        // Tested before the casts below: -1 as an unsigned 64-bit number would be
        // 18446744073709551615.
        if (width < 0 || height < 0) {
          result = std::unexpected(invalid("schermo non valido"));
          return;
        }
        // Done before the capture, so a screen refused here is never copied into memory.
        if (auto area = core::qr::image_area_check(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height));
            !area) {
          result = std::unexpected(invalid(area.error().message));
          return;
        }
        GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
        if (shot == nullptr) {
          result = std::unexpected(PlatformError::os("gdk_pixbuf_get_from_window", 0));
          return;
        }
        result = rgba_from_pixbuf(shot);
        g_object_unref(shot);
      },
      options_.main_loop_wait);
  if (!ran) return std::unexpected(loop_unreached());
  return result;
}

PlatformResult<std::optional<RgbaPicture>> GtkImageSource::clipboard_image() const {
  core::SecretBytes bytes;
  // With neither `found` nor `failure` set after the body, the clipboard simply had no usable
  // image.
  bool found = false;
  std::optional<PlatformError> failure;
  const bool ran = on_gtk_thread(
      [&] {
        GdkDisplay* display = gdk_display_get_default();
        if (display == nullptr) {
          failure = PlatformError::os("gdk_display_get_default", 0);
          return;
        }
        GtkClipboard* clip = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
        GdkAtom* offered = nullptr;
        gint count = 0;
        if (!gtk_clipboard_wait_for_targets(clip, &offered, &count)) return;  // empty clipboard
        GdkAtom chosen = GDK_NONE;
        // The outer loop walks our own order, so our preference beats the owner's: an offer of
        // JPEG then PNG still picks PNG.
        for (const char* name : kImageTargets) {
          const GdkAtom wanted = gdk_atom_intern_static_string(name);
          for (gint i = 0; i < count && chosen == GDK_NONE; ++i)
            if (offered[i] == wanted) chosen = wanted;
          if (chosen != GDK_NONE) break;
        }
        // The target list is ours to free. `chosen` is an atom value, not a pointer into that
        // list, so it stays usable.
        g_free(offered);
        if (chosen == GDK_NONE) return;
        GtkSelectionData* data = gtk_clipboard_wait_for_contents(clip, chosen);
        if (data == nullptr) return;
        const gint length = gtk_selection_data_get_length(data);
        // GTK hands the data out as const; the cast is there only to wipe it in place before it is
        // freed.
        auto* raw = const_cast<guchar*>(gtk_selection_data_get_data(data));
        if (length > 0 && raw != nullptr) {
          // `length` is signed and negative when the transfer failed, so it is cast only after the
          // test for more than zero.
          if (static_cast<std::uint64_t>(length) > kClipboardImageBytesMax) {
            failure = invalid("immagine negli appunti troppo grande");
          } else {
            bytes.assign(raw, raw + length);
            found = true;
          }
          // Runs for the oversized image too, not just for the one that was copied.
          core::secure_wipe(raw, static_cast<std::size_t>(length));
        }
        gtk_selection_data_free(data);
      },
      options_.main_loop_wait);
  if (!ran) return std::unexpected(loop_unreached());
  if (failure) return std::unexpected(std::move(*failure));
  if (!found) return std::optional<RgbaPicture>{};

  // Decoded off the GTK thread, by the same decoders as image files.
  auto luma = core::qr::qr_image_decode(bytes);
  // Drops the encoded image as soon as it is decoded, whether or not decoding worked.
  bytes = core::SecretBytes();
  if (!luma) {
    std::string_view text = luma.error().message;
    // platform_error_text puts these same words before an InvalidImage text, so they are cut here
    // to keep them from showing twice.
    constexpr std::string_view kPrefix = "immagine non valida: ";
    if (text.starts_with(kPrefix)) text.remove_prefix(kPrefix.size());
    return std::unexpected(invalid(std::string(text)));
  }
  RgbaPicture out;
  out.width = static_cast<std::uint32_t>(luma->width);
  out.height = static_cast<std::uint32_t>(luma->height);
  // The decoder gives one grey byte per pixel, so a pixel at index i fills output bytes 4i to
  // 4i+3.
  out.pixels.resize(luma->pixels.size() * 4);
  for (std::size_t i = 0; i < luma->pixels.size(); ++i) {
    const std::uint8_t g = luma->pixels[i];
    out.pixels[4 * i] = g;
    out.pixels[4 * i + 1] = g;
    out.pixels[4 * i + 2] = g;
    out.pixels[4 * i + 3] = 255;  // grey with full cover reads back as the same grey
  }
  return std::optional<RgbaPicture>(std::move(out));
}

}  // namespace quorel::platform
