#pragma once
// Pictures for QR scanning from the screen and the clipboard, through GTK. The screen is the X11
// root window; under Wayland no program may grab the screen without the desktop's portal, so the
// screen answers Unsupported. The clipboard's picture is taken as the bytes of one of its image
// formats (PNG, BMP, JPEG) and decoded by our own bounded decoders, never by a loader chosen by
// the data.
//
// Every GTK call runs on the GTK thread: inline when called there, else posted to the main loop
// and waited for (at most `main_loop_wait`, then Os "main loop"). Buffers that held screen or
// clipboard content are wiped before they are released.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "quorel/platform/platform_error.hpp"

namespace quorel::platform {

// Four bytes a pixel (red, green, blue, alpha), rows top to bottom.
struct RgbaPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// The largest clipboard picture taken, in bytes of its encoded form.
inline constexpr std::uint64_t kClipboardImageBytesMax = 268'439'552;

struct GtkImageSourceOptions {
  std::chrono::milliseconds main_loop_wait{10'000};
};

// Stateless apart from its options; GTK must be initialised before the first call.
class GtkImageSource {
 public:
  explicit GtkImageSource(GtkImageSourceOptions options = {}) : options_(options) {}

  // None when the clipboard holds no picture in a format we read.
  PlatformResult<std::optional<RgbaPicture>> clipboard_image() const;
  // The whole screen (every monitor).
  PlatformResult<RgbaPicture> screen_image() const;

 private:
  GtkImageSourceOptions options_;
};

}  // namespace quorel::platform
